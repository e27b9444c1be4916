/*
 * Notices go through a cycle: Push adds one, Next hands one out, and nothing more comes until
 * Closed is called. The tests follow that cycle while repeats pile up and the queue overflows.
 */
#include "app/notice_queue.h"

#include <gtest/gtest.h>

#include "app/ui_model.h"

namespace portlyn::app {
namespace {

// Zero flags make the entry plain, the kind that overflow may drop.
QueuedNotice Plain(std::string text) { return {std::move(text), 0, {}, true, 1}; }

TEST(NoticeQueueTest, OneBoxAtATimeRepeatsCountedOverflowGivesUpTheOldestPlainOnes) {
  NoticeQueue q(4);
  q.Push(Plain("a"));
  std::optional<QueuedNotice> open = q.Next();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->text, "a");
  EXPECT_FALSE(q.Next());  // "a" is open
  q.Push(Plain("a"));      // like the open one: not stacked
  EXPECT_EQ(q.waiting(), 0u);
  for (int i = 0; i < 3; ++i) q.Push(Plain("b"));
  q.Push({"update", kNoticeQuitAfter | kNoticeOfferUpdate, "{}", true, 1});
  for (const char* t : {"c", "d", "e", "f"}) q.Push(Plain(t));
  // Bounded: the oldest plain entries gave way; the offer stays.
  EXPECT_EQ(q.waiting(), 4u);
  // With b (three times), update, c and d waiting, e pushes out b and f pushes out c: 3 + 1 = 4,
  // as repeats count singly.
  EXPECT_EQ(q.given_up(), 4u);  // three "b" and one "c"
  q.Closed();
  std::vector<std::string> shown;
  while (std::optional<QueuedNotice> n = q.Next()) {
    shown.push_back(n->text);
    q.Closed();
  }
  // The four that waited, update, d, e and f, and then a closing notice about those given up.
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(shown[0], "update");
  EXPECT_EQ(shown[1], "d");
  EXPECT_EQ(shown.back().find("另有 4 条提示"), 0u);
}

TEST(NoticeQueueTest, RepeatsOfAWaitingTextAreOneBoxWithItsCount) {
  NoticeQueue q;
  q.Push(Plain("first"));
  ASSERT_TRUE(q.Next());
  for (int i = 0; i < 1000; ++i) q.Push(Plain("节点连接失败"));
  EXPECT_EQ(q.waiting(), 1u);
  q.Closed();
  const std::optional<QueuedNotice> n = q.Next();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->text, WithRepeats("节点连接失败", 1000));
  EXPECT_NE(n->text.find("1000 次"), std::string::npos);
}

}  // namespace
}  // namespace portlyn::app
