/*
 * Moves one access list between the core and an editable box. Rewrite puts the core's text into
 * the box, and the save button sends the box's text back through SaveAccessList. Render decides
 * whether the box must be replaced by comparing the core's text with shown_ and watching the
 * fetching flag; mode_ selects the black or the white list throughout.
 */
#include "gui/pages/access_list_panel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/text.h"

namespace portlyn::gui {
namespace {

// The box holds lines joined by LF; the lists travel with CR LF.
QString ForBox(const std::string& text) { return Q(text).replace("\r\n", "\n"); }
// Works on a copy because replace edits in place: "a\nb" becomes "a\r\nb".
std::string FromBox(const QString& text) { return U(QString(text).replace("\n", "\r\n")); }

}  // namespace

AccessListPanel::AccessListPanel(app::UserActions& actions, app::AccessMode mode, QWidget* parent)
    : QWidget(parent), actions_(actions), mode_(mode) {
  const bool black = mode == app::AccessMode::kBlack;
  // Gives the two panels distinct object names, such as "blackListText" and "whiteListText".
  const QString prefix = black ? "blackList" : "whiteList";
  setObjectName(prefix + "Panel");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 6, 0, 0);
  text_ = new QPlainTextEdit(this);
  text_->setObjectName(prefix + "Text");
  text_->setPlaceholderText("每行一条：IP 地址（可用 * 代表任意数字，如 192.168.*.*）或中文关键词");
  column->addWidget(text_, 1);
  auto* foot = new QHBoxLayout;
  status_ = new QLabel(this);
  status_->setObjectName(prefix + "Status");
  status_->setProperty("muted", true);
  foot->addWidget(status_, 1);
  const QString word = black ? "黑名单" : "白名单";
  auto* help = new QPushButton("使用说明", this);
  help->setObjectName(prefix + "Help");
  auto* refresh = new QPushButton("刷新" + word + "数据", this);
  refresh->setObjectName(prefix + "Refresh");
  auto* save = new QPushButton("保存" + word, this);
  save->setObjectName(prefix + "Save");
  foot->addWidget(help);
  foot->addWidget(refresh);
  foot->addWidget(save);
  column->addLayout(foot);
  connect(help, &QPushButton::clicked, this, [this] { actions_.ShowAccessListHelp(); });
  connect(refresh, &QPushButton::clicked, this, [this] { actions_.FetchAccessList(mode_); });
  connect(save, &QPushButton::clicked, this, [this] {
    const auto result = actions_.SaveAccessList(mode_, FromBox(text_->toPlainText()));
    // Any other result leaves the typed text in the box, so the user can correct it.
    if (result == app::ListResult::kSent || result == app::ListResult::kUnchanged) {
      // The box shows the list as saved: normalised, even when nothing changed.
      const app::AccessListsView v = actions_.AccessLists();
      Rewrite(mode_ == app::AccessMode::kBlack ? v.black : v.white);
    }
  });
}

void AccessListPanel::Rewrite(const app::AccessListView& view) {
  // Keeps the core's CR LF form, not the box's, so Render compares like with like and typing never
  // counts as a change.
  shown_ = view.text;
  text_->setPlainText(ForBox(view.text));
}

void AccessListPanel::Render(const app::AccessListView& view) {
  // A fetch empties the box when it starts and fills it when the list arrives.
  const bool was_fetching = was_fetching_;
  was_fetching_ = view.fetching;
  status_->setText(Q(view.status));
  // Both the start and the end of a fetch rewrite the box, even if the text is equal; with the
  // flag steady and the text unchanged, typing is left alone.
  if (view.text != shown_ || was_fetching != view.fetching) Rewrite(view);
}

}  // namespace portlyn::gui
