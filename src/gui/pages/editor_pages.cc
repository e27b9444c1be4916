#include "gui/pages/editor_pages.h"

#include "gui/dialogs/picker_dialog.h"
#include "gui/pages/editor_form.h"
#include "gui/pages/node_page.h"
#include "gui/pages/template_page.h"

namespace portlyn::gui {

EditorPages::EditorPages(app::Client& client, mapping::MappingList& list, QWidget* parent)
    : QStackedWidget(parent), list_(list) {
  setObjectName("editorPages");
  form_ = new EditorForm(client, list, this);
  nodes_ = new NodePage(client, list, this);
  templates_ = new TemplatePage(client, list, this);
  addWidget(form_);
  addWidget(nodes_);
  addWidget(templates_);
  picker_ = new PickerDialog(list, this);
  picker_->setModal(true);
}

void EditorPages::Render() {
  const mapping::EditorView v = list_.editor().View();
  form_->Render();
  nodes_->Render();
  templates_->Render();
  picker_->Render();
  switch (v.page) {
    case mapping::EditorSubPage::kNodes:
      setCurrentWidget(nodes_);
      break;
    case mapping::EditorSubPage::kTemplates:
      setCurrentWidget(templates_);
      break;
    case mapping::EditorSubPage::kEditor:
    case mapping::EditorSubPage::kPicker:
      setCurrentWidget(form_);
      break;
  }
  const bool picking = v.open && v.page == mapping::EditorSubPage::kPicker;
  if (picking && !picker_->isVisible()) {
    picker_->open();
  } else if (!picking && picker_->isVisible()) {
    picker_->done(QDialog::Accepted);
  }
}

}  // namespace portlyn::gui
