/*
 * Drives whole Client objects through TestClient, mostly over a temporary run directory, and
 * checks what can be seen from outside: exit codes, store, log file, view model and the front
 * end's records. Much of the work happens on the client's own threads, so the tests wait with
 * WaitFor for a visible effect before they check. The TempDir is declared before the client that
 * uses it, so the directory outlives it. Tests that count threads or look at what a client leaves
 * behind close an inner scope first, so that its destructor has run.
 */
#include "app/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <regex>

#include "app/single_instance.h"
#include "common/crypto.h"
#include "test_support.h"

namespace portlyn::app {
namespace {

using testing::ReadFile;
using testing::Snapshot;
using testing::TempDir;
using testing::TestClient;
using testing::ThreadCount;
using testing::WaitFor;

// Records the hooks of a component in one shared journal.
class JournalComponent : public Component {
 public:
  // Journal and mutex are borrowed and must outlive the client, because the destructor still
  // writes a line. The mutex is needed since hooks can run on different threads.
  JournalComponent(std::string name, Client& client, std::vector<std::string>& journal,
                   std::mutex& mutex)
      : name_(std::move(name)), client_(client), journal_(journal), mutex_(mutex) {}
  ~JournalComponent() override { Note("destroyed"); }
  // Records the store's state at the moment of the call; the expected journal says "no", so
  // components are created before the store opens.
  void Create() override { Note("create, store open=" + YesNo(client_.store().IsOpen())); }
  // Here the queue must already exist: the expected journal says "yes" for both components.
  void Start() override { Note("start, queues=" + YesNo(client_.node_queue() != nullptr)); }
  void FirstConnect() override { Note("first connect"); }
  void AfterStartUp() override { Note("after start-up"); }
  void Quit() override {
    // Leaves two traces, one in the journal and one in the client's log, so the quit order can be
    // checked in the log file as well.
    Note("quit");
    client_.log().WriteStatusLine(3, "停止服务 " + name_);
  }

