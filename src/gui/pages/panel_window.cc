/*
 * Gives the panel windows their common opening sequence, theme and table set-up. Open shows the
 * window, sends the derived class's requests and draws the view as it stands. Derived classes
 * supply Refresh and Render and must set their object name before ApplyTheme.
 */
#include "gui/pages/panel_window.h"

#include <QHeaderView>
#include <QTableView>

#include "gui/text.h"
#include "gui/theme.h"

namespace portlyn::gui {

PanelWindow::PanelWindow(app::UserActions& actions, const QString& title, QWidget* parent)
    : QWidget(parent, Qt::Window), actions_(actions) {
  setWindowTitle(title);
  setAttribute(Qt::WA_StyledBackground, true);
  resize(900, 620);
}

void PanelWindow::Open() {
  show();
  raise();
  activateWindow();
  Refresh();
  Render();
}

void PanelWindow::ApplyTheme(bool dark, int tip_font_size) {
  dark_ = dark;
  const Palette& p = ThemePalette(dark);
  // The object name fills the "#%1" selectors, which limit the background and label rules to this
  // window.
  setStyleSheet(AppStyleSheet(dark, tip_font_size) +
                QString("#%1{background:%2;} #%1 QLabel{color:%3;} QGroupBox{color:%3;}")
                    .arg(objectName(), p.window, p.text));
}

TextTable* PanelWindow::AddTable(QTableView* view, const QStringList& headers) {
  view->horizontalHeader()->setStretchLastSection(true);
  view->verticalHeader()->setVisible(false);
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  return new TextTable(view, headers);
}

std::vector<TextRow> PanelWindow::RowsOf(const std::vector<app::PanelRow>& rows,
                                         const std::vector<std::string>& members) {
  std::vector<TextRow> out;
  for (const auto& r : rows) {
    TextRow row;
    for (const auto& m : members) {
      // A member the row lacks gives an empty cell, keeping columns aligned. "12" gets the sort
      // value 12.0; other text gets none.
      auto it = r.find(m);
      const QString text = it == r.end() ? QString() : Q(it->second);
      bool number = false;
      const double value = text.toDouble(&number);
      row.push_back({text, number ? QVariant(value) : QVariant()});
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace portlyn::gui
