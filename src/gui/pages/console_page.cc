/*
 * Shows one mapping in detail and passes the user's clicks on to the core. The constructor builds
 * the widgets once; Render then copies the console view from the model and refreshes texts, badge
 * colours, figures, visitors and both access lists, while RenderLog redraws the log on its own.
 * Several parts are tied together by position: the badges, the figures and the tabs are addressed
 * by index, so their order here must match the one in Render. Visitors are acted on by id, not by
 * row, since rows can change with each Render.
 */
#include "gui/pages/console_page.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include "gui/icons.h"
#include "gui/models/visitor_model.h"
#include "gui/pages/access_list_panel.h"
#include "gui/pages/log_boxes.h"
#include "gui/pages/mapping_card.h"
#include "gui/text.h"

namespace portlyn::gui {

ConsolePage::ConsolePage(app::UserActions& actions, QWidget* parent)
    : QWidget(parent), actions_(actions) {
  setObjectName("consolePage");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 16, 20, 16);
  column->setSpacing(12);

  auto* header = new QWidget(this);
  header->setObjectName("consoleHeader");
  auto* head = new QHBoxLayout(header);
  auto* back = IconButton(header, "consoleBack", Icons::Back(), "返回");
  // The page does not leave by itself; whoever receives backRequested changes the view.
  connect(back, &QToolButton::clicked, this, &ConsolePage::backRequested);
  head->addWidget(back);
  icon_ = new QLabel(header);
  head->addWidget(icon_);
  auto* titles = new QVBoxLayout;
  name_ = new QLabel(header);
  name_->setObjectName("consoleName");
  name_->setStyleSheet("font-weight:bold;font-size:13pt;");
  line_ = new QLabel(header);
  line_->setObjectName("consoleLine");
  line_->setProperty("muted", true);
  titles->addWidget(name_);
  titles->addWidget(line_);
  head->addLayout(titles, 1);
  status_ = new QLabel(header);
  status_->setObjectName("consoleStatus");
  // A fixed size policy keeps the coloured badge as large as its text instead of letting it
  // stretch with the header.
  status_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  head->addWidget(status_);
  column->addWidget(header);

  auto* badges = new QHBoxLayout;
  // The order sets the index in badges_: 0 access mode, 1 compression, 2 encryption, 3 automatic
  // start, 4 bandwidth. Render uses these numbers directly.
  const char* badge_names[] = {"consoleAccess", "consoleCompress", "consoleEncrypt", "consoleAuto",
                               "consoleBandwidth"};
  for (int i = 0; i < 5; ++i) {
    badges_[i] = new QLabel(this);
    badges_[i]->setObjectName(badge_names[i]);
    badges_[i]->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    badges->addWidget(badges_[i]);
  }
  // These three captions stay as they are and Render changes just their style to show on or off.
  // Badges 0 and 4 get their text from the model.
  badges_[1]->setText("压缩数据");
  badges_[2]->setText("加密数据");
  badges_[3]->setText("自动映射");
  badges->addStretch(1);
  auto* address_caption = new QLabel("连接地址", this);
  address_caption->setProperty("muted", true);
  badges->addWidget(address_caption);
  address_ = new QLabel(this);
  address_->setObjectName("consoleAddress");
  address_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  address_->setStyleSheet("font-weight:bold;");
  badges->addWidget(address_);
  auto* copy = IconButton(this, "consoleCopy", Icons::Copy(), "复制连接地址");
  connect(copy, &QToolButton::clicked, this, [this] { actions_.CopyConsoleAddress(); });
  badges->addWidget(copy);
  auto* toggle = IconButton(this, "consoleToggle", Icons::Swap(), "切换数字地址");
  connect(toggle, &QToolButton::clicked, this, [this] { actions_.ToggleAddress(); });
  badges->addWidget(toggle);
  column->addLayout(badges);

  // The grid must exist before the first call of Figure, which takes the layout from this widget.
  figure_grid_ = new QWidget(this);
  auto* grid = new QGridLayout(figure_grid_);
  grid->setContentsMargins(0, 0, 0, 0);
  // Captions, object names and the values array in Render run in the same order. A figure that is
  // moved or added must be changed in all three, or a number appears under the wrong caption.
  const char* captions[] = {"在线连接", "使用流量", "实时速度", "运行时长",
                            "请求次数", "拦截次数", "压缩数据", "加密数据"};
  const char* names[] = {"consoleOnline",      "consoleTraffic",   "consoleSpeed",
                         "consoleRunning",     "consoleRequests",  "consoleTurnedAway",
                         "consoleCompression", "consoleEncryption"};
  for (int i = 0; i < 8; ++i) figures_[i] = Figure(captions[i], names[i], i);
  column->addWidget(figure_grid_);

