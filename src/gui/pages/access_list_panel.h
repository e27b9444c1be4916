// AccessListPanel: one access list of the console's mapping (black or white): the
// text box with one address pattern or keyword per line, the status line ("获取数据中",
// "保存数据中" or the node's counts), and the refresh, save and help buttons. The box
// is rewritten only when the list's text changes in the core (a fetch or a
// normalising save), never under the user's typing otherwise. UI thread only.
#pragma once

#include <QWidget>

#include "app/user_actions.h"

class QLabel;
class QPlainTextEdit;

namespace portlyn::gui {

class AccessListPanel : public QWidget {
  Q_OBJECT

 public:
  AccessListPanel(app::UserActions& actions, app::AccessMode mode, QWidget* parent);

  void Render(const app::AccessListView& view);
  QPlainTextEdit* text() const { return text_; }

 private:
  void Rewrite(const app::AccessListView& view);

  app::UserActions& actions_;
  const app::AccessMode mode_;
  bool was_fetching_ = false;
  QPlainTextEdit* text_ = nullptr;
  QLabel* status_ = nullptr;
  std::string shown_;  // the core's text as last written into the box
};

}  // namespace portlyn::gui
