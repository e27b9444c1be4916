// The mapping list inside a whole client (its control channel aimed at a closed
// loopback port): the list text applied to the table and the run state, the
// commands of the service handed to the engine, and the row actions with their
// messages, clipboard texts and engine calls.
#include "mapping/mapping_list.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/test_support.h"
#include "common/json_doc.h"
#include "common/net/socket_types.h"
#include "control/control_channel.h"
#include "mapping/client_fixture.h"
#include "mapping/run_state.h"

namespace portlyn::mapping {
namespace {

using app::testing::TempDir;

using testing::ClosedPort;

// Keeps what the user would have been shown in one log, in order of arrival. The mutex is needed
// because some messages are sent from a thread other than the test's. Take hands over the log and
// empties it, so a check sees only what happened since the last one.
class Recorder : public app::NullFrontEnd {
 public:
  void Inform(std::string_view text) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("inform " + std::string(text));
  }
  // Logs the question and answers at once with the value preset through set_confirm, which is OK
  // unless a test changes it.
  bool Confirm(std::string_view text) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("confirm " + std::string(text));
    return confirm_;
  }
  void SetClipboard(std::string_view text) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("clipboard " + std::string(text));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }
  void set_confirm(bool on) {
    std::lock_guard lock(mutex_);
    confirm_ = on;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
  bool confirm_ = true;
};

// Stands in for the engine: a call becomes one line of text and nothing is started. An example is
// "start 3 1=0 auto", made of the id, the auto value and the flags that are set. An empty auto
// value leaves a trailing space, as in "start 1 ".
class FakeRunner : public MappingRunner {
 public:
  void StartMapping(std::string_view nnid, std::string_view auto_value, bool automatic,
                    bool silent) override {
    Add("start " + std::string(nnid) + " " + std::string(auto_value) + (automatic ? " auto" : "") +
        (silent ? " silent" : ""));
  }
  void StopMapping(std::string_view nnid, std::string_view reason) override {
    Add("stop " + std::string(nnid) + " " + std::string(reason));
  }
  void RestartMapping(std::string_view nnid, std::string_view reason) override {
    Add("restart " + std::string(nnid) + " " + std::string(reason));
  }
  void QuickRestart(std::string_view nnid) override { Add("quick " + std::string(nnid)); }
  // An empty command is not logged, so the tests cannot tell whether the list passes one on.
  void ServerCommand(std::string_view nnid, std::string_view command) override {
    if (!command.empty()) Add("command " + std::string(nnid) + " " + std::string(command));
  }
  void MappingRemoved(std::string_view nnid) override { Add("removed " + std::string(nnid)); }
  // The two reply calls are ignored; a test that needs them must log them first.
  void NodeAddressReply(const std::string&, const std::string&, const std::string&,
                        const std::string&) override {}
  void StartReportReply(const std::string&, const std::string&) override {}

  std::vector<std::string> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }

 private:
  void Add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// One mapping as the service sends it. The public port is "2" followed by the id, so id 7 gets 27;
// an HTTP mapping gets a domain and an empty port instead. The command for the engine travels in
// recycling_time.
std::string Record(const std::string& nnid, const std::string& name,
                   const std::string& command = "", const std::string& protocol = "TCP") {
  common::JsonDoc doc;
  doc.SetText("nnid", nnid);
  doc.SetText("nat_name", name);
  doc.SetText("protocol", protocol);
  doc.SetText("n_ip", "127.0.0.1");
  doc.SetText("n_port", "80");
  doc.SetText("w_port", protocol == "HTTP" ? "" : "2" + nnid);
  doc.SetText("server", "L");
  doc.SetText("domain", protocol == "HTTP" ? "a.example" : "");
  doc.SetText("setting", "black_");
  doc.SetText("recycling_time", command);
  return doc.Serialise();
}

// The records are joined by bare commas without brackets, so the text of several records is not a
// JSON document and has to be split by the list itself.
std::string ListText(const std::vector<std::string>& records) {
  std::string text;
  for (const std::string& r : records) text += (text.empty() ? "" : ",") + r;
  return text;
}

