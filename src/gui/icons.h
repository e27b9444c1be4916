// The window's pictures, drawn from the SVG files of the resource bundle, and the
// bundle's registration for style sheets that name its files. UI thread.
#pragma once

#include <QColor>
#include <QIcon>
#include <string_view>

#include "app/protocol.h"

class QToolButton;
class QWidget;

namespace portlyn::gui {

struct Icons {
  static QIcon App();
  static QIcon Loading();
  static QIcon TrayOnline();
  static QIcon TrayOffline();
  static QIcon Close();
  static QIcon Minimise();
  static QIcon Maximise();
  static QIcon HideToTray();
  static QIcon Logout();
  static QIcon Cards();
  static QIcon Console();
  static QIcon Log();
  static QIcon Settings();
  static QIcon Online();
  static QIcon Offline();
  static QIcon Copy();
  static QIcon Swap();
  static QIcon Menu();
  static QIcon Back();
  static QIcon Protocol(app::Protocol protocol);
  // Registers the bundle (":/portlyn/icons/..."), which style sheets may name.
  static void Register();
};

// A one-colour icon drawn in `off`, and in `on` for the checked state of a checkable
// button (so a selected button's icon stands out on the accent), at size.
QIcon Tinted(const QIcon& icon, QSize size, const QColor& off, const QColor& on);

// An icon-only button with its tooltip (also its accessible name).
QToolButton* IconButton(QWidget* parent, const char* name, const QIcon& icon, const char* tip);

}  // namespace portlyn::gui
