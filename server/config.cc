/*
 * Turns settings text into a ServerConfig, stopping at the first fault with one message.
 * ParseSections first cuts the text into sections of raw key and value strings with their line
 * numbers; ParseConfig then walks them in file order, picks a branch by section name and lets a
 * Reader convert each value over the default already in place. Rules that span several keys are
 * tested at the end of a branch, and references between sections after the last one. LoadConfig
 * adds the file reading and the path in messages, and DefaultConfigText supplies a commented
 * starting text in the same syntax.
 */
#include "server/config.h"

#include <fstream>
#include <map>
#include <sstream>

#include "server/text_util.h"

namespace portlyn::server {
namespace {

// One header with the raw pairs below it. A header that appears twice yields two of these, handled
// one after the other.
struct Section {
  std::string name;
  int line = 0;
  std::vector<std::pair<std::string, std::string>> values;  // in file order
  // Runs parallel to values: entry i is the line of values[i], so both must grow together.
  std::vector<int> value_lines;
};

// Returns false in every case, so a caller can report and give up in one return statement. A null
// error drops the message but not the failure.
bool Fail(std::string* error, int line, std::string_view text) {
  if (error) *error = "line " + std::to_string(line) + ": " + std::string(text);
  return false;
}

// Splits without judging names or values: it checks only the shape of each line, and leaves
// unknown sections, unknown keys and bad values to ParseConfig.
bool ParseSections(std::string_view text, std::vector<Section>* sections, std::string* error) {
  int line_no = 0;
  std::size_t start = 0;
  // The bound is inclusive, so the piece after the last newline is visited too. For "a\n" (size 2)
  // start goes 0, 2, 3: the line "a", an empty line, then the end, which the size + 1 below
  // forces.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    std::string_view raw =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    ++line_no;
    // Some editors put a UTF-8 byte order mark at the start of a file. Left in place, it would
    // hide the '[' or comment marker of the first line.
    if (line_no == 1 && raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
    std::string_view line = Trim(raw);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      // A lone "[" fails here as well, so the substr below has at least two characters to work on.
      // Text after the bracket, even a comment, makes the header invalid.
      if (line.back() != ']') return Fail(error, line_no, "a section header must end with ]");
      sections->push_back({std::string(Trim(line.substr(1, line.size() - 2))), line_no, {}, {}});
      continue;
    }
    // Splits at the first '=' so that a value may hold more of them: "connection = host=db
    // dbname=x" gives the value "host=db dbname=x".
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return Fail(error, line_no, "expected key = value");
    if (sections->empty()) return Fail(error, line_no, "a value outside any section");
    // Keys match in any letter case because they are lowered here, which is why the names passed
    // to Reader are lower case. Section names and values keep their case.
    std::string key = ToLowerAscii(Trim(line.substr(0, eq)));
    std::string_view value = Trim(line.substr(eq + 1));
    // A comment after a value needs a blank before its marker.
    for (std::string_view marker : {" ;", " #", "\t;", "\t#"}) {
      // Each pass shortens what the previous one left, so the cut ends up at the earliest marker
      // whatever the order: "a #b ;c" becomes "a #b", then "a". "a;b" has no blank and stays
      // whole.
      auto pos = value.find(marker);
      if (pos != std::string_view::npos) value = Trim(value.substr(0, pos));
    }
    sections->back().values.emplace_back(key, std::string(value));
    sections->back().value_lines.push_back(line_no);
  }
  return true;
}

// Typed access to one section. A getter leaves its output alone when the key is absent, so the
// caller's default survives, and returns ok_, so a row of getters joined by || stops at the first
// bad value. It keeps a reference to the section, which must outlive it.
class Reader {
 public:
  Reader(const Section& section, std::string* error) : section_(section), error_(error) {}

