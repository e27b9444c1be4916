/*
 * Joins database rows with the configuration and the control server's client list into views of
 * mappings, nodes and accounts, then renders them as metrics or terminal text. Mappings and Nodes
 * do the joining; Overview, Metrics and OverviewText build on their results. Nothing is cached
 * here, so each call queries storage again and two calls may see different moments. The client
 * list is optional throughout, as control_ may be null or its answer may not come.
 */
#include "server/console_data.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "server/metrics_text.h"
#include "server/text_util.h"

namespace portlyn::server {
namespace {

constexpr int kClientsWaitMs = 3000;
// Distinct version labels before new ones fall under "other", which may itself come on top as the
// 21st.
constexpr std::size_t kMaxVersionLabels = 20;

// Empty when the node is not in the configuration. HTTP mappings share the node's port and are
// told apart by domain, so the address uses the announced port, or the listening one when that is
// 0; the rest use the node's public host with the mapping's own port.
std::string PublicAddress(const ServerConfig& config, const Mapping& m, const std::string& node) {
  const NodeConfig* n = config.FindNode(node);
  if (!n) return "";
  if (m.protocol == "HTTP") {
    const int port = n->http_public_port ? n->http_public_port : n->http_listen.port;
    return "http://" + m.domain + ":" + std::to_string(port);
  }
  return n->public_host + ":" + std::to_string(m.w_port);
}

// A mapping holds its line's name in server, and the lookup needs the protocol too; an unknown
// line gives an empty id.
std::string NodeOfLine(const ServerConfig& config, const Mapping& m) {
  const LineConfig* line = config.FindLine(m.server, m.protocol);
  return line ? line->node_id : "";
}

}  // namespace

// A text of 24 characters still passes and one of 25 does not; "1.4.2" is kept, while "1.4 beta"
// becomes "other" because of the space.
std::string VersionLabel(const std::string& version) {
  if (version.empty() || version.size() > 24) return "other";
  for (char c : version) {
    const bool fine = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      c == '.' || c == '-' || c == '+' || c == '_';
    if (!fine) return "other";
  }
  return version;
}

std::optional<std::vector<OnlineClient>> ConsoleData::Clients() {
  if (!control_) return std::nullopt;
  return control_->OnlineClients(kClientsWaitMs);
}

std::vector<std::string> ConsoleData::LiveNodes() {
  return storage_.LiveNodes(config_.node_alive_timeout_ms);
}

// Loads the running rows, live figures, traffic and disabled ids once into maps keyed by mapping
// id, then looks each mapping up there, so only the mapping lists are queried per account.
std::vector<MappingView> ConsoleData::Mappings() {
  AdminStore& admin = storage_.admin();
  std::map<std::int64_t, InstanceRow> running;
  for (auto& row : admin.ListInstances()) running[row.mapping_id] = row;
  std::map<std::int64_t, int> visitors;
  for (const auto& live : admin.ListLive()) visitors[live.mapping_id] += live.visitors;
  std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> traffic;
  // Traffic rows also carry a node, so one mapping may have several; they are summed. Rows of 100
  // and 50 bytes in give 150.
  for (const auto& t : admin.TrafficByMapping()) {
    traffic[t.key].first += t.bytes_in;
    traffic[t.key].second += t.bytes_out;
  }
  const auto disabled_ids = admin.DisabledMappings();
  const std::set<std::int64_t> disabled(disabled_ids.begin(), disabled_ids.end());
  std::vector<MappingView> out;
  for (const Account& account : storage_.ListAccounts()) {
    for (Mapping& m : storage_.MappingsOfAccount(account.id)) {
      MappingView v;
      v.owner = account.name;
      auto run = running.find(m.id);
      v.running = run != running.end();
      // A running mapping shows the node its instance row names; a stopped one falls back to the
      // node of its line. The public address below depends on this choice.
      v.node_id = v.running ? run->second.node_id : NodeOfLine(config_, m);
      v.started = v.running ? run->second.started : 0;
      v.public_address = PublicAddress(config_, m, v.node_id);
      v.disabled = disabled.count(m.id) != 0;
      // Live rows left for a mapping without an instance row are not shown as visitors.
      if (v.running) v.visitors = visitors[m.id];
      v.bytes_in = traffic[m.id].first;
      v.bytes_out = traffic[m.id].second;
      // Moved last, because the lookups above still read m.id.
      v.mapping = std::move(m);
      out.push_back(std::move(v));
    }
  }
  return out;
}

// Lists the configured nodes first, in their order, then nodes known only from database rows, so
// the figures of a node removed from the settings still appear.
std::vector<NodeView> ConsoleData::Nodes() {
  AdminStore& admin = storage_.admin();
  const auto alive = LiveNodes();
  std::vector<NodeView> out;
  std::map<std::string, std::size_t> index;
  for (const NodeConfig& n : config_.nodes) {
    // Positions are stored instead of pointers, since push_back may move the elements.
    index[n.id] = out.size();
    NodeView v;
    v.id = n.id;
    v.name = n.name;
    v.alive = std::find(alive.begin(), alive.end(), n.id) != alive.end();
    out.push_back(std::move(v));
  }
  // Finds the view of a node or appends one with an empty name. The reference holds only until a
  // later call appends, so each use below finishes with it in the same expression.
  auto at = [&](const std::string& id) -> NodeView& {
    auto it = index.find(id);
    if (it == index.end()) {
      // The position is taken before the push_back below, which makes it the index of the new
      // element.
      it = index.emplace(id, out.size()).first;
      NodeView v;
      v.id = id;
      v.alive = std::find(alive.begin(), alive.end(), id) != alive.end();
      out.push_back(std::move(v));
    }
    return out[it->second];
  };
  for (const auto& row : admin.ListInstances()) ++at(row.node_id).mappings;
  for (const auto& live : admin.ListLive()) at(live.node_id).visitors += live.visitors;
  for (const auto& t : admin.TrafficByMapping()) {
    at(t.node_id).bytes_in += t.bytes_in;
    at(t.node_id).bytes_out += t.bytes_out;
  }
  return out;
}

// With a null list every account shows as offline, whether or not its client is connected.
std::vector<AccountView> ConsoleData::Accounts(const std::vector<OnlineClient>* online) {
  std::map<std::int64_t, std::string> plans;
  for (const Plan& p : storage_.ListPlans()) plans[p.id] = p.name;
  std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> traffic;
  for (const auto& t : storage_.admin().TrafficByAccount()) {
    traffic[t.key].first += t.bytes_in;
    traffic[t.key].second += t.bytes_out;
  }
  std::map<std::int64_t, int> running;
  for (const auto& row : storage_.admin().ListInstances()) ++running[row.account_id];
  std::vector<AccountView> out;
  for (Account& a : storage_.ListAccounts()) {
    AccountView v;
    // Checked with count first, so a missing plan gives "?" and not the empty name that operator[]
    // would insert.
    v.plan = plans.count(a.plan_id) ? plans[a.plan_id] : "?";
    if (online) {
      for (const auto& c : *online) v.online = v.online || c.account_id == a.id;
    }
    v.mappings = storage_.CountMappings(a.id);
    v.running = running[a.id];
    v.bytes_in = traffic[a.id].first;
    v.bytes_out = traffic[a.id].second;
    v.account = std::move(a);
    out.push_back(std::move(v));
  }
  return out;
}

// Totals come from the listed mappings, so traffic stored under a mapping that is no longer listed
// counts for its node but not here.
OverviewView ConsoleData::Overview(const std::vector<OnlineClient>* online) {
  OverviewView o;
  if (online) o.clients_online = static_cast<int>(online->size());
  o.accounts = static_cast<int>(storage_.ListAccounts().size());
  for (const auto& m : Mappings()) {
    ++o.mappings;
    if (m.running) ++o.mappings_running;
    o.visitors_online += m.visitors;
    o.bytes_in += m.bytes_in;
    o.bytes_out += m.bytes_out;
  }
  for (const auto& n : Nodes()) {
    ++o.nodes;
    if (n.alive) ++o.nodes_alive;
  }
  const std::int64_t now = NowEpochSeconds();
  // Rounds down to the minute and goes back 59 more, giving 60 buckets with the current,
  // unfinished one: now = 7265 starts at 7260 - 3540 = 3720. The next line does the same with 24
  // hours.
  o.last_hour = storage_.admin().TrafficSeries(now / 60 * 60 - 59 * 60, true, 0, 0);
  o.last_day = storage_.admin().TrafficSeries(now / 3600 * 3600 - 23 * 3600, false, 0, 0);
  return o;
}

std::string ConsoleData::Metrics() {
  MetricsText m;
  const auto online = Clients();
  // Without an answer both client families are left out, so a busy control server does not read as
  // zero clients. The login counters below need only control_ and stay.
  if (online) {
    m.Family("portlyn_clients_online", "gauge", "Clients logged in to this control server.");
    m.Sample({}, static_cast<std::int64_t>(online->size()));
    std::map<std::string, int> versions;
    for (const auto& c : *online) {
      std::string label = VersionLabel(c.version);
      // A label already counted keeps its own series after the cap is reached; only new ones are
      // folded together.
      if (!versions.count(label) && versions.size() >= kMaxVersionLabels) label = "other";
      ++versions[label];
    }
    m.Family("portlyn_client_info", "gauge", "Clients logged in, by the version they reported.");
    for (const auto& [version, count] : versions) m.Sample({{"version", version}}, count);
  }
  if (control_) {
    m.Family("portlyn_logins_total", "counter", "Logins accepted by this control server.");
    m.Sample({}, static_cast<std::int64_t>(control_->LoginsSucceeded()));
    m.Family("portlyn_login_failures_total", "counter",
             "Logins refused by this control server (wrong password, locked, limits).");
    m.Sample({}, static_cast<std::int64_t>(control_->LoginsFailed()));
  }
  const auto mappings = Mappings();
  const auto nodes = Nodes();
  std::map<std::pair<std::string, std::string>, int> running;
  for (const auto& n : nodes) {
    // Starts each combination at zero, so a series does not vanish when its last mapping stops.
    for (const char* protocol : {"TCP", "UDP", "HTTP"}) running[{protocol, n.id}] = 0;
  }
  for (const auto& v : mappings) {
    if (v.running) ++running[{v.mapping.protocol, v.node_id}];
  }
  m.Family("portlyn_mappings_running", "gauge", "Mappings running, by protocol and node.");
  for (const auto& [key, count] : running) {
    m.Sample({{"protocol", key.first}, {"node", key.second}}, count);
  }
  m.Family("portlyn_visitors_online", "gauge", "Visitors connected, by node.");
  for (const auto& n : nodes) m.Sample({{"node", n.id}}, n.visitors);
  m.Family("portlyn_node_up", "gauge", "1 while the node renews its liveness row in time.");
  for (const auto& n : nodes) m.Sample({{"node", n.id}}, n.alive ? 1 : 0);
  m.Family("portlyn_node_bytes_total", "counter",
           "Bytes relayed by each node: in from visitors, out to visitors.");
  for (const auto& n : nodes) {
    m.Sample({{"node", n.id}, {"direction", "in"}}, n.bytes_in);
    m.Sample({{"node", n.id}, {"direction", "out"}}, n.bytes_out);
  }
  m.Family("portlyn_mapping_bytes_total", "counter",
           "Bytes relayed for each mapping: in from visitors, out to visitors.");
  for (const auto& v : mappings) {
    const std::string id = std::to_string(v.mapping.id);
    m.Sample({{"mapping", id}, {"direction", "in"}}, v.bytes_in);
    m.Sample({{"mapping", id}, {"direction", "out"}}, v.bytes_out);
  }
  std::map<std::string, std::int64_t> refused;
  for (const auto& n : nodes) refused[n.id] = 0;
  // Overwrites the zeros set above and adds nodes that appear only in the refusal counts.
  for (const auto& [node, count] : storage_.admin().RefusedByNode()) refused[node] = count;
  m.Family("portlyn_visitors_refused_total", "counter",
           "Visitors turned away by a mapping's access list, by node.");
  for (const auto& [node, count] : refused) m.Sample({{"node", node}}, count);
  return m.Take();
}

std::string ConsoleData::OverviewText() {
  // Passes null because this text does not use clients_online; it counts the online accounts from
  // the database instead, which also works without a control server in the process.
  const OverviewView o = Overview(nullptr);
  std::string out;
  char line[256];
  // Values go straight to snprintf's variable arguments, so callers must pass C strings and cast
  // 64-bit figures to long long to match the formats.
  auto add = [&](const char* format, auto... values) {
    std::snprintf(line, sizeof line, format, values...);
    out += line;
  };
  std::int64_t hour_in = 0, hour_out = 0, day_in = 0, day_out = 0;
  for (const auto& p : o.last_hour) hour_in += p.bytes_in, hour_out += p.bytes_out;
  for (const auto& p : o.last_day) day_in += p.bytes_in, day_out += p.bytes_out;
  add("clients online    %d (every control server)\n",
      static_cast<int>(storage_.admin().OnlineAccounts().size()));
  add("accounts          %d\n", o.accounts);
  add("mappings          %d (%d running)\n", o.mappings, o.mappings_running);
  add("visitors online   %d\n", o.visitors_online);
  add("nodes alive       %d of %d\n", o.nodes_alive, o.nodes);
  add("traffic, 1 hour   in %lld B, out %lld B\n", static_cast<long long>(hour_in),
      static_cast<long long>(hour_out));
  add("traffic, 1 day    in %lld B, out %lld B\n", static_cast<long long>(day_in),
      static_cast<long long>(day_out));
  add("traffic, stored   in %lld B, out %lld B\n", static_cast<long long>(o.bytes_in),
      static_cast<long long>(o.bytes_out));
  out += "\nnodes\n";
  for (const auto& n : Nodes()) {
    add("  %-12s %-5s mappings %d, visitors %d\n", n.id.c_str(), n.alive ? "alive" : "down",
        n.mappings, n.visitors);
  }
  out += "\nrunning mappings\n";
  // Queried anew after the totals, so a mapping that started or stopped in between can make the
  // list differ from the count above.
  for (const auto& m : Mappings()) {
    if (!m.running) continue;
    add("  %lld %s (%s) %s on %s: %s, visitors %d, in %lld B, out %lld B\n",
        static_cast<long long>(m.mapping.id), m.mapping.nat_name.c_str(), m.owner.c_str(),
        m.mapping.protocol.c_str(), m.node_id.c_str(), m.public_address.c_str(), m.visitors,
        static_cast<long long>(m.bytes_in), static_cast<long long>(m.bytes_out));
  }
  return out;
}

}  // namespace portlyn::server
