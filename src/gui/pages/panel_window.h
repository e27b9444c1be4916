// PanelWindow: what the secondary windows of the service panels share: a window of
// its own over the main window, in the window's theme, rendering
// app::PanelsView when the front end reports ViewId::kPanels, and asking the
// service for its figures each time it is opened. UI thread only.
#pragma once

#include <QStringList>
#include <QWidget>
#include <string>
#include <vector>

#include "app/user_actions.h"
#include "gui/models/text_table.h"

class QTableView;

namespace portlyn::gui {

class PanelWindow : public QWidget {
  Q_OBJECT

 public:
  PanelWindow(app::UserActions& actions, const QString& title, QWidget* parent);

  // Shown, raised and asked anew.
  void Open();
  virtual void Render() = 0;
  virtual void ApplyTheme(bool dark, int tip_font_size);

 protected:
  // The requests of an opened window.
  virtual void Refresh() = 0;
  // A table sorted by clicking its headers, its rows selected whole.
  TextTable* AddTable(QTableView* view, const QStringList& headers);
  static std::vector<TextRow> RowsOf(const std::vector<app::PanelRow>& rows,
                                     const std::vector<std::string>& members);
  bool dark() const { return dark_; }

  app::UserActions& actions_;

 private:
  bool dark_ = false;
};

}  // namespace portlyn::gui
