// The mapping file: what the export writes reads back as the same mappings, and each
// bad entry is named on its own while the others stay usable.
#include "mapping/mapping_file.h"

#include <gtest/gtest.h>

#include "mapping/mapping_editor.h"
#include "mapping/option_text.h"

namespace portlyn::mapping {
namespace {

// The protocol must be one that ParseProtocol knows, because its result is dereferenced unchecked.
// The remote value goes to the domain for HTTP and to the public port otherwise, so each record
// fills just one of the two.
MappingRecord Record(std::string name, std::string protocol, std::string remote,
                     std::string setting) {
  MappingRecord r;
  r.nnid = "7";
  r.nat_name = std::move(name);
  r.protocol = *app::ParseProtocol(protocol);
  r.n_ip = "192.168.1.5";
  r.n_port = "8080";
  (protocol == "HTTP" ? r.domain : r.w_port) = std::move(remote);
  r.server = "本地线路";
  r.setting = std::move(setting);
  return r;
}

// Between them the three records cover a flag with advanced parameters, a UDP port, and a domain
// whose parameters contain a quote and a backslash that must survive JSON escaping.
TEST(MappingFileTest, WhatIsWrittenReadsBackAsTheSameMappings) {
  const std::vector<MappingRecord> mappings = {
      Record("网站_1", "TCP", "23456", "white_compress_autoStart_-pp=2 -fm=1"),
      Record("dns", "UDP", "20053", "black_encrypt_"),
      Record("blog", "HTTP", "blog.example.com", "black_-st=\"a\\b\""),
  };
  const std::string text = WriteMappingFile(mappings);
  // A fixed port is written as a JSON number and not as text, on an indented line of its own.
  EXPECT_NE(text.find("\n      \"remote_port\": 23456,\n"), std::string::npos) << text;
  const MappingFile file = ReadMappingFile(text);
  ASSERT_EQ(file.error, "");
  ASSERT_EQ(file.entries.size(), mappings.size());
  for (std::size_t i = 0; i < mappings.size(); ++i) {
    ASSERT_TRUE(file.entries[i].fields) << file.entries[i].error;
    MappingRecord back = RecordOf(*file.entries[i].fields);
    // The entry's fields do not supply the id, so it is copied over before the comparison; all
    // other members must match by themselves.
    back.nnid = mappings[i].nnid;
    EXPECT_EQ(back, mappings[i]);
    EXPECT_EQ(file.entries[i].name, mappings[i].nat_name);
  }
  // No mappings is a valid export and reads back as no entries.
  EXPECT_EQ(ReadMappingFile(WriteMappingFile({})).entries.size(), 0u);
}

TEST(MappingFileTest, EachBadEntryIsNamedAlone) {
  // Left open on purpose, with neither a remote port nor a closing brace, so that each case adds
  // just the part it tests.
  const std::string good =
      R"("name":"ok_1","protocol":"TCP","local_ip":"127.0.0.1","local_port":22,"line":"L")";
  struct Case {
    std::string entry;
    std::string error;  // empty: good
  };
  // One error is reported per entry. The SSH entry also lacks a remote port, yet only its protocol
  // is named. The bare 7 is not an object at all and reads as an entry without a name.
  const Case cases[] = {
      {"{" + good + R"(,"remote_port":"random"})", ""},
      {"{" + good + R"(,"remote_port":70000})", "remote_port 应为 1 - 65535 或 \"random\""},
      {R"({"protocol":"TCP","local_ip":"a","local_port":1,"remote_port":1,"line":"L"})",
       "缺少 name（映射名称）"},
      {R"({"name":"n1","protocol":"SSH","local_ip":"a","local_port":1,"line":"L"})",
       "protocol 应为 TCP、UDP 或 HTTP"},
      {R"({"name":"n1","protocol":"HTTP","local_ip":"a","local_port":1,"line":"L"})",
       "缺少 domain（绑定域名）"},
      {R"({"name":"n1","protocol":"UDP","local_ip":"a","local_port":0,"remote_port":1,"line":"L"})",
       "local_port 应为 1 - 65535"},
      {"{" + good + R"(,"remote_port":1,"options":{"access":"grey"}})",
       "options.access 应为 black 或 white"},
      {"{" + good + R"(,"remote_port":1,"options":{"compress":"yes"}})",
       "options.compress 应为 true 或 false"},
      {"{" + good + R"(,"remote_port":1,"options":{"advanced":"-a\n-b"}})",
       "options.advanced 不能含换行"},
      {"7", "缺少 name（映射名称）"},
  };
  std::string text = R"({"format":"portlyn-mappings","version":1,"mappings":[)";
  // Joins the entries with commas; the address comparison spots the last case, which closes the
  // list and the document instead.
  for (const Case& c : cases) text += c.entry + (&c == &cases[std::size(cases) - 1] ? "]}" : ",");
  const MappingFile file = ReadMappingFile(text);
  ASSERT_EQ(file.error, "");
  ASSERT_EQ(file.entries.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(file.entries[i].error, cases[i].error) << cases[i].entry;
    // An entry carries either fields or an error, never both and never neither.
    EXPECT_EQ(file.entries[i].fields.has_value(), cases[i].error.empty()) << cases[i].entry;
  }
  // "random" is kept as a word and not turned into a number. The entry has no options, so the two
  // checks after this one show the defaults: automatic start on, and the access list in black
  // mode.
  EXPECT_EQ(file.entries[0].fields->remote_port, "random");
  EXPECT_TRUE(file.entries[0].fields->options.auto_start);
  EXPECT_TRUE(file.entries[0].fields->options.black);

  // Whole files that are no mapping file.
  const std::pair<std::string, std::string> files[] = {
      {"[1,", "映射文件不是有效的 JSON（第 4 个字节处出错）"},
      {R"({"format":"other","version":1,"mappings":[]})",
       "不是映射文件：\"format\" 应为 \"portlyn-mappings\""},
      {R"({"format":"portlyn-mappings","version":2,"mappings":[]})", "映射文件的版本 2 无法读取"},
      {R"({"format":"portlyn-mappings","version":1,"mappings":{}})",
       "映射文件缺少 \"mappings\" 列表"},
      {std::string(kMaxMappingFileBytes + 1, ' '), "映射文件超过 1 MB"},
  };
  for (const auto& [whole, error] : files) {
    // The oversized text is only spaces and so no JSON either, but the size is what gets reported.
    // "[1," is three bytes long and fails at byte 4, just past its end. The cut to 80 characters
    // keeps a failure from printing a megabyte.
    EXPECT_EQ(ReadMappingFile(whole).error, error) << whole.substr(0, 80);
  }
}

}  // namespace
}  // namespace portlyn::mapping
