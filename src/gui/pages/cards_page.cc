/*
 * Draws the model's mapping rows as cards in a scrolling grid and moves mappings to and from
 * files. Render copies the view, makes or deletes cards until there is one for each row, lets
 * Reflow place them and then fills them, so a card's place in cards_ is its row. Delete and the
 * row menu turn that row into an nnid before they act. An import reads its file on the UI thread,
 * works on import_thread_ and comes back through a queued call to ImportDone, which joins the
 * thread and frees the button for the next one.
 */
#include "gui/pages/cards_page.h"

#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QVBoxLayout>
#include <algorithm>

#include "gui/dialogs/message_box.h"
#include "gui/pages/mapping_card.h"
#include "gui/text.h"

namespace portlyn::gui {
namespace {
// The most cards a row; fewer when they would not fit whole.
constexpr int kMaxColumns = 3;
// The gap between cards in pixels. ColumnsFor counts with the same value that the grid is given,
// so both must go on using this constant.
constexpr int kSpacing = 14;
// The largest mapping file read (the core takes no more).
constexpr qint64 kMaxMappingFile = 1024 * 1024;
// Qt splits the filters at ";;"; the first one is preselected.
constexpr char kFileFilter[] = "映射文件 (*.json);;所有文件 (*)";
constexpr char kImportCaption[] = "导入映射";
constexpr char kImportBusyCaption[] = "导入中";
}  // namespace

CardsPage::CardsPage(app::UserActions& actions, QWidget* parent)
    : QWidget(parent), actions_(actions) {
  setObjectName("cardsPage");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 16, 20, 16);
  auto* head = new QHBoxLayout;
  auto* title = new QLabel("我的映射", this);
  title->setStyleSheet("font-size:14pt;font-weight:bold;");
  count_ = new QLabel(this);
  count_->setObjectName("cardsCount");
  online_ = new QLabel(this);
  online_->setObjectName("cardsOnline");
  online_->setProperty("muted", true);
  online_->setToolTip("已连接节点的映射 / 可创建映射数量");
  head->addWidget(title);
  head->addWidget(count_);
  head->addStretch(1);
  head->addWidget(online_);
  auto* add = new QPushButton("添加映射", this);
  add->setObjectName("addMappingButton");
  connect(add, &QPushButton::clicked, this, [this] { actions_.OpenEditor({}); });
  auto* exporting = new QPushButton("导出映射", this);
  exporting->setObjectName("exportMappingsButton");
  connect(exporting, &QPushButton::clicked, this, &CardsPage::ExportMappings);
  import_ = new QPushButton(kImportCaption, this);
  import_->setObjectName("importMappingsButton");
  connect(import_, &QPushButton::clicked, this, &CardsPage::ImportMappings);
  // The dialogs are held as functions so that SetPathPickers can replace them. An empty path means
  // the user cancelled.
  save_path_ = [](QWidget* owner) {
    return QFileDialog::getSaveFileName(owner, "导出映射", "portlyn-mappings.json", kFileFilter);
  };
  open_path_ = [](QWidget* owner) {
    return QFileDialog::getOpenFileName(owner, "导入映射", QString(), kFileFilter);
  };
  head->addSpacing(12);
  head->addWidget(exporting);
  head->addWidget(import_);
  head->addWidget(add);
  column->addLayout(head);

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName("cardsScroll");
  // The inner widget follows the width of the viewport, which lets the cards share the whole row.
  scroll->setWidgetResizable(true);
  auto* inner = new QWidget(scroll);
  inner->setObjectName("cardsInner");
  inner->setAttribute(Qt::WA_TranslucentBackground);
  grid_ = new QGridLayout(inner);
  grid_->setSpacing(kSpacing);
  grid_->setAlignment(Qt::AlignTop);
  empty_ = new QLabel("还没有映射", inner);
  empty_->setObjectName("cardsEmpty");
  empty_->setProperty("muted", true);
  empty_->setAlignment(Qt::AlignCenter);
  // The label for an empty table takes grid row 0 across the full width, which is why the cards
  // start at row 1 in Render and Reflow.
  grid_->addWidget(empty_, 0, 0, 1, kMaxColumns);
  scroll->setWidget(inner);
  scroll_ = scroll;
  // The viewport is watched rather than the page, because its width also changes when the vertical
  // scroll bar comes or goes.
  scroll->viewport()->installEventFilter(this);
  // Cards scrolled into sight draw what they were given meanwhile.
  connect(scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
    for (MappingCard* card : cards_) card->CatchUp();
  });
  column->addWidget(scroll, 1);

  // Delete on the card that has the focus (clicked or reached by Tab) asks, as the
  // row menu's "删除映射" does.
  auto* remove = new QShortcut(QKeySequence::Delete, this);
  // The key works only while the focus is on this page or inside it, so Delete in another part of
  // the window is left alone.
  remove->setContext(Qt::WidgetWithChildrenShortcut);
  connect(remove, &QShortcut::activated, this, &CardsPage::DeleteFocusedCard);
}

