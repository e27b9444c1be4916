// OutageTracker: the desktop notifications of mappings that drop and come back,
// merged: the statuses of the cards are fed as they change, and what accumulates is
// taken as at most one "dropped" and one "back" notification (one mapping by name,
// several by count). A mapping counts as back once it runs again, whatever statuses
// it passed through on the way ("重连中" -> "启动中" -> "已启动"); one the user stopped
// or removed meanwhile is simply forgotten. Not thread-safe: the front end's UI thread.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/ui_model.h"

namespace portlyn::app {

struct DesktopNotice {
  std::string title;
  std::string text;
};

class OutageTracker {
 public:
  // The cards as they are now; true when a notification is due (take it with Take).
  bool Feed(const std::vector<CardRow>& rows);
  // The notifications of everything fed since the last Take.
  std::vector<DesktopNotice> Take();

 private:
  std::map<std::string, std::string> status_;  // by mapping id
  std::map<std::string, std::string> names_;
  std::map<std::string, std::string> addresses_;
  std::set<std::string> down_;        // dropped and not back yet
  std::vector<std::string> dropped_;  // since the last Take
  std::vector<std::string> back_;     // since the last Take
};

}  // namespace portlyn::app
