// Tray: the tray icon, its menu and the desktop notifications, in one place that
// knows whether the desktop really has a tray. The icon is set while the window is
// hidden to the tray; its picture says whether the control connection is up. The
// menu holds "设置", "切换账号" and "退出" and, while logged in, a start or stop entry
// for every mapping. Where the desktop has no tray the window is minimised instead
// (and brought back minimised if the tray goes away while it is hidden). A notification
// (freedesktop over D-Bus, else the tray's balloon) tells when a running mapping drops and when it
// is back, while "桌面通知" is on. UI thread only.
#pragma once

#include <QObject>
#include <QString>
#include <map>
#include <string>
#include <vector>

#include "app/outage_tracker.h"
#include "app/user_actions.h"

class QMenu;
class QTimer;
class QSystemTrayIcon;

namespace portlyn::gui {

class MainWindow;

class Tray : public QObject {
  Q_OBJECT

 public:
  Tray(app::UserActions& actions, MainWindow& window);
  ~Tray() override;

  // Whether the desktop has a tray now.
  bool Available() const;
  void Render();
  // The menu as it is offered now (tests and the screenshots).
  QMenu* menu() const { return menu_; }
  QSystemTrayIcon* icon() const { return icon_; }

 signals:
  // A notification was given (title, text); tests listen.
  void notified(const QString& title, const QString& text);

 private:
  void RebuildMenu();
  void Notify(const QString& title, const QString& text);
  void WatchStatuses();
  void TellOutages();

  app::UserActions& actions_;
  MainWindow& window_;
  QSystemTrayIcon* icon_ = nullptr;
  QMenu* menu_ = nullptr;
  // What the menu was last built from.
  std::vector<std::string> menu_entries_;
  // The drops and returns of mappings, told once per moment of change.
  app::OutageTracker outages_;
  QTimer* merge_ = nullptr;
  bool icon_set_ = false;
  bool icon_online_ = false;
};

}  // namespace portlyn::gui
