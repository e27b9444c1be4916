// EditorForm: the mapping editor's own page ("添加映射" / "修改映射"): the protocol
// tabs, the basic fields with their question marks (line, name, local address
// with its drop-down, local port, remote port or bound domain), the bandwidth
// options, the option toggles and advanced parameters, and the buttons beside
// them (line choice, templates, port picker, local probe, random port, port
// check, parameter help, submit, back). Every edit goes to the core's editor at
// once; Render draws the editor's view without disturbing what the user types.
// UI thread only.
#pragma once

#include <QWidget>
#include <functional>

#include "app/user_actions.h"

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabBar;
class QTabWidget;

namespace portlyn::gui {

class EditorForm : public QWidget {
  Q_OBJECT

 public:
  EditorForm(app::UserActions& actions, QWidget* parent);

  void Render();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPushButton* Button(const char* name, const char* text);
  QWidget* HelpMark(app::EditorField field);
  QWidget* FieldWidget(app::EditorField field) const;
  void FillLocalAddresses();
  void Submit();

  app::UserActions& actions_;
  QLabel* title_ = nullptr;
  QTabBar* protocols_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  QLabel* line_ = nullptr;
  QLabel* line_pending_ = nullptr;
  QLabel* free_badge_ = nullptr;
  QLabel* vip_badge_ = nullptr;
  QLineEdit* name_ = nullptr;
  QComboBox* local_ip_ = nullptr;
  QLineEdit* local_port_ = nullptr;
  QLabel* remote_label_ = nullptr;
  QLineEdit* remote_port_ = nullptr;
  QLineEdit* domain_ = nullptr;
  QWidget* remote_help_ = nullptr;
  QWidget* domain_help_ = nullptr;
  QLabel* remote_hint_ = nullptr;
  QPushButton* random_ = nullptr;
  QPushButton* port_check_ = nullptr;
  QPushButton* local_probe_ = nullptr;
  QRadioButton* limited_ = nullptr;
  QRadioButton* unlimited_ = nullptr;
  QCheckBox* black_ = nullptr;
  QCheckBox* white_ = nullptr;
  QCheckBox* compress_ = nullptr;
  QCheckBox* encrypt_ = nullptr;
  QCheckBox* auto_start_ = nullptr;
  QLineEdit* advanced_ = nullptr;
  QPushButton* submit_ = nullptr;
  int shown_tab_ = -1;  // the editor's tab as last drawn from the view
};

}  // namespace portlyn::gui
