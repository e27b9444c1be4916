// TextTable: a read-only table of texts behind a sorting and filtering proxy, for
// the node lists, the templates and the port picker. SetRows writes the rows in
// place while their number stays the same, so the selection and the scroll
// position survive a refresh (the node lists change once per measured latency).
// Each cell may carry a sort value (a number sorts as a number). UI thread only.
#pragma once

#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QStringList>
#include <QVariant>
#include <vector>

class QTableView;

namespace portlyn::gui {

struct TextCell {
  QString text;
  QVariant sort;  // empty: the text
};
using TextRow = std::vector<TextCell>;

class TextTable : public QObject {
  Q_OBJECT

 public:
  // Sets itself as the view's model; sorting by clicking a header, rows selected whole.
  TextTable(QTableView* view, const QStringList& headers);

  void SetRows(const std::vector<TextRow>& rows);
  // Rows whose text contains filter in any column (case-insensitive).
  void SetFilter(const QString& filter);
  // The index into the last SetRows of the view's current row; -1 for none.
  int CurrentRow() const;
  // The index into the last SetRows of a row of the view.
  int SourceRow(const QModelIndex& view_index) const;
  int VisibleRows() const { return proxy_.rowCount(); }

 private:
  QTableView* view_;
  QStandardItemModel model_;
  QSortFilterProxyModel proxy_;
};

}  // namespace portlyn::gui
