/*
 * Exercises JsonDoc by feeding it text through Parse, ParseWire or SetText and comparing what
 * GetText, Has, Serialise and SerialiseWire give back. Serialise yields UTF-8, while the two Wire
 * calls work in GBK. Most tests build small documents by hand and compare exact bytes, so member
 * order and escaping are part of the contract. The last two tests read a corpus directory through
 * CorpusFiles and ReadFile, and check that output which is parsed again serialises to the same
 * text.
 */
#include "common/json_doc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/text_codec.h"

namespace portlyn::common {
namespace {

// Nested(2) gives "[[]]": balanced and valid, so the depth limit is the one reason to refuse it.
std::string Nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

// An untouched document serialises to an empty string, not to "{}". Replacing "a" after "b" was
// added changes its value but leaves it in first place.
TEST(JsonDocTest, ProgramSetValuesAreStringsInFirstInsertionOrder) {
  JsonDoc doc;
  EXPECT_EQ(doc.Serialise(), "");
  EXPECT_TRUE(doc.SetText("a", "1"));
  EXPECT_EQ(doc.Serialise(), R"({"a":"1"})");
  EXPECT_TRUE(doc.SetText("b", "x"));
  EXPECT_TRUE(doc.SetText("a", "2"));
  EXPECT_EQ(doc.Serialise(), R"({"a":"2","b":"x"})");
  doc.Reset();
  EXPECT_FALSE(doc.Has("a"));
  EXPECT_TRUE(doc.SetText("type", "get_nat_info"));
  EXPECT_EQ(doc.Serialise(), R"({"type":"get_nat_info"})");
}

// The eight are the quote, backslash, slash, \b, \f, \n, \r and \t. Other control bytes such as
// 0x01 and 0x1F, DEL and multi-byte UTF-8 go out raw, and member names are escaped like values.
TEST(JsonDocTest, ExactlyEightEscapesOnOutput) {
  JsonDoc doc;
  std::string text = "q\" b\\ s/ \b\f\n\r\t ctl\x01\x1F del\x7F 中文";
  doc.SetText("k/ey", text);
  EXPECT_EQ(doc.Serialise(),
            "{\"k\\/ey\":\"q\\\" b\\\\ s\\/ \\b\\f\\n\\r\\t ctl\x01\x1F del\x7F 中文\"}");
  EXPECT_EQ(doc.GetText("k/ey"), text);
  doc.Reset();
  doc.SetText("url", "http://127.0.0.1/a");
  EXPECT_EQ(doc.Serialise(), R"({"url":"http:\/\/127.0.0.1\/a"})");
}

TEST(JsonDocTest, WireOutputIsGbk) {
  JsonDoc doc;
  doc.SetText("msg", "端口映射 ok");
  doc.SetText("emoji", "a😀");
  // The emoji has no GBK form and leaves as one question mark.
  EXPECT_EQ(doc.SerialiseWire(),
            "{\"msg\":\"\xB6\xCB\xBF\xDA\xD3\xB3\xC9\xE4 ok\",\"emoji\":\"a?\"}");
  // A GBK character whose second byte is a backslash must not be read as an escape.
  JsonDoc in;
  // The bytes 81 5C are one GBK character, and the quote after them closes the string. A scan for
  // escapes before decoding would take 5C 22 as an escaped quote and run on past the end of the
  // value.
  ASSERT_TRUE(in.ParseWire("{\"name\":\"\x81\x5C\",\"msg\":\"\xD6\xD0\xCE\xC4\"}"));
  EXPECT_EQ(in.GetText("name"), "乗");
  EXPECT_EQ(in.GetText("msg"), "中文");
  EXPECT_EQ(in.SerialiseWire(), "{\"name\":\"\x81\x5C\",\"msg\":\"\xD6\xD0\xCE\xC4\"}");
}

TEST(JsonDocTest, ParsedValuesKeepTheirReceivedForm) {
  const std::string text =
      R"({"n":12,"f":1.50,"e":1E+2,"s":"a\u4e2d\/b\"\\\b\f\n\r\t","t":true,)"
      R"("z":false,"nil":null,"o":{"x":1},"arr":[1,"2"],"big":123456789012345678901})";
  JsonDoc doc;
  ASSERT_TRUE(doc.Parse(text));
  // Numbers come back as the text received. Going through a double would turn 1.50 into 1.5 and
  // lose digits of the 21-digit "big".
  EXPECT_EQ(doc.GetText("n"), "12");
  EXPECT_EQ(doc.GetText("f"), "1.50");
  EXPECT_EQ(doc.GetText("e"), "1E+2");
  EXPECT_EQ(doc.GetText("s"), "a\\u4e2d/b\"\\\b\f\n\r\t");
  EXPECT_EQ(doc.GetText("t"), "true");
  EXPECT_EQ(doc.GetText("z"), "false");
  // GetText gives an empty string for null, objects, arrays and missing members alike, so Has is
  // needed to tell a null member from an absent one.
  EXPECT_EQ(doc.GetText("nil"), "");
  EXPECT_EQ(doc.GetText("o"), "");
  EXPECT_EQ(doc.GetText("arr"), "");
  EXPECT_EQ(doc.GetText("missing"), "");
  EXPECT_EQ(doc.GetText("big"), "123456789012345678901");
  EXPECT_TRUE(doc.Has("nil"));
  EXPECT_FALSE(doc.Has("missing"));
  EXPECT_EQ(doc.Serialise(), text);
  EXPECT_EQ(doc.Serialise("o"), R"({"x":1})");
  EXPECT_EQ(doc.Serialise("arr[1]"), R"("2")");

