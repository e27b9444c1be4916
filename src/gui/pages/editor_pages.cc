/*
 * Creates the editor's three stacked pages and the modal picker, and lets the editor's view decide
 * which is seen. Render first redraws all four from the core, then switches the stack, then opens
 * or closes the picker. Nothing here remembers the current page.
 */
#include "gui/pages/editor_pages.h"

#include "gui/dialogs/picker_dialog.h"
#include "gui/pages/editor_form.h"
#include "gui/pages/node_page.h"
#include "gui/pages/template_page.h"

namespace portlyn::gui {

EditorPages::EditorPages(app::UserActions& actions, QWidget* parent)
    : QStackedWidget(parent), actions_(actions) {
  setObjectName("editorPages");
  form_ = new EditorForm(actions, this);
  nodes_ = new NodePage(actions, this);
  templates_ = new TemplatePage(actions, this);
  addWidget(form_);
  addWidget(nodes_);
  addWidget(templates_);
  picker_ = new PickerDialog(actions, this);
  picker_->setModal(true);
}

void EditorPages::Render() {
  const app::EditorView v = actions_.Editor();
  form_->Render();
  nodes_->Render();
  templates_->Render();
  picker_->Render();
  switch (v.page) {
    case app::EditorSubPage::kNodes:
      setCurrentWidget(nodes_);
      break;
    case app::EditorSubPage::kTemplates:
      setCurrentWidget(templates_);
      break;
    // The picker is a dialog, so the form stays as the page beneath it.
    case app::EditorSubPage::kEditor:
    case app::EditorSubPage::kPicker:
      setCurrentWidget(form_);
      break;
  }
  const bool picking = v.open && v.page == app::EditorSubPage::kPicker;
  if (picking && !picker_->isVisible()) {
    // open() returns at once, so Render is not held up until the dialog closes.
    picker_->open();
  } else if (!picking && picker_->isVisible()) {
    picker_->done(QDialog::Accepted);
  }
}

}  // namespace portlyn::gui
