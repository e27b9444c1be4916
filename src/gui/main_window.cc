/*
 * Builds the frameless main window and keeps it in step with the client's model. Clicks and
 * shortcuts mostly call UserActions; changes come back as viewChanged signals, and Render redraws
 * the part that belongs to the view. Two stacks are nested: the outer one holds the loading, login
 * and main pages, the inner one the cards, console, log, settings and editor. Both are switched by
 * casting an enum to an index, so the order in which pages are added matters. The window also does
 * the work of a system frame itself: shadow, resizing by the edges, moving by the title bar and
 * maximising.
 */
#include "gui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>

#include "gui/desktop/tray.h"
#include "gui/icons.h"
#include "gui/pages/about_window.h"
#include "gui/pages/assets_window.h"
#include "gui/pages/cards_page.h"
#include "gui/pages/console_page.h"
#include "gui/pages/editor_pages.h"
#include "gui/pages/log_boxes.h"
#include "gui/pages/login_page.h"
#include "gui/pages/notices_window.h"
#include "gui/pages/settings_page.h"
#include "gui/qt_front_end.h"
#include "gui/text.h"
#include "gui/theme.h"

namespace portlyn::gui {
namespace {

// Shared by the layout margins, the painted shadow and the resize grip in EdgesAt, which therefore
// change together.
constexpr int kShadowMargin = 8;
constexpr const char* kQuitQuestion = "确定要退出软件吗？";
// How long the note of a copy stays, and the widest text it shows.
constexpr int kCopiedNoteMs = 2500;
constexpr int kCopiedNoteWidth = 480;

QToolButton* TitleButton(QWidget* parent, const char* name, const QIcon& icon, const char* tip) {
  QToolButton* b = IconButton(parent, name, icon, tip);
  b->setIconSize(QSize(18, 18));
  return b;
}

}  // namespace

// Builds the widgets first, then the tray, then connects the signals, and last renders the views
// once. That order is needed because Render uses the pages, the sidebar and the tray without
// checking for null.
MainWindow::MainWindow(app::UserActions& actions, QtFrontEnd& front_end)
    : actions_(actions), front_end_(front_end) {
  setObjectName("mainWindow");
  setWindowTitle("Portlyn 端口映射");
  setWindowIcon(Icons::App());
  setWindowFlag(Qt::FramelessWindowHint);
  // Lets the desktop show through the margin around the frame, where the shadow is painted.
  setAttribute(Qt::WA_TranslucentBackground);
  // Without tracking, move events arrive only while a button is held, and the cursor would not
  // change over the resize margin.
  setMouseTracking(true);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(kShadowMargin, kShadowMargin, kShadowMargin, kShadowMargin);
  frame_ = new QFrame(this);
  frame_->setObjectName("frame");
  // The drop shadow (black at alpha 30, size 50) is painted by the window beneath
  // the frame (paintEvent), not as an effect of the frame.
  outer->addWidget(frame_);

  auto* column = new QVBoxLayout(frame_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  title_bar_ = BuildTitleBar();
  column->addWidget(title_bar_);
  pages_ = new QStackedWidget(frame_);
  pages_->setObjectName("pages");
  loading_ = new QLabel(pages_);
  loading_->setObjectName("loadingPage");
  loading_->setAlignment(Qt::AlignCenter);
  loading_->setPixmap(Icons::Loading().pixmap(QSize(360, 220)));
  login_ = new LoginPage(actions_, pages_);
  main_page_ = BuildMainPage();
  // RenderMain uses 0 for the loading picture and otherwise the number of the model's page, so
  // this order must agree with app::Page.
  pages_->addWidget(loading_);
  pages_->addWidget(login_);
  pages_->addWidget(main_page_);
  column->addWidget(pages_, 1);

  // The note is in no layout: it floats over the pages, and ShowCopied places it by hand.
  copied_note_ = new QLabel(frame_);
  copied_note_->setObjectName("copiedNote");
  // Clicks pass through to the page beneath while the note is up.
  copied_note_->setAttribute(Qt::WA_TransparentForMouseEvents);
  copied_note_->hide();
  copied_timer_ = new QTimer(this);
  copied_timer_->setSingleShot(true);
  connect(copied_timer_, &QTimer::timeout, copied_note_, &QWidget::hide);

  tray_ = new Tray(actions_, *this);
  connect(&front_end_, &QtFrontEnd::viewChanged, this, &MainWindow::Render);
  connect(&front_end_, &QtFrontEnd::copied, this, &MainWindow::ShowCopied);
  connect(&front_end_, &QtFrontEnd::forwardRequested, this, &MainWindow::Forward);

  // Fills the widgets from the model before the window is first shown. The window stays hidden
  // during this, since RenderMain shows it only once main has set the "started" property. A view
  // numbered after kUpdatePage would not be covered by this loop.
  for (int view = 0; view <= static_cast<int>(app::ViewId::kUpdatePage); ++view) Render(view);
}

MainWindow::~MainWindow() = default;

// Returns the bar with its buttons and also sets up the window's shortcuts. The user label, the
// logout button and the hide button are kept as members because RenderMain shows them only while
// the model is on the main page.
QWidget* MainWindow::BuildTitleBar() {
  auto* bar = new QWidget(frame_);
  bar->setObjectName("titleBar");
  bar->setFixedHeight(44);
  // The filter lets the bar move the window and maximise it on a double click; the title label
  // gets the same filter below.
  bar->installEventFilter(this);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(14, 0, 8, 0);
  auto* icon = new QLabel(bar);
  icon->setPixmap(Icons::App().pixmap(22, 22));
  row->addWidget(icon);
  auto* title = new QLabel("Portlyn 端口映射", bar);
  title->setObjectName("windowTitle");
  title->setStyleSheet("font-weight:bold;");
  title->installEventFilter(this);
  row->addWidget(title);
  row->addStretch(1);
  user_label_ = new QLabel(bar);
  user_label_->setObjectName("userLabel");
  user_label_->setProperty("muted", true);
  row->addWidget(user_label_);
  row->addSpacing(12);
  logout_button_ = TitleButton(bar, "logoutButton", Icons::Logout(), "切换账号");
  logout_button_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  logout_button_->setText("切换账号");
  connect(logout_button_, &QToolButton::clicked, this, [this] { actions_.Logout(true); });
  // The shortcuts a desktop user expects: a new mapping, the mapping list fetched anew
  // (F5), and quitting (with its question). Delete on a card is the cards page's.
  auto* add = new QShortcut(QKeySequence::New, this);
  connect(add, &QShortcut::activated, this, [this] {
    // The shortcut belongs to the whole window and so also fires on the login page, where this
    // test makes it do nothing.
    if (actions_.model().Get(&app::Views::main).page == app::Page::kMain) actions_.OpenEditor({});
  });
  auto* refresh = new QShortcut(QKeySequence::Refresh, this);
  connect(refresh, &QShortcut::activated, this, [this] {
    if (actions_.model().Get(&app::Views::main).page == app::Page::kMain) {
      actions_.RefreshMappings();
    }
  });
  auto* quit = new QShortcut(QKeySequence::Quit, this);
  connect(quit, &QShortcut::activated, this, &MainWindow::AskQuit);
  row->addWidget(logout_button_);
  hide_button_ = TitleButton(bar, "hideToTrayButton", Icons::HideToTray(), "隐藏到任务栏托盘");
  connect(hide_button_, &QToolButton::clicked, this, &MainWindow::HideToTray);
  row->addWidget(hide_button_);
  auto* minimise = TitleButton(bar, "minimiseButton", Icons::Minimise(), "最小化");
  connect(minimise, &QToolButton::clicked, this, &QWidget::showMinimized);
  row->addWidget(minimise);
  maximise_button_ = TitleButton(bar, "maximiseButton", Icons::Maximise(), "最大化");
  connect(maximise_button_, &QToolButton::clicked, this, &MainWindow::ToggleMaximised);
  row->addWidget(maximise_button_);
  auto* close = TitleButton(bar, "closeButton", Icons::Close(), "退出");
  connect(close, &QToolButton::clicked, this, &MainWindow::AskQuit);
  row->addWidget(close);
  return bar;
}

// Builds the sidebar and the content stack. ShowContent is called last because it needs the
// navigation buttons and the stacked pages to exist.
QWidget* MainWindow::BuildMainPage() {
  auto* page = new QWidget(pages_);
  page->setObjectName("mainPage");
  auto* row = new QHBoxLayout(page);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);

  auto* sidebar = new QWidget(page);
  sidebar->setObjectName("sidebar");
  auto* side = new QVBoxLayout(sidebar);
  side->setContentsMargins(10, 14, 10, 14);
  side->setSpacing(6);
  struct Nav {
    const char* name;
    const char* text;
    QIcon icon;
    Content content;
  };
  // The position in this array must equal the number of the Content value: ShowContent checks
  // button i when i equals the content, and Render enables nav_[1] as the console's button.
  const Nav navs[] = {{"navCards", "我的映射", Icons::Cards(), Content::kCards},
                      {"navConsole", "映射控制台", Icons::Console(), Content::kConsole},
                      {"navLog", "运行日志", Icons::Log(), Content::kLog},
                      {"navSettings", "软件设置", Icons::Settings(), Content::kSettings}};
  for (int i = 0; i < 4; ++i) {
    auto* b = new QToolButton(sidebar);
    b->setObjectName(navs[i].name);
    b->setText(navs[i].text);
    b->setToolTip(navs[i].text);
    // The untinted icon is kept as the source from which ApplyTheme paints both colours at each
    // theme change.
    nav_icons_[i] = navs[i].icon;
    b->setIcon(navs[i].icon);
    b->setIconSize(QSize(20, 20));
    b->setCheckable(true);
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    b->setMinimumHeight(40);
    // A copy for the lambda to capture, since navs is gone when this method returns but the
    // connection lives on.
    const Content content = navs[i].content;
    connect(b, &QToolButton::clicked, this, [this, content] { ShowContent(content); });
    side->addWidget(b);
    nav_[i] = b;
  }
  side->addStretch(1);
  panel_icon_ = new QLabel(sidebar);
  panel_icon_->setObjectName("panelIcon");
  panel_caption_ = new QLabel(sidebar);
  panel_caption_->setObjectName("panelCaption");
  panel_caption_->setWordWrap(true);
  auto* panel = new QHBoxLayout;
  panel->addWidget(panel_icon_);
  panel->addWidget(panel_caption_, 1);
  side->addLayout(panel);
  // The position becomes a PanelWindowId when the button is clicked, so the order must follow that
  // enum.
  const std::pair<const char*, const char*> panel_buttons[] = {
      {"assetsButton", "资产与流量"}, {"aboutButton", "关于我们"}, {"noticesButton", "公告与实名"}};
  for (int i = 0; i < 3; ++i) {
    auto* b = new QPushButton(panel_buttons[i].second, sidebar);
    b->setObjectName(panel_buttons[i].first);
    b->setFlat(true);
    connect(b, &QPushButton::clicked, this,
            [this, i] { OpenPanelWindow(static_cast<PanelWindowId>(i)); });
    side->addWidget(b);
  }
  check_ = new QPushButton(sidebar);
  check_->setObjectName("networkCheckButton");
  check_->setFlat(true);
  check_->setToolTip("检测本机网络和到服务的连接，以及每个已启动映射的公网地址");
  connect(check_, &QPushButton::clicked, this, [this] { actions_.StartNetworkCheck(); });
  side->addWidget(check_);
  version_ = new QPushButton(sidebar);
  version_->setObjectName("versionButton");
  version_->setFlat(true);
  version_->setToolTip("当前版本");
  connect(version_, &QPushButton::clicked, this, [this] { actions_.CheckVersion(); });
  side->addWidget(version_);
  row->addWidget(sidebar);

  content_ = new QStackedWidget(page);
  content_->setObjectName("content");
  cards_ = new CardsPage(actions_, content_);
  console_ = new ConsolePage(actions_, content_);
  log_ = new LogBoxes(actions_.model(), content_);
  settings_ = new SettingsPage(actions_, content_);
  editor_ = new EditorPages(actions_, content_);
  // This order must match Content, whose values serve as the stack's indexes. The editor comes
  // after the four pages that have a sidebar button.
  content_->addWidget(cards_);
  content_->addWidget(console_);
  content_->addWidget(log_);
  content_->addWidget(settings_);
  content_->addWidget(editor_);
  connect(cards_, &CardsPage::consoleRequested, this, [this] { ShowContent(Content::kConsole); });
  // Going back only closes the console in the model; the page is switched when Render sees that
  // the console is no longer open.
  connect(console_, &ConsolePage::backRequested, this, [this] { actions_.CloseConsole(); });
  row->addWidget(content_, 1);
  ShowContent(Content::kCards);
  return page;
}

// Creates a panel window on its first use and reuses it afterwards. The reference w writes the new
// window into panel_windows_, and this window is its parent.
PanelWindow* MainWindow::OpenPanelWindow(PanelWindowId which) {
  PanelWindow*& w = panel_windows_[static_cast<int>(which)];
  if (w == nullptr) {
    if (which == PanelWindowId::kAssets) w = new AssetsWindow(actions_, this);
    if (which == PanelWindowId::kAbout) w = new AboutWindow(actions_, this);
    if (which == PanelWindowId::kNotices) w = new NoticesWindow(actions_, this);
    // ApplyTheme reaches only windows that already exist, so a new one is given the current theme
    // here.
    w->ApplyTheme(dark_, tip_font_size_);
  }
  w->Open();
  return w;
}

// Switches the content page and the sidebar selection together. On entering the console or the
// editor it notes the page being left; asking again for the page already shown does not overwrite
// that. Example: log, console, console again leaves before_console_ at the log.
void MainWindow::ShowContent(Content content) {
  if (content == Content::kConsole && this->content() != Content::kConsole) {
    before_console_ = this->content();
  }
  if (content == Content::kEditor && this->content() != Content::kEditor) {
    before_editor_ = this->content();
  }
  content_->setCurrentIndex(static_cast<int>(content));
  // Sets every button, not just the new one: a click on the selected button has already unchecked
  // it, and this checks it again. With the editor at index 4, no button stays checked.
  for (int i = 0; i < 4; ++i) nav_[i]->setChecked(i == static_cast<int>(content));
  if (content == Content::kLog) log_->ShowBox(app::kLogBoxCount);
}

MainWindow::Content MainWindow::content() const {
  return static_cast<Content>(content_->currentIndex());
}

// Redraws what depends on one view, given as the number of an app::ViewId. A view can feed several
// widgets: a change of the status panel also updates the tray, and a new log line reaches both the
// log page and the console. Unknown numbers are ignored.
void MainWindow::Render(int view) {
  switch (static_cast<app::ViewId>(view)) {
    case app::ViewId::kMainWindow:
      RenderMain();
      tray_->Render();
      break;
    case app::ViewId::kUser:
      RenderUser();
      cards_->Render();
      break;
    case app::ViewId::kStatusPanel:
      RenderPanel();
      tray_->Render();
      break;
    case app::ViewId::kLoginPage:
      login_->Render();
      break;
    case app::ViewId::kSettingsPage:
      settings_->Render();
      break;
    case app::ViewId::kLogBoxes:
      log_->Render();
      console_->RenderLog();
      break;
    case app::ViewId::kCards:
      cards_->Render();
      tray_->Render();
      break;
    case app::ViewId::kConsole: {
      console_->Render();
      const bool open = actions_.model().Read([](const app::Views& v) { return v.console.open; });
      // The console can be reached from the sidebar only while the model has one open.
      nav_[1]->setEnabled(open);
      // The console closed by itself (its mapping stopped): back to the page before.
      if (!open && content() == Content::kConsole) ShowContent(before_console_);
      break;
    }
    case app::ViewId::kEditor:
    case app::ViewId::kNodePage:
      RenderEditor();
      break;
    case app::ViewId::kNetworkCheck: {
      const app::NetworkCheckView v = actions_.NetworkCheck();
      check_->setText(Q(v.caption));
      check_->setEnabled(!v.busy);
      break;
    }
    case app::ViewId::kUpdatePage:
      settings_->RenderUpdate();
      break;
    case app::ViewId::kPanels:
      for (PanelWindow* w : panel_windows_) {
        if (w != nullptr && w->isVisible()) w->Render();
      }
      break;
    default:
      break;
  }
}

// Makes the shown page follow the editor's open flag. It switches only when the two disagree, so
// further renders of an open editor leave the page and before_editor_ alone.
void MainWindow::RenderEditor() {
  editor_->Render();
  const app::EditorView v = actions_.Editor();
  if (v.open && content() != Content::kEditor) {
    ShowContent(Content::kEditor);
  } else if (!v.open && content() == Content::kEditor) {
    // Back, an unchanged edit or an amend: the page shown before; an added mapping:
    // the cards, where it appears.
    ShowContent(v.exit == app::EditorExit::kPrevious || v.exit == app::EditorExit::kNone
                    ? before_editor_
                    : Content::kCards);
  }
}

// Applies the main view: page, title bar, size, theme, window flags and visibility. Visibility
// comes last because an earlier step can hide the window.
void MainWindow::RenderMain() {
  const app::MainWindowView m = actions_.model().Get(&app::Views::main);
  // The cover replaces only the picture shown. The title bar and the window size still follow
  // m.page, so the main page's size is already in place beneath the cover.
  const int page = m.loading_cover ? 0 : static_cast<int>(m.page);
  pages_->setCurrentIndex(page);
  const bool logged_in = m.page == app::Page::kMain;
  logout_button_->setVisible(logged_in);
  hide_button_->setVisible(logged_in);
  user_label_->setVisible(logged_in);
  ApplyGeometry(m.page == app::Page::kMain);
  version_->setText(Q(m.version_caption));
  login_->SetVersion(Q(m.version_caption));
  // styled_applied_ forces the first pass; otherwise a model equal to the members' starting values
  // would leave the window without a style sheet.
  if (m.dark_mode != dark_ || m.tip_font_size != tip_font_size_ || !styled_applied_) {
    ApplyTheme(m.dark_mode, m.tip_font_size);
  }
  // Qt hides a visible window when its flags change. The window_shown test below then finds it
  // hidden and shows it again, so it must stay after this line.
  setWindowFlag(Qt::WindowStaysOnTopHint, m.keep_on_top);
  for (QToolButton* b : nav_) {
    b->setToolButtonStyle(m.compact_sidebar ? Qt::ToolButtonIconOnly
                                            : Qt::ToolButtonTextBesideIcon);
  }
  panel_caption_->setVisible(!m.compact_sidebar);
  if (!m.window_shown && isVisible()) hide();
  if (m.window_shown && !isVisible() && property("started").toBool()) {
    showNormal();
    raise();
    activateWindow();
  }
}

// Compares the new panel view with the one last drawn and touches only what differs. The tooltips
// are set on every call.
void MainWindow::RenderPanel() {
  const app::StatusPanelView p = actions_.model().Get(&app::Views::panel);
  // The tip changes every second (the online time); only what is drawn is redrawn,
  // and only when it changed: a repaint of the window redraws its shadow too.
  if (p.state != shown_panel_.state) {
    panel_icon_->setPixmap(
        (p.state == app::PanelState::kError ? Icons::Offline() : Icons::Online()).pixmap(16, 16));
    panel_icon_->setVisible(p.state != app::PanelState::kNone);
  }
  if (p.caption != shown_panel_.caption) panel_caption_->setText(Q(p.caption));
  if (p.colour != shown_panel_.colour) {
    panel_caption_->setStyleSheet("color:" + Q(p.colour) + ";");
  }
  panel_caption_->setToolTip(Q(p.tip));
  panel_icon_->setToolTip(Q(p.tip));
  login_->SetPanel(p);
  // Stored after the comparisons; any earlier, and they would find no difference.
  shown_panel_ = p;
}

// Builds the account line from the parts that are not empty. With name "a", group "b", speed "10",
// buffer "2" and maxcon "50" it reads "a  ·  b  ·  带宽 10 + 2 Mbps  ·  连接数 50". The buffer appears
// only together with a speed.
void MainWindow::RenderUser() {
  const app::UserView u = actions_.model().Get(&app::Views::user);
  QString text = Q(u.name);
  if (!u.group_name.empty()) text += "  ·  " + Q(u.group_name);
  if (!u.speed.empty()) text += QString("  ·  带宽 %1 + %2 Mbps").arg(Q(u.speed), Q(u.buffer_num));
  if (!u.maxcon.empty()) text += QString("  ·  连接数 %1").arg(Q(u.maxcon));
  user_label_->setText(text);
}

// Stores the theme before applying it, so that RenderMain can detect the next change and
// OpenPanelWindow can style windows made later.
void MainWindow::ApplyTheme(bool dark, int tip_font_size) {
  dark_ = dark;
  tip_font_size_ = tip_font_size;
  styled_applied_ = true;
  Icons::Register();  // the style sheet names pictures of the bundle
  setStyleSheet(AppStyleSheet(dark, tip_font_size));
  // The sidebar's icons in the theme's muted colour, the selected one in the accent's
  // text colour so it stands out on the accent.
  const Palette& p = ThemePalette(dark);
  // The icons are painted pixmaps that a style sheet cannot recolour, so they are made anew for
  // each theme.
  for (int i = 0; i < 4; ++i) {
    nav_[i]->setIcon(
        Tinted(nav_icons_[i], nav_[i]->iconSize(), QColor(p.muted), QColor(p.accent_text)));
  }
  for (PanelWindow* w : panel_windows_) {
    if (w != nullptr) w->ApplyTheme(dark, tip_font_size);
  }
  cards_->Render();
  console_->Render();
}

// Runs on every main render but acts only the first time and when the window goes between the main
// page and another. A size the user has chosen therefore survives ordinary updates.
void MainWindow::ApplyGeometry(bool main) {
  // The size rule: 1300x800 on the main page, 1100x600 otherwise, as the size the
  // page opens with; the user may resize and maximise it. It opens centred on its
  // screen and never beyond it.
  if (geometry_applied_ && main == main_geometry_) return;
  geometry_applied_ = true;
  main_geometry_ = main;
  const QSize design = main ? QSize(1300, 800) : QSize(1100, 600);
  const QSize smallest = main ? QSize(860, 560) : QSize(760, 480);
  const QRect area = screen() != nullptr ? screen()->availableGeometry() : QRect(QPoint(), design);
  // The minimum is cut to the screen too, or a small screen would get a window larger than itself.
  setMinimumSize(smallest.boundedTo(area.size()));
  setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  // A maximised window takes the new limits but keeps its size and place.
  if (isMaximized()) return;
  // On an available area of 1280x720 the main page opens at 1280x720 instead of 1300x800.
  resize(design.boundedTo(area.size()));
  QRect placed(QPoint(), size());
  // On an area of 1920x1040 at the origin, a 1300x800 window lands at (310, 120). If the window is
  // larger than the area, the clamp below keeps its top left corner, and with it the title bar, on
  // the screen.
  placed.moveCenter(area.center());
  placed.moveTopLeft(
      QPoint(std::max(placed.left(), area.left()), std::max(placed.top(), area.top())));
  move(placed.topLeft());
}

// Shows a short note near the bottom of the frame. Long text loses its middle, so both ends stay
// readable.
void MainWindow::ShowCopied(const QString& text) {
  const QString shown =
      copied_note_->fontMetrics().elidedText(text, Qt::ElideMiddle, kCopiedNoteWidth);
  copied_note_->setText("已复制：" + shown);
  copied_note_->setToolTip(text);
  // The size must be settled before the move, which centres the note by its width. In a frame 1284
  // wide, a note of 300 starts at x = 492.
  copied_note_->adjustSize();
  copied_note_->move((frame_->width() - copied_note_->width()) / 2,
                     frame_->height() - copied_note_->height() - 28);
  copied_note_->raise();
  copied_note_->show();
  // Starting a running timer restarts it, so a second copy gets the full time as well.
  copied_timer_->start(kCopiedNoteMs);
}

void MainWindow::ToggleMaximised() {
  if (isMaximized()) {
    showNormal();
  } else {
    showMaximized();
  }
}

// With the margins that changeEvent sets to 0, the frame fills the window and nothing is painted
// here.
void MainWindow::paintEvent(QPaintEvent*) {
  if (frame_->geometry() == rect()) return;  // maximised: no margin to shadow
  QPainter painter(this);
  shadow_.Paint(painter, rect(), frame_->geometry(), devicePixelRatioF());
}

// Reacts to the state itself, so it also covers maximising done by the window system. The event
// arrives after the change, and isMaximized() already gives the new state.
void MainWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::WindowStateChange) {
    // Maximised, the window has no shadow margin to resize by.
    const int margin = isMaximized() ? 0 : kShadowMargin;
    layout()->setContentsMargins(margin, margin, margin, margin);
    maximise_button_->setToolTip(isMaximized() ? "还原" : "最大化");
  }
  QWidget::changeEvent(event);
}