  JsonDoc spaced;
  ASSERT_TRUE(spaced.Parse(" { \"a\" : [ 1 , -0 , 2e5 ] ,\n\t\"k\\/\" : \"v\" } \r\n"));
  // Blanks between tokens are dropped and -0 becomes 0, the exception to numbers keeping their
  // received form; 2e5 stays as written.
  EXPECT_EQ(spaced.Serialise(), R"({"a":[1,0,2e5],"k\/":"v"})");
  EXPECT_EQ(spaced.GetText("k/"), "v");
}

TEST(JsonDocTest, PathsAddressNestedValuesAndEscapedNames) {
  JsonDoc doc;
  ASSERT_TRUE(doc.Parse(R"({"a.b":"dotted","a":{"b":"nested","c":[10,{"d":"deep"}]},"x[0]":"br",)"
                        R"("back\\slash":"bs"})"));
  // In a path a dot steps into a member and [n] into an array element; a backslash makes the next
  // character part of the name. The C++ literal doubles it, so the path here is a\.b and names the
  // member "a.b".
  EXPECT_EQ(doc.GetText("a\\.b"), "dotted");
  EXPECT_EQ(doc.GetText("a.b"), "nested");
  EXPECT_EQ(doc.GetText("a.c[0]"), "10");
  EXPECT_EQ(doc.GetText("a.c[1].d"), "deep");
  EXPECT_EQ(doc.GetText("x\\[0\\]"), "br");
  EXPECT_EQ(doc.GetText("back\\\\slash"), "bs");
  // The array a.c holds two elements, so index 2 is just past the end. The next lines ask for a
  // member of an array, a member of a string, an index that is no number and a stray bracket; each
  // reads as absent.
  EXPECT_FALSE(doc.Has("a.c[2]"));
  EXPECT_FALSE(doc.Has("a.c.d"));
  EXPECT_FALSE(doc.Has("a.b.c"));
  EXPECT_FALSE(doc.Has("a.c[x]"));
  EXPECT_FALSE(doc.Has("a]"));
  // The empty path addresses the root.
  EXPECT_TRUE(doc.Has(""));

  EXPECT_TRUE(doc.SetText("a.c[1].d", "changed"));
  // An index equal to the array's length appends: a.c has two elements, so [2] is accepted and
  // makes three. The [9] that follows would leave a gap and is refused.
  EXPECT_TRUE(doc.SetText("a.c[2]", "appended"));
  EXPECT_FALSE(doc.SetText("a.c[9]", "too far"));
  // Missing objects along the path are created, and "new" goes after the existing root members.
  EXPECT_TRUE(doc.SetText("new.deeper.leaf", "made"));
  EXPECT_TRUE(doc.SetText("a\\.b", "dotted2"));
  EXPECT_EQ(doc.Serialise(),
            R"({"a.b":"dotted2","a":{"b":"nested","c":[10,{"d":"changed"},"appended"]},)"
            R"("x[0]":"br","back\\slash":"bs","new":{"deeper":{"leaf":"made"}}})");
  // Setting below a string turns it into an object.
  EXPECT_TRUE(doc.SetText("a.b.c", "obj"));
  EXPECT_EQ(doc.Serialise("a.b"), R"({"c":"obj"})");
  // A refused path changes nothing.
  std::string before = doc.Serialise();
  // Neither q nor r exists yet, so the refusal must not leave a half-built q behind.
  EXPECT_FALSE(doc.SetText("q.r[3]", "no"));
  EXPECT_EQ(doc.Serialise(), before);
}

TEST(JsonDocTest, RepeatedAndManyMembers) {
  JsonDoc doc;
  // The last value wins but the first position is kept, the same rule as replacing through
  // SetText.
  ASSERT_TRUE(doc.Parse(R"({"a":1,"b":2,"a":3})"));
  EXPECT_EQ(doc.GetText("a"), "3");
  EXPECT_EQ(doc.Serialise(), R"({"a":3,"b":2})");
  // Enough members for the hash index; order and replacement still hold.
  JsonDoc big;
  for (int i = 0; i < 300; ++i) big.SetText("m" + std::to_string(i), std::to_string(i));
  big.SetText("m7", "seven");
  // Reading back all 300 after the replacement shows that m7 changed and that its neighbours did
  // not.
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(big.GetText("m" + std::to_string(i)), i == 7 ? "seven" : std::to_string(i));
  }
  JsonDoc again;
  ASSERT_TRUE(again.Parse(big.Serialise()));
  EXPECT_EQ(again.Serialise(), big.Serialise());
  EXPECT_EQ(again.GetText("m299"), "299");
}

