/*
 * An OutageTracker is fed successive snapshots of the card rows and turns changes of status into
 * desktop notices. Feed returns whether the snapshot brought a notice, and changes gather until
 * Take collects them, so many drops between two Takes become one text.
 */
#include "app/outage_tracker.h"

#include <gtest/gtest.h>

namespace portlyn::app {
namespace {

std::vector<CardRow> Cards(int n, const std::string& status) {
  std::vector<CardRow> rows(n);
  for (int i = 0; i < n; ++i) {
    rows[i].nnid = std::to_string(i);
    rows[i].name = "m" + std::to_string(i);
    rows[i].status = status;
    rows[i].connect_address = "127.0.0.1:" + std::to_string(20000 + i);
  }
  return rows;
}

// This empties the tracker: a second call without new changes gives nothing.
std::vector<std::string> Texts(OutageTracker& t) {
  std::vector<std::string> texts;
  for (const DesktopNotice& n : t.Take()) texts.push_back(n.title + ": " + n.text);
  return texts;
}

TEST(OutageTrackerTest, AnOutageOfManyIsOneNoticeAndTheirReturnAnother) {
  OutageTracker t;
  // The first snapshot is only a baseline, so mappings already running are not reported.
  EXPECT_FALSE(t.Feed(Cards(50, "已启动")));
  // The cards change one by one as the links drop.
  std::vector<CardRow> rows = Cards(50, "已启动");
  for (int i = 0; i < 50; ++i) {
    rows[i].status = "重连中";
    t.Feed(rows);
  }
  EXPECT_EQ(Texts(t), std::vector<std::string>{"映射已断开: 50 个映射已断开，正在自动重连"});
  // The rows pass through the starting status first; only reaching the started one counts as a
  // return.
  for (const char* step : {"启动中", "已启动"}) {
    for (int i = 0; i < 50; ++i) {
      rows[i].status = step;
      t.Feed(rows);
    }
  }
  EXPECT_EQ(Texts(t), std::vector<std::string>{"映射已恢复: 50 个映射已重新连接"});
  EXPECT_TRUE(Texts(t).empty());
}

TEST(OutageTrackerTest, OneMappingIsNamedAndComesBackThroughStarting) {
  OutageTracker t;
  t.Feed(Cards(2, "已启动"));
  std::vector<CardRow> rows = Cards(2, "已启动");
  rows[1].status = "重连中";
  EXPECT_TRUE(t.Feed(rows));
  EXPECT_EQ(Texts(t), std::vector<std::string>{"映射已断开: m1 与节点的连接断开了，正在自动重连"});
  rows[1].status = "启动中";
  EXPECT_FALSE(t.Feed(rows));
  rows[1].status = "已启动";
  EXPECT_TRUE(t.Feed(rows));
  EXPECT_EQ(Texts(t), std::vector<std::string>{"映射已恢复: m1 已重新连接：127.0.0.1:20001"});
  // Stopped or removed while down: never "back".
  rows[0].status = "重连中";
  rows[1].status = "重连中";
  t.Feed(rows);
  // Discards the notices of the drop, so the last check sees only what came later.
  t.Take();
  // Row 0 is stopped and row 1 removed, which ends both outages; starting row 0 afterwards is an
  // ordinary start.
  rows[0].status = "待启动";
  t.Feed(rows);
  rows.pop_back();
  t.Feed(rows);
  rows[0].status = "已启动";
  EXPECT_FALSE(t.Feed(rows));
  EXPECT_TRUE(Texts(t).empty());
}

}  // namespace
}  // namespace portlyn::app
