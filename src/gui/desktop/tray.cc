#include "gui/desktop/tray.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFontMetrics>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

#include "app/user_actions.h"
#include "gui/icons.h"
#include "gui/main_window.h"
#include "gui/text.h"

namespace portlyn::gui {
namespace {

bool LoggedIn(const app::Views& v) { return v.main.page == app::Page::kMain; }

}  // namespace

Tray::Tray(app::UserActions& actions, MainWindow& window)
    : QObject(&window), actions_(actions), window_(window) {
  icon_ = new QSystemTrayIcon(this);
  menu_ = new QMenu(&window_);
  menu_->setObjectName("trayMenu");
  menu_->setMinimumWidth(120);
  merge_ = new QTimer(this);
  merge_->setSingleShot(true);
  merge_->setInterval(1500);
  connect(merge_, &QTimer::timeout, this, &Tray::TellOutages);
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) {
      actions_.ShowFromTray();
    }
  });
  Render();
}

Tray::~Tray() = default;

bool Tray::Available() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

void Tray::Render() {
  const auto [main, panel, logged_in] = actions_.model().Read(
      [](const app::Views& v) { return std::tuple(v.main, v.panel.state, LoggedIn(v)); });
  // Set only when it changed: the model changes every second, the icon seldom.
  const bool online = panel == app::PanelState::kNormal;
  if (!icon_set_ || online != icon_online_) {
    icon_->setIcon(online ? Icons::TrayOnline() : Icons::TrayOffline());
    icon_set_ = true;
    icon_online_ = online;
  }
  QString tip = Q(main.tray_tip);
  if (panel != app::PanelState::kNone) {
    tip += online ? "\n连接服务器正常" : "\n连接服务器异常";
  }
  if (icon_->toolTip() != tip) icon_->setToolTip(tip);
  RebuildMenu();
  // The right-click menu only while logged in.
  icon_->setContextMenu(logged_in ? menu_ : nullptr);
  if (main.tray_icon && !Available()) {
    // The tray went away while the window was hidden to it: the window comes back
    // minimised rather than being lost.
    actions_.ShowFromTray();
    window_.showMinimized();
  }
  // Qt registers the icon again by itself when a tray (re)appears on the desktop.
  icon_->setVisible(main.tray_icon);
  WatchStatuses();
}

void Tray::RebuildMenu() {
  const auto [cards, logged_in] = actions_.model().Read(
      [](const app::Views& v) { return std::pair(v.cards.rows, LoggedIn(v)); });
  // The cards change with every status word; the menu only when its entries do, so
  // a menu the user holds open is not rebuilt under the pointer.
  std::vector<std::string> entries{logged_in ? "in" : "out"};
  for (const app::CardRow& row : cards) {
    entries.push_back(row.name + '\t' + row.status + '\t' +
                      std::string(app::ProtocolText(row.protocol)));
  }
  if (entries == menu_entries_) return;
  menu_entries_ = std::move(entries);
  menu_->clear();
  if (logged_in) {
    QAction* settings = menu_->addAction("设置");
    settings->setObjectName("traySettings");
    connect(settings, &QAction::triggered, this, [this] {
      window_.ShowContent(MainWindow::Content::kSettings);
      actions_.ShowFromTray();
      window_.Forward();
    });
    QAction* logout = menu_->addAction("切换账号");
    connect(logout, &QAction::triggered, this, [this] {
      actions_.Logout(true);
      actions_.ShowFromTray();
    });
    if (!cards.empty()) {
      // The mappings in a submenu of their own, their names elided: fifty of them
      // must not make the menu taller than the screen.
      menu_->addSeparator();
      QMenu* mappings = menu_->addMenu("映射");
      mappings->setObjectName("trayMappings");
      const QFontMetrics metrics(mappings->font());
      for (std::size_t i = 0; i < cards.size(); ++i) {
        const app::CardRow& row = cards[i];
        const bool idle = row.badge == app::CardBadge::kIdle;
        const QString name = metrics.elidedText(Q(row.name), Qt::ElideMiddle, 220);
        QAction* action =
            mappings->addAction((idle ? "启动 " : "停止 ") + name + "（" + Q(row.status) + "）");
        action->setToolTip(Q(row.name));
        action->setIcon(Icons::Protocol(row.protocol));
        const int code = idle ? app::kStart : app::kStop;
        connect(action, &QAction::triggered, this,
                [this, code, nnid = row.nnid] { actions_.RowAction(code, nnid); });
      }
      menu_->addSeparator();
    }
  }
  QAction* quit = menu_->addAction("退出");
  quit->setObjectName("trayQuit");
  // "退出" from the tray asks nothing.
  connect(quit, &QAction::triggered, this, [this] { actions_.Quit(); });
}

void Tray::WatchStatuses() {
  const std::vector<app::CardRow> cards =
      actions_.model().Read([](const app::Views& v) { return v.cards.rows; });
  // An outage changes many cards over a moment: what accumulates in it is told once.
  if (outages_.Feed(cards) && !merge_->isActive()) merge_->start();
}

void Tray::TellOutages() {
  const bool notify =
      actions_.model().Read([](const app::Views& v) { return v.settings.boxes.desktop_notify; });
  for (const app::DesktopNotice& n : outages_.Take()) {
    if (notify) Notify(Q(n.title), Q(n.text));
  }
}

void Tray::Notify(const QString& title, const QString& text) {
  emit notified(title, text);
  QDBusConnection bus = QDBusConnection::sessionBus();
  const QString service = "org.freedesktop.Notifications";
  if (bus.isConnected() && bus.interface() != nullptr &&
      bus.interface()->isServiceRegistered(service)) {
    QDBusMessage call = QDBusMessage::createMethodCall(service, "/org/freedesktop/Notifications",
                                                       service, "Notify");
    call << QString("Portlyn 端口映射") << 0u << QString("org.portlyn.Portlyn") << title << text
         << QStringList() << QVariantMap() << -1;
    bus.asyncCall(call);
    return;
  }
  if (icon_->isVisible()) icon_->showMessage(title, text, QSystemTrayIcon::Information);
}

}  // namespace portlyn::gui
