// PickerDialog: "选择本机进程", the programs of this machine that listen on a port,
// in a dialog over the editor: a filter box, the table (program, address, port,
// explanation; sortable), the known-program count and the summary. Picking a row
// (double click or the confirm button) fills the editor's local address and port;
// closing the dialog returns to the editor. Each opening starts with an empty filter.
// Drawn from the editor page's PickerView. UI thread only.
#pragma once

#include <QDialog>

#include "app/user_actions.h"

class QLabel;
class QLineEdit;
class QTableView;

namespace portlyn::gui {

class TextTable;

class PickerDialog : public QDialog {
  Q_OBJECT

 public:
  PickerDialog(app::UserActions& actions, QWidget* parent);

  void Render();
  QTableView* table() const { return table_; }
  QLineEdit* filter() const { return filter_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Pick(int row);

  app::UserActions& actions_;
  QLabel* known_ = nullptr;
  QLabel* summary_ = nullptr;
  QLabel* loading_ = nullptr;
  QLineEdit* filter_ = nullptr;
  QTableView* table_ = nullptr;
  TextTable* rows_ = nullptr;
};

}  // namespace portlyn::gui