 private:
  static std::string YesNo(bool b) { return b ? "yes" : "no"; }
  void Note(const std::string& what) {
    std::lock_guard lock(mutex_);
    journal_.push_back(name_ + ": " + what);
  }
  std::string name_;
  Client& client_;
  std::vector<std::string>& journal_;
  std::mutex& mutex_;
};

TEST(ClientTest, QuitRoutineEndsWithZeroAndLeavesNoThread) {
  // Taken before the client exists, so the count after the inner scope can be compared with it.
  const int threads_before = testing::ThreadBaseline();
  TempDir dir;
  {
    TestClient t(dir.path());
    ASSERT_EQ(t.client->Start(), Client::StartResult::kRunning);
    EXPECT_GT(ThreadCount(), threads_before);
    t.client->store().Put("list_natinfo1", "已启动");
    t.client->log().WriteStatusLine(1, "连接成功");

    t.client->StartQuit();
    // The exit code is awaited rather than read at once, because StartQuit may return before the
    // way out has finished.
    ASSERT_TRUE(WaitFor([&] { return !t.ExitCodes().empty(); }));
    EXPECT_EQ(t.ExitCodes(), std::vector<int>{0});
    EXPECT_TRUE(t.client->shutdown_flag().load());
    // The entry put in above must be gone: quitting empties the store.
    EXPECT_EQ(t.client->store().Size(), 0u);
    EXPECT_FALSE(t.client->model().Get(&Views::main).tray_icon);
    // The line queued before the way out reached its file.
    EXPECT_NE(
        ReadFile(t.client->log().log_dir() / LogFileName(kClientLogSource, std::time(nullptr)))
            .find("[1] 连接成功"),
        std::string::npos);

    // Calling either way out again must not report another exit code; the list still holds the
    // single 0.
    t.client->QuitRoutine();  // runs once
    t.client->StartQuit();
    EXPECT_EQ(t.ExitCodes(), std::vector<int>{0});
  }
  EXPECT_EQ(ThreadCount(), threads_before);
}

// Covers a client destroyed with only its shutdown flag set: its threads must end, and no exit
// code may be reported because the quit routine was not asked for.
TEST(ClientTest, DestroyedWithoutQuittingLeavesNoThread) {
  const int threads_before = testing::ThreadBaseline();
  TempDir dir;
  {
    TestClient t(dir.path());
    ASSERT_EQ(t.client->Start(), Client::StartResult::kRunning);
    // A loop waiting a very long time is woken by the flag.
    std::thread waiter([&] { t.client->WaitPumping(0); });
    t.client->log().WriteStatusLine(1, "x");
    t.client->SetShutdownFlag();
    // Returns only if the flag woke WaitPumping; otherwise the test would hang here.
    waiter.join();
    // Destroys the client but keeps the TestClient, whose list of exit codes is read next.
    t.client.reset();
    EXPECT_TRUE(t.ExitCodes().empty());
  }
  EXPECT_EQ(ThreadCount(), threads_before);
}

TEST(ClientTest, ComponentsRunInStartUpOrderAndQuitInReverse) {
  TempDir dir;
  // Both are declared outside the client's scope, because the components write their "destroyed"
  // lines while the client is torn down.
  std::vector<std::string> journal;
  std::mutex mutex;
  {
    TestClient t(dir.path());
    t.client->AddComponent(
        std::make_unique<JournalComponent>("control", *t.client, journal, mutex));
    t.client->AddComponent(std::make_unique<JournalComponent>("engine", *t.client, journal, mutex));
    ASSERT_EQ(t.client->Start(), Client::StartResult::kRunning);
    // Lets start-up get as far as the login page before quitting, so the quit hooks do not cut in
    // ahead of it.
    ASSERT_TRUE(WaitFor([&] { return t.client->model().Get(&Views::main).page == Page::kLogin; }));
    t.client->QuitRoutine();
    EXPECT_EQ(t.ExitCodes(), std::vector<int>{0});
    const std::string log =
        ReadFile(t.client->log().log_dir() / LogFileName(kClientLogSource, std::time(nullptr)));
    // The component added last quits first, so engine's line must stand before control's in the
    // file.
    EXPECT_LT(log.find("[3] 停止服务 engine"), log.find("[3] 停止服务 control"));
  }
  const std::vector<std::string> expected = {
      "control: create, store open=no",
      "engine: create, store open=no",
      "control: start, queues=yes",
      "engine: start, queues=yes",
      "control: first connect",
      "engine: first connect",
      "control: after start-up",
      "engine: after start-up",
      "engine: quit",
      "control: quit",
      "engine: destroyed",
      "control: destroyed",
  };
  // The first-connection thread runs beside the last start-up step.
  std::vector<std::string> sorted = journal, sorted_expected = expected;
  // Stops the test on a wrong count, as the next line indexes up to 11.
  ASSERT_EQ(journal.size(), expected.size());
  // Entries 4 to 7 are left out because the first connection and the last start-up step may
  // interleave: "control: after start-up" can come before "engine: first connect". The sorted
  // comparison below still proves that those four lines are present, whatever their order.
  for (std::size_t i : {0u, 1u, 2u, 3u, 8u, 9u, 10u, 11u}) EXPECT_EQ(journal[i], expected[i]);
  std::sort(sorted.begin(), sorted.end());
  std::sort(sorted_expected.begin(), sorted_expected.end());
  EXPECT_EQ(sorted, sorted_expected);
}

TEST(ClientTest, QueueHandlersGetTheirPayloads) {
  TempDir dir;
  TestClient t(dir.path());
  std::mutex mutex;
  std::vector<std::string> got;
  // Both handlers are set before Start, so they are in place when the queues begin to deliver.
  // They append to one list under a lock, since they may be called on different threads.
  t.client->SetControlMessageHandler([&](std::uint32_t n, const std::string& payload) {
    std::lock_guard lock(mutex);
    got.push_back("control " + std::to_string(n) + " " + payload);
  });
  t.client->SetNodeMessageHandler([&](std::uint32_t n, const std::string& payload) {
    std::lock_guard lock(mutex);
    got.push_back("node " + std::to_string(n) + " " + payload);
  });
  ASSERT_EQ(t.client->Start(), Client::StartResult::kRunning);
  EXPECT_EQ(t.client->control_queue()->prefix(), "terminal_");
  EXPECT_EQ(t.client->node_queue()->prefix(), "server_");
  EXPECT_EQ(t.client->log_queue()->prefix(), "logdl_");
  ASSERT_TRUE(t.client->control_queue()->Enqueue(1700000000, "{\"type\":\"back auth\"}"));
  ASSERT_TRUE(t.client->node_queue()->Enqueue(42, "{\"type\":\"WSjoin_TCP\"}"));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mutex);
    return got.size() == 2;
  }));
  // The two queues promise no order between them; sorting puts "control" before "node", so the
  // checks can use fixed positions.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got[0], "control 1700000000 {\"type\":\"back auth\"}");
  EXPECT_EQ(got[1], "node 42 {\"type\":\"WSjoin_TCP\"}");
}

