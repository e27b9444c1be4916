/*
 * Keeps the caller's rows at the same indices in the item model and leaves sorting and filtering
 * to the proxy, so SetRows can write by index whatever order the view shows. CurrentRow and
 * SourceRow go the other way, from a view index to the caller's index.
 */
#include "gui/models/text_table.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QTableView>

namespace portlyn::gui {
namespace {
constexpr int kSortRole = Qt::UserRole + 1;
}

TextTable::TextTable(QTableView* view, const QStringList& headers) : QObject(view), view_(view) {
  model_.setHorizontalHeaderLabels(headers);
  proxy_.setSourceModel(&model_);
  proxy_.setSortRole(kSortRole);
  proxy_.setFilterKeyColumn(-1);
  proxy_.setFilterCaseSensitivity(Qt::CaseInsensitive);
  view->setModel(&proxy_);
  view->setSortingEnabled(true);
  // Must follow setSortingEnabled, which sorts at once; column -1 restores the source order until
  // a header is clicked.
  view->sortByColumn(-1, Qt::AscendingOrder);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  view->setSelectionMode(QAbstractItemView::SingleSelection);
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view->verticalHeader()->hide();
  view->horizontalHeader()->setStretchLastSection(true);
}

void TextTable::SetRows(const std::vector<TextRow>& rows) {
  const int count = static_cast<int>(rows.size());
  if (model_.rowCount() != count) {
    // A new count rebuilds the rows: going from 3 to 5 drops all 3 and leaves 5 without items,
    // which the null check below fills.
    model_.removeRows(0, model_.rowCount());
    model_.setRowCount(count);
  }
  for (int r = 0; r < count; ++r) {
    const TextRow& row = rows[static_cast<std::size_t>(r)];
    for (int c = 0; c < model_.columnCount() && c < static_cast<int>(row.size()); ++c) {
      const TextCell& cell = row[static_cast<std::size_t>(c)];
      const QVariant sort = cell.sort.isValid() ? cell.sort : QVariant(cell.text);
      QStandardItem* item = model_.item(r, c);
      if (item == nullptr) {
        item = new QStandardItem;
        model_.setItem(r, c, item);
      }
      // Writing only what differs keeps an unchanged refresh from emitting dataChanged.
      if (item->text() != cell.text) item->setText(cell.text);
      if (item->data(kSortRole) != sort) item->setData(sort, kSortRole);
    }
  }
}

void TextTable::SetFilter(const QString& filter) { proxy_.setFilterFixedString(filter); }

int TextTable::CurrentRow() const {
  const QModelIndexList rows = view_->selectionModel()->selectedRows();
  if (rows.isEmpty()) return -1;
  return SourceRow(rows.first());
}

// If sorting puts source row 4 at the top, view row 0 gives 4.
int TextTable::SourceRow(const QModelIndex& view_index) const {
  if (!view_index.isValid()) return -1;
  return proxy_.mapToSource(view_index).row();
}

}  // namespace portlyn::gui
