// The client against a control server that sends the longest mapping list one pack
// holds and then an "offline": the list must not hold the dispatcher up.
#include <chrono>
#include <cstdio>
#include <string>

#include "common/json_doc.h"
#include "control/peer.h"

namespace portlyn::control::testing {
namespace {

// 1,100 rows: about as many as one pack of the service holds.
std::string LongList(int rows) {
  std::string list;
  for (int i = 0; i < rows; ++i) {
    const std::string id = std::to_string(1000 + i);
    if (i != 0) list += ",";
    list += R"({"nnid":")" + id + R"(","nat_name":"m)" + id +
            R"(","protocol":"TCP","n_ip":"127.0.0.1","n_port":"80","w_port":")" +
            std::to_string(20000 + i) + R"(","server":"本地线路","setting":"black_"})";
  }
  return list;
}

// With and without a window that paces its drawing, an "offline" behind a list of
// 1,100 rows logs the client out at once (the list used to take over 100 s).
TEST(HostileServerTest, OfflineActsAtOnceWhileALongListIsApplied) {
  for (bool window : {false, true}) {
    SCOPED_TRACE(window ? "window" : "no window");
    mapping::MappingListOptions list_options;
    list_options.window_draws = window;
    Harness h({.mapping_parts = list_options});
    h.client().SetSwitch(app::SettingSwitch::kAutoMapAfterLogin, false);
    Session s = h.Connect();
    h.LogIn(s);
    common::JsonDoc reply;
    reply.SetText("type", "back get_nat_info");
    reply.SetText("result", LongList(1100));
    const std::string text = reply.Serialise();
    ASSERT_LT(text.size(), 250u * 1024);
    s.Reply(text);
    s.Reply(R"({"type":"offline","msg":"账号已在别处登录"})");
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([&] { return !h.channel().LoggedIn(); }));
    // The wait's deadline is a fraction of what the paced list used to take; the
    // figure itself is printed, not asserted.
    const auto took = std::chrono::steady_clock::now() - sent;
    std::printf("offline acted after %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_TRUE(WaitFor([&] { return h.front_end().HasNotice("账号已在别处登录"); }));
  }
}

}  // namespace
}  // namespace portlyn::control::testing