// Two clients in one process must share nothing through their run directories: keys, store and
// shutdown flag are separate, and neither start is taken for a second instance of the other.
TEST(ClientTest, TwoClientsOnDifferentRunDirectoriesAreIndependent) {
  TempDir a, b;
  TestClient first(a.path());
  TestClient second(b.path());
  ASSERT_EQ(first.client->Start(), Client::StartResult::kRunning);
  ASSERT_EQ(second.client->Start(), Client::StartResult::kRunning);
  EXPECT_NE(first.client->channel_key(), second.client->channel_key());
  EXPECT_EQ(first.client->channel_key().size(), 32u);
  EXPECT_EQ(first.client->node_link_key().size(), 32u);
  // The two keys of one client must differ as well, not just those of different clients.
  EXPECT_NE(first.client->channel_key(), first.client->node_link_key());
  EXPECT_EQ(first.client->process_id_text(), std::to_string(::getpid()));
  EXPECT_EQ(first.client->app_version(), "1.2.3");

  first.client->store().Put("k", "1");
  EXPECT_EQ(second.client->store().Get("k"), "");
  first.client->QuitRoutine();
  // Quitting the first client leaves the second running, with a store that still accepts writes.
  EXPECT_FALSE(second.client->shutdown_flag().load());
  EXPECT_TRUE(second.client->store().Put("k", "2"));
  // The sum is 0 only if neither client was asked to come forward.
  EXPECT_EQ(first.front_end.forwarded() + second.front_end.forwarded(), 0);
}

TEST(ClientTest, SecondStartOnTheSameRunDirectoryBringsTheFirstForward) {
  TempDir dir;
  TestClient first(dir.path());
  ASSERT_EQ(first.client->Start(), Client::StartResult::kRunning);
  first.client->log().WriteStatusLine(1, "x");
  ASSERT_TRUE(WaitFor([&] {  // the box is written after the file
    return !first.client->model().Read([](const Views& v) { return v.logs.boxes[9].text; }).empty();
  }));
  // Taken once the first client's log line is written, so a late write of its own cannot look like
  // a change made by the second.
  const auto before = Snapshot(dir.path());

  {
    TestClient second(dir.path());
    // The refused start must reach the first client's front end and leave its own untouched, with
    // no view change recorded.
    EXPECT_EQ(second.client->Start(), Client::StartResult::kOtherInstance);
    ASSERT_TRUE(WaitFor([&] { return first.front_end.forwarded() == 1; }));
    EXPECT_TRUE(second.front_end.changes().empty());
  }
  // Compared after the second client is destroyed, so neither its start nor its destruction may
  // alter the directory.
  EXPECT_EQ(Snapshot(dir.path()), before);

  // The same directory by another spelling is the same directory.
  ClientOptions respelt;
  // The spelling "run/../run" names the same folder as "run", so this start is refused too and the
  // count of forwarded starts rises from 1 to 2.
  respelt.run_dir = dir.path() / "run" / ".." / "run";
  TestClient third(dir.path(), respelt);
  EXPECT_EQ(third.client->Start(), Client::StartResult::kOtherInstance);
  ASSERT_TRUE(WaitFor([&] { return first.front_end.forwarded() == 2; }));
}