class MappingListTest : public ::testing::Test {
 protected:
  // Starts a real client whose service address is a loopback port on which nothing listens, so the
  // control channel stays down and anything sent is refused. The list's pauses are set to zero so
  // that the tests do not wait for them. A failed start here keeps the test body from running.
  void SetUp() override {
    app::ClientOptions options;
    options.run_dir = dir_.path() / "run";
    options.autostart_dir = dir_.path() / "autostart";
    options.desktop_dir = dir_.path() / "desktop";
    options.service.server = "127.0.0.1:" + std::to_string(ClosedPort());
    options.service.probe = "127.0.0.1:1";
    client_ = std::make_unique<app::Client>(std::move(options), front_end_);
    control::ControlOptions control;
    // A fixed answer replaces the real probe, which keeps the start independent of the network.
    control.probe = [](const std::string&, std::uint16_t) { return std::string("1"); };
    channel_ = static_cast<control::ControlChannel*>(client_->AddComponent(
        std::make_unique<control::ControlChannel>(*client_, std::move(control))));
    MappingListOptions fast;
    fast.list_pause = fast.start_pause = fast.delete_poll = std::chrono::milliseconds(0);
    // The client owns its components; the pointers kept here only borrow them and are valid as
    // long as client_ is.
    list_ = static_cast<MappingList*>(
        client_->AddComponent(std::make_unique<MappingList>(*client_, *channel_, fast)));
    // Set before the start, so that the list has its engine from the first moment it runs.
    list_->SetRunner(&runner_);
    ASSERT_EQ(client_->Start(), app::Client::StartResult::kRunning);
  }

  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& r : list_->table().Snapshot()) names.push_back(r.nat_name);
    return names;
  }
  // Reads one value of a mapping's run state. The keys are formed from a family and the mapping's
  // id, the same way the list forms them.
  std::string State(std::string_view family, std::string_view nnid) {
    return client_->store().Get(StateKey(family, nnid));
  }
  // Sets the three values that the row actions look at. They are written one after the other, not
  // as a unit.
  void SetState(std::string_view nnid, std::string_view status, std::string_view info,
                std::string_view link) {
    client_->store().Put(StateKey(kNatStatus, nnid), status);
    client_->store().Put(StateKey(kNatInfo, nnid), info);
    client_->store().Put(StateKey(kNatId, nnid), link);
  }

  // The order matters: members are destroyed from the last to the first, so the client goes before
  // the runner, the front end and the directory that it was given.
  TempDir dir_;
  Recorder front_end_;
  FakeRunner runner_;
  std::unique_ptr<app::Client> client_;
  control::ControlChannel* channel_ = nullptr;
  MappingList* list_ = nullptr;
};

TEST_F(MappingListTest, ListTextBecomesRowsWithIdleRunStateAndCommandsOnlyForAFilledTable) {
  // One record: no separator, parsed as it stands.
  list_->ApplyMappingList(Record("5", "one", "START"));
  EXPECT_EQ(Names(), std::vector<std::string>{"one"});
  EXPECT_EQ(State(kNatStatus, "5"), "待启动");
  EXPECT_EQ(State(kNatInfo, "5"), "待启动");
  // Asks for the key itself, because the link of an idle mapping has no text to compare.
  EXPECT_TRUE(client_->store().Exists(StateKey(kNatId, "5")));
  EXPECT_EQ(State(kStartMode, "5"), "");
  EXPECT_TRUE(runner_.Take().empty());  // the first list carries no command

  // Known ids get their fields replaced and their command; new ids are appended.
  list_->ApplyMappingList(ListText({Record("5", "one-renamed", "STOP"), Record("7", "two", ""),
                                    Record("9", "three", "RESTART")}));
  EXPECT_EQ(Names(), (std::vector<std::string>{"one-renamed", "two", "three"}));
  // Id 9 is new, yet its command is passed on: what counts is that the table already had a row
  // when the text arrived.
  EXPECT_EQ(runner_.Take(), (std::vector<std::string>{"command 5 STOP", "command 9 RESTART"}));
  auto second = list_->table().Row(1);
  ASSERT_TRUE(second);
  // The second record was appended with its own fields: 27 is the "2" of the helper followed by id
  // 7.
  EXPECT_EQ(second->w_port, "27");
  EXPECT_EQ(second->recycling_time, "");

  // Every row the text no longer names goes, with its run state; an id that only
  // occurs inside another value of the text keeps its row.
  client_->store().Put(StateKey(kNatPack, "9"), "{}");
  // These two families are filled by hand, so the loop below checks a real removal and not keys
  // that were never there.
  client_->store().Put(StateKey(kRecon, "9"), "3");
  // No record here has id 5, but the name "has 5 in it" contains it, and that is enough to keep
  // row 5. Id 9 occurs nowhere, so its row goes.
  list_->ApplyMappingList(Record("7", "two", "", "HTTP") + "," + Record("11", "has 5 in it"));
  EXPECT_EQ(Names(), (std::vector<std::string>{"one-renamed", "two", "has 5 in it"}));
  for (std::string_view family : kRunStateFamilies) {
    EXPECT_FALSE(client_->store().Exists(StateKey(family, "9"))) << family;
  }
  // The engine hears of the removed mapping once; row 5, which stayed, causes no call.
  EXPECT_EQ(runner_.Take(), std::vector<std::string>{"removed 9"});

  // The cards follow the table.
  auto cards = client_->model().Get(&app::Views::cards);
  // A card's remote text is the domain for an HTTP row, and its local address is n_ip and n_port
  // joined by a colon.
  ASSERT_EQ(cards.rows.size(), 3u);
  EXPECT_EQ(cards.rows[1].remote, "a.example");
  EXPECT_EQ(cards.rows[1].status, "待启动");
  EXPECT_EQ(cards.rows[2].local_address, "127.0.0.1:80");

  list_->ClearAll();
  EXPECT_TRUE(list_->table().Snapshot().empty());
  // Clearing the table must take the run state along; a leftover "list_" key would outlive its
  // row.
  EXPECT_TRUE(client_->store().KeysWithPrefix("list_").empty());
}