  auto* split = new QSplitter(Qt::Vertical, this);
  // The log panel and the two access lists share the upper half.
  lists_tabs_ = new QTabWidget(split);
  lists_tabs_->setObjectName("consoleTabs");
  auto* log_side = new QWidget(lists_tabs_);
  auto* log_column = new QVBoxLayout(log_side);
  log_column->setContentsMargins(0, 0, 0, 0);
  auto* log_head = new QHBoxLayout;
  auto* open_log = new QPushButton("打开日志文件", log_side);
  open_log->setObjectName("openLogButton");
  connect(open_log, &QPushButton::clicked, this, [this] { actions_.OpenLogFile(); });
  log_head->addStretch(1);
  log_head->addWidget(open_log);
  log_column->addLayout(log_head);
  log_ = new LogBoxes(actions_.model(), log_side);
  log_column->addWidget(log_, 1);
  lists_tabs_->addTab(log_side, "映射日志");
  // Both panels are the same class and differ in the mode they are given.
  black_ = new AccessListPanel(actions_, app::AccessMode::kBlack, lists_tabs_);
  white_ = new AccessListPanel(actions_, app::AccessMode::kWhite, lists_tabs_);
  // Tab 0 is the log, 1 the black list and 2 the white list; Render renames tabs 1 and 2 by these
  // indexes.
  lists_tabs_->addTab(black_, "黑名单");
  lists_tabs_->addTab(white_, "白名单");

  auto* visitor_side = new QWidget(split);
  auto* visitor_column = new QVBoxLayout(visitor_side);
  visitor_column->setContentsMargins(0, 0, 0, 0);
  auto* visitor_head = new QHBoxLayout;
  auto* visitor_title = new QLabel("在线连接", visitor_side);
  visitor_title->setStyleSheet("font-weight:bold;");
  auto* kick = new QPushButton("断开连接", visitor_side);
  kick->setObjectName("kickButton");
  auto* kick_all = new QPushButton("断开所有连接", visitor_side);
  kick_all->setObjectName("kickAllButton");
  visitor_head->addWidget(visitor_title);
  visitor_head->addStretch(1);
  auto* block = new QPushButton("加入黑名单", visitor_side);
  block->setObjectName("blockButton");
  block->setToolTip("把选中连接的 IP 地址加入黑名单并保存");
  visitor_head->addWidget(block);
  visitor_head->addWidget(kick);
  visitor_head->addWidget(kick_all);
  visitor_column->addLayout(visitor_head);
  table_ = new QTableView(visitor_side);
  table_->setObjectName("visitorTable");
  // The table is the parent of the model and deletes it.
  model_ = new VisitorModel(table_);
  // Setting the model also creates the selection model that SelectedVisitor reads.
  table_->setModel(model_);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  // One row at most can be selected, so the buttons act on a single visitor.
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->verticalHeader()->hide();
  table_->horizontalHeader()->setStretchLastSection(true);
  table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  visitor_column->addWidget(table_, 1);
  // The order of adding puts the tabs above and the visitors below.
  split->addWidget(lists_tabs_);
  split->addWidget(visitor_side);
  column->addWidget(split, 1);

  // The selection is read at the time of the click. Without a selected row the id passed on is 0.
  connect(kick, &QPushButton::clicked, this,
          [this] { actions_.KickConsoleVisitor(SelectedVisitor()); });
  connect(kick_all, &QPushButton::clicked, this, [this] { actions_.KickConsoleVisitors(); });
  connect(block, &QPushButton::clicked, this, [this] { actions_.BlockVisitor(SelectedVisitor()); });
  // The same actions on a row's context menu.
  table_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(table_, &QTableView::customContextMenuRequested, this, [this](const QPoint& at) {
    const QModelIndex index = table_->indexAt(at);
    // A click below the last row opens no menu.
    if (!index.isValid()) return;
    // The row is selected first so that the highlighted visitor is the one the menu acts on.
    table_->selectRow(index.row());
    // The id is taken before the menu opens, because Render may move rows while it is shown. If
    // visitor 42 slips from row 2 to row 1 meanwhile, the menu still acts on 42.
    const std::uint64_t id = model_->IdAt(index.row());
    auto* menu = new QMenu(this);
    // popup does not wait, so the menu has to outlive this handler and delete itself when it
    // closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    connect(menu->addAction("断开连接"), &QAction::triggered, this,
            [this, id] { actions_.KickConsoleVisitor(id); });
    connect(menu->addAction("加入黑名单"), &QAction::triggered, this,
            [this, id] { actions_.BlockVisitor(id); });
    // The position comes in viewport coordinates. Mapping it from the table itself would shift the
    // menu by the height of the column header.
    menu->popup(table_->viewport()->mapToGlobal(at));
  });
}