TEST(ClientTest, RunDirectoryIsFreeAgainOnceTheFirstIsGone) {
  TempDir dir;
  {
    TestClient first(dir.path());
    ASSERT_EQ(first.client->Start(), Client::StartResult::kRunning);
  }
  // A client that goes away removes its socket, and the same directory can then be started again.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "run" / "portlyn.sock"));
  TestClient again(dir.path());
  EXPECT_EQ(again.client->Start(), Client::StartResult::kRunning);

  // A socket left by a client that crashed does not stop the next one.
  TempDir crashed;
  std::filesystem::create_directories(crashed.path() / "run");
  // The leftover is an ordinary file under the socket's name with nobody listening behind it;
  // Start must still succeed.
  testing::WriteFile(crashed.path() / "run" / "portlyn.sock", "stale");
  TestClient next(crashed.path());
  EXPECT_EQ(next.client->Start(), Client::StartResult::kRunning);
}

TEST(ClientTest, MarkerNameComesFromTheFixedTextAndTheRunDirectory) {
  const std::string a = InstanceMarkerName("/srv/portlyn/a");
  // rfind with position 0 matches only at the beginning, so this checks the fixed prefix and
  // leaves the part that depends on the directory open.
  EXPECT_EQ(a.rfind("/portlyn-" + common::Md5Text("portlyn", false, true, true) + "-", 0), 0u);
  // A "/./" inside the path and a slash at its end do not change the name, while another directory
  // does.
  EXPECT_EQ(a, InstanceMarkerName("/srv/portlyn/./a/"));
  EXPECT_NE(a, InstanceMarkerName("/srv/portlyn/b"));
}

// Follows a notice from PostNotice, through the store under its number, to TakeNotice and
// CloseNotice. The number links the steps: a notice numbered 7 has its text under "msg=7" and its
// version information, if any, under "ver=7".
TEST(ClientTest, NoticesWaitInTheStoreAndTheirOptionsAct) {
  TempDir dir;
  TestClient t(dir.path());
  std::vector<std::string> handed_off;
  t.client->SetUpdateHandOff([&](const std::string& info) { handed_off.push_back(info); });
  ASSERT_EQ(t.client->Start(), Client::StartResult::kRunning);

  t.client->PostNotice("");  // nothing to show
  EXPECT_TRUE(t.front_end.notices().empty());

  t.client->PostNotice("服务器已断开连接，系统正在为你重连");
  ASSERT_EQ(t.front_end.notices().size(), 1u);
  auto plain = t.front_end.notices()[0];
  EXPECT_EQ(plain.style, 0);
  EXPECT_GE(plain.n, 1u);
  EXPECT_LE(plain.n, 999999999u);
  EXPECT_EQ(t.client->store().Get("msg=" + std::to_string(plain.n)),
            "服务器已断开连接，系统正在为你重连");
  // No version information was given, so no such entry is made.
  EXPECT_FALSE(t.client->store().Exists("ver=" + std::to_string(plain.n)));
  Client::Notice notice = t.client->TakeNotice(plain.n);
  EXPECT_EQ(notice.text, "服务器已断开连接，系统正在为你重连");
  // Taking a notice removes its text from the store, so it can be taken only once.
  EXPECT_FALSE(t.client->store().Exists("msg=" + std::to_string(plain.n)));
  t.client->CloseNotice(plain.style, notice.version_info, true);

  const std::string info = R"({"url":"http://127.0.0.1/p","md5":"00"})";
  t.client->PostNotice("当前版本：1.2.3，最新版本：1.2.4，是否要进行更新？", kNoticeOfferUpdate,
                       info);
  auto update = t.front_end.notices()[1];
  EXPECT_EQ(update.style, kNoticeOfferUpdate);
  notice = t.client->TakeNotice(update.n);
  // The version information comes back exactly as posted; the caller passes it on to CloseNotice,
  // which hands it off.
  EXPECT_EQ(notice.version_info, info);
  // The last argument tells which button was pressed: false must not hand anything off, true hands
  // the information off exactly once.
  t.client->CloseNotice(update.style, notice.version_info, false);  // Cancel
  EXPECT_TRUE(handed_off.empty());
  t.client->CloseNotice(update.style, notice.version_info, true);
  EXPECT_EQ(handed_off, std::vector<std::string>{info});

  t.client->PostNotice("余额不足", kNoticeOfferPayment);
  t.client->CloseNotice(kNoticeOfferPayment, "", true);
  // Compares the whole list, so it also shows that the earlier notices opened nothing.
  EXPECT_EQ(t.front_end.opened(),
            std::vector<std::string>{(dir.path() / "run" / "alipay.html").string()});
  // None of the notices closed so far, whichever button was used, may end the client.
  EXPECT_TRUE(t.ExitCodes().empty());

  // The forced update notice ends the client whichever button was pressed.
  t.client->PostNotice("版本过低", kNoticeQuitAfter | kNoticeOfferUpdate, info);
  // Closed with false, the answer that merely cancelled the optional update above; with
  // kNoticeQuitAfter in the style the client quits with 0 all the same.
  t.client->CloseNotice(kNoticeQuitAfter | kNoticeOfferUpdate, info, false);
  ASSERT_TRUE(WaitFor([&] { return !t.ExitCodes().empty(); }));
  EXPECT_EQ(t.ExitCodes(), std::vector<int>{0});
}

