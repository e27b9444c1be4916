/*
 * Builds the line table, its filter buttons and its captions once, then fills them from the view
 * that actions_.NodePage() returns when Render runs. Clicks change no widget content directly:
 * they go to UserActions, and the page shows the outcome at a later Render. The list in view is
 * not stored here, so Shown() asks for it when a line is picked. A pick is passed on as that
 * list's kind plus a row number, so the table rows must keep the order of the view's list.
 */
#include "gui/pages/node_page.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include "gui/models/text_table.h"
#include "gui/pages/editor_frame.h"
#include "gui/text.h"

namespace portlyn::gui {
namespace {

// A number for the sort role when the text starts with one ("12 ms", "100 %").
QVariant Number(const std::string& text) {
  // Only the part before the first space is parsed, so "12ms" without a space stays text. "-" and
  // an empty string fail to parse too and come back as text.
  bool ok = false;
  const double value = Q(text).section(' ', 0, 0).toDouble(&ok);
  return ok ? QVariant(value) : QVariant(Q(text));
}

TextRow RowOf(const app::NodeRow& n) {
  const bool http = n.protocol == app::Protocol::kHttp;
  // Ten cells in the order of the constructor's ten headers; change both together. Latency sorts
  // by sort_key, not by its shown text, and an HTTP line shows its domain hint where others show
  // the open port.
  return {{Q(n.name), {}},
          {Q(n.latency), QVariant(static_cast<qlonglong>(n.sort_key))},
          {Q(http ? n.domain_hint : n.open_port), {}},
          {Q(n.natnum), Number(n.natnum)},
          {Q(n.money), Number(n.money)},
          {Q(n.unlimited_price), Number(n.unlimited_price)},
          {Q(n.resources), Number(n.resources)},
          {Q(n.mbps), Number(n.mbps)},
          {Q(n.star), Number(n.star)},
          {Q(n.flow_star.empty() ? "-" : n.flow_star), Number(n.flow_star)}};
}

}  // namespace

NodePage::NodePage(app::UserActions& actions, QWidget* parent)
    : QWidget(parent), actions_(actions) {
  setObjectName("nodePage");
  const EditorFrame frame = BuildEditorFrame(this, actions_, "nodeBack", "选择映射线路");
  QVBoxLayout* column = frame.column;
  QHBoxLayout* head = frame.head;
  // Created without a caption, like the refresh button below; Render sets both.
  pick_ = new QPushButton(this);
  pick_->setObjectName("autoPickButton");
  connect(pick_, &QPushButton::clicked, this, [this] { actions_.AutoPick(); });
  refresh_ = new QPushButton(this);
  refresh_->setObjectName("nodeRefreshButton");
  connect(refresh_, &QPushButton::clicked, this, [this] { actions_.RefreshNodes(); });
  head->addWidget(pick_);
  head->addWidget(refresh_);

  filter_row_ = new QWidget(this);
  auto* filters = new QHBoxLayout(filter_row_);
  filters->setContentsMargins(0, 0, 0, 0);
  filters_ = new QButtonGroup(this);
  const char* captions[] = {"显示所有节点", "自己可用节点", "无限流量节点", "VIP 专属节点"};
  const char* names[] = {"nodeListAll", "nodeListOwn", "nodeListFree", "nodeListVip"};
  // The button id i doubles as the NodeListKind value, so captions and names must follow the
  // enum's order and hold at least kNodeListCount entries.
  for (int i = 0; i < app::kNodeListCount; ++i) {
    auto* b = new QToolButton(filter_row_);
    b->setObjectName(names[i]);
    b->setText(captions[i]);
    b->setCheckable(true);
    filters_->addButton(b, i);
    filters->addWidget(b);
  }
  filters->addStretch(1);
  // idClicked fires for user clicks only, so setChecked in Render does not call ShowNodeList
  // again.
  connect(filters_, &QButtonGroup::idClicked, this,
          [this](int id) { actions_.ShowNodeList(static_cast<app::NodeListKind>(id)); });
  column->addWidget(filter_row_);

  summary_ = new QLabel(this);
  summary_->setObjectName("nodeSummary");
  summary_->setProperty("muted", true);
  column->addWidget(summary_);
  label_ = new QLabel(this);
  label_->setObjectName("nodeLabel");
  label_->setAlignment(Qt::AlignCenter);
  column->addWidget(label_);

  table_ = new QTableView(this);
  table_->setObjectName("nodeTable");
  rows_ =
      new TextTable(table_, {"节点名称", "延迟", "开放端口", "在线映射", "限速收费情况",
                             "不限速收费情况", "网络负载", "节点带宽", "等级要求", "无限流量等级"});
  table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  // Sorting moves rows on screen, hence the view index goes through SourceRow before it is
  // reported.
  connect(table_, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
    actions_.SelectLine(Shown(), rows_->SourceRow(index));
  });
  column->addWidget(table_, 1);

  auto* foot = new QHBoxLayout;
  auto* hint = new QLabel("双击一行即可选择该线路；点击表头可排序", this);
  hint->setProperty("muted", true);
  foot->addWidget(hint);
  foot->addStretch(1);
  auto* confirm = new QPushButton("确认选择", this);
  confirm->setObjectName("nodeConfirmButton");
  connect(confirm, &QPushButton::clicked, this,
          [this] { actions_.ConfirmLine(Shown(), rows_->CurrentRow()); });
  foot->addWidget(confirm);
  column->addLayout(foot);
}

app::NodeListKind NodePage::Shown() const { return actions_.NodePage().shown; }

void NodePage::Render() {
  const app::NodePageView v = actions_.NodePage();
  const std::string refresh =
      actions_.model().Read([](const app::Views& m) { return m.pending.node_refresh_caption; });
  pick_->setText(Q(v.pick_caption));
  refresh_->setText(Q(refresh));
  filter_row_->setVisible(v.filters_visible);
  // The group is exclusive by default, so checking one button unchecks the previous one.
  filters_->button(static_cast<int>(v.shown))->setChecked(true);
  summary_->setText(Q(v.summary));
  label_->setText(Q(v.label));
  label_->setVisible(!v.label.empty());
  std::vector<TextRow> rows;
  // Rows are added in list order, with no filtering, so row 3 here is entry 3 of the shown list.
  for (const app::NodeRow& n : v.lists[static_cast<std::size_t>(v.shown)]) {
    rows.push_back(RowOf(n));
  }
  rows_->SetRows(rows);
}

}  // namespace portlyn::gui
