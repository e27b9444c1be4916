// EditorPages: the mapping editor's pages in one place of the main window: the
// form, the node page and the template page stacked, and the port picker as a
// dialog over them, each shown as the editor's view says. UI thread only.
#pragma once

#include <QStackedWidget>

#include "app/user_actions.h"

namespace portlyn::gui {

class EditorForm;
class NodePage;
class PickerDialog;
class TemplatePage;

class EditorPages : public QStackedWidget {
  Q_OBJECT

 public:
  EditorPages(app::UserActions& actions, QWidget* parent);

  void Render();
  EditorForm* form() const { return form_; }
  NodePage* node_page() const { return nodes_; }
  TemplatePage* template_page() const { return templates_; }
  PickerDialog* picker() const { return picker_; }

 private:
  app::UserActions& actions_;
  EditorForm* form_ = nullptr;
  NodePage* nodes_ = nullptr;
  TemplatePage* templates_ = nullptr;
  PickerDialog* picker_ = nullptr;
};

}  // namespace portlyn::gui
