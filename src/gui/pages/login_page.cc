/*
 * Builds the three account tabs beside a picture and keeps them in step with the core in both
 * directions. Button handlers first push all fields through StoreFields and then start their
 * action. Render takes one copy of the login view and writes it back into the widgets, touching
 * text and marks only where they differ. Signals are chosen or blocked so that drawing the view
 * does not come back as a user's action. The status panel and version caption arrive separately,
 * through SetPanel and SetVersion.
 */
#include "gui/pages/login_page.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTabWidget>
#include <QVBoxLayout>

#include "gui/icons.h"
#include "gui/text.h"

namespace portlyn::gui {

LoginPage::LoginPage(app::UserActions& actions, QWidget* parent)
    : QWidget(parent), actions_(actions) {
  setObjectName("loginPage");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);

  // The left half: the picture of the login page.
  auto* art = new QLabel(this);
  art->setObjectName("loginPicture");
  art->setAlignment(Qt::AlignCenter);
  art->setPixmap(Icons::Loading().pixmap(QSize(420, 420)));
  art->setMinimumWidth(480);
  row->addWidget(art, 1);

  auto* right = new QVBoxLayout;
  right->setContentsMargins(40, 30, 60, 20);
  tabs_ = new QTabWidget(this);
  tabs_->setObjectName("loginTabs");
  right->addWidget(tabs_, 1);

  // Login.
  auto* login_tab = new QWidget(tabs_);
  auto* lf = new QVBoxLayout(login_tab);
  lf->setSpacing(14);
  // Field makes the edit a child of the page; adding it to the tab's layout moves it under that
  // tab, so it shows and hides with the tab.
  account_ = Field("account", false);
  password_ = Field("password", true);
  lf->addWidget(account_);
  lf->addWidget(password_);
  auto* boxes = new QHBoxLayout;
  auto_login_ = new QCheckBox("自动登录", login_tab);
  auto_login_->setObjectName("autoLogin");
  remember_ = new QCheckBox("本地保存密码", login_tab);
  remember_->setObjectName("rememberPassword");
  boxes->addWidget(auto_login_);
  boxes->addStretch(1);
  boxes->addWidget(remember_);
  lf->addLayout(boxes);
  login_ = new QPushButton("登录", login_tab);
  login_->setObjectName("loginButton");
  login_->setDefault(true);
  login_->setMinimumHeight(38);
  lf->addWidget(login_);
  lf->addStretch(1);
  // The order of the addTab calls fixes the indices 0, 1 and 2, which are cast to and from
  // LoginPageView::Tab. Reordering the tabs means changing that enum as well.
  tabs_->addTab(login_tab, "账号登录");

  // Registration.
  auto* reg_tab = new QWidget(tabs_);
  auto* rf = new QVBoxLayout(reg_tab);
  rf->setSpacing(12);
  reg_name_ = Field("registerName", false);
  reg_password_ = Field("registerPassword", true);
  reg_email_ = Field("registerEmail", false);
  reg_code_ = Field("registerCode", false);
  reg_code_button_ = new QPushButton(reg_tab);
  reg_code_button_->setObjectName("registerCodeButton");
  // The code field is left out here because it shares a row with its button below.
  for (QLineEdit* e : {reg_name_, reg_password_, reg_email_}) rf->addWidget(e);
  auto* reg_code_row = new QHBoxLayout;
  reg_code_row->addWidget(reg_code_, 1);
  reg_code_row->addWidget(reg_code_button_);
  rf->addLayout(reg_code_row);
  register_ = new QPushButton("注册", reg_tab);
  register_->setObjectName("registerButton");
  register_->setMinimumHeight(38);
  rf->addWidget(register_);
  rf->addStretch(1);
  tabs_->addTab(reg_tab, "注册账号");

  // Password change.
  auto* change_tab = new QWidget(tabs_);
  auto* cf = new QVBoxLayout(change_tab);
  cf->setSpacing(12);
  change_email_ = Field("changeEmail", false);
  change_password_ = Field("changePassword", true);
  change_code_ = Field("changeCode", false);
  change_code_button_ = new QPushButton(change_tab);
  change_code_button_->setObjectName("changeCodeButton");
  cf->addWidget(change_email_);
  cf->addWidget(change_password_);
  auto* change_code_row = new QHBoxLayout;
  change_code_row->addWidget(change_code_, 1);
  change_code_row->addWidget(change_code_button_);
  cf->addLayout(change_code_row);
  change_ = new QPushButton("修改密码", change_tab);
  change_->setObjectName("changePasswordButton");
  change_->setMinimumHeight(38);
  cf->addWidget(change_);
  cf->addStretch(1);
  tabs_->addTab(change_tab, "找回密码");

  auto* bottom = new QHBoxLayout;
  panel_ = new QLabel(this);
  panel_->setObjectName("loginPanel");
  version_ = new QPushButton(this);
  version_->setObjectName("loginVersionButton");
  version_->setFlat(true);
  version_->setToolTip("当前版本");
  bottom->addWidget(panel_, 1);
  bottom->addWidget(version_);
  right->addLayout(bottom);
  row->addLayout(right, 1);

