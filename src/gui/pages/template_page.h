// TemplatePage: the preset templates of the service ("选择预设模板"): the list
// (name, protocol, local address and port, tip), the summary, the refresh button
// and the confirm and back buttons; a double click picks a template. Drawn from
// the editor page's TemplatePageView. UI thread only.
#pragma once

#include <QWidget>

#include "app/user_actions.h"

class QLabel;
class QPushButton;
class QTableView;

namespace portlyn::gui {

class TextTable;

class TemplatePage : public QWidget {
  Q_OBJECT

 public:
  TemplatePage(app::UserActions& actions, QWidget* parent);

  void Render();
  QTableView* table() const { return table_; }

 private:
  app::UserActions& actions_;
  QLabel* summary_ = nullptr;
  QLabel* loading_ = nullptr;
  QPushButton* refresh_ = nullptr;
  QTableView* table_ = nullptr;
  TextTable* rows_ = nullptr;
};

}  // namespace portlyn::gui