// Returns the edges within reach of a point in window coordinates, or none when maximised. The
// grip is 10 pixels, two more than the margin. In a window 1300 wide, x up to 10 is the left edge
// and x from 1290 the right; the point (5, 5) gives left and top together, a corner.
Qt::Edges MainWindow::EdgesAt(QPoint at) const {
  Qt::Edges edges;
  if (isMaximized()) return edges;
  const int grip = kShadowMargin + 2;
  if (at.x() <= grip) edges |= Qt::LeftEdge;
  if (at.x() >= width() - grip) edges |= Qt::RightEdge;
  if (at.y() <= grip) edges |= Qt::TopEdge;
  if (at.y() >= height() - grip) edges |= Qt::BottomEdge;
  return edges;
}

void MainWindow::mousePressEvent(QMouseEvent* event) {
  // The shadow margin is the frame the window is resized by.
  const Qt::Edges edges = EdgesAt(event->position().toPoint());
  // windowHandle() is null until the native window exists. From here the window system carries out
  // the resize.
  if (event->button() == Qt::LeftButton && edges && windowHandle() != nullptr) {
    windowHandle()->startSystemResize(edges);
    return;
  }
  QWidget::mousePressEvent(event);
}

void MainWindow::mouseMoveEvent(QMouseEvent* event) {
  const Qt::Edges edges = EdgesAt(event->position().toPoint());
  const bool horizontal = edges & (Qt::LeftEdge | Qt::RightEdge);
  const bool vertical = edges & (Qt::TopEdge | Qt::BottomEdge);
  // True for the top left and bottom right corners, which share one diagonal cursor; the other two
  // corners take the mirrored one.
  const bool falling =
      edges == (Qt::LeftEdge | Qt::TopEdge) || edges == (Qt::RightEdge | Qt::BottomEdge);
  if (horizontal && vertical) {
    setCursor(falling ? Qt::SizeFDiagCursor : Qt::SizeBDiagCursor);
  } else if (horizontal) {
    setCursor(Qt::SizeHorCursor);
  } else if (vertical) {
    setCursor(Qt::SizeVerCursor);
  } else {
    // Needed when the pointer leaves the edges, or the resize cursor would remain.
    unsetCursor();
  }
  QWidget::mouseMoveEvent(event);
}

