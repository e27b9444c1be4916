/*
 * Generates the switch boxes from two tables, adds two number boxes and the update group, and
 * wires them to UserActions. Render copies the settings view into the switches and number boxes,
 * while RenderUpdate does the same for the update group from its own view. User edits travel the
 * other way through signals that programmatic changes do not raise, so drawing never writes a
 * setting back. The boxes_ map, filled during construction, is what Render walks to find the
 * switch behind a box.
 */
#include "gui/pages/settings_page.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <span>

#include "gui/text.h"

namespace portlyn::gui {
namespace {

// One switch of the tables below. name becomes the object name of its check box; an empty tip
// means no tooltip.
struct Box {
  app::SettingSwitch id;
  const char* caption;
  const char* name;
  const char* tip;
};

// Table order is screen order, three boxes to a row.
constexpr Box kGeneral[] = {
    {app::SettingSwitch::kAutoRun, "开机自动运行", "autoRun", "登录桌面时启动 Portlyn"},
    {app::SettingSwitch::kDesktopShortcut, "桌面快捷方式", "desktopShortcut",
     "在桌面放一个启动图标"},
    {app::SettingSwitch::kDisableDpiScaling, "禁用系统 DPI 缩放", "disableDpi", "下次启动时生效"},
    {app::SettingSwitch::kKeepOnTop, "保持窗口最前", "keepOnTop", ""},
    {app::SettingSwitch::kStyledMessageBox, "美化提示框", "styledMessageBox", ""},
    {app::SettingSwitch::kCompactSidebar, "简化左边栏", "compactSidebar", ""},
    {app::SettingSwitch::kDarkMode, "暗黑模式 UI", "darkMode", ""},
    {app::SettingSwitch::kDesktopNotify, "桌面通知", "desktopNotify", "映射掉线和恢复时提醒"},
};
// Four entries take grid rows 0 and 1, and the number boxes are placed in row 2. A seventh entry
// would land in that row as well, so the form would have to move down.
constexpr Box kMapping[] = {
    {app::SettingSwitch::kAutoMapAfterLogin, "登录自动映射", "autoMap", ""},
    {app::SettingSwitch::kPersistConnectionLog, "本地化持久保存连接日志", "persistLog", ""},
    {app::SettingSwitch::kAutoLogin, "自动登录", "settingsAutoLogin", ""},
    {app::SettingSwitch::kCeoCardAutomation, "总裁卡自动化", "ceoCard",
     "登录自动开启，注销自动停止"},
};

}  // namespace

SettingsPage::SettingsPage(app::UserActions& actions, QWidget* parent)
    : QWidget(parent), actions_(actions) {
  setObjectName("settingsPage");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 16, 20, 16);
  column->setSpacing(16);
  auto* title = new QLabel("软件设置", this);
  title->setStyleSheet("font-size:14pt;font-weight:bold;");
  column->addWidget(title);

  // Builds one titled group and returns its grid, so that the caller can add more below the boxes.
  auto group = [&](const char* caption, std::span<const Box> boxes) {
    auto* g = new QGroupBox(caption, this);
    g->setObjectName("settingsBox");
    auto* grid = new QGridLayout(g);
    int i = 0;
    for (const Box& b : boxes) {
      auto* check = new QCheckBox(b.caption, g);
      check->setObjectName(b.name);
      if (b.tip[0] != '\0') check->setToolTip(b.tip);
      const app::SettingSwitch id = b.id;
      // clicked is raised by the user and not by setChecked; with toggled, Render would send its
      // own changes to SetSwitch.
      connect(check, &QCheckBox::clicked, this,
              [this, id](bool on) { actions_.SetSwitch(id, on); });
      // Entry 7 goes to row 7 / 3 = 2, column 7 % 3 = 1.
      grid->addWidget(check, i / 3, i % 3);
      boxes_[id] = check;
      ++i;
    }
    column->addWidget(g);
    return grid;
  };
  group("常用设置", kGeneral);
  QGridLayout* mapping = group("映射设置", kMapping);

  auto* numbers = new QFormLayout;
  tip_font_ = NumberBox("tipFontSize");
  tip_font_->setToolTip("11 - 16");
  card_refresh_ = NumberBox("cardRefresh");
  card_refresh_->setToolTip("1 - 6 秒");
  numbers->addRow("提示框字体大小", tip_font_);
  numbers->addRow("映射卡片刷新速度", card_refresh_);
  // Row 2 is the first free one under the four mapping switches; the form spans all three columns.
  mapping->addLayout(numbers, 2, 0, 1, 3);

