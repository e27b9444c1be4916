// The two themes of the window: their colours and the style sheet built from them.
// Pure functions; any thread.
#pragma once

#include <QString>

namespace portlyn::gui {

struct Palette {
  QString window;     // page background
  QString surface;    // cards, sidebar, title area
  QString border;
  QString text;
  QString muted;      // secondary text
  QString accent;     // buttons, selection
  QString accent_text;
  QString running;    // badge colours by status
  QString idle;
  QString reconnecting;
  QString marked;     // the frame of a field marked wrong
};

const Palette& ThemePalette(bool dark);
QString ButtonStyle(const Palette& p);
// The whole window's style sheet.
QString AppStyleSheet(bool dark, int tip_font_size);

}  // namespace portlyn::gui
