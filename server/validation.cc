/*
 * Decides whether account fields and mapping forms are acceptable, answering with a refusal text
 * or "" for yes. The small predicates at the top and middle judge characters and lengths, and
 * CheckMappingFields combines them with the configured lines and nodes. It goes field by field and
 * stops at the first refusal, with protocol and line settled before the ports, since the line
 * gives the allowed port range.
 */
#include "server/validation.h"

#include "common/mapping_name.h"
#include "server/text_util.h"

namespace portlyn::server {
namespace {

// Reads bytes as unsigned: with a signed char, the bytes of multi-byte UTF-8 characters would be
// negative and count as control characters.
bool HasForbiddenCharacter(std::string_view text) {
  for (unsigned char c : text) {
    // Braces would break the mapping list text, which is split at "},{".
    if (c < 0x20 || c == 0x7F || c == '{' || c == '}' || c == '"' || c == '\\') return true;
  }
  return false;
}

}  // namespace

// *length is written only on success; after false it keeps its old value.
bool Utf8Length(std::string_view text, std::size_t* length) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte's top bits give the sequence length: 0xE4 >> 4 is 14, so 3 bytes. A stray
    // continuation byte such as 0x80 matches no case, gives 0 and is refused.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Refuses a sequence cut off by the end of the text, which also keeps the loop below within
    // bounds.
    if (n == 0 || i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2) return false;
    }
    i += n;
    ++count;
  }
  *length = count;
  return true;
}

std::string CheckAccountName(std::string_view name) {
  // The size test comes first, so name[0] is not read from an empty name.
  bool ok = name.size() >= 3 && name.size() <= 20 &&
            ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
  for (char c : name) {
    ok = ok &&
         ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
  }
  return ok ? "" : "账号名称只能由 3 - 20 位字母、数字和下划线组成，并以字母开头";
}

// Space and everything outside printable ASCII fail, so for an accepted password bytes and
// characters are the same count.
std::string CheckPassword(std::string_view password) {
  bool ok = password.size() >= 6 && password.size() <= 18;
  for (unsigned char c : password) ok = ok && c > 0x20 && c < 0x7F;
  return ok ? "" : "密码只能是 6 - 18 位字母、数字或符号";
}

std::string CheckEmail(std::string_view email) {
  auto at = email.find('@');
  // Asks for exactly one "@" with something before it.
  bool ok = email.size() <= 64 && at != std::string_view::npos && at > 0 &&
            email.find('@', at + 1) == std::string_view::npos;
  if (ok) {
    std::string_view local = email.substr(0, at);
    std::string_view domain = email.substr(at + 1);
    for (char c : local) {
      ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-' || c == '+');
    }
    // The dot is asked for separately because IsDomainName accepts a single label such as
    // "localhost". Lower-casing comes first because it refuses capitals.
    ok = ok && domain.find('.') != std::string_view::npos && IsDomainName(ToLowerAscii(domain));
  }
  return ok ? "" : "邮箱格式错误";
}

// Looks at length and characters only; the colon lets IPv6 literals through. Passing does not mean
// the text is a well-formed address.
bool IsHostText(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
          c == '-' || c == ':' || c == '_')) {
      return false;
    }
  }
  return true;
}

bool IsDomainName(std::string_view domain) {
  if (domain.empty() || domain.size() > 253) return false;
  for (const auto& label : Split(domain, '.')) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
  }
  return true;
}

// Everything but "UDP" gives "TCP", HTTP included.
std::string TransportOf(std::string_view protocol) { return protocol == "UDP" ? "UDP" : "TCP"; }

std::string CheckMappingFields(const MappingInput& in, const ServerConfig& config, int group_level,
                               Mapping* out) {
  // Filled as a local and moved to *out at the very end, so a refusal leaves *out untouched.
  Mapping m;
  m.nat_name = std::string(Trim(in.nat_name));
  std::size_t name_length = 0;
  if (m.nat_name.empty()) return "映射名称不能为空";
  if (!Utf8Length(m.nat_name, &name_length) || HasForbiddenCharacter(m.nat_name)) {
    return "映射名称不能包含特殊字符";
  }
  // Counts characters, not bytes: 32 Chinese characters of 3 bytes each pass with 96 bytes.
  if (name_length > 32) return "映射名称不能超过 32 个字符";

  m.protocol = std::string(Trim(in.protocol));
  if (m.protocol != "TCP" && m.protocol != "UDP" && m.protocol != "HTTP") return "映射协议错误";

  m.server = std::string(Trim(in.server));
  const LineConfig* line = config.FindLine(m.server, m.protocol);
  if (!line) return "映射线路不存在，请重新选择映射线路";
  // The account's level must reach the line's star: star 2 refuses level 1 and accepts level 2.
  if (line->star > group_level) return "你的会员等级不足，无法使用该映射线路";

  m.n_ip = std::string(Trim(in.n_ip));
  if (!IsHostText(m.n_ip)) return "内网地址格式错误";
  auto n_port = ParseStrictInt(Trim(in.n_port), 1, 65535);
  if (!n_port) return "内网端口范围为 1 - 65535";
  m.n_port = static_cast<int>(*n_port);

  if (m.protocol == "HTTP") {
    m.domain = ToLowerAscii(Trim(in.domain));
    if (m.domain.empty()) return "绑定域名不能为空";
    if (!IsDomainName(m.domain)) return "绑定域名格式错误";
    m.w_port = 0;
  } else {
    auto w_port = ParseStrictInt(Trim(in.w_port), line->port_low, line->port_high);
    if (!w_port) return "外网端口不在该线路的开放范围内（" + line->OpenPortText() + "）";
    m.w_port = static_cast<int>(*w_port);
    // The node's own listening ports are never handed out.
    if (const NodeConfig* node = config.FindNode(line->node_id); node && m.protocol == "TCP") {
      for (auto port : {node->link_listen.port, node->data_listen.port, node->http_listen.port}) {
        // Compared for TCP only, as UDP has a port space of its own; a listener port of 0 is
        // skipped.
        if (port != 0 && port == m.w_port) return "该外网端口已被占用，请更换端口";
      }
    }
  }

  m.setting = std::string(in.setting);
  std::size_t setting_length = 0;
  // The limit here is 256 bytes, not characters; Utf8Length is called just to refuse malformed
  // text.
  if (m.setting.size() > 256 || !Utf8Length(m.setting, &setting_length) ||
      HasForbiddenCharacter(m.setting)) {
    return "高级参数包含不支持的字符或过长";
  }
  // The name's own rule last: the other fields' refusals say more.
  if (!common::IsMappingName(m.nat_name)) {
    return "映射名称格式错误，限制长度为 2 - 32 位，支持中文、字母、数字、下划线";
  }
  *out = std::move(m);
  return "";
}

}  // namespace portlyn::server