  // Storing comes first so that the login works on what is in the fields now, not on what was
  // stored at an earlier click.
  connect(login_, &QPushButton::clicked, this, [this] {
    StoreFields();
    actions_.Login();
  });
  // Enter goes through the button's click(), which does nothing while the button is disabled, so
  // it obeys login_enabled just as the mouse does.
  for (QLineEdit* e : {account_, password_}) {
    connect(e, &QLineEdit::returnPressed, login_, &QPushButton::click);
  }
  connect(register_, &QPushButton::clicked, this, [this] {
    StoreFields();
    actions_.Register();
  });
  connect(reg_code_, &QLineEdit::returnPressed, register_, &QPushButton::click);
  connect(change_, &QPushButton::clicked, this, [this] {
    StoreFields();
    actions_.ChangePassword();
  });
  connect(change_code_, &QLineEdit::returnPressed, change_, &QPushButton::click);
  // Asking for a code also stores the whole form; otherwise the next Render would put the model's
  // older text back over what was typed.
  connect(reg_code_button_, &QPushButton::clicked, this, [this] {
    StoreFields();
    actions_.RequestCode(app::CodeForm::kRegister);
  });
  connect(change_code_button_, &QPushButton::clicked, this, [this] {
    StoreFields();
    actions_.RequestCode(app::CodeForm::kChangePassword);
  });
  // clicked fires for the user's clicks but not for setChecked, so Render can set the box without
  // sending the switch back to the core.
  connect(remember_, &QCheckBox::clicked, this,
          [this](bool on) { actions_.SetSwitch(app::SettingSwitch::kRememberPassword, on); });
  connect(auto_login_, &QCheckBox::clicked, this,
          [this](bool on) { actions_.SetSwitch(app::SettingSwitch::kAutoLogin, on); });
  // currentChanged also fires for changes made in code. It is connected only after the tabs are
  // added, so that adding the first one does not report a tab choice, and Render has to block it.
  connect(tabs_, &QTabWidget::currentChanged, this,
          [this](int index) { actions_.SetLoginTab(static_cast<app::LoginPageView::Tab>(index)); });
  // Fills in what the constructor left blank, such as the captions of the two code buttons.
  Render();
}

QLineEdit* LoginPage::Field(const char* name, bool password) {
  auto* e = new QLineEdit(this);
  e->setObjectName(name);
  e->setMinimumHeight(36);
  if (password) e->setEchoMode(QLineEdit::Password);
  return e;
}

// Sends all nine fields whichever tab is open, with an empty field going as an empty string. A new
// field needs an entry here as well as a ShowField call in Render, or its text will travel only
// one way.
void LoginPage::StoreFields() {
  using F = app::LoginField;
  const std::pair<F, QLineEdit*> fields[] = {
      {F::kAccount, account_},          {F::kPassword, password_},
      {F::kRegisterName, reg_name_},    {F::kRegisterPassword, reg_password_},
      {F::kRegisterEmail, reg_email_},  {F::kRegisterCode, reg_code_},
      {F::kChangeEmail, change_email_}, {F::kChangePassword, change_password_},
      {F::kChangeCode, change_code_}};
  for (const auto& [field, edit] : fields) actions_.TypeLoginField(field, U(edit->text()));
}

// Makes the edit match the model. With the placeholder "Name", a stored text "Name" leaves the
// edit empty with "Name" as its hint, while a stored "Ann" is shown as typed text.
void LoginPage::ShowField(QLineEdit* edit, const app::FormField& field) {
  // A field that shows its placeholder shows it as the hint, not as typed text.
  const QString text = field.text == field.placeholder ? QString() : Q(field.text);
  // setText moves the cursor to the end and clears the undo history, so an equal text is left
  // alone.
  if (edit->text() != text) edit->setText(text);
  edit->setPlaceholderText(Q(field.placeholder));
  edit->setToolTip(Q(field.placeholder));
  // A property that was never set reads as false, so an unmarked field costs no re-polish at the
  // first drawing.
  if (edit->property("marked").toBool() != field.marked) {
    edit->setProperty("marked", field.marked);
    // Qt does not re-evaluate style sheet rules when a dynamic property changes; without this pair
    // a rule on "marked" would keep its old look.
    edit->style()->unpolish(edit);
    edit->style()->polish(edit);
  }
}

void LoginPage::Render() {
  // One copy serves the whole drawing, so fields, switches and busy states come from the same
  // moment.
  const app::LoginPageView l = actions_.model().Get(&app::Views::login);
  ShowField(account_, l.account);
  ShowField(password_, l.password);
  ShowField(reg_name_, l.register_name);
  ShowField(reg_password_, l.register_password);
  ShowField(reg_email_, l.register_email);
  ShowField(reg_code_, l.register_code);
  ShowField(change_email_, l.change_email);
  ShowField(change_password_, l.change_password);
  ShowField(change_code_, l.change_code);
  remember_->setChecked(l.remember_password);
  auto_login_->setChecked(l.auto_login);
  login_->setEnabled(l.login_enabled);
  register_->setEnabled(l.register_enabled);
  change_->setEnabled(l.change_enabled);
  reg_code_button_->setText(Q(l.register_code_caption));
  reg_code_button_->setEnabled(l.register_code_enabled);
  change_code_button_->setText(Q(l.change_code_caption));
  change_code_button_->setEnabled(l.change_code_enabled);
  if (tabs_->currentIndex() != static_cast<int>(l.tab)) {
    // Without the blocker, currentChanged would call SetLoginTab with a tab the core itself has
    // just chosen.
    const QSignalBlocker block(tabs_);
    tabs_->setCurrentIndex(static_cast<int>(l.tab));
  }
}

void LoginPage::SetPanel(const app::StatusPanelView& panel) {
  // Rewritten only when it changed: the tip's clock must not repaint the page.
  if (panel_->text() != Q(panel.caption)) panel_->setText(Q(panel.caption));
  // A colour of "#00aa00" gives "color:#00aa00;", the same string styleSheet() returns later,
  // which makes the comparison below work.
  const QString style = "color:" + Q(panel.colour) + ";";
  if (panel_->styleSheet() != style) panel_->setStyleSheet(style);
  panel_->setToolTip(Q(panel.tip));
}

void LoginPage::SetVersion(const QString& caption) { version_->setText(caption); }

}  // namespace portlyn::gui
