/*
 * Builds three tabs once and afterwards only refills them from the core's panel state. Buttons and
 * Refresh send requests through actions_ and use no reply directly; whatever the core then holds
 * reaches the widgets when Render takes a Panels snapshot. Render also opens the question about
 * the reward split, remembering the last offer in asked_offer_ so that repeated renders do not ask
 * again.
 */
#include "gui/pages/about_window.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>

#include "app/client.h"
#include "gui/dialogs/message_box.h"
#include "gui/icons.h"
#include "gui/text.h"

namespace portlyn::gui {
namespace {

// Render pairs these names with invite_figures by position, so their order is part of the contract
// with the core's list.
const char* const kFigureNames[] = {"邀请人数",       "近 30 天邀请", "被邀请人运行时长（小时）",
                                    "累计奖励（元）", "已提现（元）", "可提现（元）"};

}  // namespace

// The tabs are built here because Render uses their labels, buttons and tables without null
// checks. Each page starts as a child of the window and passes to the tab widget in addTab.
AboutWindow::AboutWindow(app::UserActions& actions, QWidget* parent)
    : PanelWindow(actions, "关于我们", parent) {
  setObjectName("aboutWindow");
  auto* layout = new QVBoxLayout(this);
  tabs_ = new QTabWidget(this);
  tabs_->setObjectName("aboutTabs");
  tabs_->addTab(BuildAbout(), "关于我们");
  tabs_->addTab(BuildCard(), "会员卡");
  tabs_->addTab(BuildInvite(), "邀请推广");
  layout->addWidget(tabs_);
}

QWidget* AboutWindow::BuildAbout() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  auto* icon = new QLabel(page);
  icon->setPixmap(Icons::App().pixmap(96, 96));
  layout->addWidget(icon, 0, Qt::AlignHCenter);
  auto* name = new QLabel("Portlyn 端口映射", page);
  name->setObjectName("aboutName");
  name->setStyleSheet("font-size: 22px; font-weight: bold;");
  layout->addWidget(name, 0, Qt::AlignHCenter);
  auto* version = new QLabel("版本 " + Q(app::kAppVersion), page);
  version->setObjectName("aboutVersion");
  layout->addWidget(version, 0, Qt::AlignHCenter);
  auto* text = new QLabel(
      "把没有公网地址的机器上的服务映射到公网：登录服务，管理端口映射，选择线路，"
      "运行映射，访客经中转节点到达本机服务。",
      page);
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignHCenter);
  layout->addWidget(text);
  layout->addStretch(1);
  return page;
}

QWidget* AboutWindow::BuildCard() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  auto* row = new QHBoxLayout;
  // Created without a caption: Render sets it from the core's state, so the same button can read
  // differently as the card's state changes.
  card_button_ = new QPushButton(page);
  card_button_->setObjectName("cardButton");
  connect(card_button_, &QPushButton::clicked, this, [this] { actions_.ChangeCard(); });
  card_state_ = new QLabel(page);
  card_state_->setObjectName("cardState");
  card_refresh_ = new QPushButton(page);
  card_refresh_->setObjectName("cardLogButton");
  connect(card_refresh_, &QPushButton::clicked, this, [this] { actions_.FetchCardLogs(); });
  row->addWidget(card_button_);
  row->addWidget(card_state_, 1);
  row->addWidget(card_refresh_);
  layout->addLayout(row);
  auto* table = new QTableView(page);
  table->setObjectName("cardLogTable");
  // The headings stand in the order of the keys that Render passes to RowsOf for this table:
  // start_time, end_time, hours. Change both together.
  card_logs_ = AddTable(table, {"开始时间", "结束时间", "时长（小时）"});
  layout->addWidget(table, 1);
  return page;
}

