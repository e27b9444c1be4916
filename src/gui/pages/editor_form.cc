/*
 * Edits one mapping whose values live in the core, not in the widgets. Each change by the user
 * goes straight to actions_, and Render draws the state of actions_.Editor() back into the boxes.
 * The two directions must not feed each other: the handlers listen to signals that Qt sends for
 * user input alone, or Render blocks the signals while it writes. Submit asks the core to check
 * and send the mapping, and when fields are missing or the name is bad it moves the focus to the
 * field the core names.
 */
#include "gui/pages/editor_form.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "gui/pages/editor_frame.h"
#include "gui/text.h"

namespace portlyn::gui {
namespace {

using app::EditorField;

// Writes a text only if it differs. setText moves the cursor to the end, so rewriting an equal
// text on each Render would disturb someone typing in the middle of it.
void SetText(QLineEdit* edit, const std::string& text) {
  if (edit->text() != Q(text)) edit->setText(Q(text));
}

// Sets the "marked" property that a style sheet can select on. Qt does not restyle a widget when a
// property changes, so the style is taken off and put on again; an unchanged mark skips that work.
void SetMarked(QWidget* widget, bool marked) {
  if (widget->property("marked").toBool() == marked) return;
  widget->setProperty("marked", marked);
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
}

QLabel* Badge(QWidget* parent, const char* name, const char* text) {
  auto* badge = new QLabel(text, parent);
  badge->setObjectName(name);
  badge->setStyleSheet(
      "color:white;background:#E6A23C;border-radius:3px;padding:1px 6px;font-size:9pt;");
  return badge;
}

}  // namespace

EditorForm::EditorForm(app::UserActions& actions, QWidget* parent)
    : QWidget(parent), actions_(actions) {
  setObjectName("editorForm");
  // The frame supplies the back button, the title and the outer column; the title text stays empty
  // until Render sets it.
  const EditorFrame frame = BuildEditorFrame(this, actions_, "editorBack", "");
  QVBoxLayout* column = frame.column;
  title_ = frame.title;
  title_->setObjectName("editorTitle");
  auto* templates = Button("templatesButton", "选择预设模板");
  connect(templates, &QPushButton::clicked, this, [this] { actions_.ShowTemplates(); });
  frame.head->addWidget(templates);

  protocols_ = new QTabBar(this);
  protocols_->setObjectName("protocolTabs");
  // A tab's index is the index of its protocol in kProtocols, which the handler below and Render
  // rely on.
  for (app::Protocol p : app::kProtocols) protocols_->addTab(Q(app::ProtocolText(p)));
  protocols_->setExpanding(false);
  // Connected after the tabs are added, because the first tab added becomes current and would be
  // reported as a choice of the user.
  connect(protocols_, &QTabBar::currentChanged, this, [this](int index) {
    // Qt reports -1 when no tab is current.
    if (index < 0 || index >= static_cast<int>(std::size(app::kProtocols))) return;
    actions_.SelectProtocol(app::kProtocols[index]);
  });
  column->addWidget(protocols_);

  tabs_ = new QTabWidget(this);
  tabs_->setObjectName("editorTabs");
  column->addWidget(tabs_, 1);

  // The first tab: every field a mapping needs.
  auto* basic = new QWidget(tabs_);
  auto* grid = new QGridLayout(basic);
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(12);
  // The grid columns are caption, help mark, field and two for buttons; the field takes the spare
  // width.
  grid->setColumnStretch(2, 1);
  // The current grid row. caption reads it by reference, and the last widget of each row advances
  // it, so the caption must be added before that.
  int r = 0;
  auto caption = [&](const QString& text) {
    auto* l = new QLabel(text, basic);
    grid->addWidget(l, r, 0);
    return l;
  };

  caption("映射线路");
  grid->addWidget(HelpMark(EditorField::kLine), r, 1);
  auto* line_row = new QHBoxLayout;
  line_ = new QLabel(basic);
  line_->setObjectName("editorLine");
  line_->setStyleSheet("font-weight:bold;");
  line_pending_ = new QLabel(Q(app::kLinePendingMarker), basic);
  line_pending_->setObjectName("linePending");
  line_pending_->setStyleSheet(QString("color:%1;").arg(Q(app::kMarkColour)));
  free_badge_ = Badge(basic, "freeTrafficBadge", "支持无限流量");
  vip_badge_ = Badge(basic, "vipBadge", "VIP 专属");
  line_row->addWidget(line_);
  line_row->addWidget(line_pending_);
  line_row->addWidget(free_badge_);
  line_row->addWidget(vip_badge_);
  line_row->addStretch(1);
  grid->addLayout(line_row, r, 2);
  auto* choose = Button("chooseLineButton", "选择映射线路");
  connect(choose, &QPushButton::clicked, this, [this] { actions_.ShowNodePage(); });
  grid->addWidget(choose, r++, 3, 1, 2);

  caption("映射名称");
  grid->addWidget(HelpMark(EditorField::kName), r, 1);
  name_ = new QLineEdit(basic);
  name_->setObjectName("editorName");
  grid->addWidget(name_, r++, 2, 1, 3);

  caption("内网地址");
  grid->addWidget(HelpMark(EditorField::kLocalIp), r, 1);
  local_ip_ = new QComboBox(basic);
  local_ip_->setObjectName("editorLocalIp");
  local_ip_->setEditable(true);
  // Without this, Enter in the box would add the typed text to the drop-down as an entry.
  local_ip_->setInsertPolicy(QComboBox::NoInsert);
  // The focus can arrive at the box or at the line edit inside it, so both are watched by
  // eventFilter.
  local_ip_->installEventFilter(this);
  local_ip_->lineEdit()->installEventFilter(this);
  grid->addWidget(local_ip_, r, 2);
  auto* picker = Button("pickerButton", "选择本机进程");
  connect(picker, &QPushButton::clicked, this, [this] { actions_.ShowPicker(); });
  grid->addWidget(picker, r++, 3, 1, 2);

  caption("内网端口");
  grid->addWidget(HelpMark(EditorField::kLocalPort), r, 1);
  local_port_ = new QLineEdit(basic);
  local_port_->setObjectName("editorLocalPort");
  grid->addWidget(local_port_, r, 2);
  local_probe_ = Button("localProbeButton", "");
  connect(local_probe_, &QPushButton::clicked, this, [this] { actions_.ProbeLocalService(); });
  grid->addWidget(local_probe_, r++, 3, 1, 2);

  // Starts without text; Render names the row after the kind of mapping.
  remote_label_ = caption("");
  remote_label_->setObjectName("remoteLabel");
  remote_help_ = HelpMark(EditorField::kRemotePort);
  domain_help_ = HelpMark(EditorField::kDomain);
  // The port and the domain share this row and its cells, help marks included. Render shows one
  // set and hides the other.
  grid->addWidget(remote_help_, r, 1);
  grid->addWidget(domain_help_, r, 1);
  remote_port_ = new QLineEdit(basic);
  remote_port_->setObjectName("editorRemotePort");
  domain_ = new QLineEdit(basic);
  domain_->setObjectName("editorDomain");
  domain_->setPlaceholderText("example.com");
  grid->addWidget(remote_port_, r, 2);
  grid->addWidget(domain_, r, 2);
  random_ = Button("randomPortButton", "");
  connect(random_, &QPushButton::clicked, this, [this] {
    // The focus moves to the port box only when a random port was obtained.
    if (actions_.RandomRemotePort(true).ok()) remote_port_->setFocus();
  });
  port_check_ = Button("portCheckButton", "");
  connect(port_check_, &QPushButton::clicked, this, [this] { actions_.CheckRemotePort(); });
  grid->addWidget(random_, r, 3);
  grid->addWidget(port_check_, r++, 4);
  remote_hint_ = new QLabel(basic);
  remote_hint_->setObjectName("remoteHint");
  remote_hint_->setProperty("muted", true);
  remote_hint_->setWordWrap(true);
  grid->addWidget(remote_hint_, r++, 2, 1, 3);

  auto* modes = new QGroupBox("带宽模式", basic);
  auto* mode_column = new QVBoxLayout(modes);
  limited_ = new QRadioButton(modes);
  limited_->setObjectName("limitedMode");
  unlimited_ = new QRadioButton(modes);
  unlimited_->setObjectName("unlimitedMode");
  mode_column->addWidget(limited_);
  mode_column->addWidget(unlimited_);
  // clicked comes from the user and not from setChecked, so Render can set the buttons without
  // sending the mode back to the core. The check boxes below rely on the same.
  connect(limited_, &QRadioButton::clicked, this,
          [this] { actions_.SetBandwidthMode(app::kRateLimited); });
  connect(unlimited_, &QRadioButton::clicked, this,
          [this] { actions_.SetBandwidthMode(app::kUnlimited); });
  grid->addWidget(modes, r++, 0, 1, 5);
  // The empty row after the last one takes the spare height and keeps the fields together at the
  // top.
  grid->setRowStretch(r, 1);
  tabs_->addTab(basic, "基本信息");

  // The second tab: the options.
  auto* options = new QWidget(tabs_);
  auto* opt = new QVBoxLayout(options);
  opt->setSpacing(12);
  // Makes a check box without a handler; toggle adds one that reports to the core. The two list
  // modes use box directly because they depend on each other.
  auto box = [&](const char* name, const char* text) {
    auto* b = new QCheckBox(text, options);
    b->setObjectName(name);
    opt->addWidget(b);
    return b;
  };
  auto toggle = [&](const char* name, const char* text, app::EditorToggle which) {
    QCheckBox* b = box(name, text);
    connect(b, &QCheckBox::clicked, this,
            [this, which](bool on) { actions_.SetEditorToggle(which, on); });
    return b;
  };
  // Exactly one list mode is on: the core turns the other one off.
  black_ = box("blackToggle", "黑名单模式（云端存储）");
  white_ = box("whiteToggle", "白名单模式（云端存储）");
  connect(black_, &QCheckBox::clicked, this, [this](bool on) {
    // Clearing this box asks for the white list rather than for no list, so each click names one
    // of the two modes.
    actions_.SetAccessMode(on ? app::AccessMode::kBlack : app::AccessMode::kWhite);
  });
  connect(white_, &QCheckBox::clicked, this, [this](bool on) {
    actions_.SetAccessMode(on ? app::AccessMode::kWhite : app::AccessMode::kBlack);
  });
  compress_ =
      toggle("compressToggle", "压缩数据（Zlib 算法，节省流量）", app::EditorToggle::kCompress);
  encrypt_ = toggle("encryptToggle", "加密数据（RSA 算法，保障安全）", app::EditorToggle::kEncrypt);
  auto_start_ = toggle("autoStartToggle", "登录成功，自动映射", app::EditorToggle::kAutoStart);
  auto* adv_row = new QHBoxLayout;
  advanced_ = new QLineEdit(options);
  advanced_->setObjectName("editorAdvanced");
  advanced_->setPlaceholderText("高级参数（新手建议留空，老手建议白给）");
  adv_row->addWidget(advanced_, 1);
  auto* params = Button("parameterHelpButton", "查看参数");
  connect(params, &QPushButton::clicked, this, [this] { actions_.ShowParameterHelp(); });
  adv_row->addWidget(params);
  opt->addLayout(adv_row);
  opt->addStretch(1);
  tabs_->addTab(options, "高级选项");

  // Each box edits its own field in the core as the user types; the others may hold
  // values the window has not drawn yet (a random port, a picked program).
  const std::pair<QLineEdit*, app::EditorText> texts[] = {
      {name_, app::EditorText::kName},
      {local_port_, app::EditorText::kLocalPort},
      {remote_port_, app::EditorText::kRemotePort},
      {domain_, app::EditorText::kDomain},
      {local_ip_->lineEdit(), app::EditorText::kLocalIp}};
  // Enter in one of these five boxes submits the form. The advanced box is connected separately
  // below, without that.
  for (const auto& [edit, field] : texts) {
    connect(edit, &QLineEdit::textEdited, this,
            [this, f = field](const QString& text) { actions_.TypeEditorText(f, U(text)); });
    connect(edit, &QLineEdit::returnPressed, this, &EditorForm::Submit);
  }
  connect(advanced_, &QLineEdit::textEdited, this, [this](const QString& text) {
    actions_.TypeEditorText(app::EditorText::kAdvanced, U(text));
  });
  connect(local_ip_, &QComboBox::activated, this, [this](int index) {
    // The list shows captions; the field takes the bare address.
    const QString address = local_ip_->itemData(index).toString();
    // setEditText does not raise textEdited, so the address has to be passed to the core
    // explicitly in the next line.
    local_ip_->setEditText(address);
    actions_.TypeEditorText(app::EditorText::kLocalIp, U(address));
  });

  auto* foot = new QHBoxLayout;
  foot->addStretch(1);
  submit_ = Button("editorSubmit", "提交");
  submit_->setMinimumWidth(140);
  connect(submit_, &QPushButton::clicked, this, &EditorForm::Submit);
  foot->addWidget(submit_);
  column->addLayout(foot);
}

// The form is the first parent; adding the button to the layout of a tab hands it to that tab.
QPushButton* EditorForm::Button(const char* name, const char* text) {
  auto* b = new QPushButton(text, this);
  b->setObjectName(name);
  return b;
}

QWidget* EditorForm::HelpMark(EditorField field) {
  auto* mark = new QToolButton(this);
  mark->setObjectName(QString("help_") + Q(app::FieldName(field)));
  mark->setText("?");
  mark->setToolTip(Q(app::HelpText(field)));
  // A field without a help text gets no visible mark.
  mark->setVisible(!app::HelpText(field).empty());
  // With 22 by 22 pixels the border radius of 11 in the style below makes the mark a circle.
  mark->setFixedSize(22, 22);
  mark->setStyleSheet("QToolButton{border:1px solid #8A94A3;border-radius:11px;padding:0;}");
  connect(mark, &QToolButton::clicked, this, [this, field] { actions_.ShowFieldHelp(field); });
  return mark;
}

// Names the widget that carries the mark of a field and takes its focus.
QWidget* EditorForm::FieldWidget(EditorField field) const {
  switch (field) {
    case EditorField::kLine:
      // The line is chosen on another page and has no input box here, so its pending label stands
      // in for it.
      return line_pending_;
    case EditorField::kRemotePort:
      return remote_port_;
    case EditorField::kDomain:
      return domain_;
    case EditorField::kName:
      return name_;
    case EditorField::kLocalIp:
      // The text is typed in the line edit inside the combo box, so that is the widget to mark and
      // focus.
      return local_ip_->lineEdit();
    case EditorField::kLocalPort:
      return local_port_;
  }
  return nullptr;
}

// Rebuilds the drop-down without losing what the user has typed, as clearing an editable box also
// empties its text.
void EditorForm::FillLocalAddresses() {
  const QString typed = local_ip_->currentText();
  const QSignalBlocker block(local_ip_);
  local_ip_->clear();
  for (const app::LocalAddressChoice& c : actions_.LocalAddresses()) {
    // The caption is what the list shows; the bare address goes along as item data, which the
    // activated handler reads.
    local_ip_->addItem(Q(c.caption), Q(c.address));
  }
  // The first item added to an empty box becomes the current one and puts its caption into the
  // text. Dropping the selection undoes this before the typed text returns.
  local_ip_->setCurrentIndex(-1);
  local_ip_->setEditText(typed);
}

void EditorForm::Submit() {
  const app::SubmitOutcome outcome = actions_.SubmitMapping();
  // These two outcomes are the ones to be mended in this form; with the others there is no field
  // to go to.
  if (outcome.kind != app::SubmitOutcome::Kind::kMissingFields &&
      outcome.kind != app::SubmitOutcome::Kind::kBadName) {
    return;
  }
  // The core names the field that takes the focus.
  if (const std::optional<EditorField> focus = actions_.Editor().focus) {
    // The fields that FieldWidget knows are on the first tab, so it has to be in front before one
    // of them gets the focus.
    tabs_->setCurrentIndex(0);
    if (QWidget* w = FieldWidget(*focus)) w->setFocus();
  }
}

bool EditorForm::eventFilter(QObject* watched, QEvent* event) {
  // The drop-down is filled anew each time the box gets the focus.
  if (event->type() == QEvent::FocusIn &&
      (watched == local_ip_ || watched == local_ip_->lineEdit())) {
    FillLocalAddresses();
  }
  // The event is passed on after the list is filled, so the box still handles its focus as usual.
  return QWidget::eventFilter(watched, event);
}

void EditorForm::Render() {
  const app::EditorView v = actions_.Editor();
  const std::string port_check =
      actions_.model().Read([](const app::Views& m) { return m.pending.port_check_caption; });
  if (!v.open) {
    // Forgetting the tab makes the next opening apply the tab the core asks for, even if it is the
    // same as last time.
    shown_tab_ = -1;
    return;
  }
  title_->setText(Q(v.title));
  const app::EditorFields& f = v.fields;
  {
    // setCurrentIndex reports a change made by code too; unblocked, drawing the protocol would
    // select it in the core again.
    const QSignalBlocker block(protocols_);
    protocols_->setCurrentIndex(app::ProtocolIndex(f.protocol));
  }
  // The tab is set only when the core's wish changes. If the core stays at 0 and the user clicks
  // tab 1, later redraws leave tab 1 in front.
  if (shown_tab_ != v.tab) {
    shown_tab_ = v.tab;
    tabs_->setCurrentIndex(v.tab);
  }
  line_->setText(Q(f.line));
  line_pending_->setVisible(v.line_pending);
  free_badge_->setVisible(v.free_traffic_badge);
  vip_badge_->setVisible(v.vip_badge);
  SetText(name_, f.name);
  // Written only on a difference, for the same reason as in SetText, which takes a line edit and
  // not a combo box.
  if (local_ip_->currentText() != Q(f.local_ip)) {
    const QSignalBlocker block(local_ip_);
    local_ip_->setEditText(Q(f.local_ip));
  }
  SetText(local_port_, f.local_port);
  SetText(remote_port_, f.remote_port);
  SetText(domain_, f.domain);
  remote_label_->setText(Q(v.remote_label));
  // An HTTP mapping is reached by a domain and the others by a port, so the port box and its two
  // buttons give way to the domain box.
  remote_port_->setVisible(!v.http);
  remote_help_->setVisible(!v.http);
  domain_->setVisible(v.http);
  // Hidden in both modes, since HelpMark makes the mark visible when its field has a help text.
  domain_help_->setVisible(false);
  random_->setVisible(!v.http);
  port_check_->setVisible(!v.http);
  remote_hint_->setText(Q(v.remote_hint));
  random_->setText(Q(v.random_caption));
  // This caption comes from the model's pending state, not from the editor view, and is therefore
  // read separately at the top.
  port_check_->setText(Q(port_check));
  local_probe_->setText(Q(v.local_probe_caption));

  limited_->setText(Q(v.limited_text));
  unlimited_->setText(Q(v.unlimited_text));
  unlimited_->setVisible(v.unlimited_offered);
  limited_->setChecked(v.bandwidth_mode == app::kRateLimited);
  // Qt ignores setChecked(false) on the checked button of an exclusive group. In a change from
  // limited to unlimited the line above thus does nothing, and this one moves the choice.
  unlimited_->setChecked(v.bandwidth_mode == app::kUnlimited);

  black_->setChecked(f.options.black);
  white_->setChecked(f.options.white);
  compress_->setChecked(f.options.compress);
  encrypt_->setChecked(f.options.encrypt);
  auto_start_->setChecked(f.options.auto_start);
  SetText(advanced_, f.options.advanced);

  // Each field is visited, not just the marked ones, so a mark also goes away once the core drops
  // it.
  for (EditorField field : {EditorField::kLine, EditorField::kRemotePort, EditorField::kDomain,
                            EditorField::kName, EditorField::kLocalIp, EditorField::kLocalPort}) {
    SetMarked(FieldWidget(field),
              std::find(v.marked.begin(), v.marked.end(), field) != v.marked.end());
  }
  // The button is hidden while a reply is awaited, and a Render after the reply brings it back.
  submit_->setVisible(!v.awaiting_reply);
}

}  // namespace portlyn::gui