TEST(ClientTest, StatusPanelAndPages) {
  TempDir dir;
  TestClient t(dir.path());
  ASSERT_EQ(t.client->Start(), Client::StartResult::kRunning);
  // Waits until start-up has shown the login page and lifted the cover, so its own changes do not
  // mix with those made below.
  ASSERT_TRUE(WaitFor([&] {
    MainWindowView main = t.client->model().Get(&Views::main);
    return main.page == Page::kLogin && !main.loading_cover;
  }));

  t.client->ShowStatusPanel(false, "正在尝试首次连接服务器，请耐心等待结果");
  StatusPanelView panel = t.client->model().Get(&Views::panel);
  EXPECT_EQ(panel.state, PanelState::kError);
  EXPECT_EQ(panel.caption, "连接服务器异常");
  EXPECT_EQ(panel.colour, "#FF2B2B");
  // Matched by pattern because the second line holds the time of the call; the message and that
  // time are separated by a carriage return and line feed.
  EXPECT_TRUE(
      std::regex_match(panel.tip, std::regex("正在尝试首次连接服务器，请耐心等待结果\r\n获取时间："
                                             R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << panel.tip;
  t.client->ShowStatusPanel(true, "本地网络状态：正常");
  panel = t.client->model().Get(&Views::panel);
  EXPECT_EQ(panel.caption, "连接服务器正常");
  EXPECT_EQ(panel.colour, "#1EA559");

  // Puts the cover back by hand, so that the check below proves ShowMainPage takes it away.
  t.client->model().Update(ViewId::kMainWindow, [](Views& v) { v.main.loading_cover = true; });
  t.client->ShowMainPage();
  MainWindowView main = t.client->model().Get(&Views::main);
  EXPECT_EQ(main.page, Page::kMain);
  EXPECT_FALSE(main.loading_cover);
  t.client->ShowLoginPage();
  EXPECT_EQ(t.client->model().Get(&Views::main).page, Page::kLogin);
  const auto changes = t.front_end.changes();
  // Updating the model is not enough: the front end must also have been told that the panel
  // changed.
  EXPECT_NE(std::find(changes.begin(), changes.end(), ViewId::kStatusPanel), changes.end());
}

}  // namespace
}  // namespace portlyn::app