// The shared way out for the close button, the quit shortcut and the window system's close; a
// refusal changes nothing.
void MainWindow::AskQuit() {
  if (front_end_.Confirm(kQuitQuestion)) actions_.Quit();
}

void MainWindow::HideToTray() {
  if (tray_->Available()) {
    // Nothing is hidden here: RenderMain hides the window once the model's window_shown is false.
    actions_.HideToTray();
  } else {
    // No tray to come back from: the window stays in the task list.
    showMinimized();
  }
}

// Answers the front end's forwardRequested signal. The model is told first, because RenderMain
// hides a window that the model holds as not shown.
void MainWindow::Forward() {
  actions_.ShowFromTray();
  showNormal();
  raise();
  activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The window system's close (Alt+F4) asks like the close button.
  event->ignore();
  // The event is already refused, so the window stays open if the answer is no; after a yes, the
  // actions end the client.
  AskQuit();
}

// Handles the mouse on the title bar and its title. Returning true consumes the event; all others
// go on to the default handling.
bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonDblClick) {
    ToggleMaximised();
    return true;
  }
  if (event->type() == QEvent::MouseButtonPress) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::LeftButton && windowHandle() != nullptr) {
      // The window system does the dragging, as a frameless window has no title bar of its own to
      // be moved by.
      windowHandle()->startSystemMove();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace portlyn::gui