// Lays the tab out on a grid of five columns. The full-width labels span all five, and the two
// tables share row 4 as three columns and two, with their notes beneath in the same split.
QWidget* AboutWindow::BuildInvite() {
  auto* page = new QWidget(this);
  auto* grid = new QGridLayout(page);
  invite_code_ = new QLabel(page);
  invite_code_->setObjectName("inviteCode");
  // Lets the user select the code with the mouse and copy it, which a plain label does not allow.
  invite_code_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  apply_ = new QPushButton(page);
  apply_->setObjectName("inviteApplyButton");
  connect(apply_, &QPushButton::clicked, this,
          [this] { actions_.Invite(app::InviteCall::kApplyId); });
  change_ = new QPushButton(page);
  change_->setObjectName("inviteChangeButton");
  // This click does not change the split itself. ChangeInviteReward is called only after a yes to
  // the question that Render opens for a non-empty invite_reward_offer.
  connect(change_, &QPushButton::clicked, this,
          [this] { actions_.Invite(app::InviteCall::kSeeReward); });
  auto* withdraw = new QPushButton("提现到消费金", page);
  withdraw->setObjectName("withdrawButton");
  // Show returns the answer directly, so the withdrawal is requested in the same click and only
  // after a yes.
  connect(withdraw, &QPushButton::clicked, this, [this] {
    if (MessageBox::Show(this, Q(app::kAskWithdraw), true, {true, dark()}))
      actions_.WithdrawInvite(false);
  });
  grid->addWidget(new QLabel("我的邀请码：", page), 0, 0);
  grid->addWidget(invite_code_, 0, 1);
  grid->addWidget(apply_, 0, 2);
  grid->addWidget(change_, 0, 3);
  grid->addWidget(withdraw, 0, 4);
  reward_ = new QLabel(page);
  reward_->setObjectName("inviteReward");
  grid->addWidget(reward_, 1, 0, 1, 5);
  figures_ = new QLabel(page);
  figures_->setObjectName("inviteFigures");
  figures_->setWordWrap(true);
  grid->addWidget(figures_, 2, 0, 1, 5);
  bind_field_ = new QLineEdit(page);
  bind_field_->setObjectName("inviteBindField");
  bind_field_->setPlaceholderText(Q(app::kInviteBindPlaceholder));
  bind_ = new QPushButton(page);
  bind_->setObjectName("inviteBindButton");
  // The field's text goes to the core exactly as typed; nothing is trimmed or checked here, and
  // the field is not cleared afterwards.
  connect(bind_, &QPushButton::clicked, this,
          [this] { actions_.BindInvite(U(bind_field_->text())); });
  grid->addWidget(bind_field_, 3, 0, 1, 4);
  grid->addWidget(bind_, 3, 4);
  auto* logs = new QTableView(page);
  logs->setObjectName("inviteLogTable");
  invite_logs_ = AddTable(logs, {"时间", "用户", "说明", "我的奖励（元）"});
  invite_note_ = new QLabel(page);
  invite_note_->setObjectName("inviteNote");
  auto* ranking = new QTableView(page);
  ranking->setObjectName("rankingTable");
  ranking_ = AddTable(ranking, {"用户", "成功邀请"});
  ranking_note_ = new QLabel(page);
  ranking_note_->setObjectName("rankingNote");
  grid->addWidget(logs, 4, 0, 1, 3);
  grid->addWidget(ranking, 4, 3, 1, 2);
  grid->addWidget(invite_note_, 5, 0, 1, 3);
  grid->addWidget(ranking_note_, 5, 3, 1, 2);
  rule_ = new QLabel(page);
  rule_->setObjectName("inviteRule");
  rule_->setWordWrap(true);
  grid->addWidget(rule_, 6, 0, 1, 5);
  // Only the row with the tables takes spare height, so the labels and buttons keep their size
  // when the window grows.
  grid->setRowStretch(4, 1);
  return page;
}

// Only sends requests and touches no widget, so the old contents stay visible until a later Render
// finds new data.
void AboutWindow::Refresh() {
  actions_.FetchCardLogs();
  actions_.Invite(app::InviteCall::kInfo);
  actions_.Invite(app::InviteCall::kLogs);
  actions_.Invite(app::InviteCall::kRule);
  actions_.FetchInviteRanking(true);
}

// Works from one snapshot, so all tabs show the same state of the core, and it fills hidden tabs
// as well as the visible one.
void AboutWindow::Render() {
  const app::PanelsView v = actions_.Panels();
  card_button_->setText(Q(v.card_caption));
  // Hours "12" with start time "08:00" give "剩余 12 小时，开启于 08:00"; without a start time the second
  // part is dropped, and without hours the label is empty.
  card_state_->setText(
      v.card_hours.empty()
          ? QString()
          : Q("剩余 " + v.card_hours + " 小时" +
              (v.card_start_time.empty() ? std::string() : "，开启于 " + v.card_start_time)));
  card_refresh_->setText(Q(v.card_log_caption));
  card_logs_->SetRows(RowsOf(v.card_logs, {"start_time", "end_time", "hours"}));

  // Until there is a code, its place shows invite_id_text and the apply button stays enabled; once
  // a code exists, the button is disabled.
  invite_code_->setText(Q(v.invite_code.empty() ? v.invite_id_text : v.invite_code));
  apply_->setText(Q(v.invite_apply_caption));
  apply_->setEnabled(v.invite_code.empty());
  change_->setText(Q(v.invite_change_caption));
  bind_->setText(Q(v.invite_bind_caption));
  reward_->setText(Q(v.invite_reward.empty() ? std::string() : "奖励比例：" + v.invite_reward));
  QStringList figures;
  // Stops at the shorter of the two lists: 4 figures give 4 entries, while a seventh figure would
  // have no name in kFigureNames and is left out.
  for (std::size_t i = 0; i < v.invite_figures.size() && i < 6; ++i)
    figures << QString("%1：%2").arg(kFigureNames[i], Q(v.invite_figures[i]));
  figures_->setText(figures.join("    "));
  invite_logs_->SetRows(RowsOf(v.invite_logs, {"invite_time", "invite_uid", "msg", "my_reward"}));
  invite_note_->setText(Q(v.invite_logs_note));
  ranking_->SetRows(RowsOf(v.ranking, {"uid", "invite_success_count"}));
  // The rank and the note share one label, so line breaks in the note become two spaces to keep
  // them on one line.
  ranking_note_->setText(Q(v.my_rank) + Q(v.ranking_note).replace("\r\n", "  "));
  rule_->setText(Q(v.invite_rule));
  // The reward's question: the first button changes the split.
  if (!v.invite_reward_offer.empty() && v.invite_reward_offer != asked_offer_) {
    // Recorded before the box opens, so a Render that arrives while it is still up does not open a
    // second one. A different offer text asks again; the same text does not, even after a no.
    asked_offer_ = v.invite_reward_offer;
    MessageBox::Open(this, Q(v.invite_reward_offer), true, {true, dark()}, [this](bool yes) {
      if (yes) actions_.ChangeInviteReward(false);
    });
  }
}

}  // namespace portlyn::gui
