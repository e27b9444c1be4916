// ConsolePage: one running mapping in detail: its name, line, status and badges, the
// connect address with the copy button and the address toggle, the statistics
// (visitors, traffic, speed, running time, requests, turned away, compression and
// encryption balances), its log panel with the open-log button, the black and
// white list editors, and the visitor table with "加入黑名单", "断开连接" and
// "断开所有连接". UI thread only.
#pragma once

#include <QWidget>

#include "app/user_actions.h"

class QLabel;
class QPushButton;
class QTabWidget;
class QTableView;
class QToolButton;

namespace portlyn::gui {

class AccessListPanel;
class LogBoxes;
class VisitorModel;

class ConsolePage : public QWidget {
  Q_OBJECT

 public:
  ConsolePage(app::UserActions& actions, QWidget* parent);

  void Render();
  void RenderLog();
  QTableView* visitor_table() const { return table_; }
  VisitorModel* visitor_model() const { return model_; }
  QTabWidget* tabs() const { return lists_tabs_; }

 signals:
  void backRequested();

 private:
  QLabel* Figure(const char* caption, const char* name, int index);
  std::uint64_t SelectedVisitor() const;

  app::UserActions& actions_;
  QLabel* icon_ = nullptr;
  QLabel* name_ = nullptr;
  QLabel* line_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* badges_[5] = {};
  QLabel* address_ = nullptr;
  QLabel* figures_[8] = {};
  QWidget* figure_grid_ = nullptr;
  LogBoxes* log_ = nullptr;
  QTableView* table_ = nullptr;
  VisitorModel* model_ = nullptr;
  QTabWidget* lists_tabs_ = nullptr;
  AccessListPanel* black_ = nullptr;
  AccessListPanel* white_ = nullptr;
};

}  // namespace portlyn::gui
