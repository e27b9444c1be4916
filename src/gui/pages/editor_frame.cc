/*
 * Builds the margins and head row that editor pages have in common, then hands back the column,
 * head and title for the page to go on filling.
 */
#include "gui/pages/editor_frame.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include "gui/icons.h"

namespace portlyn::gui {

EditorFrame BuildEditorFrame(QWidget* page, app::UserActions& actions, const char* back_name,
                             const QString& title) {
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(20, 16, 20, 16);
  column->setSpacing(10);
  auto* head = new QHBoxLayout;
  auto* back = IconButton(page, back_name, Icons::Back(), "返回");
  // The handler keeps a reference, so actions must outlive page; destroying page ends the
  // connection.
  QObject::connect(back, &QToolButton::clicked, page, [&actions] { actions.EditorBack(); });
  auto* label = new QLabel(title, page);
  label->setStyleSheet("font-size:14pt;font-weight:bold;");
  head->addWidget(back);
  head->addWidget(label);
  head->addStretch(1);
  column->addLayout(head);
  return {column, head, label};
}

}  // namespace portlyn::gui
