// The pure rules of the mapping list and editor: the option text both ways, the
// list's splitting, the display status and the row menu, and SubmitMapping's
// checks, fingerprints and requests.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/json_doc.h"
#include "common/keyed_store.h"
#include "mapping/card_board.h"
#include "mapping/mapping_editor.h"
#include "mapping/mapping_table.h"
#include "mapping/option_text.h"

namespace portlyn::mapping {
namespace {

// An address without brackets that holds more than one colon is a bare IPv6 host and comes back
// whole, so "2001:db8::1" must not lose its last group as if it were a port. Brackets go whether
// or not a port follows them.
TEST(CardBoardTest, VisitorHostDropsThePort) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.2.3.4:5678", "1.2.3.4"},      {"1.2.3.4", "1.2.3.4"},         {"[::1]:80", "::1"},
      {"[2001:db8::1]", "2001:db8::1"}, {"2001:db8::1", "2001:db8::1"}, {"", ""}};
  for (const auto& [address, host] : cases) EXPECT_EQ(VisitorHost(address), host) << address;
}

// The autoStart_ marker is inverted: it is written when auto_start is false, so the all-default
// row with auto_start true gives an empty text. Blanks are cut only from the end; the one between
// "-pp=2" and "-fm=1" stays.
TEST(OptionTextTest, BuildsMarkersInOrderThenTheAdvancedTextWithoutTrailingBlanks) {
  auto options = [](bool black, bool white, bool compress, bool encrypt, bool auto_start,
                    std::string advanced) {
    // The values are handed on by position, so swapping two of the bools would still compile and
    // would silently test the wrong toggle.
    return MappingOptions{black, white, compress, encrypt, auto_start, std::move(advanced)};
  };
  struct Case {
    MappingOptions options;
    std::string text;
  } cases[] = {
      {options(false, false, false, false, true, ""), ""},
      {options(true, false, false, false, true, ""), "black_"},
      {options(true, false, true, true, true, ""), "black_compress_encrypt_"},
      {options(false, true, false, false, false, "-st=300  "), "white_autoStart_-st=300"},
      {options(true, true, true, true, false, "-pp=2 -fm=1"),
       "black_white_compress_encrypt_autoStart_-pp=2 -fm=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildOptionText(c.options), c.text);
}

// The words may stand alone or together, and a missing autoStart means auto_start is true.
// Underscores separate the words, so those inside the advanced text are lost as well:
// "-my_param=a_b" is read as "-myparam=ab".
TEST(OptionTextTest, ReadsTogglesByWordAndKeepsTheRestWithoutUnderscores) {
  struct Case {
    std::string text;
    bool black, white, compress, encrypt, auto_start;
    std::string advanced;
  } cases[] = {
      {"white_compress_-st=300", false, true, true, false, true, "-st=300"},
      {"", true, false, false, false, true, ""},  // neither list mode: black
      {"black_encrypt_autoStart_", true, false, false, true, false, ""},
      {"compress_-my_param=a_b", true, false, true, false, true, "-myparam=ab"},
      {"white_autoStart_-pp=2 -fm=1", false, true, false, false, false, "-pp=2 -fm=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const MappingOptions o = ReadOptionText(c.text);
    EXPECT_EQ(o.black, c.black);
    EXPECT_EQ(o.white, c.white);
    EXPECT_EQ(o.compress, c.compress);
    EXPECT_EQ(o.encrypt, c.encrypt);
    EXPECT_EQ(o.auto_start, c.auto_start);
    EXPECT_EQ(o.advanced, c.advanced);
  }
  // Read and built again, the editor's own texts come back unchanged.
  for (std::string text : {"black_compress_-st=300", "white_encrypt_autoStart_-pp=1"}) {
    // This holds for texts that name a list mode and have no underscore in the advanced part. An
    // empty text would not survive: it reads as black and would be built as "black_".
    EXPECT_EQ(BuildOptionText(ReadOptionText(text)), text);
  }
}

TEST(OptionTextTest, BandwidthModeKeepsExactlyOneUnlimitedMarker) {
  std::string advanced = "-st=300 ";
  advanced = ApplyBandwidthMode(advanced, true);
  // The text already ends in a blank, and the result still has a single blank before the marker.
  EXPECT_EQ(advanced, "-st=300 -fm=1");
  advanced = ApplyBandwidthMode(advanced, true);
  // Switching the mode on twice must not add a second marker.
  EXPECT_EQ(advanced, "-st=300 -fm=1");
  EXPECT_EQ(ApplyBandwidthMode("", true), "-fm=1");
  EXPECT_EQ(ApplyBandwidthMode("-fm=1", false), "");
  // Switching off removes every marker, not just the first, but leaves the blanks that stood
  // around them. BuildOptionText later cuts the one at the end.
  EXPECT_EQ(ApplyBandwidthMode("-fm=1 -st=3 -fm=1", false), " -st=3 ");
}

TEST(MappingListTextTest, SplitsAtRecordBoundariesAndRestoresTheBraces) {
  using Pieces = std::vector<std::string>;
  // An empty list gives no pieces at all, not one empty piece that would then fail to parse as a
  // record.
  EXPECT_EQ(SplitMappingList(""), Pieces{});
  EXPECT_EQ(SplitMappingList(R"({"nnid":"1"})"), Pieces{R"({"nnid":"1"})"});
  EXPECT_EQ(SplitMappingList(R"({"nnid":"1"},{"nnid":"2"})"),
            (Pieces{R"({"nnid":"1"})", R"({"nnid":"2"})"}));
  // Three records are the smallest list with a middle piece, which loses a brace on both sides at
  // the split and needs both put back. The first lacks only its closing brace and the last only
  // its opening one.
  EXPECT_EQ(SplitMappingList(R"({"a":"1"},{"a":"2"},{"a":"3"})"),
            (Pieces{R"({"a":"1"})", R"({"a":"2"})", R"({"a":"3"})"}));
}

// The raw info is either a known state word or the mapping's address. "获取中" is shown as starting,
// and both address forms, host with port and URL, are shown as started. Starting and started share
// the running badge, so only the text tells them apart.
TEST(DisplayStatusTest, IsDerivedFromTheInfoAlone) {
  struct Case {
    std::string info;
    std::string shown;
    Badge badge;
  } cases[] = {
      {"", "待启动", Badge::kIdle},
      {"待启动", "待启动", Badge::kIdle},
      {"启动中", "启动中", Badge::kRunning},
      {"获取中", "启动中", Badge::kRunning},
      {"尝试重连中", "重连中", Badge::kReconnecting},
      {"127.0.0.1:12345", "已启动", Badge::kRunning},
      {"http://a.example/", "已启动", Badge::kRunning},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusOf(c.info).text, c.shown) << c.info;
    EXPECT_EQ(StatusOf(c.info).badge, c.badge) << c.info;
  }
}

// The order of the codes is the order of the entries on screen. The two address forms differ in
// one entry, 8 for host with port and 9 for a URL, and an info that fits no known form gets an
// empty menu.
TEST(RowMenuTest, EntriesFollowTheInfoAndCaptionsLeadBackToTheirCodes) {
  struct Case {
    std::string info;
    std::vector<int> codes;
  } cases[] = {
      {"", {1, 3, 4}},
      {"待启动", {1, 3, 4}},
      {"尝试重连中", {2, 3}},
      {"获取中", {2, 3}},
      {"启动中", {2, 3}},
      {"127.0.0.1:12345", {6, 5, 8, 2, 7, 3, 4}},
      {"http://a.example/", {6, 5, 9, 2, 7, 3, 4}},
      {"something else", {}},
  };
  // Collected over all rows and not per menu, so captions must line up across every state.
  std::set<std::size_t> widths;
  for (const Case& c : cases) {
    std::vector<int> codes;
    for (const MenuEntry& e : RowMenu(c.info)) {
      codes.push_back(e.code);
      // The caption is passed with its padding, so the lookup has to cope with trailing blanks;
      // the check after the loop passes one without any.
      EXPECT_EQ(ActionForCaption(e.caption), e.code) << e.caption;
      // The closing blank also guarantees that the search for the first blank below finds one.
      EXPECT_EQ(e.caption.back(), ' ');
      // Four-character captions carry more blanks than six-character ones: a CJK
      // character (three bytes) is as wide as two blanks.
      const std::size_t label = e.caption.find(' ');
      // Counted in blanks: four characters are 12 bytes and 8 blanks wide, six are 18 bytes and 12
      // wide. The shorter caption therefore needs four more blanks to reach the same total.
      widths.insert(label / 3 * 2 + (e.caption.size() - label));
    }
    EXPECT_EQ(codes, c.codes) << c.info;
  }
  EXPECT_EQ(widths.size(), 1u);
  EXPECT_EQ(ActionForCaption("启动映射"), 1);
  // Zero stands for no action, so no menu entry may use it as its code.
  EXPECT_EQ(ActionForCaption("不存在"), 0);
}

// ---- SubmitMapping ----

MappingRecord Row() {
  // A row that passes every submit check as it stands, so each test changes just the field it is
  // about. Its setting reads as black and compress on, with auto start on because the marker is
  // absent.
  MappingRecord r;
  r.nnid = "42";
  r.nat_name = "web";
  r.protocol = app::Protocol::kTcp;
  r.n_ip = "127.0.0.1";
  r.n_port = "8080";
  r.w_port = "23456";
  r.server = "本地线路";
  r.setting = "black_compress_-st=300";
  return r;
}

// Stands in for the channel. The returned function keeps a pointer to this object, so the Sent
// must outlive every Submit that uses it.
struct Sent {
  std::vector<std::string> requests;
  bool accept = true;
  std::function<bool(const std::string&, std::uint64_t)> Sender() {
    return [this](const std::string& r, std::uint64_t) {
      // Recorded before the answer is given, so a refused request also lands in the list.
      requests.push_back(r);
      return accept;
    };
  }
};

common::JsonDoc Parsed(const std::string& text) {
  common::JsonDoc doc;
  // ASSERT_TRUE cannot be used in a function that returns a value, so after a failed parse the
  // test goes on with whatever the document holds.
  EXPECT_TRUE(doc.Parse(text)) << text;
  return doc;
}

TEST(MappingEditorTest, AnAmendCarriesRestartOnlyWhenAConnectionFieldChanged) {
  struct Case {
    const char* what;
    std::function<void(EditorFields&)> change;
    SubmitOutcome::Kind kind;
    bool restart;
  } cases[] = {
      {"nothing", [](EditorFields&) {}, SubmitOutcome::Kind::kUnchanged, false},
      {"name", [](EditorFields& f) { f.name = "web2"; }, SubmitOutcome::Kind::kSent, false},
      {"local port", [](EditorFields& f) { f.local_port = "8081"; }, SubmitOutcome::Kind::kSent,
       true},
      {"compress", [](EditorFields& f) { f.options.compress = false; }, SubmitOutcome::Kind::kSent,
       true},
      {"trailing blanks", [](EditorFields& f) { f.options.advanced += "   "; },
       SubmitOutcome::Kind::kUnchanged, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MappingEditor editor;
    editor.OpenRow(Row());
    EXPECT_EQ(editor.title(), "修改映射");
    // The fields are a copy: a change reaches the editor only through SetFields.
    EditorFields fields = editor.fields();
    c.change(fields);
    editor.SetFields(fields);
    Sent sent;
    const SubmitOutcome outcome = editor.Submit(sent.Sender());
    EXPECT_EQ(outcome.kind, c.kind);
    // An amend that changes nothing counts as finished: the editor closes without a request. Added
    // trailing blanks fall in this case because the built option text drops them.
    if (c.kind == SubmitOutcome::Kind::kUnchanged) {
      EXPECT_TRUE(sent.requests.empty());
      EXPECT_FALSE(editor.open());
      continue;
    }
    ASSERT_EQ(sent.requests.size(), 1u);
    common::JsonDoc doc = Parsed(sent.requests[0]);
    EXPECT_EQ(doc.GetText("type"), "amend_nat");
    EXPECT_EQ(doc.GetText("nnid"), "42");
    // The member must be absent, not merely empty, when no restart is wanted, hence Has and not
    // GetText.
    EXPECT_EQ(doc.Has("restart"), c.restart);
    if (c.restart) {
      EXPECT_EQ(doc.GetText("restart"), "1");
    }
    EXPECT_TRUE(editor.awaiting_reply());
  }
}

TEST(MappingEditorTest, AddRequestHasTheMembersInOrderWithTheProtocolsEmptyField) {
  MappingEditor editor;
  editor.OpenNew();
  EditorFields fields = editor.fields();
  EXPECT_EQ(fields.name.rfind("portlyn_", 0), 0u);
  // Eight characters of prefix and five that follow it.
  EXPECT_EQ(fields.name.size(), 13u);
  EXPECT_EQ(fields.local_ip, "127.0.0.1");
  EXPECT_TRUE(fields.options.black);
  EXPECT_TRUE(fields.options.auto_start);
  fields.name = "site";
  fields.protocol = app::Protocol::kHttp;
  fields.local_port = "80";
  fields.remote_port = "12345";  // not sent for HTTP
  fields.domain = "a.example";
  fields.line = "本地线路";
  fields.options.encrypt = true;
  fields.options.auto_start = false;
  fields.options.advanced = "-pp=1 ";
  editor.SetFields(fields);
  Sent sent;
  ASSERT_EQ(editor.Submit(sent.Sender()).kind, SubmitOutcome::Kind::kSent);
  ASSERT_EQ(sent.requests.size(), 1u);
  // The whole text is compared because the order of the members matters too. The remote port typed
  // above is dropped, yet w_port is still present and empty.
  EXPECT_EQ(sent.requests[0],
            R"({"type":"add_nat","nat_name":"site","protocol":"HTTP","n_ip":"127.0.0.1",)"
            R"("n_port":"80","w_port":"","server":"本地线路","domain":"a.example",)"
            R"("setting":"black_encrypt_autoStart_-pp=1"})");

  // The same fields go out again as TCP. They still hold the domain, so this shows the other half
  // of the rule: the port is sent and the domain is blanked.
  editor.OpenNew();
  fields.protocol = app::Protocol::kTcp;
  editor.SetFields(fields);
  ASSERT_EQ(editor.Submit(sent.Sender()).kind, SubmitOutcome::Kind::kSent);
  common::JsonDoc tcp = Parsed(sent.requests[1]);
  EXPECT_EQ(tcp.GetText("w_port"), "12345");
  EXPECT_EQ(tcp.GetText("domain"), "");

  sent.accept = false;
  editor.OpenNew();
  editor.SetFields(fields);
  EXPECT_EQ(editor.Submit(sent.Sender()).kind, SubmitOutcome::Kind::kNotSent);
  // After a refused send no reply will come, so the editor must not be left waiting for one.
  EXPECT_FALSE(editor.awaiting_reply());
}

TEST(MappingEditorTest, EmptyFieldsAreMarkedInCheckOrderAndNothingIsSent) {
  MappingEditor editor;
  editor.OpenNew();
  EditorFields fields = editor.fields();
  fields.name.clear();
  fields.local_port.clear();
  editor.SetFields(fields);
  Sent sent;
  SubmitOutcome outcome = editor.Submit(sent.Sender());
  EXPECT_EQ(outcome.kind, SubmitOutcome::Kind::kMissingFields);
  // A new mapping starts without a line or remote port, so those two are missing besides the two
  // cleared here. The order is that of the checks, not that of the clearing.
  EXPECT_EQ(outcome.missing,
            (std::vector<EditorField>{EditorField::kLine, EditorField::kRemotePort,
                                      EditorField::kName, EditorField::kLocalPort}));
  EXPECT_EQ(editor.marked(), outcome.missing);
  fields.protocol = app::Protocol::kHttp;
  fields.line = "L";
  editor.SetFields(fields);
  outcome = editor.Submit(sent.Sender());
  // Under HTTP the domain takes the remote port's place in the check, and the line, now filled, is
  // no longer reported.
  EXPECT_EQ(outcome.missing, (std::vector<EditorField>{EditorField::kDomain, EditorField::kName,
                                                       EditorField::kLocalPort}));
  EXPECT_TRUE(sent.requests.empty());
  EXPECT_TRUE(editor.open());
  editor.Close();
  EXPECT_EQ(editor.Submit(sent.Sender()).kind, SubmitOutcome::Kind::kNotOpen);
}

TEST(MappingEditorTest, RandomRemotePortComesFromTheLastMatchingNodesRange) {
  common::JsonDoc catalogue;
  catalogue.SetText("type", "back get_server_info");
  catalogue.SetText("num", "4");
  // Nodes are numbered from 1 in the member names, and num above must match how many are added.
  auto node = [&](int i, const char* name, const char* protocol, const char* range) {
    const std::string n = std::to_string(i);
    catalogue.SetText("server_" + n, name);
    catalogue.SetText("protocol_" + n, protocol);
    catalogue.SetText("open_port_" + n, range);
  };
  node(1, "A", "TCP", "1-5");
  node(2, "A", "UDP", "30000-30001");
  // Same name and protocol as node 1. The last match wins, and 1-5 lies wholly outside this range,
  // so drawing from the first match would fail the bounds below.
  node(3, "A", "TCP", "10000-20000");
  node(4, "B", "TCP", "10000");
  const std::string text = catalogue.Serialise();

  MappingEditor editor;
  editor.OpenNew();
  EXPECT_EQ(editor.RandomRemotePort(text).text(), kNoLine);

  EditorFields fields = editor.fields();
  fields.line = "A";
  editor.SetFields(fields);
  std::set<std::int64_t> seen;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(editor.RandomRemotePort(text));
    const std::int64_t port = common::TextToInt(editor.fields().remote_port);
    EXPECT_GE(port, 10000);
    EXPECT_LE(port, 20000);
    seen.insert(port);
  }
  // Guards against a constant or barely varying draw. With 10001 ports to choose from, 200 draws
  // give far more than ten different ones.
  EXPECT_GT(seen.size(), 10u);

  fields.protocol = app::Protocol::kUdp;
  editor.SetFields(fields);
  ASSERT_TRUE(editor.RandomRemotePort(text));
  const std::int64_t udp = common::TextToInt(editor.fields().remote_port);
  EXPECT_TRUE(udp == 30000 || udp == 30001);

  fields.protocol = app::Protocol::kHttp;
  editor.SetFields(fields);
  // No node named A offers HTTP, so the line counts as missing for this protocol although the name
  // exists.
  EXPECT_EQ(editor.RandomRemotePort(text).text(), kLineMissingForRandom);

  fields.protocol = app::Protocol::kTcp;
  fields.line = "B";
  editor.SetFields(fields);
  const app::Status refused = editor.RandomRemotePort(text);
  EXPECT_EQ(refused.why(), app::Refusal::kNotDone);
  // Node B matches, but "10000" has no second end, which is a different refusal from a missing
  // line.
  EXPECT_EQ(refused.text(), kBadPortRange);
}

// A node's range whose ends are not both ports in order is said to be bad, and no
// port outside 1-65535 is ever drawn from it.
TEST(MappingEditorTest, RandomRemotePortRefusesRangesBeyondThePorts) {
  // Covers ends above 65535 or below 1, reversed ends, missing ends, signs, letters inside a
  // number, a third part, and a number too long for an integer type.
  const std::string bad[] = {
      "70000-80000", "abc-def",     "0-10", "100-50", "-1-5",  "1-65536", "5",
      "1--5",        "10000-2x000", "",     " - ",    "1-2-3", "+1-+5",   "99999999999999999999-1"};
  for (const std::string& range : bad) {
    SCOPED_TRACE(range);
    EXPECT_FALSE(ParsePortRange(range).has_value());
    common::JsonDoc catalogue;
    catalogue.SetText("type", "back get_server_info");
    catalogue.SetText("num", "1");
    catalogue.SetText("server_1", "A");
    catalogue.SetText("protocol_1", "TCP");
    catalogue.SetText("open_port_1", range);
    MappingEditor editor;
    editor.OpenNew();
    EditorFields fields = editor.fields();
    fields.line = "A";
    editor.SetFields(fields);
    EXPECT_EQ(editor.RandomRemotePort(catalogue.Serialise()).text(), kBadPortRange);
    // A refusal leaves the remote port as it was, with no half-made draw written to it.
    EXPECT_EQ(editor.fields().remote_port, fields.remote_port);
  }
  EXPECT_EQ(ParsePortRange("1-65535"), (std::pair<int, int>{1, 65535}));
  // Blanks around either number are accepted, and equal ends make a range of one port.
  EXPECT_EQ(ParsePortRange(" 7 - 7 "), (std::pair<int, int>{7, 7}));
}

}  // namespace
}  // namespace portlyn::mapping