TEST(JsonDocTest, FailedParseLeavesAnEmptyDocument) {
  JsonDoc doc;
  doc.SetText("a", "1");
  EXPECT_FALSE(doc.Parse(R"({"a":1,"b":})"));
  // The position is a zero-based byte offset: the closing brace that stands where a value was due
  // is byte 11.
  EXPECT_EQ(doc.error_position(), 11u);
  // Both the earlier SetText value and the "a" read before the error are gone, so a caller can't
  // see a partial result.
  EXPECT_EQ(doc.GetText("a"), "");
  EXPECT_EQ(doc.Serialise(), "");
  EXPECT_TRUE(doc.SetText("c", "ok"));  // still usable
  EXPECT_EQ(doc.Serialise(), R"({"c":"ok"})");
}

TEST(JsonDocTest, DeepNestingIsRefusedNotFatal) {
  JsonDoc doc;
  // 512 levels is the deepest nesting accepted; 513 is refused although its brackets balance. The
  // far longer inputs after it must return false and not exhaust the stack.
  EXPECT_TRUE(doc.Parse(Nested(512)));
  EXPECT_FALSE(doc.Parse(Nested(513)));
  EXPECT_FALSE(doc.Parse(std::string(1000000, '[')));
  EXPECT_FALSE(doc.Parse(std::string(500000, '{') + "\"a\":"));
  // The path names 2001 levels, so SetText has a depth limit as well and can't be used to build
  // such a tree.
  std::string deep_path = "a";
  for (int i = 0; i < 2000; ++i) deep_path += ".a";
  EXPECT_FALSE(doc.SetText(deep_path, "x"));
}

TEST(JsonDocTest, MovedDocumentKeepsItsTree) {
  JsonDoc doc;
  doc.SetText("type", "auth");
  JsonDoc moved(std::move(doc));
  EXPECT_EQ(moved.GetText("type"), "auth");
  JsonDoc target;
  target = std::move(moved);
  EXPECT_EQ(target.Serialise(), R"({"type":"auth"})");
}

// Binary mode keeps line endings and odd bytes as they are on disk, which matters because parser
// input is compared byte for byte. A file that can't be opened reads as an empty string.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::filesystem::path> CorpusFiles() {
  std::vector<std::filesystem::path> files;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(PORTLYN_TESTDATA_DIR) + "/json-parsing")) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  // Directory order is unspecified. Sorting gives the random test a stable list of seeds, which it
  // picks by index.
  std::sort(files.begin(), files.end());
  return files;
}

