/*
 * Lets the user choose a local process from a filterable table and hands the chosen row number to
 * the user actions. The constructor builds the widgets and their connections once and leaves the
 * table empty; Render fills it from the current picker view and can be called again whenever that
 * view changes. A double click and the confirm button both end in Pick, which closes the dialog on
 * success, while a rejection takes the editor back from its picker page.
 */
#include "gui/dialogs/picker_dialog.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include "gui/models/text_table.h"
#include "gui/text.h"

namespace portlyn::gui {

PickerDialog::PickerDialog(app::UserActions& actions, QWidget* parent)
    : QDialog(parent), actions_(actions) {
  setObjectName("pickerDialog");
  setWindowTitle("选择本机进程");
  resize(760, 480);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 14, 16, 14);
  column->setSpacing(8);
  known_ = new QLabel(this);
  known_->setObjectName("pickerKnown");
  known_->setProperty("muted", true);
  known_->setWordWrap(true);
  column->addWidget(known_);
  filter_ = new QLineEdit(this);
  filter_->setObjectName("pickerFilter");
  filter_->setPlaceholderText("筛选进程名称、地址、端口或说明");
  filter_->setClearButtonEnabled(true);
  column->addWidget(filter_);
  loading_ = new QLabel(Q(app::kPickerLoading), this);
  loading_->setAlignment(Qt::AlignCenter);
  column->addWidget(loading_);
  table_ = new QTableView(this);
  table_->setObjectName("pickerTable");
  rows_ = new TextTable(table_, {"进程名称", "内网地址", "内网端口", "进程说明"});
  table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  table_->horizontalHeader()->setStretchLastSection(true);
  // The filter runs on each keystroke inside the table helper, without a new Render.
  connect(filter_, &QLineEdit::textChanged, rows_, &TextTable::SetFilter);
  // The index belongs to the table as displayed, so it goes through SourceRow before Pick sees it.
  connect(table_, &QTableView::doubleClicked, this,
          [this](const QModelIndex& index) { Pick(rows_->SourceRow(index)); });
  column->addWidget(table_, 1);

  auto* foot = new QHBoxLayout;
  summary_ = new QLabel(this);
  summary_->setObjectName("pickerSummary");
  summary_->setProperty("muted", true);
  foot->addWidget(summary_, 1);
  auto* cancel = new QPushButton("返回", this);
  cancel->setObjectName("pickerBack");
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  auto* confirm = new QPushButton("确认选择", this);
  confirm->setObjectName("pickerConfirm");
  // The current row is read at the moment of the click, not when the connection is made.
  connect(confirm, &QPushButton::clicked, this, [this] { Pick(rows_->CurrentRow()); });
  foot->addWidget(cancel);
  foot->addWidget(confirm);
  column->addLayout(foot);
  // Closed by its button or the window system: back to the editor.
  connect(this, &QDialog::rejected, this, [this] {
    // accept() does not emit rejected, so a successful pick never gets here. The page check keeps
    // a rejection from stepping the editor back when it has already left the picker.
    if (actions_.Editor().page == app::EditorSubPage::kPicker) {
      actions_.EditorBack();
    }
  });
}

void PickerDialog::showEvent(QShowEvent* event) {
  // Each opening lists everything: a filter typed for one table would hide the next.
  filter_->clear();
  QDialog::showEvent(event);
}

void PickerDialog::Pick(int row) {
  // When the pick is refused, the dialog stays open for another choice.
  if (actions_.PickProgram(row)) accept();
}

void PickerDialog::Render() {
  const app::PickerView v = actions_.Picker();
  known_->setText(Q(v.known_programs));
  // A hidden label takes no room in the column, so an empty text leaves no gap above the filter.
  known_->setVisible(!v.known_programs.empty());
  summary_->setText(Q(v.summary));
  loading_->setVisible(v.loading);
  std::vector<TextRow> rows;
  // One table row is added for each view row, in the same order. Pick passes on a plain row
  // number, so skipping or reordering entries here would change what that number refers to.
  for (const app::PickerRow& p : v.rows) {
    // A process that may not be inspected is named by the user it runs as.
    const QString name = !p.name.empty()   ? Q(p.name)
                         : p.owner.empty() ? QString("（无权查看）")
                                           : "（无权查看，用户 " + Q(p.owner) + "）";
    // Only the port carries a second, numeric value: "8080" also becomes 8080, and text that is
    // not a number becomes 0. Compared as text, "10000" would come before "8080".
    rows.push_back({{name, {}},
                    {Q(p.address), {}},
                    {Q(p.port), QVariant(Q(p.port).toInt())},
                    {Q(p.explanation), {}}});
  }
  rows_->SetRows(rows);
}

}  // namespace portlyn::gui
