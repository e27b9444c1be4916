// A mapping as the control channel carries it: read from a message with its
// protocol parsed, refused when the protocol is none the client knows, and written
// back with the same text.
#include "control/mapping_record.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json_doc.h"
#include "control/mapping_commands.h"

namespace portlyn::control {
namespace {

common::JsonDoc Message(const std::string& protocol) {
  common::JsonDoc doc;
  doc.SetText("nnid", "5");
  doc.SetText("nat_name", "web");
  doc.SetText("protocol", protocol);
  doc.SetText("n_ip", "127.0.0.1");
  doc.SetText("n_port", "80");
  return doc;
}

TEST(MappingRecordTest, KnownProtocolsAreReadAndWrittenBackAsTheyTravelled) {
  for (const char* text : {"TCP", "UDP", "HTTP"}) {
    SCOPED_TRACE(text);
    MappingRecord record;
    ASSERT_TRUE(ReadMappingRecord(Message(text), &record));
    EXPECT_EQ(record.protocol, *app::ParseProtocol(text));
    EXPECT_EQ(record.nat_name, "web");
    common::JsonDoc sent;
    ASSERT_TRUE(sent.Parse(AddNatText(record)));
    EXPECT_EQ(sent.GetText("protocol"), text);
  }
}

TEST(MappingRecordTest, WithoutAProtocolAMappingIsATcpOne) {
  common::JsonDoc doc;
  doc.SetText("nnid", "5");
  MappingRecord record;
  record.protocol = app::Protocol::kHttp;
  ASSERT_TRUE(ReadMappingRecord(doc, &record));
  EXPECT_EQ(record.protocol, app::Protocol::kTcp);
  EXPECT_EQ(record.nnid, "5");
}

TEST(MappingRecordTest, AnUnknownProtocolIsRefusedWithTheMappingNamed) {
  for (const char* text : {"tcp", "FTP", " TCP"}) {
    SCOPED_TRACE(text);
    MappingRecord record;
    const app::Status read = ReadMappingRecord(Message(text), &record);
    EXPECT_FALSE(read);
    EXPECT_EQ(read.why(), app::Refusal::kBadInput);
    EXPECT_EQ(read.text(), std::string("服务器下发的映射 web 的协议 \"") + text +
                               "\" 不是 TCP、UDP 或 HTTP，已忽略");
  }
}

}  // namespace
}  // namespace portlyn::control