// The file name prefix carries the verdict: y_ must parse and n_ must fail. Files with another
// prefix may go either way, but if accepted they must still pass the round trip.
TEST(JsonDocTest, ConformanceCorpus) {
  auto files = CorpusFiles();
  ASSERT_GT(files.size(), 300u);
  int accepted = 0;
  int rejected = 0;
  for (const auto& path : files) {
    std::string name = path.filename().string();
    std::string text = ReadFile(path);
    JsonDoc doc;
    bool ok = doc.Parse(text);
    if (name.starts_with("y_")) {
      EXPECT_TRUE(ok) << name;
      ++accepted;
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(ok) << name;
      ++rejected;
    }
    if (ok) {
      // Whatever is accepted survives a round trip unchanged.
      std::string once = doc.Serialise();
      JsonDoc again;
      ASSERT_TRUE(again.Parse(once)) << name;
      EXPECT_EQ(again.Serialise(), once) << name;
    }
  }
  // Fixed totals catch corpus files that went missing or were renamed, which the loop alone would
  // pass over.
  EXPECT_EQ(accepted, 95);
  EXPECT_EQ(rejected, 188);
}

// Random bytes and mutations of valid messages: the parser must return (true or
// false) without crashing, and whatever it accepts must re-serialise stably.
TEST(JsonDocTest, RandomAndMutatedInputNeverCrashes) {
  std::vector<std::string> seeds;
  for (const auto& path : CorpusFiles()) {
    if (path.filename().string().starts_with("y_")) seeds.push_back(ReadFile(path));
  }
  seeds.push_back(R"({"type":"back start_nat","msg":"成功","nnid":"12","data":{"list":[1,2.5e3,)"
                  R"("\u4e2d\/",true,null,{"k":[]}]}})");
  // Characters that matter to JSON, the letters of its literals, and control or broken UTF-8
  // bytes, so that random strings get further into the parser than uniform bytes would.
  const std::string alphabet = "{}[]\":,\\/ -+.0123456789eEtrufalsn\x01\x7F\xC3\xA9\xFF\xE4\xB8";
  // The fixed seed makes a failing round come up again on the next run.
  std::mt19937 rng(20240601);
  // Gives an index from 0 to n - 1; n of 0 counts as 1, since a modulo by zero is undefined.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % (n == 0 ? 1 : n)); };
  int accepted = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string input;
    // One round in four builds up to 63 characters from scratch; the others make one to four edits
    // to a valid seed.
    if (round % 4 == 0) {
      std::size_t len = pick(64);
      for (std::size_t i = 0; i < len; ++i) input.push_back(alphabet[pick(alphabet.size())]);
    } else {
      input = seeds[pick(seeds.size())];
      int edits = 1 + static_cast<int>(pick(4));
      for (int e = 0; e < edits; ++e) {
        // The position may equal the length. That is valid for an insertion at the end, while
        // overwriting and erasing check for it first.
        std::size_t at = pick(input.size() + 1);
        switch (pick(4)) {
          case 0:
            if (at < input.size()) input[at] = alphabet[pick(alphabet.size())];
            break;
          case 1:
            input.insert(at, 1, alphabet[pick(alphabet.size())]);
            break;
          case 2:
            if (at < input.size()) input.erase(at, 1 + pick(3));
            break;
          default:
            // Copies up to seven bytes from one place to another; substr returns a separate
            // string, so inserting into its own source is fine.
            input.insert(at, input.substr(pick(input.size() + 1), pick(8)));
            break;
        }
      }
    }
    JsonDoc doc;
    if (doc.Parse(input)) {
      ++accepted;
      std::string once = doc.Serialise();
      JsonDoc again;
      ASSERT_TRUE(again.Parse(once)) << input;
      ASSERT_EQ(again.Serialise(), once) << input;
      // The lookups have no expected value; they only have to survive whatever shape was accepted.
      doc.GetText("type");
      doc.GetText("data.list[1]");
    } else {
      // The offset may equal the length, as when input ends too early, but must not point beyond
      // it.
      EXPECT_LE(doc.error_position(), input.size());
    }
    JsonDoc wire;
    wire.ParseWire(input);
  }
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace portlyn::common
