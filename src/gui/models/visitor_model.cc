/*
 * Holds the visitors in rows_ and matches them by id, so a row keeps its identity while its
 * figures change. Update first drops the missing visitors, then rewrites or appends; kept rows
 * never move, so the order can differ from the incoming list.
 */
#include "gui/models/visitor_model.h"

#include <algorithm>

#include "gui/text.h"

namespace portlyn::gui {
namespace {
// The length of this list is the column count; the cases in data must follow its order.
constexpr const char* kHeaders[] = {"连接信息", "所属地区", "在线时长", "接收流量（下行）",
                                    "发送流量（上行）"};

// "address:port", an IPv6 address in brackets, so visitors from one host differ.
QString Endpoint(const app::VisitorView& r) {
  const QString address = Q(r.address);
  if (r.port.empty()) return address;
  return (address.contains(':') ? "[" + address + "]" : address) + ":" + Q(r.port);
}
}  // namespace

// Holding ids 1, 2, 3 and given 3, 1, 4, it removes 2, keeps 1, 3 and appends 4.
void VisitorModel::Update(const std::vector<app::VisitorView>& rows) {
  // Rows whose visitor is gone, from the bottom up.
  for (int i = static_cast<int>(rows_.size()) - 1; i >= 0; --i) {
    const std::uint64_t id = rows_[i].id;
    const bool kept =
        std::any_of(rows.begin(), rows.end(), [id](const auto& r) { return r.id == id; });
    if (kept) continue;
    beginRemoveRows({}, i, i);
    rows_.erase(rows_.begin() + i);
    endRemoveRows();
  }
  for (const app::VisitorView& r : rows) {
    // The search covers rows appended in this same pass, so a repeated id rewrites its row instead
    // of adding another.
    auto it = std::find_if(rows_.begin(), rows_.end(), [&](const auto& x) { return x.id == r.id; });
    if (it == rows_.end()) {
      const int at = static_cast<int>(rows_.size());
      beginInsertRows({}, at, at);
      rows_.push_back(r);
      endInsertRows();
    } else if (!(*it == r)) {
      *it = r;
      const int at = static_cast<int>(it - rows_.begin());
      emit dataChanged(index(at, 0), index(at, columnCount() - 1));
    }
  }
}

std::uint64_t VisitorModel::IdAt(int row) const {
  return row >= 0 && row < static_cast<int>(rows_.size()) ? rows_[row].id : 0;
}

// A table's cells have no children, hence 0 under a valid parent.
int VisitorModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int VisitorModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(std::size(kHeaders));
}

QVariant VisitorModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || role != Qt::DisplayRole) return {};
  const app::VisitorView& r = rows_[index.row()];
  switch (index.column()) {
    case 0:
      return Endpoint(r);
    case 1:
      return Q(r.region);
    case 2:
      return Q(r.online);
    case 3:
      return Q(r.received);
    case 4:
      return Q(r.sent);
  }
  return {};
}

QVariant VisitorModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
      section >= columnCount()) {
    return {};
  }
  return QString(kHeaders[section]);
}

}  // namespace portlyn::gui