// Protocol names are matched with their case, so "tcp" is as unknown as "FTP". A rejected piece
// does not stop the ones after it: id 9 is added, while row 5 keeps the name "one" and not
// "renamed".
TEST_F(MappingListTest, APieceWithAnUnknownProtocolBecomesNoRowAndLeavesTheRowsAsTheyWere) {
  list_->ApplyMappingList(ListText({Record("5", "one"), Record("7", "odd", "", "FTP")}));
  EXPECT_EQ(Names(), std::vector<std::string>{"one"});
  // A known row whose piece now names no protocol the client knows keeps its fields.
  list_->ApplyMappingList(
      ListText({Record("5", "renamed", "", "tcp"), Record("9", "two", "", "UDP")}));
  EXPECT_EQ(Names(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(list_->table().Row(0)->protocol, app::Protocol::kTcp);
  EXPECT_EQ(list_->table().Row(1)->protocol, app::Protocol::kUdp);
}

// Which call reaches the engine depends on whether this client is waiting for an answer and on the
// flag passed with an amend. The log is emptied between the steps, so each check covers one step
// only.
TEST_F(MappingListTest, AnAddedRowStartsAutomaticallyAndAnAmendRestartsOnlyWhenAsked) {
  control::MappingRecord record;
  record.nnid = "3";
  record.nat_name = "new";
  record.protocol = app::Protocol::kUdp;
  record.n_ip = "127.0.0.1";
  record.n_port = "53";
  // An add reply with no add of this client pending only adds the row.
  control::MappingRecord other = record;
  other.nnid = "4";
  list_->AddMappingRow(other, true);
  // The answer reports success, but nothing was expected, so the new row is left idle. This is how
  // a mapping added elsewhere arrives.
  list_->SubmitAnswered(true, "添加映射成功");
  EXPECT_TRUE(runner_.Take().empty());
  EXPECT_EQ(list_->table().FindRow("4"), 0);
  list_->RemoveMappingRow("4");
  EXPECT_EQ(runner_.Take(), std::vector<std::string>{"removed 4"});
  // The answer to this client's own add starts the row.
  list_->editor_page().edits().Expect(true, "127.0.0.1:53", 0);
  list_->AddMappingRow(record, true);
  list_->SubmitAnswered(true, "添加映射成功");
  EXPECT_EQ(runner_.Take(), std::vector<std::string>{"start 3 1=0 auto"});
  record.nat_name = "renamed";
  // Without the flag only the fields change. With it, the running mapping gets a quick restart and
  // not a full stop and start.
  list_->AmendMappingRow(record, false);
  EXPECT_EQ(list_->table().Row(0)->nat_name, "renamed");
  EXPECT_TRUE(runner_.Take().empty());
  list_->AmendMappingRow(record, true);
  EXPECT_EQ(runner_.Take(), std::vector<std::string>{"quick 3"});
  list_->RemoveMappingRow("3");
  EXPECT_EQ(runner_.Take(), std::vector<std::string>{"removed 3"});
  EXPECT_EQ(list_->table().Size(), 0u);
}

TEST_F(MappingListTest, RowActionsShowTheirMessagesOrCallTheEngine) {
  list_->ApplyMappingList(ListText({Record("1", "tcp"), Record("2", "web", "", "HTTP")}));
  // The node address is found in two steps: the mapping's token, here "TOKEN", is read first, and
  // the address is stored under "wip=" plus that token.
  client_->store().Put("wip=TOKEN", "127.0.0.9");
  client_->store().Put(StateKey(kNatToken, "2"), "TOKEN");
  struct Case {
    int code;
    int row;
    const char* status;
    const char* info;
    const char* link;
    std::vector<std::string> front;
    std::vector<std::string> engine;
  } cases[] = {
      {kStart, 0, "待启动", "待启动", "", {}, {"start 1 "}},
      {kStart, 0, "已启动", "获取中", "4", {"inform 映射已启动"}, {}},
      {kStop, 0, "待启动", "待启动", "", {"inform 映射未启动"}, {}},
      {kStop, 0, "已启动", "尝试重连中", "", {}, {"stop 1 客户端手动停止"}},
      {kRestart, 0, "已启动", "127.0.0.1:21", "4", {}, {"restart 1 客户端手动重启"}},
      {kCopyAddress, 0, "已启动", "127.0.0.1:21", "", {"inform 映射未启动"}, {}},
      {kCopyAddress, 0, "已启动", "127.0.0.1:21", "0", {"inform 映射未启动"}, {}},
      {kCopyAddress,
       0,
       "已启动",
       "获取中",
       "4",
       {"inform 映射信息正在获取，请重新尝试复制连接地址"},
       {}},
      {kCopyAddress, 0, "已启动", "127.0.0.1:21", "4", {"clipboard 127.0.0.1:21"}, {}},
      {kCopyNumericAddress, 0, "已启动", "localhost:21", "4", {"clipboard 127.0.0.1:21"}, {}},
      {kCopyNumericAddress, 0, "已启动", ":21", "4", {"clipboard 0.0.0.0:21"}, {}},
      {kCopyNumericAddress, 0, "已启动", "a:b:c", "4", {"inform 地址解析错误1"}, {}},
      {kCopyNumericAddress,
       0,
       "已启动",
       "获取中",
       "4",
       {"inform 映射信息正在获取，请重新尝试复制连接地址"},
       {}},
      {kCopyNumericAddress,
       1,
       "已启动",
       "http://a.example/",
       "4",
       {"inform HTTP 协议无法转换成数字地址，只能通过绑定域名访问"},
       {}},
      {kCopyNodeAddress, 1, "已启动", "http://a.example/", "4", {"clipboard 127.0.0.9"}, {}},
      {kCopyNodeAddress, 1, "待启动", "待启动", "", {"inform 映射未启动"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.info);
    const std::string nnid = c.row == 0 ? "1" : "2";
    SetState(nnid, c.status, c.info, c.link);
    // True means that the row exists and the action was handled, which includes refusing it with a
    // message.
    EXPECT_TRUE(list_->RowAction(c.code, c.row));
    // A name's numeric address is looked up off the calling thread: its answer comes
    // a moment later.
    std::vector<std::string> front;
    // Take empties the log on each poll, so the messages are gathered in front. A case that
    // expects none ends the wait at the first check, and a timeout shows up in the comparison
    // after it.
    app::testing::WaitFor([&] {
      for (std::string& shown : front_end_.Take()) front.push_back(std::move(shown));
      return front.size() >= c.front.size();
    });
    EXPECT_EQ(front, c.front);
    EXPECT_EQ(runner_.Take(), c.engine);
  }
  // The table has rows 0 and 1, so row 2 is the first one out of range.
  EXPECT_FALSE(list_->RowAction(kStart, 2));

  // A delete asks first; Cancel does nothing, OK on an idle mapping sends at once
  // (here refused by the channel, which is down).
  SetState("1", "待启动", "待启动", "");
  front_end_.set_confirm(false);
  EXPECT_TRUE(list_->RowAction(kDelete, 0));
  EXPECT_EQ(front_end_.Take(), std::vector<std::string>{"confirm 确定要删除映射“tcp”吗？"});
  // Declining the question must leave the mapping alone: no stop reaches the engine and both rows
  // remain.
  EXPECT_TRUE(runner_.Take().empty());
  EXPECT_EQ(list_->table().Size(), 2u);

  // The menu of a row follows its info.
  SetState("2", "已启动", "http://a.example/", "4");
  std::vector<int> codes;
  for (const MenuEntry& e : list_->MenuOf(1)) codes.push_back(e.code);
  // The numbers are the action codes in the order the menu shows them, so moving an entry breaks
  // this check as much as removing one. A row that does not exist has an empty menu.
  EXPECT_EQ(codes, (std::vector<int>{6, 5, 9, 2, 7, 3, 4}));
  EXPECT_TRUE(list_->MenuOf(5).empty());
}

TEST_F(MappingListTest, NumericAddressFallsBackToZeros) {
  EXPECT_EQ(MappingList::NumericAddress(""), "0.0.0.0");
  EXPECT_EQ(MappingList::NumericAddress("127.0.0.5"), "127.0.0.5");
  EXPECT_EQ(MappingList::NumericAddress("localhost"), "127.0.0.1");
}

}  // namespace
}  // namespace portlyn::mapping
