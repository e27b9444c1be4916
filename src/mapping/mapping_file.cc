/*
 * Writes mappings as indented JSON and reads such text back into editor fields. WriteMappingFile
 * puts the text together by hand, so the order and indent of the members are fixed.
 * ReadMappingFile checks the size, syntax, format, version and list, and a failure there sets the
 * error of the whole file. ReadEntry then checks each mapping by itself, so a bad entry carries
 * its own error while the others are still read. Both directions work on text in memory and leave
 * the disk to the caller.
 */
#include "mapping/mapping_file.h"

#include <cstdio>
#include <optional>

#include "common/json_doc.h"
#include "mapping/option_text.h"

namespace portlyn::mapping {
namespace {

// The longest text a member may hold.
constexpr std::size_t kMaxMemberBytes = 512;

// A JSON string: quotes, backslashes and control characters escaped, UTF-8 kept.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the test for less
    // than 0x20; as unsigned they are copied unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

bool IsDigits(std::string_view text) {
  // These limits also protect std::stoi in IsPort, which throws on empty text or a number too
  // large for int.
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsPort(std::string_view text) {
  if (!IsDigits(text)) return false;
  const int port = std::stoi(std::string(text));
  return port >= 1 && port <= 65535;
}

// A port as a number when it is one, else as the text it is.
std::string PortValue(std::string_view text) {
  // JSON numbers may not begin with a zero, so "8080" is written as 8080 but "080" as a string.
  // IsDigits comes first and rules out empty text, so text[0] exists.
  return IsDigits(text) && text[0] != '0' ? std::string(text) : Quoted(text);
}

// JSON allows no comma after the final member, so the caller passes last for that one.
std::string Member(std::string_view indent, std::string_view name, const std::string& value,
                   bool last = false) {
  return std::string(indent) + Quoted(name) + ": " + value + (last ? "\n" : ",\n");
}

std::string Flag(bool on) { return on ? "true" : "false"; }

// The entry at path, checked; the fields on success.
MappingFileEntry ReadEntry(const common::JsonDoc& doc, const std::string& path) {
  MappingFileEntry entry;
  auto text = [&](std::string_view member) {
    return doc.GetText(path + "." + std::string(member));
  };
  // Set before the checks, so that a failed entry can still be named, and cut so that an overlong
  // name is not carried along.
  entry.name = text("name").substr(0, kMaxMemberBytes);
  auto fail = [&](std::string why) {
    // The fields are stored only at the very end, so a failed entry holds none of the values read
    // so far.
    entry.error = std::move(why);
    return entry;
  };
  // These limits cover members the protocol does not use as well: a line break in domain fails a
  // TCP entry too.
  for (std::string_view member : {"name", "protocol", "local_ip", "local_port", "remote_port",
                                  "domain", "line", "options.advanced"}) {
    const std::string value = text(member);
    if (value.size() > kMaxMemberBytes) return fail(std::string(member) + " 太长");
    if (value.find_first_of("\r\n") != std::string::npos) {
      return fail(std::string(member) + " 不能含换行");
    }
  }
  app::EditorFields f;
  f.name = text("name");
  if (f.name.empty()) return fail("缺少 name（映射名称）");
  // The file takes the protocol in any case.
  std::string protocol = text("protocol");
  for (char& c : protocol) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  const std::optional<app::Protocol> parsed = app::ParseProtocol(protocol);
  if (!parsed) return fail("protocol 应为 TCP、UDP 或 HTTP");
  f.protocol = *parsed;
  f.local_ip = text("local_ip");
  if (f.local_ip.empty()) return fail("缺少 local_ip（内网地址）");
  f.local_port = text("local_port");
  if (!IsPort(f.local_port)) return fail("local_port 应为 1 - 65535");
  // Only the member the protocol needs is read; a domain given for TCP is ignored, not refused.
  if (f.protocol == app::Protocol::kHttp) {
    f.domain = text("domain");
    if (f.domain.empty()) return fail("缺少 domain（绑定域名）");
  } else {
    f.remote_port = text("remote_port");
    // The word for a random port is kept as it stands; no port is drawn here.
    if (!IsPort(f.remote_port) && f.remote_port != kRandomPort) {
      return fail("remote_port 应为 1 - 65535 或 \"random\"");
    }
  }
  f.line = text("line");
  if (f.line.empty()) return fail("缺少 line（映射线路）");
  // A missing access member means black, but one that is present and empty is refused below.
  const std::string access = doc.Has(path + ".options.access") ? text("options.access") : "black";
  if (access != "black" && access != "white") return fail("options.access 应为 black 或 white");
  f.options.black = access == "black";
  f.options.white = access == "white";
  struct Toggle {
    std::string_view member;
    bool* on;
  };
  for (const Toggle& t :
       {Toggle{"compress", &f.options.compress}, Toggle{"encrypt", &f.options.encrypt},
        Toggle{"auto_start", &f.options.auto_start}}) {
    const std::string member = "options." + std::string(t.member);
    // A toggle that is absent keeps the default of f.options.
    if (!doc.Has(path + "." + member)) continue;
    const std::string value = text(member);
    if (value != "true" && value != "false") return fail(member + " 应为 true 或 false");
    *t.on = value == "true";
  }
  f.options.advanced = TrimTrailingBlanks(text("options.advanced"));
  entry.fields = std::move(f);
  return entry;
}

}  // namespace

std::string WriteMappingFile(const std::vector<control::MappingRecord>& mappings) {
  std::string out = "{\n";
  out += Member("  ", "format", Quoted(kMappingFileFormat));
  out += Member("  ", "version", std::to_string(kMappingFileVersion));
  out += "  \"mappings\": [";
  for (std::size_t i = 0; i < mappings.size(); ++i) {
    const control::MappingRecord& m = mappings[i];
    const MappingOptions o = ReadOptionText(m.setting);
    // The comma goes in front of each entry but the first, so none follows the last.
    out += i == 0 ? "\n    {\n" : ",\n    {\n";
    out += Member("      ", "name", Quoted(m.nat_name));
    out += Member("      ", "protocol", Quoted(app::ProtocolText(m.protocol)));
    out += Member("      ", "local_ip", Quoted(m.n_ip));
    out += Member("      ", "local_port", PortValue(m.n_port));
    if (m.protocol == app::Protocol::kHttp) {
      out += Member("      ", "domain", Quoted(m.domain));
    } else {
      out += Member("      ", "remote_port", PortValue(m.w_port));
    }
    out += Member("      ", "line", Quoted(m.server));
    out += "      \"options\": {\n";
    out += Member("        ", "access", Quoted(o.white ? "white" : "black"));
    out += Member("        ", "compress", Flag(o.compress));
    out += Member("        ", "encrypt", Flag(o.encrypt));
    out += Member("        ", "auto_start", Flag(o.auto_start));
    out += Member("        ", "advanced", Quoted(o.advanced), true);
    out += "      }\n    }";
  }
  out += mappings.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}

MappingFile ReadMappingFile(std::string_view text) {
  MappingFile file;
  // Checked before parsing, so that the parser is not given text over the limit.
  if (text.size() > kMaxMappingFileBytes) {
    file.error = "映射文件超过 1 MB";
    return file;
  }
  common::JsonDoc doc;
  if (!doc.Parse(text)) {
    // The parser counts from 0 and the message from 1: an error at position 0 is reported as byte
    // 1.
    file.error = "映射文件不是有效的 JSON（第 " + std::to_string(doc.error_position() + 1) +
                 " 个字节处出错）";
    return file;
  }
  if (doc.GetText("format") != kMappingFileFormat) {
    file.error = "不是映射文件：\"format\" 应为 \"" + std::string(kMappingFileFormat) + "\"";
    return file;
  }
  if (doc.GetText("version") != std::to_string(kMappingFileVersion)) {
    file.error = "映射文件的版本 " + doc.GetText("version") + " 无法读取";
    return file;
  }
  const std::string list = doc.Serialise("mappings");
  // The loop below cannot tell an empty list from a missing one. Here "[]" passes and gives no
  // entries, while a missing member or an object is an error.
  if (list.empty() || list[0] != '[') {
    file.error = "映射文件缺少 \"mappings\" 列表";
    return file;
  }
  for (std::size_t i = 0; doc.Has("mappings[" + std::to_string(i) + "]"); ++i) {
    // Reached only when an entry exists at this index, so a file with exactly the maximum passes
    // and one more fails. The entries are cleared so that no partial list goes out with the error.
    if (i == kMaxMappingFileEntries) {
      file.error = "映射文件最多 " + std::to_string(kMaxMappingFileEntries) + " 个映射";
      file.entries.clear();
      return file;
    }
    file.entries.push_back(ReadEntry(doc, "mappings[" + std::to_string(i) + "]"));
  }
  return file;
}

}  // namespace portlyn::mapping
