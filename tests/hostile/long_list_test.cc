// The client against a control server that sends mapping lists far longer than
// the account's plan allows: a list within the bound is applied in one pass with
// one announcement of the cards, a list far beyond it is refused with a log line.
#include <chrono>
#include <cstdio>

#include "control/peer.h"
#include "hostile/scripted_node.h"
#include "mapping/mapping_list.h"

namespace portlyn::hostile {
namespace {

using control::testing::Harness;
using control::testing::Session;

// Rows with an id alone, so that ten thousand fit in one pack.
std::string ListOf(int first, int rows) {
  std::string list;
  for (int i = 0; i < rows; ++i) {
    if (i != 0) list += ",";
    list += R"({"nnid":")" + std::to_string(first + i) + R"("})";
  }
  return list;
}

void SendList(Session& s, const std::string& list) {
  common::JsonDoc reply;
  reply.SetText("type", "back get_nat_info");
  reply.SetText("result", list);
  const std::string text = reply.Serialise();
  ASSERT_LT(text.size(), 250u * 1024);
  s.Reply(text);
}

int ClientLogLines(app::Client& client, std::string_view text) {
  client.log().Flush(std::chrono::seconds(5));
  return LogLinesIn(client.log().log_dir(), std::string(app::kClientLogSource), text);
}

// The login's plan allows 8 mappings ("maxnat"): 2,000 rows are kept, 10,004 are not.
TEST(HostileServerListTest, ListsFarBeyondThePlanAreRefusedAndLongOnesApplyInOnePass) {
  Harness h({.mapping_parts = mapping::MappingListOptions{}});
  h.client().SetSwitch(app::SettingSwitch::kAutoMapAfterLogin, false);
  Session s = h.Connect();
  h.LogIn(s);
  const int threads_before = Threads();
  const int fds_before = OpenDescriptors();
  const std::size_t rss_before = ResidentBytes();
  const mapping::MappingList& list = *h.parts().list;

  constexpr int kRows = 2000;
  const int cards_before = h.front_end().ChangesOf(app::ViewId::kCards);
  const auto sent = std::chrono::steady_clock::now();
  SendList(s, ListOf(1000, kRows));
  ASSERT_TRUE(WaitFor([&] { return list.table().Size() == kRows; }));
  ASSERT_TRUE(WaitFor([&] { return h.front_end().ChangesOf(app::ViewId::kCards) > cards_before; }));
  const auto took = std::chrono::steady_clock::now() - sent;
  // The same list again changes nothing the cards show.
  SendList(s, ListOf(1000, kRows));
  ASSERT_TRUE(h.channel().FetchNodeCatalogue());
  ASSERT_FALSE(s.NextOfType("get_server_info").empty());
  EXPECT_EQ(h.front_end().ChangesOf(app::ViewId::kCards), cards_before + 1);
  EXPECT_EQ(list.table().FindRow("2999"), kRows - 1);

  constexpr int kFar = 10004;
  SendList(s, ListOf(50000, kFar));
  EXPECT_TRUE(
      WaitFor([&] { return ClientLogLines(h.client(), "服务器下发的映射列表有 10004 条") == 1; }));
  EXPECT_EQ(list.table().Size(), static_cast<std::size_t>(kRows));
  EXPECT_EQ(list.table().FindRow("50000"), -1);

  // The rows kept still act: one of them starts when asked (its address, unset,
  // is asked about first).
  h.front_end().AnswerQuestions(true);
  ASSERT_TRUE(h.parts().list->RowAction(mapping::kStart, kRows - 1));
  ASSERT_FALSE(s.NextOfType("get_server_ip").empty());
  std::printf(
      "%d rows applied in %lld ms; after a %d-row list: %d threads (%d before), %d fds "
      "(%d before), RSS %zu KB (%zu KB before)\n",
      kRows,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
      kFar, Threads(), threads_before, OpenDescriptors(), fds_before, ResidentBytes() / 1024,
      rss_before / 1024);
  EXPECT_LE(Threads(), threads_before + 8);
  EXPECT_LE(OpenDescriptors(), fds_before + 8);
}

}  // namespace
}  // namespace portlyn::hostile
