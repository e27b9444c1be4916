/*
 * Turns short names into icons from the SVG bundle, recolours one-colour icons and builds
 * icon-only buttons. The named getters go through Load, which registers the bundle before it
 * builds the path, so a caller needs no set-up of its own. Tinted works on an icon already loaded
 * and gives back a new one made of painted pixmaps.
 */
#include "gui/icons.h"

#include <QPainter>
#include <QPixmap>
#include <QToolButton>

// The bundle lives in a static library: it is registered by hand before its first use.
static void InitPortlynResources() { Q_INIT_RESOURCE(portlyn); }

namespace portlyn::gui {
namespace {

QIcon Load(const char* name) {
  Icons::Register();
  return QIcon(QString(":/portlyn/icons/%1.svg").arg(name));
}

// SourceIn keeps the alpha of the picture and replaces its colour, so the shape stays and its own
// colours are lost.
QPixmap Painted(const QIcon& icon, QSize size, qreal ratio, const QColor& colour) {
  QPixmap pixmap = icon.pixmap(size, ratio);
  QPainter painter(&pixmap);
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(pixmap.rect(), colour);
  return pixmap;
}

}  // namespace

void Icons::Register() {
  // A static local is initialised once, so later calls cost only a check; the comma expression
  // runs the registration and yields true.
  static const bool registered = (InitPortlynResources(), true);
  (void)registered;
}

QIcon Tinted(const QIcon& icon, QSize size, const QColor& off, const QColor& on) {
  QIcon tinted;
  // Ratio 2.0 keeps the icon sharp on high-density screens: a 20x20 icon is also painted at 40x40
  // pixels.
  for (const qreal ratio : {1.0, 2.0}) {
    tinted.addPixmap(Painted(icon, size, ratio, off), QIcon::Normal, QIcon::Off);
    tinted.addPixmap(Painted(icon, size, ratio, on), QIcon::Normal, QIcon::On);
  }
  return tinted;
}

QIcon Icons::App() { return Load("portlyn"); }
QIcon Icons::Loading() { return Load("loading"); }
QIcon Icons::TrayOnline() { return Load("tray-online"); }
QIcon Icons::TrayOffline() { return Load("tray-offline"); }
QIcon Icons::Close() { return Load("close"); }
QIcon Icons::Minimise() { return Load("minimise"); }
QIcon Icons::Maximise() { return Load("maximise"); }
QIcon Icons::HideToTray() { return Load("hide-to-tray"); }
QIcon Icons::Logout() { return Load("logout"); }
QIcon Icons::Cards() { return Load("cards"); }
QIcon Icons::Console() { return Load("console"); }
QIcon Icons::Log() { return Load("log"); }
QIcon Icons::Settings() { return Load("settings"); }
QIcon Icons::Online() { return Load("online"); }
QIcon Icons::Offline() { return Load("offline"); }
QIcon Icons::Copy() { return Load("copy"); }
QIcon Icons::Swap() { return Load("swap"); }
QIcon Icons::Menu() { return Load("menu"); }
QIcon Icons::Back() { return Load("back"); }
QIcon Icons::Protocol(app::Protocol protocol) {
  switch (protocol) {
    case app::Protocol::kUdp:
      return Load("udp");
    case app::Protocol::kHttp:
      return Load("http");
    // TCP shares the final return, which also answers for a value outside the enumerators.
    case app::Protocol::kTcp:
      break;
  }
  return Load("tcp");
}

QToolButton* IconButton(QWidget* parent, const char* name, const QIcon& icon, const char* tip) {
  auto* b = new QToolButton(parent);
  b->setObjectName(name);
  b->setIcon(icon);
  b->setToolTip(tip);
  b->setAccessibleName(tip);
  // Tab reaches the button, but a click leaves the keyboard focus where it was.
  b->setFocusPolicy(Qt::TabFocus);
  return b;
}

}  // namespace portlyn::gui
