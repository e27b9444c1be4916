/*
 * Turns successive card snapshots into drop and recovery notices. Feed compares each row with the
 * status kept from the previous call and collects ids in dropped_ and back_; Take words them and
 * empties both. down_ outlives Take, so a recovery is still noticed after its drop was reported.
 */
#include "app/outage_tracker.h"

#include <algorithm>

namespace portlyn::app {
namespace {

constexpr std::string_view kRunning = "已启动";
constexpr std::string_view kReconnecting = "重连中";
constexpr std::string_view kIdle = "待启动";

void Erase(std::vector<std::string>& ids, const std::string& id) {
  ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
}

}  // namespace

bool OutageTracker::Feed(const std::vector<CardRow>& rows) {
  std::map<std::string, std::string> now;
  for (const CardRow& row : rows) {
    now[row.nnid] = row.status;
    names_[row.nnid] = row.name;
    addresses_[row.nnid] = row.connect_address;
    auto it = status_.find(row.nnid);
    // A mapping seen for the first time has no earlier status to compare, so it raises no notice.
    if (it == status_.end() || it->second == row.status) continue;
    if (it->second == kRunning && row.status == kReconnecting) {
      if (down_.insert(row.nnid).second) dropped_.push_back(row.nnid);
      Erase(back_, row.nnid);
    } else if (row.status == kRunning && down_.erase(row.nnid) > 0) {
      back_.push_back(row.nnid);
    } else if (row.status == kIdle) {
      down_.erase(row.nnid);
      Erase(dropped_, row.nnid);
    }
  }
  // Removed mappings are forgotten.
  for (auto it = down_.begin(); it != down_.end();) {
    if (now.count(*it) == 0) {
      Erase(dropped_, *it);
      it = down_.erase(it);
    } else {
      ++it;
    }
  }
  // Moved only here, because the loop above still looks ids up in now.
  status_ = std::move(now);
  return !dropped_.empty() || !back_.empty();
}

std::vector<DesktopNotice> OutageTracker::Take() {
  std::vector<DesktopNotice> notices;
  if (dropped_.size() == 1) {
    notices.push_back({"映射已断开", names_[dropped_[0]] + " 与节点的连接断开了，正在自动重连"});
  } else if (dropped_.size() > 1) {
    notices.push_back(
        {"映射已断开", std::to_string(dropped_.size()) + " 个映射已断开，正在自动重连"});
  }
  if (back_.size() == 1) {
    notices.push_back({"映射已恢复", names_[back_[0]] + " 已重新连接：" + addresses_[back_[0]]});
  } else if (back_.size() > 1) {
    notices.push_back({"映射已恢复", std::to_string(back_.size()) + " 个映射已重新连接"});
  }
  dropped_.clear();
  back_.clear();
  return notices;
}

}  // namespace portlyn::app