// Gives the id of the selected visitor, or 0 when no row is selected.
std::uint64_t ConsolePage::SelectedVisitor() const {
  const QModelIndexList rows = table_->selectionModel()->selectedRows();
  return rows.isEmpty() ? 0 : model_->IdAt(rows.first().row());
}

// Lays out four figures a row, each taking two grid rows with the caption above the value. Index 5
// puts its caption at row 2, column 1 and its value at row 3, column 1. Returns the value label
// for Render to fill.
QLabel* ConsolePage::Figure(const char* caption, const char* name, int index) {
  auto* grid = static_cast<QGridLayout*>(figure_grid_->layout());
  auto* label = new QLabel(caption, figure_grid_);
  label->setProperty("muted", true);
  // The dash stands until Render has a value to show.
  auto* value = new QLabel("-", figure_grid_);
  value->setObjectName(name);
  value->setStyleSheet("font-size:12pt;");
  grid->addWidget(label, (index / 4) * 2, index % 4);
  grid->addWidget(value, (index / 4) * 2 + 1, index % 4);
  return value;
}

void ConsolePage::Render() {
  // View and theme are copied in one Read, and the widgets are filled from the copy afterwards.
  const auto [c, dark] = actions_.model().Read(
      [](const app::Views& v) { return std::pair(v.console, v.main.dark_mode); });
  icon_->setPixmap(Icons::Protocol(c.card.protocol).pixmap(40, 40));
  name_->setText(Q(c.card.name));
  line_->setText(Q(c.card.line_text));
  status_->setText(Q(c.card.status));
  // The colours depend on both the state and the theme, so the style is set anew each time, as
  // with the badges below.
  status_->setStyleSheet(StatusStyle(c.card.badge, dark));
  badges_[0]->setText(Q(c.numbers.access_mode));
  // Access mode and bandwidth name a value rather than a switch, so their badges are drawn as on
  // in every state.
  badges_[0]->setStyleSheet(OptionStyle(true, dark));
  badges_[1]->setStyleSheet(OptionStyle(c.numbers.compress, dark));
  badges_[2]->setStyleSheet(OptionStyle(c.numbers.encrypt, dark));
  badges_[3]->setStyleSheet(OptionStyle(c.numbers.auto_start, dark));
  badges_[4]->setText(Q(c.numbers.bandwidth));
  badges_[4]->setStyleSheet(OptionStyle(true, dark));
  address_->setText(Q(c.address));
  const std::string values[] = {c.numbers.online,       c.numbers.traffic, c.numbers.speed,
                                c.numbers.running_time, c.requests,        c.turned_away,
                                c.compression,          c.encryption};
  for (int i = 0; i < 8; ++i) {
    // A figure is set only when its text differs, which leaves unchanged labels alone on frequent
    // redraws.
    if (figures_[i]->text() != Q(values[i])) figures_[i]->setText(Q(values[i]));
  }
  model_->Update(c.visitors);
  // The lists are not part of the console view copied above and are fetched by a call of their
  // own.
  const app::AccessListsView lists = actions_.AccessLists();
  black_->Render(lists.black);
  white_->Render(lists.white);
  // The list in force is marked on its tab.
  const bool black_on = c.black_list_in_force;
  lists_tabs_->setTabText(1, black_on ? "黑名单（生效中）" : "黑名单");
  lists_tabs_->setTabText(2, black_on ? "白名单" : "白名单（生效中）");
  // The log switches when the view names another box; a redraw for the same box leaves it as it
  // is.
  if (log_->box() != c.log_box) log_->ShowBox(c.log_box);
}

// Kept apart from Render so that new log lines can be drawn without refreshing the figures, lists
// and visitors.
void ConsolePage::RenderLog() { log_->Render(); }

}  // namespace portlyn::gui