  // "软件更新": fetched anew each time it is asked for; the boxes copy only.
  auto* update = new QGroupBox("软件更新", this);
  update->setObjectName("updateBox");
  auto* u = new QGridLayout(update);
  latest_ = new QLabel(update);
  latest_->setObjectName("updateLatest");
  md5_ = new QLabel(update);
  md5_->setObjectName("updateMd5");
  md5_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  address_ = new QLineEdit(update);
  address_->setObjectName("updateAddress");
  address_->setReadOnly(true);
  update_log_ = new QPlainTextEdit(update);
  update_log_->setObjectName("updateLog");
  update_log_->setReadOnly(true);
  update_log_->setMaximumHeight(90);
  auto* fetch = new QPushButton("检查更新", update);
  fetch->setObjectName("updateFetch");
  auto* copy = new QPushButton("复制", update);
  copy->setObjectName("updateCopy");
  auto* now = new QPushButton("一键更新", update);
  now->setObjectName("updateNow");
  u->addWidget(latest_, 0, 0, 1, 2);
  u->addWidget(fetch, 0, 2);
  u->addWidget(address_, 1, 0, 1, 2);
  u->addWidget(copy, 1, 2);
  u->addWidget(md5_, 2, 0, 1, 3);
  u->addWidget(update_log_, 3, 0, 1, 2);
  u->addWidget(now, 3, 2, Qt::AlignTop);
  column->addWidget(update);
  connect(fetch, &QPushButton::clicked, this, [this] { actions_.OpenUpdatePage(); });
  connect(copy, &QPushButton::clicked, this, [this] { actions_.CopyUpdateAddress(); });
  connect(now, &QPushButton::clicked, this, [this] { actions_.UpdateNow(true); });
  column->addStretch(1);

  // textEdited is not raised by setText, so Render can refresh the box without a round trip.
  // Typing reports at once; editingFinished reports when the user presses Return or leaves the
  // box.
  connect(tip_font_, &QLineEdit::textEdited, this,
          [this](const QString& text) { actions_.EditTipFontSize(U(text)); });
  connect(tip_font_, &QLineEdit::editingFinished, this, [this] { actions_.LeaveTipFontSize(); });
  connect(card_refresh_, &QLineEdit::textEdited, this,
          [this](const QString& text) { actions_.EditCardRefresh(U(text)); });
  connect(card_refresh_, &QLineEdit::editingFinished, this,
          [this] { actions_.LeaveCardRefresh(); });
  // Must stay after the boxes are created, since Render dereferences both number boxes. The update
  // group is not filled here; that waits for RenderUpdate.
  Render();
}

QLineEdit* SettingsPage::NumberBox(const char* name) {
  auto* e = new QLineEdit(this);
  e->setObjectName(name);
  e->setMaximumWidth(80);
  // Wider than the ranges in the tooltips: 20 can be typed as a font size although the tip says 11
  // - 16. The narrower limits are therefore not enforced by this widget. The validator is owned by
  // the line edit.
  e->setValidator(new QIntValidator(0, 99, e));
  return e;
}

void SettingsPage::RenderUpdate() {
  const app::UpdatePageView v = actions_.UpdatePage();
  latest_->setText(Q(v.latest_caption));
  md5_->setText(Q(v.md5_caption));
  // Setting the same text again would drop the user's selection, and in the log below also the
  // scroll position, so both are written only on a difference.
  if (address_->text() != Q(v.address)) address_->setText(Q(v.address));
  if (update_log_->toPlainText() != Q(v.log)) update_log_->setPlainText(Q(v.log));
  // These two buttons are not kept as members and are found by object name, so the names here must
  // match the constructor's. They are enabled once the page was opened and no fetch is running;
  // the fetch button is left alone.
  for (QPushButton* b : findChildren<QPushButton*>()) {
    if (b->objectName() == "updateNow" || b->objectName() == "updateCopy") {
      b->setEnabled(!v.fetching && v.opened);
    }
  }
}

void SettingsPage::Render() {
  const app::SettingsPageView s = actions_.model().Get(&app::Views::settings);
  for (auto& [id, check] : boxes_) check->setChecked(s.boxes.Switch(id));
  // Writing unchanged text would move the cursor to the end while the user is typing in the middle
  // of the number.
  if (tip_font_->text() != Q(s.tip_font_size_text)) tip_font_->setText(Q(s.tip_font_size_text));
  if (card_refresh_->text() != Q(s.card_refresh_text)) {
    card_refresh_->setText(Q(s.card_refresh_text));
  }
}

}  // namespace portlyn::gui
