// The console in a real browser: headless Chromium, driven by
// console_browser.py, logs in, sees a running mapping's traffic grow while the
// script sends bytes as its visitor, kicks the client and disables the mapping;
// the client is told it is offline and the mapping is refused at its next start.
// Skipped, saying so, where Chromium, its driver or Selenium is not installed.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include "console/console_fixture.h"

namespace portlyn::server::testing {
namespace {

class ConsoleBrowserTest : public ConsoleFixture {};

bool BrowserInstalled() {
  return ::access("/usr/bin/chromium", X_OK) == 0 && ::access("/usr/bin/chromedriver", X_OK) == 0 &&
         std::system("/usr/bin/python3 -c 'import selenium' 2>/dev/null") == 0;
}

TEST_F(ConsoleBrowserTest, LogInWatchTrafficKickAndDisable) {
  if (!BrowserInstalled()) {
    GTEST_SKIP() << "chromium, chromium-driver or python3-selenium is not installed";
  }
  auto peer = LoggedIn("rosa");
  const std::string w_port = std::to_string(FreePort());
  Doc added = AddMapping(peer.get(), "TCP", w_port, "", "", "网站");
  ASSERT_TRUE(added);
  const std::string id = added->GetText("nnid");
  const std::int64_t account = service_->storage()->FindAccountByName("rosa")->id;
  auto started = StartOnNode(peer.get(), id, "TCP");
  ASSERT_TRUE(started.reply && started.reply->GetText("msg") == "ok");

  // The client's side: the visitor's link, drained until it closes.
  std::atomic<std::size_t> received{0};
  std::thread client([&] {
    Doc join = started.link->WaitFor("WSjoin_TCP", std::chrono::seconds(120));
    if (!join) return;
    auto data = OpenVisitorLink(join->GetText("wid"));
    while (auto pack = data->Next(std::chrono::seconds(120))) received += pack->size();
  });

  const std::string password_file = dir_.path() + "/operator-password";
  std::ofstream(password_file) << kOperatorPassword << "\n";
  const char* shots_env = std::getenv("PORTLYN_CONSOLE_SHOTS");
  const std::string shots = shots_env ? shots_env : dir_.path();
  const std::string command = "/usr/bin/python3 " PORTLYN_SOURCE_DIR
                              "/tests/console/console_browser.py --url http://127.0.0.1:" +
                              std::to_string(ports_.admin) + " --user " + kOperator +
                              " --password-file " + password_file + " --visitor-port " + w_port +
                              " --mapping " + id + " --account " + std::to_string(account) +
                              " --shots " + shots + " 2>&1";
  FILE* script = ::popen(command.c_str(), "r");
  ASSERT_NE(script, nullptr);
  std::string output;
  char line[512];
  while (std::fgets(line, sizeof line, script)) {
    output += line;
    std::fputs(line, stdout);
  }
  const int rc = ::pclose(script);
  started.link.reset();  // ends the client's wait for a visitor
  client.join();
  ASSERT_EQ(rc, 0) << output;
  EXPECT_NE(output.find("traffic in grew"), std::string::npos);
  EXPECT_EQ(received.load(), 3u * (512 << 10));

  // The client heard it is offline; the disabled mapping is refused when it starts again.
  Doc offline = peer->WaitFor("offline");
  ASSERT_TRUE(offline);
  ASSERT_EQ(Login(peer.get(), "rosa", "secret1")->GetText("msg"), "登录成功");
  auto again = StartOnNode(peer.get(), id, "TCP");
  ASSERT_TRUE(again.reply);
  EXPECT_EQ(again.reply->GetText("msg"), "该映射已被管理员停用");
}

}  // namespace
}  // namespace portlyn::server::testing
