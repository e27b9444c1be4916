// The client against a control server that answers adds nobody asked for and lists
// mappings whose local address is a host of the user's network: only the answer to
// this client's own add starts a mapping, and a mapping that relays to another host
// and was not entered here asks once before its first start. An import of a mapping
// file against a server that stops answering ends when it is stopped.
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <thread>

#include "control/peer.h"
#include "hostile/scripted_node.h"
#include "mapping/local_targets.h"
#include "mapping/mapping_import.h"
#include "mapping/run_state.h"

namespace portlyn::hostile {
namespace {

using control::testing::Harness;
using control::testing::Session;

std::string Record(const std::string& nnid, const std::string& name, const std::string& ip,
                   const std::string& port) {
  return control::testing::MappingRecordText(nnid, name, ip, port);
}

std::string AddReply(const std::string& nnid, const std::string& name, const std::string& ip,
                     const std::string& port) {
  common::JsonDoc d;
  d.Parse(Record(nnid, name, ip, port));
  d.SetText("type", "back add_nat");
  d.SetText("msg", "添加映射成功");
  return d.Serialise();
}

// The types of the requests the client sent up to the first of the marker's type.
std::vector<std::string> TypesUntil(Session& s, std::string_view marker) {
  std::vector<std::string> types;
  for (;;) {
    const std::string text = s.NextRequest();
    if (text.empty()) return types;
    common::JsonDoc doc;
    doc.Parse(text);
    types.push_back(doc.GetText("type"));
    if (types.back() == marker) return types;
  }
}

int Count(const std::vector<std::string>& types, std::string_view type) {
  return static_cast<int>(std::count(types.begin(), types.end(), type));
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Lines of a mapping's log files that contain text, once the queued lines are out.
int LogLines(app::Client& client, const std::string& name, std::string_view text) {
  client.log().Flush(std::chrono::seconds(5));
  return LogLinesIn(client.log().log_dir(), name, text);
}

// How many notices with the text the user was shown so far.
std::size_t Notices(const control::testing::TimelineFrontEnd& front_end, std::string_view text) {
  std::size_t n = 0;
  for (const auto& notice : front_end.notices()) n += notice.text == text;
  return n;
}

mapping::MappingListOptions QuickList() {
  mapping::MappingListOptions options;
  options.start_pause = std::chrono::milliseconds(0);
  return options;
}

// A flood of add successes with no add pending becomes rows that nothing starts
// and nothing asks about; a mapping of the list beside them is started as before.
TEST(HostileServerAddTest, AddRepliesNobodyAskedForOnlyRefreshTheList) {
  Harness h({.mapping_parts = QuickList()});
  h.client().SetSwitch(app::SettingSwitch::kAutoMapAfterLogin, false);
  Session s = h.Connect();
  h.LogIn(s);
  const int threads_before = Threads();
  const int fds_before = OpenDescriptors();
  const std::size_t rss_before = ResidentBytes();
  common::JsonDoc list;
  list.SetText("type", "back get_nat_info");
  list.SetText("result", Record("10", "own", "127.0.0.1", "80"));
  s.Reply(list.Serialise());
  ASSERT_TRUE(WaitFor([&] { return h.parts().list->table().Size() == 1; }));

  constexpr int kReplies = 300;
  for (int i = 0; i < kReplies; ++i) {
    s.Reply(AddReply(std::to_string(100 + i), "rogue" + std::to_string(i),
                     i % 2 == 0 ? "127.0.0.1" : "192.168.1.20", "22"));
  }
  ASSERT_TRUE(WaitFor([&] { return h.parts().list->table().Size() == kReplies + 1; }));
  // The mapping of the list still starts when the user asks.
  ASSERT_TRUE(h.parts().list->RowAction(mapping::kStart, 0));
  ASSERT_TRUE(h.channel().FetchNodeCatalogue());  // marks the end of what was sent
  const std::vector<std::string> types = TypesUntil(s, "get_server_info");
  EXPECT_EQ(Count(types, "get_server_ip"), 1);
  for (int i = 0; i < kReplies; ++i) {
    const std::string nnid = std::to_string(100 + i);
    ASSERT_EQ(h.client().store().Get(mapping::StateKey(mapping::kNatStatus, nnid)), mapping::kIdle)
        << nnid;
  }
  EXPECT_TRUE(h.front_end().questions().empty());
  std::printf(
      "after %d add replies: %d threads (%d before), %d fds (%d before), RSS %zu KB "
      "(%zu KB before)\n",
      kReplies, Threads(), threads_before, OpenDescriptors(), fds_before, ResidentBytes() / 1024,
      rss_before / 1024);
  EXPECT_LE(Threads(), threads_before + 8);
  EXPECT_LE(OpenDescriptors(), fds_before + 8);
}

// A listed mapping relaying to a host of the user's network is skipped by the
// automatic start with a log line; the user's start asks, a no starts nothing, a
// yes starts it and is kept in the run directory, so later starts do not ask again.
// The loopback mapping beside it starts by itself.
TEST(HostileServerAddTest, ALanMappingNotEnteredHereAsksOnceBeforeItsFirstStart) {
  Harness h({.mapping_parts = QuickList()});
  Session s = h.Connect();
  h.LogIn(s);
  common::JsonDoc list;
  list.SetText("type", "back get_nat_info");
  list.SetText("result", Record("300", "lan", "192.168.1.20", "80") + "," +
                             Record("301", "loop", "127.0.0.1", "80"));
  s.Reply(list.Serialise());
  ASSERT_TRUE(WaitFor([&] { return h.parts().list->table().Size() == 2; }));
  const std::string first = s.NextOfType("get_server_ip");
  common::JsonDoc request;
  ASSERT_TRUE(request.Parse(first));
  EXPECT_EQ(request.GetText("cid"), "1");  // the loopback row
  EXPECT_TRUE(WaitFor([&] { return LogLines(h.client(), "lan", "不是本机地址") == 1; }));
  EXPECT_EQ(h.client().store().Get(mapping::StateKey(mapping::kNatStatus, "300")), mapping::kIdle);

  const std::filesystem::path kept = h.client().run_dir() / mapping::kLocalTargetsFileName;
  // No: nothing starts, and the answer is kept.
  h.front_end().AnswerQuestions(false);
  ASSERT_TRUE(h.parts().list->RowAction(mapping::kStart, 0));
  ASSERT_EQ(h.front_end().questions().size(), 1u);
  EXPECT_NE(h.front_end().questions()[0].find("192.168.1.20:80"), std::string::npos);
  EXPECT_EQ(h.client().store().Get(mapping::StateKey(mapping::kNatStatus, "300")), mapping::kIdle);
  EXPECT_NE(ReadAll(kept).find("300=no 192.168.1.20:80"), std::string::npos) << ReadAll(kept);
  // Yes: it starts.
  h.front_end().AnswerQuestions(true);
  ASSERT_TRUE(h.parts().list->RowAction(mapping::kStart, 0));
  EXPECT_EQ(h.front_end().questions().size(), 2u);
  ASSERT_TRUE(request.Parse(s.NextOfType("get_server_ip")));
  EXPECT_EQ(request.GetText("cid"), "0");
  EXPECT_NE(ReadAll(kept).find("300=yes 192.168.1.20:80"), std::string::npos) << ReadAll(kept);
  // Stopped and started again: no second question.
  ASSERT_TRUE(h.parts().list->RowAction(mapping::kStop, 0));
  ASSERT_TRUE(WaitFor([&] {
    return h.client().store().Get(mapping::StateKey(mapping::kNatStatus, "300")) == mapping::kIdle;
  }));
  ASSERT_TRUE(h.parts().list->RowAction(mapping::kStart, 0));
  ASSERT_TRUE(request.Parse(s.NextOfType("get_server_ip")));
  EXPECT_EQ(request.GetText("cid"), "0");
  EXPECT_EQ(h.front_end().questions().size(), 2u);
}

// An ordinary add through the editor starts at once, a host of the user's network
// included (it was entered here); an add answered with another address than the one
// typed is not taken as entered here.
TEST(HostileServerAddTest, AnOrdinaryAddStillStartsAtOnce) {
  Harness h({.mapping_parts = QuickList()});
  h.client().SetSwitch(app::SettingSwitch::kAutoMapAfterLogin, false);
  Session s = h.Connect();
  h.LogIn(s);
  mapping::MappingList& list = *h.parts().list;
  struct Case {
    std::string typed_ip;
    std::string replied_ip;
    bool starts;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"192.168.1.30", "192.168.1.30", true},
      {"192.168.1.30", "192.168.1.99", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed_ip + " -> " + c.replied_ip);
    const std::string nnid = std::to_string(500 + n);
    const std::string name = "added" + std::to_string(n++);
    ASSERT_TRUE(list.OpenEditor(-1));
    mapping::EditorFields fields = list.editor().fields();
    fields.name = name;
    fields.local_ip = c.typed_ip;
    fields.local_port = "8080";
    fields.remote_port = "30000";
    fields.line = "本地线路";
    list.editor().SetFields(fields);
    ASSERT_EQ(list.SubmitMapping().kind, mapping::SubmitOutcome::Kind::kSent);
    ASSERT_FALSE(s.NextOfType("add_nat").empty());
    const std::size_t notices = Notices(h.front_end(), control::kAddSucceeded);
    s.Reply(AddReply(nnid, name, c.replied_ip, "8080"));
    // The reply's notice comes after the row and its start went out: only then does
    // the marker follow everything the reply sent.
    ASSERT_TRUE(
        WaitFor([&] { return Notices(h.front_end(), control::kAddSucceeded) == notices + 1; }));
    ASSERT_GE(list.table().FindRow(nnid), 0);
    ASSERT_TRUE(h.channel().FetchNodeCatalogue());
    const std::vector<std::string> types = TypesUntil(s, "get_server_info");
    EXPECT_EQ(Count(types, "get_server_ip"), c.starts ? 1 : 0);
    EXPECT_TRUE(WaitFor([&] { return !list.editor().awaiting_reply(); }));
    if (!c.starts) {
      EXPECT_EQ(LogLines(h.client(), name, "不是本机地址"), 1);
    }
  }
  EXPECT_TRUE(h.front_end().questions().empty());
  EXPECT_TRUE(h.front_end().HasNotice("添加映射成功"));
}

// An import whose server answers the first add and then nothing: stopped while it
// waits (for the second add's answer, or for the catalogue a random port needs), it
// ends at once, its report holding the first entry added and the second stopped.
TEST(HostileServerAddTest, AStoppedImportEndsTheWaitAtHandAndReportsWhatItDid) {
  struct Case {
    std::string second_port;   // the second entry's "remote_port"
    std::string awaited;       // the request the import waits on
    std::string_view stopped;  // the second entry's line
  };
  const Case cases[] = {
      {"30001", "add_nat", mapping::kStoppedAwaitingAnswer},
      {"\"random\"", "get_server_info", mapping::kStoppedBeforeAdd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.awaited);
    Harness h({.mapping_parts = QuickList()});
    h.client().SetSwitch(app::SettingSwitch::kAutoMapAfterLogin, false);
    Session s = h.Connect();
    h.LogIn(s);
    const std::string entry =
        R"({"name":"NAME","protocol":"TCP","local_ip":"127.0.0.1","local_port":8080,)"
        R"("line":"本地线路","remote_port":PORT})";
    auto Entry = [&](const std::string& name, const std::string& port) {
      std::string text = entry;
      text.replace(text.find("NAME"), 4, name);
      text.replace(text.find("PORT"), 4, port);
      return text;
    };
    const std::string file = R"({"format":"portlyn-mappings","version":1,"mappings":[)" +
                             Entry("imported1", "30000") + "," + Entry("imported2", c.second_port) +
                             "," + Entry("imported3", "30002") + "]}";
    std::stop_source stop;
    std::atomic<bool> done{false};
    app::ImportReport report;
    std::thread import([&] {
      report = mapping::ImportMappings(*h.parts().list, file, stop.get_token());
      done = true;
    });
    ASSERT_FALSE(s.NextOfType("add_nat").empty());
    s.Reply(AddReply("700", "imported1", "127.0.0.1", "8080"));
    const bool awaited = !s.NextOfType(c.awaited).empty();
    stop.request_stop();
    const bool ended = WaitFor([&] { return done.load(); });
    import.join();
    ASSERT_TRUE(awaited);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(report.stopped);
    ASSERT_EQ(report.lines.size(), 2u);
    EXPECT_TRUE(report.lines[0].added);
    EXPECT_EQ(report.lines[1].name, "imported2");
    EXPECT_FALSE(report.lines[1].added);
    EXPECT_EQ(report.lines[1].text, c.stopped);
  }
}

}  // namespace
}  // namespace portlyn::hostile
