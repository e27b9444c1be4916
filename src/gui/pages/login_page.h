// LoginPage: the login, registration and password-change tabs with their fields,
// placeholders, marks, check boxes, code buttons and busy states, the status panel
// and the version button. It shows the UI model's login page and hands what the
// user typed to the core before each action. UI thread only.
#pragma once

#include <QWidget>

#include "app/user_actions.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;

namespace portlyn::gui {

class LoginPage : public QWidget {
  Q_OBJECT

 public:
  LoginPage(app::UserActions& actions, QWidget* parent);

  void Render();
  void SetPanel(const app::StatusPanelView& panel);
  void SetVersion(const QString& caption);

 private:
  QLineEdit* Field(const char* name, bool password);
  // Copies every typed field into the model's forms.
  void StoreFields();
  void ShowField(QLineEdit* edit, const app::FormField& field);

  app::UserActions& actions_;
  QTabWidget* tabs_ = nullptr;
  QLineEdit* account_ = nullptr;
  QLineEdit* password_ = nullptr;
  QCheckBox* remember_ = nullptr;
  QCheckBox* auto_login_ = nullptr;
  QPushButton* login_ = nullptr;
  QLineEdit* reg_name_ = nullptr;
  QLineEdit* reg_password_ = nullptr;
  QLineEdit* reg_email_ = nullptr;
  QLineEdit* reg_code_ = nullptr;
  QPushButton* reg_code_button_ = nullptr;
  QPushButton* register_ = nullptr;
  QLineEdit* change_email_ = nullptr;
  QLineEdit* change_password_ = nullptr;
  QLineEdit* change_code_ = nullptr;
  QPushButton* change_code_button_ = nullptr;
  QPushButton* change_ = nullptr;
  QLabel* panel_ = nullptr;
  QPushButton* version_ = nullptr;
};

}  // namespace portlyn::gui
