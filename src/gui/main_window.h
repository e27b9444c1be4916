// MainWindow: the frameless desktop window titled "Portlyn 端口映射": its own title
// area (moved through the window system's move request, so it works on X11 and
// Wayland), the loading picture, the login page (1100x600) and the main page
// (1300x800) with the sidebar, the status panel and the content pages (cards,
// console, log, settings), the close button's question, hide-to-tray and the drop
// shadow. It renders the UI model when the front end reports a change and calls the
// core's actions; a copy to the clipboard is told by a short note over the window.
// UI thread only.
#pragma once

#include <QIcon>
#include <QPointer>
#include <QWidget>

#include "app/user_actions.h"
#include "gui/widgets/drop_shadow.h"

class QLabel;
class QStackedWidget;
class QToolButton;
class QPushButton;
class QFrame;
class QTimer;

namespace portlyn::gui {

class QtFrontEnd;
class LoginPage;
class CardsPage;
class ConsolePage;
class EditorPages;
class SettingsPage;
class LogBoxes;
class Tray;
class PanelWindow;

class MainWindow : public QWidget {
  Q_OBJECT

 public:
  MainWindow(app::UserActions& actions, QtFrontEnd& front_end);
  ~MainWindow() override;

  // The content pages of the main page, in the sidebar's order, then the editor.
  enum class Content { kCards, kConsole, kLog, kSettings, kEditor };
  void ShowContent(Content content);
  Content content() const;

  // Renders one view of the model (an app::ViewId).
  void Render(int view);
  // The close button: asks, then quits.
  void AskQuit();
  // The service panels' secondary windows: "资产与流量" (the shop and the traffic
  // history), "关于我们" (with the membership card and invitations), "公告与实名";
  // made at the first opening, shown, raised and asked anew.
  enum class PanelWindowId { kAssets, kAbout, kNotices };
  PanelWindow* OpenPanelWindow(PanelWindowId which);
  // The hide-to-tray button (minimises where the desktop has no tray).
  void HideToTray();
  // A second start of the client: shown, restored and raised.
  void Forward();
  // The maximise button and a double click on the title area.
  void ToggleMaximised();
  // The note "已复制：TEXT" at the foot of the window, hidden again after a moment.
  void ShowCopied(const QString& text);

  Tray* tray() const { return tray_; }
  LoginPage* login_page() const { return login_; }
  CardsPage* cards_page() const { return cards_; }
  ConsolePage* console_page() const { return console_; }
  SettingsPage* settings_page() const { return settings_; }
  EditorPages* editor_pages() const { return editor_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* BuildTitleBar();
  QWidget* BuildMainPage();
  void RenderMain();
  void RenderPanel();
  void RenderUser();
  void RenderEditor();
  void ApplyTheme(bool dark, int tip_font_size);
  void ApplyGeometry(bool main);
  // The edges of the shadow margin under a point (none while maximised).
  Qt::Edges EdgesAt(QPoint at) const;

  app::UserActions& actions_;
  QtFrontEnd& front_end_;
  Tray* tray_ = nullptr;

  QFrame* frame_ = nullptr;
  DropShadow shadow_{QColor(0, 0, 0, 30), 50, 6};
  QStackedWidget* pages_ = nullptr;
  QWidget* title_bar_ = nullptr;
  QLabel* loading_ = nullptr;
  QLabel* copied_note_ = nullptr;
  QTimer* copied_timer_ = nullptr;
  LoginPage* login_ = nullptr;
  QWidget* main_page_ = nullptr;
  QStackedWidget* content_ = nullptr;
  CardsPage* cards_ = nullptr;
  ConsolePage* console_ = nullptr;
  LogBoxes* log_ = nullptr;
  SettingsPage* settings_ = nullptr;
  EditorPages* editor_ = nullptr;
  QToolButton* nav_[4] = {};
  QIcon nav_icons_[4];  // drawn in the theme's colours by ApplyTheme
  QLabel* user_label_ = nullptr;
  QLabel* panel_icon_ = nullptr;
  QLabel* panel_caption_ = nullptr;
  QPushButton* version_ = nullptr;
  QPushButton* check_ = nullptr;  // "网络检测"
  PanelWindow* panel_windows_[3] = {};
  QToolButton* logout_button_ = nullptr;
  QToolButton* hide_button_ = nullptr;
  QToolButton* maximise_button_ = nullptr;
  Content before_console_ = Content::kCards;
  Content before_editor_ = Content::kCards;
  bool main_geometry_ = false;
  bool geometry_applied_ = false;
  bool dark_ = false;
  int tip_font_size_ = 0;
  bool styled_applied_ = false;
  app::StatusPanelView shown_panel_{app::PanelState::kNone, "\x01", "\x01", {}};
};

}  // namespace portlyn::gui
