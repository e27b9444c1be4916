// AboutWindow: "关于我们": the program and its version, the membership card (its
// button, hours and log) and invitations (the code and its figures, applying,
// binding another's code, the reward split asked in a two-button box, the
// records, the ranking, the rule and the withdrawal to the balance). Owned by the
// main window. UI thread only.
#pragma once

#include <string>

#include "gui/pages/panel_window.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;

namespace portlyn::gui {

class AboutWindow : public PanelWindow {
  Q_OBJECT

 public:
  explicit AboutWindow(app::UserActions& actions, QWidget* parent = nullptr);
  void Render() override;
  QTabWidget* tabs() const { return tabs_; }

 protected:
  void Refresh() override;

 private:
  QWidget* BuildAbout();
  QWidget* BuildCard();
  QWidget* BuildInvite();

  QTabWidget* tabs_ = nullptr;
  QPushButton* card_button_ = nullptr;
  QLabel* card_state_ = nullptr;
  QPushButton* card_refresh_ = nullptr;
  TextTable* card_logs_ = nullptr;
  QLabel* invite_code_ = nullptr;
  QLabel* figures_ = nullptr;
  QPushButton* apply_ = nullptr;
  QLineEdit* bind_field_ = nullptr;
  QPushButton* bind_ = nullptr;
  QPushButton* change_ = nullptr;
  QLabel* reward_ = nullptr;
  TextTable* invite_logs_ = nullptr;
  QLabel* invite_note_ = nullptr;
  TextTable* ranking_ = nullptr;
  QLabel* ranking_note_ = nullptr;
  QLabel* rule_ = nullptr;
  std::string asked_offer_;  // the reward question already asked
};

}  // namespace portlyn::gui