  // A key that is present but empty overwrites the default with an empty string; only an absent
  // key keeps it. The admin branch relies on this difference.
  bool Text(std::string_view key, std::string* out) {
    if (auto* v = Find(key)) *out = *v;
    return ok_;
  }
  // The bounds are inclusive and also keep the cast to int lossless. On a bad value the output is
  // not written.
  bool Int(std::string_view key, int lo, int hi, int* out) {
    if (auto* v = Find(key)) {
      auto n = ParseStrictInt(*v, lo, hi);
      if (!n)
        return Bad(
            key, "expects a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
      *out = static_cast<int>(*n);
    }
    return ok_;
  }
  // The file speaks in seconds, the config in milliseconds. The default takes the round trip too,
  // so it has to be a whole number of seconds to survive an absent key: 2500 would come back as
  // 2000. The upper limit of 86400 gives 86400000 ms, which fits an int.
  bool Seconds(std::string_view key, int* out_ms) {
    int seconds = *out_ms / 1000;
    if (!Int(key, 1, 86400, &seconds)) return false;
    *out_ms = seconds * 1000;
    return ok_;
  }
  // Reads through an int, so that 65536 is refused by the range check instead of wrapping to 0 in
  // the 16-bit field. Port 0 is accepted.
  bool Port(std::string_view key, std::uint16_t* out) {
    int value = *out;
    if (!Int(key, 0, 65535, &value)) return false;
    *out = static_cast<std::uint16_t>(value);
    return ok_;
  }
  bool Bool(std::string_view key, bool* out) {
    // Letter case does not matter, but any word outside the two lists is an error, an empty value
    // included, so a typing mistake cannot pass for false.
    if (auto* v = Find(key)) {
      std::string lower = ToLowerAscii(*v);
      if (lower == "true" || lower == "yes" || lower == "1" || lower == "on") {
        *out = true;
      } else if (lower == "false" || lower == "no" || lower == "0" || lower == "off") {
        *out = false;
      } else {
        return Bad(key, "expects true or false");
      }
    }
    return ok_;
  }
  bool HostPort(std::string_view key, Endpoint* out) {
    if (auto* v = Find(key)) {
      // Splits into a temporary, so a value that fails halfway leaves the caller's endpoint as it
      // was.
      Endpoint e;
      if (!SplitHostPort(*v, &e.host, &e.port)) return Bad(key, "expects host:port");
      *out = e;
    }
    return ok_;
  }
  // Comes first in each chain of reads, so a misspelled key is reported before any value is
  // converted. A key has to be listed here as well as read by a getter: the list alone has no
  // effect on the config.
  bool Known(std::initializer_list<std::string_view> keys) {
    for (std::size_t i = 0; i < section_.values.size(); ++i) {
      bool known = false;
      for (auto k : keys) known = known || section_.values[i].first == k;
      if (!known) {
        return Fail(error_, section_.value_lines[i],
                    "unknown key \"" + section_.values[i].first + "\" in [" + section_.name + "]");
      }
    }
    return true;
  }
  // Also called from outside, for rules a getter cannot test by itself. It marks the reader as
  // failed for good, so later getters return false even for good values.
  bool Bad(std::string_view key, const std::string& why) {
    ok_ = false;
    for (std::size_t i = 0; i < section_.values.size(); ++i) {
      if (section_.values[i].first == key) {
        return Fail(error_, section_.value_lines[i], std::string(key) + " " + why);
      }
    }
    // Reached when the key is not in the section, for instance when link_queue_high_kib alone was
    // set and clashes with the default of link_queue_low_kib. The header's line is the nearest
    // place to name.
    return Fail(error_, section_.line, std::string(key) + " " + why);
  }

 private:
  // Null means absent, which differs from a pointer to an empty string. The pointer refers into
  // the section, so nothing is copied.
  const std::string* Find(std::string_view key) const {
    const std::string* found = nullptr;
    for (const auto& [k, v] : section_.values) {
      if (k == key) found = &v;  // the last one wins
    }
    return found;
  }
  const Section& section_;
  std::string* error_;
  bool ok_ = true;
};

// Takes exactly two numbers with one dash, both ends included: "8080-8080" is a range of one port,
// while "8080", "1-2-3" and "20000-10000" are refused. The outputs are written only once
// everything has passed.
bool ParsePortRange(std::string_view text, int* low, int* high) {
  auto parts = Split(text, '-');
  if (parts.size() != 2) return false;
  auto lo = ParseStrictInt(Trim(parts[0]), 1, 65535);
  auto hi = ParseStrictInt(Trim(parts[1]), 1, 65535);
  if (!lo || !hi || *lo > *hi) return false;
  *low = static_cast<int>(*lo);
  *high = static_cast<int>(*hi);
  return true;
}

}  // namespace

// Writes the form that ParsePortRange reads back. ParseConfig uses it to turn the default range
// into text, so keep the two in step.
std::string LineConfig::OpenPortText() const {
  return std::to_string(port_low) + "-" + std::to_string(port_high);
}

// The match is exact, letter case included. The result points into nodes, so adding a node may
// leave it dangling; use it at once or after loading is done.
const NodeConfig* ServerConfig::FindNode(std::string_view id) const {
  for (const auto& n : nodes) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

// Name and protocol together identify a line, so one name may appear once for each protocol.
// Stored protocols are upper case after ParseConfig, and a lookup for "tcp" finds nothing.
const LineConfig* ServerConfig::FindLine(std::string_view name, std::string_view protocol) const {
  for (const auto& l : lines) {
    if (l.name == name && l.protocol == protocol) return &l;
  }
  return nullptr;
}

// Returns either a complete config or nothing, never a partly filled one. If [control] or another
// single section appears twice, the later one is laid over the earlier, key by key, in most cases.
std::optional<ServerConfig> ParseConfig(std::string_view text, std::string* error) {
  std::vector<Section> sections;
  if (!ParseSections(text, &sections, error)) return std::nullopt;
  ServerConfig config;
  for (const auto& section : sections) {
    Reader r(section, error);
    if (section.name == "control") {
      // The choice travels as text and becomes a flag only after the check below. The comparison
      // is exact, so "Open" is refused.
      std::string registration = "open";
      if (!r.Known({"listen", "threads", "heartbeat_timeout", "registration", "min_client_version",
                    "command_poll_interval", "bind_start_to_address", "start_grant_ttl",
                    "handshakes_per_address", "update_listen"}) ||
          !r.HostPort("listen", &config.control_listen) ||
          !r.HostPort("update_listen", &config.update_listen) ||
          !r.Int("threads", 1, 64, &config.control_threads) ||
          !r.Seconds("heartbeat_timeout", &config.control_heartbeat_timeout_ms) ||
          !r.Text("registration", &registration) ||
          !r.Text("min_client_version", &config.min_client_version) ||
          !r.Seconds("command_poll_interval", &config.command_poll_ms) ||
          !r.Bool("bind_start_to_address", &config.bind_start_to_address) ||
          !r.Seconds("start_grant_ttl", &config.start_grant_ttl_ms) ||
          !r.Int("handshakes_per_address", 1, 100000, &config.handshakes_per_address)) {
        return std::nullopt;
      }
      if (registration != "open" && registration != "closed") {
        r.Bad("registration", "expects open or closed");
        return std::nullopt;
      }
      config.registration_open = registration == "open";
    } else if (section.name == "node") {
      // The key counts MiB and the field bytes, so the default is shifted down by 20 bits for
      // reading and the result shifted up again: 64 becomes 67108864.
      int budget_mb = static_cast<int>(config.account_queue_budget >> 20);
      if (!r.Known({"id", "heartbeat_timeout", "wid_timeout", "udp_idle_timeout",
                    "http_head_timeout", "start_confirm_timeout", "account_queue_budget",
                    "visitor_links_per_address", "alive_timeout"}) ||
          !r.Seconds("alive_timeout", &config.node_alive_timeout_ms) ||
          !r.Text("id", &config.run_node_id) ||
          !r.Seconds("heartbeat_timeout", &config.node_heartbeat_timeout_ms) ||
          !r.Seconds("wid_timeout", &config.wid_timeout_ms) ||
          !r.Seconds("udp_idle_timeout", &config.udp_idle_timeout_ms) ||
          !r.Seconds("http_head_timeout", &config.http_head_timeout_ms) ||
          !r.Seconds("start_confirm_timeout", &config.start_confirm_timeout_ms) ||
          !r.Int("account_queue_budget", 1, 65536, &budget_mb) ||
          !r.Int("visitor_links_per_address", 1, 1000000, &config.visitor_links_per_address)) {
        return std::nullopt;
      }
      // The cast has to precede the shift: the largest accepted value, 65536 MiB, is 2^36 bytes
      // and would overflow an int.
      config.account_queue_budget = static_cast<std::size_t>(budget_mb) << 20;
    } else if (section.name == "limits") {
      ServiceLimits& l = config.limits;
      // These locals hold the defaults in the units of the file: seconds, MiB or KiB. They are
      // converted back only after every read and the order check have passed.
      int login_s = l.login_deadline_ms / 1000, start_s = l.start_deadline_ms / 1000;
      int job_mb = static_cast<int>(l.job_queue_bytes >> 20);
      int high_kb = static_cast<int>(l.link_queue_high >> 10);
      int low_kb = static_cast<int>(l.link_queue_low >> 10);
      int bound_kb = static_cast<int>(l.link_queue_bound >> 10);
      int message_kb = l.idle_link_message_bytes >> 10;
      constexpr int kMany = 1000000;
      if (!r.Known({"idle_links_per_address",
                    "idle_links_total",
                    "login_deadline",
                    "start_deadline",
                    "links_per_address",
                    "links_per_account",
                    "descriptor_reserve",
                    "max_connections",
                    "openings_per_second",
                    "openings_burst",
                    "visitor_openings_per_second",
                    "visitor_openings_burst",
                    "idle_link_messages",
                    "idle_link_message_kib",
                    "link_messages",
                    "job_queue_mib",
                    "link_queue_high_kib",
                    "link_queue_low_kib",
                    "link_queue_bound_kib",
                    "password_threads",
                    "password_queue",
                    "guesses_per_address",
                    "account_checks_per_second",
                    "account_checks_burst",
                    "held_logins",
                    "existence_answers_per_address",
                    "codes_per_address",
                    "codes_per_email"}) ||
          !r.Int("idle_links_per_address", 1, kMany, &l.idle_links_per_address) ||
          !r.Int("idle_links_total", 1, kMany, &l.idle_links_total) ||
          !r.Int("slow_handshake_ms", 0, 60000, &l.slow_handshake_ms) ||
          !r.Int("login_deadline", 1, 86400, &login_s) ||
          !r.Int("start_deadline", 1, 86400, &start_s) ||
          !r.Int("links_per_address", 1, kMany, &l.links_per_address) ||
          !r.Int("links_per_account", 1, kMany, &l.links_per_account) ||
          !r.Int("descriptor_reserve", 16, kMany, &l.descriptor_reserve) ||
          !r.Int("max_connections", 0, 100000000, &l.max_connections) ||
          !r.Int("openings_per_second", 1, kMany, &l.openings_per_second) ||
          !r.Int("openings_burst", 1, kMany, &l.openings_burst) ||
          !r.Int("visitor_openings_per_second", 1, kMany, &l.visitor_openings_per_second) ||
          !r.Int("visitor_openings_burst", 1, kMany, &l.visitor_openings_burst) ||
          !r.Int("idle_link_messages", 1, 256, &l.idle_link_messages) ||
          !r.Int("idle_link_message_kib", 1, 256, &message_kb) ||
          !r.Int("link_messages", 1, 100000, &l.link_messages) ||
          !r.Int("job_queue_mib", 1, 65536, &job_mb) ||
          !r.Int("link_queue_high_kib", 1, 1 << 20, &high_kb) ||
          !r.Int("link_queue_low_kib", 0, 1 << 20, &low_kb) ||
          !r.Int("link_queue_bound_kib", 1, 1 << 22, &bound_kb) ||
          !r.Int("password_threads", 1, 64, &l.password_threads) ||
          !r.Int("password_queue", 1, 100000, &l.password_queue) ||
          !r.Int("guesses_per_address", 1, kMany, &l.guesses_per_address) ||
          !r.Int("account_checks_per_second", 1, kMany, &l.account_checks_per_second) ||
          !r.Int("account_checks_burst", 1, kMany, &l.account_checks_burst) ||
          !r.Int("held_logins", 0, kMany, &l.held_logins) ||
          !r.Int("existence_answers_per_address", 1, kMany, &l.existence_answers_per_address) ||
          !r.Int("codes_per_address", 1, kMany, &l.codes_per_address) ||
          !r.Int("codes_per_email", 1, kMany, &l.codes_per_email)) {
        return std::nullopt;
      }
      // Tested after all three are read, because setting one key can break the order against the
      // defaults of the others. Both comparisons are strict: low 512, high 1024, bound 2048
      // passes, while low 1024 with high 1024 does not.
      if (low_kb >= high_kb || high_kb >= bound_kb) {
        r.Bad("link_queue_low_kib", "must be below link_queue_high_kib, itself below the bound");
        return std::nullopt;
      }
      l.login_deadline_ms = login_s * 1000;
      l.start_deadline_ms = start_s * 1000;
      l.job_queue_bytes = static_cast<std::size_t>(job_mb) << 20;
      l.link_queue_high = static_cast<std::size_t>(high_kb) << 10;
      l.link_queue_low = static_cast<std::size_t>(low_kb) << 10;
      // Widened before the shift, since the largest bound, 1 << 22 KiB, is 2^32 bytes. The message
      // size below tops out at 256 KiB and can stay an int.
      l.link_queue_bound = static_cast<std::size_t>(bound_kb) << 10;
      l.idle_link_message_bytes = message_kb << 10;
    } else if (section.name == "database") {
      DatabaseSettings& d = config.database;
      if (!r.Known({"connection", "password_file", "pool_size", "timeout"}) ||
          !r.Text("connection", &d.connection) || !r.Text("password_file", &d.password_file) ||
          !r.Int("pool_size", 1, 64, &d.pool_size) || !r.Seconds("timeout", &d.timeout_ms)) {
        return std::nullopt;
      }
      // Looks only at the shape of the text: one of the two URL prefixes, or an '=' anywhere for
      // the key=value form. Nothing is connected to here, so a wrong host or database name passes.
      if (d.UsesPostgres() && !d.connection.starts_with("postgresql://") &&
          !d.connection.starts_with("postgres://") && d.connection.find('=') == std::string::npos) {
        r.Bad("connection", "expects sqlite, a postgresql:// URL or key=value text");
        return std::nullopt;
      }
    } else if (section.name == "admin") {
      AdminConfig& a = config.admin;
      // Stands for "key absent"; any text that is not blank would do. The key is read twice: as
      // text first, to tell an empty value, which turns the console off, from an absent one, and
      // then as host:port, where an absent key keeps the default address.
      std::string listen = "set";
      int lifetime_s = a.session_lifetime_ms / 1000;
      if (!r.Known({"listen", "certificate", "private_key", "threads", "session_lifetime",
                    "login_failures_per_address", "traffic_flush"}) ||
          !r.Text("listen", &listen) || !r.Text("certificate", &a.certificate) ||
          !r.Text("private_key", &a.private_key) || !r.Int("threads", 1, 64, &a.threads) ||
          !r.Int("session_lifetime", 60, 30 * 86400, &lifetime_s) ||
          !r.Int("login_failures_per_address", 1, 1000, &a.login_failures_per_address) ||
          !r.Seconds("traffic_flush", &a.traffic_flush_ms)) {
        return std::nullopt;
      }
      a.session_lifetime_ms = lifetime_s * 1000;
      if (Trim(listen).empty()) {
        a.enabled = false;
      } else if (!r.HostPort("listen", &a.listen)) {
        return std::nullopt;
      }
      // True when exactly one of the two is empty. The message begins with "and" because Bad puts
      // the key name in front of it.
      if (a.certificate.empty() != a.private_key.empty()) {
        r.Bad("certificate", "and private_key are set together or not at all");
        return std::nullopt;
      }
    } else if (section.name == "cipher") {
      std::string constant;
      if (!r.Known({"round_constant"}) || !r.Text("round_constant", &constant)) {
        return std::nullopt;
      }
      // An absent key and an empty value both keep the round constant the config already has.
      if (!constant.empty()) {
        std::optional<std::uint32_t> value = common::ParseRoundConstant(constant);
        if (!value) {
          r.Bad("round_constant", "expects a non-zero 32-bit number (0x... or decimal)");
          return std::nullopt;
        }
        config.round_constant = *value;
      }
    } else if (section.name.starts_with("node.")) {
      NodeConfig node;
      // Drops the five characters of "node.", so [node.local] gets the id "local". The plain
      // [node] section was matched earlier and does not come here. The id doubles as the display
      // name unless the name key replaces it.
      node.id = section.name.substr(5);
      node.name = node.id;
      if (node.id.empty()) {
        Fail(error, section.line, "a node section needs an id: [node.ID]");
        return std::nullopt;
      }
      // Lines and the [node] section refer to a node by id, so a second node with the same id
      // would make those references ambiguous.
      if (config.FindNode(node.id)) {
        Fail(error, section.line, "node " + node.id + " is defined twice");
        return std::nullopt;
      }
      if (!r.Known({"name", "link_listen", "data_listen", "http_listen", "public_host",
                    "public_bind", "link_public_port", "data_public_port", "http_public_port",
                    "threads", "probe"}) ||
          !r.Text("name", &node.name) || !r.HostPort("link_listen", &node.link_listen) ||
          !r.HostPort("data_listen", &node.data_listen) ||
          !r.HostPort("http_listen", &node.http_listen) ||
          !r.Text("public_host", &node.public_host) || !r.Text("public_bind", &node.public_bind) ||
          !r.Port("link_public_port", &node.link_public_port) ||
          !r.Port("data_public_port", &node.data_public_port) ||
          !r.Port("http_public_port", &node.http_public_port) ||
          !r.Int("threads", 1, 64, &node.threads) || !r.HostPort("probe", &node.probe)) {
        return std::nullopt;
      }
      config.nodes.push_back(std::move(node));
    } else if (section.name.starts_with("line.")) {
      LineConfig line;
      // Starts from the default range as text, so an absent open_ports passes through the same
      // ParsePortRange call as a written one.
      std::string ports = line.OpenPortText();
      if (!r.Known({"name", "protocol", "node", "open_ports", "star", "money", "resources", "mbps",
                    "buffer", "fm_price", "flow_star", "domain_hint", "probe"}) ||
          !r.Text("name", &line.name) || !r.Text("protocol", &line.protocol) ||
          !r.Text("node", &line.node_id) || !r.Text("open_ports", &ports) ||
          !r.Int("star", 0, 1000, &line.star) || !r.Text("money", &line.money) ||
          !r.Text("resources", &line.resources) || !r.Text("mbps", &line.mbps) ||
          !r.Text("buffer", &line.buffer) || !r.Text("fm_price", &line.fm_price) ||
          !r.Text("flow_star", &line.flow_star) || !r.Text("domain_hint", &line.domain_hint) ||
          !r.HostPort("probe", &line.probe)) {
        return std::nullopt;
      }
      // Raises ASCII letters only, so "tcp" is accepted and stored as "TCP". It must come before
      // both the check of allowed protocols and the search for duplicates, which compare exactly.
      for (char& c : line.protocol) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      // The part after "line." is used for nothing but telling sections apart in messages; the
      // name key is what identifies the line, so it cannot be left empty.
      if (line.name.empty()) {
        Fail(error, section.line, "[" + section.name + "] needs a name");
        return std::nullopt;
      }
      if (line.protocol != "TCP" && line.protocol != "UDP" && line.protocol != "HTTP") {
        r.Bad("protocol", "expects TCP, UDP or HTTP");
        return std::nullopt;
      }
      if (!ParsePortRange(ports, &line.port_low, &line.port_high)) {
        r.Bad("open_ports", "expects a range such as 10000-20000");
        return std::nullopt;
      }
      if (config.FindLine(line.name, line.protocol)) {
        Fail(error, section.line, "line " + line.name + " " + line.protocol + " is defined twice");
        return std::nullopt;
      }
      config.lines.push_back(std::move(line));
    } else {
      Fail(error, section.line, "unknown section [" + section.name + "]");
      return std::nullopt;
    }
  }
  // Waits until all sections are read, so a line may stand above its node in the file. A line with
  // no node key is caught too if its id is empty, since no node has an empty id. Section line
  // numbers are not kept in the config, so the message names the line instead.
  for (const auto& line : config.lines) {
    if (!config.FindNode(line.node_id)) {
      if (error) *error = "line " + line.name + " names the unknown node \"" + line.node_id + "\"";
      return std::nullopt;
    }
  }
  if (!config.run_node_id.empty() && !config.FindNode(config.run_node_id)) {
    if (error) *error = "[node] id names the unknown node \"" + config.run_node_id + "\"";
    return std::nullopt;
  }
  // With no id given, the first node in file order is the one to run. If the file defines no nodes
  // at all, the id stays empty.
  if (config.run_node_id.empty() && !config.nodes.empty()) config.run_node_id = config.nodes[0].id;
  return config;
}

std::optional<ServerConfig> LoadConfig(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot read " + path;
    return std::nullopt;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string line_error;
  auto config = ParseConfig(buffer.str(), &line_error);
  if (!config && error) *error = path + ": " + line_error;
  return config;
}

// The text has to stay acceptable to ParseConfig: each active key must be known to its section,
// and each line must name a node defined in it. The three sample lines can share a name because
// their protocols differ.
std::string DefaultConfigText() {
  // Everything up to the closing parenthesis and quote is output, including the lines that start
  // with ';'. That pair of characters must not occur inside the text, as it would end the literal
  // early.
  return R"(; portlyn-server settings. Times are in seconds; host:port values may use
; port 0 to let the system pick (only useful for tests).

[control]
; the control server clients log in to
listen = 0.0.0.0:6000
heartbeat_timeout = 30
; open: anyone may register (with an e-mail code written to the log); closed: only
; "portlyn-server user add" creates accounts
registration = open
; clients older than this are told to update (empty = serve every version)
min_client_version =
; where the client builds given to "portlyn-server version set --file" are served
; over HTTP with their signatures
update_listen = 0.0.0.0:6080
; how often operator commands ("portlyn-server command") are picked up (on
; PostgreSQL a notification brings them at once)
command_poll_interval = 1
; a node accepts a mapping start only from the address that asked for the node
bind_start_to_address = true
; connections from one address that have not completed their handshake yet
handshakes_per_address = 32

[database]
; where accounts, plans, mappings and the roles' shared state are kept: sqlite
; (the file portlyn.db here, one host), or one PostgreSQL database every control
; server and node shares, as postgresql://USER@HOST:PORT/DBNAME or libpq's
; "host=... dbname=..." text; the password goes in password_file (its first
; line) or in PGPASSWORD / ~/.pgpass, not here
connection = sqlite
;password_file = /etc/portlyn/database-password
; connections each process holds at most, and how long a call waits for the
; database before it fails
pool_size = 4
timeout = 5

[admin]
; the operator's console: dashboard, JSON API and /metrics (empty listen = off);
; operators are added with "portlyn-server admin add", the scrapers' token is made
; with "portlyn-server admin token"
listen = 127.0.0.1:7500
; HTTPS when both are set (PEM files, relative to this directory or absolute)
;certificate = admin-cert.pem
;private_key = admin-key.pem
; how long a console login lasts, and wrong passwords one address may try per 10 minutes
session_lifetime = 28800
login_failures_per_address = 5
; how often the nodes add their mappings' traffic to the stored hourly figures
traffic_flush = 10

[cipher]
; the outer round constant of the message cipher; clients must be set to the same
; (服务设置 / 加密轮常数 in their portlyn.ini)
round_constant = 0x7F4A7C15

[node]
; the node this process runs when its role includes the node
id = local
heartbeat_timeout = 30
; a visitor's link must be presented by the client within this time
wid_timeout = 15
udp_idle_timeout = 60
http_head_timeout = 10
; a start on a node link waits this long for the owner's control session to report it
start_confirm_timeout = 10
; MiB an account's visitors may have queued on this node before its links wait
account_queue_budget = 64
; visitor links from one address that have not named their visitor yet
visitor_links_per_address = 1024
; a node renews its row in the database every third of this; control servers
; offer the lines of a node only while its row is younger
alive_timeout = 15

[limits]
; what one address, one account or the whole service may hold; README.md lists
; every key with its default
;idle_links_per_address = 64
;idle_links_total = 4096
;login_deadline = 600
;links_per_address = 1024
;links_per_account = 64
;descriptor_reserve = 1024
;openings_per_second = 20
;guesses_per_address = 30

[node.local]
name = 本地节点
; node links and visitor links from clients
link_listen = 0.0.0.0:6001
data_listen = 0.0.0.0:6002
; the shared HTTP port; visitors are routed by their Host header
http_listen = 0.0.0.0:8080
; the address clients and visitors reach this node at
public_host = 127.0.0.1
; the address mapping ports listen on
public_bind = 0.0.0.0
threads = 2
; where clients measure this node's latency (default: public_host and the node
; link port); a line may name its own
;probe = 127.0.0.1:6001

; A line is what the node page lists: its name, protocol and node, the remote port
; range, the level needed (star), the traffic price (money, "N 元 / GB"), the
; surcharge of the unlimited mode (fm_price, "N %"; empty: not offered), the level
; from which traffic is free (flow_star; empty: never), the texts resources, mbps,
; buffer and domain_hint (HTTP), and optionally its own probe = host:port.
[line.1]
name = 本地线路
protocol = TCP
node = local
open_ports = 10000-60000
star = 1
money = 0 元 / GB

[line.2]
name = 本地线路
protocol = UDP
node = local
open_ports = 10000-60000
star = 1

[line.3]
name = 本地线路
protocol = HTTP
node = local
open_ports = 8080-8080
star = 1
domain_hint = 将域名解析到本节点，访问 http://域名:8080/
)";
}

}  // namespace portlyn::server
