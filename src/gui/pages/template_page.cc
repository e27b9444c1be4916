/*
 * Offers the preset templates in a sortable table and reports the chosen one to UserActions by row
 * number. The constructor builds the widgets, and Render fills them from the view that
 * actions_.Templates() returns. A double click and the confirm button both end in PickTemplate, so
 * the rows must keep the view's order.
 */
#include "gui/pages/template_page.h"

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

TemplatePage::TemplatePage(app::UserActions& actions, QWidget* parent)
    : QWidget(parent), actions_(actions) {
  setObjectName("templatePage");
  const EditorFrame frame = BuildEditorFrame(this, actions_, "templateBack", "选择预设模板");
  QVBoxLayout* column = frame.column;
  QHBoxLayout* head = frame.head;
  refresh_ = new QPushButton(this);
  refresh_->setObjectName("templateRefreshButton");
  connect(refresh_, &QPushButton::clicked, this, [this] { actions_.RefreshTemplates(); });
  head->addWidget(refresh_);

  summary_ = new QLabel(this);
  summary_->setObjectName("templateSummary");
  summary_->setProperty("muted", true);
  column->addWidget(summary_);
  // The text is fixed here; Render only shows or hides the label.
  loading_ = new QLabel(Q(app::kPickerLoading), this);
  loading_->setAlignment(Qt::AlignCenter);
  column->addWidget(loading_);
  table_ = new QTableView(this);
  table_->setObjectName("templateTable");
  rows_ = new TextTable(table_, {"模板名称", "映射协议", "内网地址", "内网端口", "温馨提示"});
  table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  table_->horizontalHeader()->setStretchLastSection(true);
  // The clicked index refers to the table as sorted; SourceRow turns it into the row number
  // PickTemplate takes.
  connect(table_, &QTableView::doubleClicked, this,
          [this](const QModelIndex& index) { actions_.PickTemplate(rows_->SourceRow(index)); });
  column->addWidget(table_, 1);

  auto* foot = new QHBoxLayout;
  foot->addStretch(1);
  auto* confirm = new QPushButton("使用该模板", this);
  confirm->setObjectName("templateConfirmButton");
  connect(confirm, &QPushButton::clicked, this,
          [this] { actions_.PickTemplate(rows_->CurrentRow()); });
  foot->addWidget(confirm);
  column->addLayout(foot);
}

void TemplatePage::Render() {
  const app::TemplatePageView v = actions_.Templates();
  refresh_->setText(Q(actions_.model().Read(
      [](const app::Views& m) { return m.pending.template_refresh_caption; })));
  summary_->setText(Q(v.summary));
  loading_->setVisible(v.loading);
  std::vector<TextRow> rows;
  // The five cells follow the header order given in the constructor.
  for (const app::TemplateRow& t : v.rows) {
    // The port carries a number to sort by: 80 comes before 443, while as text "443" would come
    // first. Text that is not a whole number, such as an empty port, sorts as 0.
    rows.push_back({{Q(t.name), {}},
                    {Q(app::ProtocolText(t.protocol)), {}},
                    {Q(t.local_ip), {}},
                    {Q(t.local_port), QVariant(Q(t.local_port).toInt())},
                    {Q(t.tip), {}}});
  }
  rows_->SetRows(rows);
}

}  // namespace portlyn::gui
