// The client against a node that answers "back start_nat" hundreds of times on one
// link: every instance it makes runs on the client's one I/O pool, so the repeats
// start no thread of their own, and the last instance is the mapping's and serves.
#include <algorithm>
#include <cstdio>

#include "hostile/scripted_node.h"

namespace portlyn::hostile {
namespace {

TEST_F(HostileNodeTest, HundredsOfStartRepliesOnOneLinkStartNoThreadEach) {
  EchoService echo;
  const std::string nnid = AddServerMapping("again", "TCP", "black_", echo.port());
  const std::string other_id = AddServerMapping("beside", "TCP", "black_", echo.port());
  StartWith({});
  ASSERT_FALSE(HasFatalFailure());
  const ConnId other_link = RunMapping(other_id, "beside-1", "beside", echo.port());
  ASSERT_NE(other_link, 0u);
  const ConnId link = LinkUp(nnid);
  ASSERT_NE(link, 0u);
  StartReply r;
  r.name = "again";
  r.local_port = echo.port();
  r.thread = "64";  // the most workers a reply may ask for
  r.token = "again-first";
  ASSERT_TRUE(StartInstance(link, r, nnid));
  const int threads_before = Threads();
  const int fds_before = OpenDescriptors();
  const std::size_t rss_before = ResidentBytes();

  constexpr int kReplies = 500;
  int most = threads_before;
  for (int i = 0; i < kReplies; ++i) {
    r.token = "again-" + std::to_string(i);
    ASSERT_TRUE(node_->Send(link, ReplyText(r, nnid)));
    most = std::max(most, Threads());
  }
  // The client works through the replies in order: the last one's instance runs.
  ASSERT_TRUE(WaitFor([&] {
    most = std::max(most, Threads());
    return Engine().HasInstance(r.token) && State(mapping::kNatToken, nnid) == r.token;
  }));
  const std::vector<std::string> tokens = Engine().EngineList();
  const auto running = std::count_if(tokens.begin(), tokens.end(), [&](const std::string& t) {
    return t != "beside-1" && Engine().HasInstance(t);
  });
  std::printf(
      "after %d start replies: %ld instance(s), at most %d threads (%d before), %d fds (%d "
      "before), RSS %zu KB (%zu KB before)\n",
      kReplies, static_cast<long>(running), most, threads_before, OpenDescriptors(), fds_before,
      ResidentBytes() / 1024, rss_before / 1024);
  EXPECT_EQ(running, 1);
  // A few threads of their own come and go meanwhile (the store's helpers, task
  // threads); none for each instance.
  EXPECT_LE(most, threads_before + 4);
  EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() <= fds_before + 4; }))
      << OpenDescriptors() << " descriptors, " << fds_before << " before";

  // The mapping serves through its last instance, and the one beside it still does.
  ExpectServed(link, r.token, "again-visitor");
  ExpectServed(other_link, "beside-1", "beside-visitor");
  EXPECT_LE(Threads(), threads_before + 4);
}

}  // namespace
}  // namespace portlyn::hostile
