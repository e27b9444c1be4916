// The frame every page of the mapping editor shares: the margins, and a head row
// with the back button (the editor's Back: to the editor, or out of it) and the
// page's title, to which the page adds its own buttons. UI thread only.
#pragma once

#include <QString>

#include "app/user_actions.h"

class QHBoxLayout;
class QLabel;
class QVBoxLayout;
class QWidget;

namespace portlyn::gui {

struct EditorFrame {
  QVBoxLayout* column;  // the page's layout, the head row first
  QHBoxLayout* head;    // back button, title, stretch: buttons go after them
  QLabel* title;
};

EditorFrame BuildEditorFrame(QWidget* page, app::UserActions& actions, const char* back_name,
                             const QString& title);

}  // namespace portlyn::gui
