// SettingsPage: every switch and number box of the settings file. Each switch writes
// its key as it is clicked and takes effect at once through the core; the number
// boxes write every change and are reset when left out of range. UI thread only.
#pragma once

#include <QWidget>
#include <map>

#include "app/user_actions.h"

class QCheckBox;
class QLineEdit;

class QLabel;
class QPlainTextEdit;

namespace portlyn::gui {

class SettingsPage : public QWidget {
  Q_OBJECT

 public:
  SettingsPage(app::UserActions& actions, QWidget* parent);

  void Render();
  // The "软件更新" group (its view is the update page's).
  void RenderUpdate();
  QCheckBox* box(app::SettingSwitch id) const { return boxes_.at(id); }

 private:
  QLineEdit* NumberBox(const char* name);

  app::UserActions& actions_;
  std::map<app::SettingSwitch, QCheckBox*> boxes_;
  QLineEdit* tip_font_ = nullptr;
  QLineEdit* card_refresh_ = nullptr;
  QLabel* latest_ = nullptr;
  QLineEdit* address_ = nullptr;
  QLabel* md5_ = nullptr;
  QPlainTextEdit* update_log_ = nullptr;
};

}  // namespace portlyn::gui