void CardsPage::DeleteFocusedCard() {
  // The focus may sit on a child of a card, so the search climbs the parents until it meets a card
  // or the page itself.
  for (QWidget* w = QApplication::focusWidget(); w != nullptr && w != this; w = w->parentWidget()) {
    const auto card = std::find(cards_.begin(), cards_.end(), w);
    if (card == cards_.end()) continue;
    const int row = static_cast<int>(card - cards_.begin());
    // The model may have lost rows since the last Render. A card whose row is gone gives an empty
    // nnid, and then nothing is asked.
    const std::string nnid = actions_.model().Read([row](const app::Views& v) {
      return row < static_cast<int>(v.cards.rows.size()) ? v.cards.rows[row].nnid : std::string();
    });
    if (!nnid.empty()) actions_.RowAction(app::kDelete, nnid);
    return;
  }
}

CardsPage::~CardsPage() {
  // An import waits for the service's answers: stopped, it ends the wait at hand.
  import_thread_.request_stop();
  // The thread uses this page and actions_, so the page must not go before it has ended.
  if (import_thread_.joinable()) import_thread_.join();
}

void CardsPage::SetPathPickers(PathPicker save, PathPicker open) {
  save_path_ = std::move(save);
  open_path_ = std::move(open);
}

void CardsPage::Inform(const QString& text) {
  // Style and theme are read when the box opens. The answer callback is empty because nothing
  // depends on how the box is closed.
  const app::MainWindowView main = actions_.model().Get(&app::Views::main);
  MessageBox::Open(window(), text, false, {main.styled_message_box, main.dark_mode}, [](bool) {});
}

void CardsPage::ExportMappings() {
  const QString path = save_path_(this);
  if (path.isEmpty()) return;
  const std::string text = actions_.ExportMappings();
  // QSaveFile writes to a temporary file and puts it in place on commit, so a failed export leaves
  // an existing file as it was.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) ||
      file.write(text.data(), static_cast<qint64>(text.size())) !=
          static_cast<qint64>(text.size()) ||
      !file.commit()) {
    Inform("导出失败：无法写入 " + path);
    return;
  }
  const std::size_t count =
      actions_.model().Read([](const app::Views& v) { return v.cards.rows.size(); });
  Inform(QString("已导出 %1 个映射到 %2").arg(count).arg(path));
}

void CardsPage::ImportMappings() {
  // The thread stays joinable until ImportDone joins it, so this also covers the time between its
  // end and the report.
  if (import_thread_.joinable()) return;  // one import at a time (the button is off)
  const QString path = open_path_(this);
  if (path.isEmpty()) return;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    Inform("导入失败：无法读取 " + path);
    return;
  }
  // Asking for one byte over the limit tells a full file from one too large: 1048576 bytes pass,
  // 1048577 are refused, and no more than that is read.
  const QByteArray bytes = file.read(kMaxMappingFile + 1);
  if (bytes.size() > kMaxMappingFile) {
    Inform("导入失败：映射文件超过 1 MB");
    return;
  }
  import_->setEnabled(false);
  import_->setText(kImportBusyCaption);
  // Each entry waits for the service's answer: off the UI thread.
  import_thread_ = std::jthread([this, text = bytes.toStdString()](std::stop_token stop) {
    app::ImportReport report = actions_.ImportMappings(text, std::move(stop));
    // Widgets may be touched on the UI thread only, so the report is moved into a call queued for
    // it.
    QMetaObject::invokeMethod(
        this, [this, report = std::move(report)] { ImportDone(report); }, Qt::QueuedConnection);
  });
}

void CardsPage::ImportDone(const app::ImportReport& report) {
  // Posting the report was the thread's last step, so this wait is short. After it the thread is
  // no longer joinable and a new import may start.
  if (import_thread_.joinable()) import_thread_.join();
  import_->setEnabled(true);
  import_->setText(kImportCaption);
  Inform(ReportText(report));
}

QString CardsPage::ReportText(const app::ImportReport& report) {
  // An error for the whole file replaces the report; no entry is listed then.
  if (!report.error.empty()) return "导入失败：" + Q(report.error);
  QString text = QString("导入完成：添加 %1 个，未添加 %2 个")
                     .arg(report.added())
                     .arg(report.lines.size() - report.added());
  for (const app::ImportLine& line : report.lines) {
    text += QString("\n第 %1 项【%2】：").arg(line.entry).arg(Q(line.name));
    // Each entry ends in one of three ways: refused with its reason, added on another port, or
    // added as asked. With taken_port 8080 and remote 9000 the line says that 8080 was occupied
    // and 9000 is used instead.
    if (!line.added) {
      text += "未添加，" + Q(line.text);
    } else if (!line.taken_port.empty()) {
      text +=
          QString("已添加，外网端口 %1 已被占用，改用 %2").arg(Q(line.taken_port), Q(line.remote));
    } else {
      text += "已添加";
    }
  }
  if (report.stopped) text += "\n导入已停止，其后的项未导入";
  return text;
}

