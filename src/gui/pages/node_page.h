// NodePage: the editor's line choice. Four filter buttons over the node lists
// (all, own, free-traffic, VIP), each list sortable by any column with the
// measured latency, the summary, the "获取节点中" label, the automatic pick, the
// refresh button, the confirm and back buttons; a double click selects a line.
// Drawn from the catalogue's NodePageView. UI thread only.
#pragma once

#include <QWidget>

#include "app/user_actions.h"

class QButtonGroup;
class QLabel;
class QPushButton;
class QTableView;

namespace portlyn::gui {

class TextTable;

class NodePage : public QWidget {
  Q_OBJECT

 public:
  NodePage(app::UserActions& actions, QWidget* parent);

  void Render();
  QTableView* table() const { return table_; }

 private:
  app::NodeListKind Shown() const;

  app::UserActions& actions_;
  QButtonGroup* filters_ = nullptr;
  QWidget* filter_row_ = nullptr;
  QLabel* summary_ = nullptr;
  QLabel* label_ = nullptr;
  QPushButton* pick_ = nullptr;
  QPushButton* refresh_ = nullptr;
  QTableView* table_ = nullptr;
  TextTable* rows_ = nullptr;
};

}  // namespace portlyn::gui
