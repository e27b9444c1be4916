// VisitorModel: the console's visitor table as an item model. Update applies a new
// list row by row (removed, changed, appended), so the selection and the scroll
// position survive a refresh. UI thread only.
#pragma once

#include <QAbstractTableModel>
#include <vector>

#include "app/ui_model.h"

namespace portlyn::gui {

class VisitorModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  using QAbstractTableModel::QAbstractTableModel;

  void Update(const std::vector<app::VisitorView>& rows);
  // The hidden key (the visitor link's id) of a row; 0 for none.
  std::uint64_t IdAt(int row) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  std::vector<app::VisitorView> rows_;
};

}  // namespace portlyn::gui