void CardsPage::Render() {
  const auto [cards, dark] = actions_.model().Read(
      [](const app::Views& v) { return std::pair(v.cards, v.main.dark_mode); });
  count_->setText(Q(cards.count_text));
  online_->setText(Q(cards.online_text));
  empty_->setVisible(cards.rows.empty());
  // Existing cards are kept and refilled, and just the difference is made or deleted, so a redraw
  // does not take the focus from a card that stays.
  while (cards_.size() < cards.rows.size()) {
    auto* card = new MappingCard(grid_->parentWidget());
    card->setFocusPolicy(Qt::StrongFocus);  // a click or Tab selects it for Delete
    const int i = static_cast<int>(cards_.size());
    grid_->addWidget(card, 1 + i / columns_, i % columns_);
    connect(card, &MappingCard::menuRequested, this, &CardsPage::OpenMenu);
    cards_.push_back(card);
  }
  while (cards_.size() > cards.rows.size()) {
    delete cards_.back();
    cards_.pop_back();
  }
  Reflow();
  for (std::size_t i = 0; i < cards.rows.size(); ++i) {
    // The figures are keyed by nnid, not by row. A mapping without figures is shown with nullptr.
    auto it = cards.numbers.find(cards.rows[i].nnid);
    cards_[i]->Show(static_cast<int>(i), cards.rows[i],
                    it == cards.numbers.end() ? nullptr : &it->second, dark);
  }
}

// Finds n such that n cards and n - 1 gaps fit the width, which gives n <= (width + gap) / (card +
// gap). With cards of 280 and a width of 700 that is 714 / 294, so 2 columns.
int CardsPage::ColumnsFor(int width) const {
  int narrowest = 0;
  for (const MappingCard* card : cards_) {
    // Despite its name this ends as the largest of the minimum widths, the one at which no card is
    // cut.
    narrowest = std::max(narrowest, card->minimumSizeHint().width());
  }
  if (narrowest <= 0) return kMaxColumns;
  const int fit = (width + kSpacing) / (narrowest + kSpacing);
  // At least one column is kept even in a very narrow window, because columns_ is used as a
  // divisor.
  return std::clamp(fit, 1, kMaxColumns);
}

void CardsPage::Reflow() {
  const int columns =
      ColumnsFor(scroll_->viewport()->width() - 2 * grid_->contentsMargins().left());
  // Both values count: new cards need a place even when the number of columns stays the same.
  if (columns == columns_ && laid_out_ == cards_.size()) return;
  columns_ = columns;
  laid_out_ = cards_.size();
  for (MappingCard* card : cards_) grid_->removeWidget(card);
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    const int n = static_cast<int>(i);
    // With 2 columns the card at index 4 goes to grid row 3, column 0.
    grid_->addWidget(cards_[i], 1 + n / columns_, n % columns_);
  }
  // Columns no longer used lose their stretch; otherwise they would go on taking a share of the
  // width after a change from 3 to 2.
  for (int c = 0; c < kMaxColumns; ++c) grid_->setColumnStretch(c, c < columns_ ? 1 : 0);
}

bool CardsPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == scroll_->viewport() && event->type() == QEvent::Resize) Reflow();
  return QWidget::eventFilter(watched, event);
}

QMenu* CardsPage::BuildMenu(int row) {
  auto* menu = new QMenu(this);
  menu->setObjectName("rowMenu");
  // The nnid is fixed when the menu is built. A row out of range gives an empty one.
  const std::string nnid = actions_.model().Read([row](const app::Views& v) {
    return row >= 0 && row < static_cast<int>(v.cards.rows.size()) ? v.cards.rows[row].nnid
                                                                   : std::string();
  });
  for (const app::MenuEntry& entry : actions_.MenuOf(nnid)) {
    QAction* action = menu->addAction(Q(entry.caption).trimmed());
    const int code = entry.code;
    connect(action, &QAction::triggered, this, [this, code, nnid] {
      // The action runs before the signal, so RowAction has returned when a receiver reacts to
      // consoleRequested.
      actions_.RowAction(code, nnid);
      if (code == app::kConsole) emit consoleRequested();
    });
  }
  return menu;
}

void CardsPage::OpenMenu(int row, QPoint at) {
  QMenu* menu = BuildMenu(row);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // A menu without entries is not popped up, so no close would ever delete it; it is deleted by
  // hand.
  if (menu->isEmpty()) {
    delete menu;
    return;
  }
  // popup returns at once and the menu lives on, which is why it deletes itself on closing.
  menu->popup(at);
}

}  // namespace portlyn::gui
