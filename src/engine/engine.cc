/*
 * Turns a node's reply into a running instance and keeps that instance's records, token buckets
 * and map entry in step until teardown. StartEngine checks the reply, starts the instance, writes
 * its records to the store and publishes it in the map; visitor announcements then find it by
 * token, and the views read their figures back from the store. start_mu_ serialises starting,
 * announcing, changing limits, restarting and tearing down, while instances_mu_ guards just the
 * map and the token list. Where both are needed, start_mu_ is taken first.
 */
#include "engine/engine.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/json_doc.h"
#include "common/net/io_pool.h"
#include "common/text_codec.h"
#include "engine/bandwidth_limiter.h"
#include "engine/descriptor_budget.h"
#include "engine/engine_instance.h"
#include "engine/engine_texts.h"
#include "engine/memory_trim.h"
#include "engine/proxy_header.h"

namespace portlyn::engine {
namespace {

using common::TextToInt;

// Prefixes of the EngineRecord; the teardown removes every one of them.
constexpr std::string_view kRecordPrefixes[] = {
    "nnid=",        "nname=",  "nprotocol=", "nip=",      "nport=",    "wip=",
    "wport=",       "aid=",    "aid2=",      "speed=",    "buffer=",   "buffer_num=",
    "jd_buffer=",   "maxcon=", "fm=",        "compress=", "encrypt=",  "proxy_protocol=",
    "starttime=",   "upflow=", "downflow=",  "request=",  "firewall=", "compressflow=",
    "encryptflow=", "pubport="};

std::string Member(const common::JsonDoc& doc, std::string_view name) { return doc.GetText(name); }

// A limit from the node as a number within [0, high].
std::int64_t NodeLimit(std::string_view text, std::int64_t high) {
  // Clamping turns a negative figure into 0, so callers need to treat only 0 as a special case.
  return std::clamp<std::int64_t>(TextToInt(text), 0, high);
}

double NowSeconds() {
  // The steady clock keeps speed samples right when the wall clock is set; its values mean
  // something only as differences.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// "节省 2 KB" / "消耗 40 B" from a signed balance; zero shows with zero_word.
std::string BalanceText(std::int64_t v, std::string_view zero_word) {
  if (v == 0) return std::string(zero_word) + "0 B";
  std::string text = ByteText(v);
  // The word already tells the direction, so substr(1) cuts off the minus sign.
  if (v < 0) return "节省 " + text.substr(1);
  return "消耗 " + text;
}

}  // namespace

// Only text that is not readable JSON gives nullopt. The fields are not checked here: an
// announcement whose token matches no instance is dealt with by OnVisitorAnnounced.
std::optional<VisitorAnnouncement> VisitorAnnouncement::Parse(std::string_view json) {
  common::JsonDoc doc;
  if (!doc.Parse(json)) return std::nullopt;
  VisitorAnnouncement a;
  a.type = doc.GetText("type");
  a.token = doc.GetText("token");
  a.ip = doc.GetText("ip");
  a.port = doc.GetText("port");
  a.location = doc.GetText("location");
  a.time = doc.GetText("time");
  a.wsocket = doc.GetText("wsocket");
  a.wid = doc.GetText("wid");
  a.status = doc.GetText("status");
  a.jd_buffer = doc.GetText("jd_buffer");
  return a;
}

// hardware_concurrency may return 0 when the count is unknown; the clamp then gives 2 threads.
// With 8 cores it gives 8, with 64 it gives 16. A positive io_threads is used as it is.
Engine::Engine(EngineOptions options)
    : options_(std::move(options)),
      node_sealer_(options_.node_public_key),
      store_(*options_.store),
      limiter_(std::make_unique<BandwidthLimiter>(store_, options_.shutdown)),
      io_pool_(std::make_unique<net::IoPool>(
          options_.io_threads > 0
              ? options_.io_threads
              : std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 16))) {
  // Created in the body because its callback goes through VisitorCount to the instance map, which
  // must be constructed by then.
  trim_ = std::make_unique<MemoryTrim>(io_pool_->context(), [this] { return VisitorCount(); });
  // This reads the limit in effect now, so RaiseDescriptorLimit has to run before the engine is
  // built for the larger limit to count. An option of 0 means derive the figure from the limit.
  const std::size_t limit = DescriptorLimit();
  max_visitors_ = options_.max_visitors != 0 ? options_.max_visitors : DefaultVisitorCap(limit);
  visitor_descriptors_ =
      options_.visitor_descriptors != 0 ? options_.visitor_descriptors : VisitorDescriptors(limit);
}

// The order matters: instances go while the pool still runs their work, then the pool stops, and
// only then go the two objects its threads may still call. The limiter in particular must outlive
// the timers of ChargeOnLane.
Engine::~Engine() {
  TeardownAll();
  io_pool_->Stop();
  trim_.reset();
  limiter_.reset();
}

// Hands out a shared reference, so a caller can go on using the instance while a teardown takes it
// out of the map. Null means that no instance with this token is running.
std::shared_ptr<EngineInstance> Engine::Find(std::string_view token) const {
  common::MutexLock lk(instances_mu_);
  auto it = instances_.find(std::string(token));
  return it == instances_.end() ? nullptr : it->second;
}

bool Engine::HasInstance(std::string_view token) const { return Find(token) != nullptr; }

std::vector<std::string> Engine::EngineList() const {
  common::MutexLock lk(instances_mu_);
  return engine_list_;
}

std::size_t Engine::VisitorCount() const {
  // Under the lock, so that no instance is let go on the caller's (pool) thread.
  common::MutexLock lk(instances_mu_);
  std::size_t n = 0;
  for (const auto& [token, inst] : instances_) n += inst->VisitorCount();
  return n;
}

// Unlike VisitorCount this counts on a copy of the references, outside the lock. The copy may hold
// the last reference to an instance torn down meanwhile, which is then destroyed on the calling
// thread.
std::size_t Engine::VisitorDescriptorsInUse() const {
  std::vector<std::shared_ptr<EngineInstance>> all;
  {
    common::MutexLock lk(instances_mu_);
    for (const auto& [token, inst] : instances_) all.push_back(inst);
  }
  std::size_t n = 0;
  for (const auto& inst : all) n += inst->DescriptorsInUse();
  return n;
}

// Returns the token on success and an empty string otherwise. refusal, which may be null, is
// filled for a bad key, address or protocol, but not for unreadable JSON or a missing token. These
// checks come before the teardown, so a refused reply leaves an instance already running under the
// token untouched.
std::string Engine::StartEngine(std::string_view reply_json, const MappingRow& row,
                                std::string* refusal) {
  common::JsonDoc doc;
  if (!doc.Parse(reply_json)) return {};
  const std::string token = Member(doc, "token");
  if (token.empty()) return {};
  const std::string encrypt = Member(doc, "encrypt");
  // The key's bytes as they travelled (the wire's code page).
  const std::string key = common::Utf8ToGbk(encrypt);
  // An empty key passes, as it means no encryption. The length counts GBK bytes: 8 common Chinese
  // characters make 16 bytes here, though they take 24 in UTF-8.
  if (!key.empty() && key.size() < kMinPayloadKeyBytes) {
    // The cipher refuses such a key on both ends: every pack would be dropped.
    if (refusal != nullptr) {
      *refusal = "节点下发的加密密钥只有 " + std::to_string(key.size()) +
                 " 字节（至少 16 字节），映射未启动";
    }
    return {};
  }
  // The local address is the mapping's own (what the user entered): a node naming
  // another one would have visitors relayed to a host the user never chose.
  const std::string reply_ip = Member(doc, "n_ip");
  const std::string reply_port = Member(doc, "n_port");
  const bool row_has_address = !row.local_ip.empty() || row.local_port != 0;
  if (row_has_address && ((!reply_ip.empty() && reply_ip != row.local_ip) ||
                          (!reply_port.empty() && TextToInt(reply_port) != row.local_port))) {
    if (refusal != nullptr) {
      *refusal = "节点下发的本地地址 " + reply_ip + ":" + reply_port + " 与映射的本地地址 " +
                 row.local_ip + ":" + std::to_string(row.local_port) + " 不符，映射未启动";
    }
    return {};
  }
  // The reply's protocol wins; without one the row's.
  const std::string reply_protocol = Member(doc, "protocol");
  const std::optional<app::Protocol> named = reply_protocol.empty()
                                                 ? std::optional<app::Protocol>(row.protocol)
                                                 : app::ParseProtocol(reply_protocol);
  if (!named) {
    if (refusal != nullptr) {
      *refusal = "节点下发的协议 " + reply_protocol + " 不是 TCP、UDP 或 HTTP，映射未启动";
    }
    return {};
  }
  const app::Protocol protocol = *named;
  // TeardownEngine takes start_mu_ itself, so it must return before the lock is taken below;
  // calling it under the lock would deadlock.
  TeardownEngine(token);
  common::MutexLock start(start_mu_);

  // The mapping's id comes from the row, else from the id stored under the reply's sid, else from
  // the reply's nnid.
  std::string mapping_id = row.mapping_id;
  if (mapping_id.empty() && doc.Has("sid")) {
    mapping_id = store_.Get("list_nnid" + Member(doc, "sid"));
  }
  if (mapping_id.empty()) mapping_id = Member(doc, "nnid");
  // Keyed by mapping id, not by token, so TeardownEngine leaves this entry in place; the next
  // start of the mapping overwrites it.
  if (!mapping_id.empty()) store_.Put("list_nattoken" + mapping_id, token);

  auto or_row = [](std::string v, std::string_view fallback) {
    return v.empty() ? std::string(fallback) : v;
  };
  InstanceConfig cfg;
  cfg.token = token;
  cfg.mapping_id = mapping_id;
  cfg.name = or_row(Member(doc, "nat_name"), row.name);
  cfg.family = protocol;
  cfg.local_ip = row_has_address ? row.local_ip : reply_ip;
  const std::string local_port = row_has_address ? std::to_string(row.local_port) : reply_port;
  cfg.local_port = static_cast<std::uint16_t>(TextToInt(local_port));
  cfg.node_ip = Member(doc, "ip");
  cfg.node_port = static_cast<std::uint16_t>(TextToInt(Member(doc, "port")));
  const std::string compress = Member(doc, "compress");
  cfg.transforms.compress = compress == "1";
  cfg.transforms.key = key;
  cfg.transforms.round_constant = options_.round_constant;
  cfg.proxy_version = ProxyVersionFromOptions(row.option_text);
  const std::string fm = Member(doc, "fm");
  // Every limit is cut to a sane range; a plan speed of 0 or less would never
  // refill the bucket, so it means no limit.
  const std::int64_t speed_mbit = NodeLimit(Member(doc, "speed"), kMaxRateMbit);
  const std::int64_t buffer_s = NodeLimit(Member(doc, "buffer"), kMaxBurstSeconds);
  const std::int64_t buffer_num_mbit = NodeLimit(Member(doc, "buffer_num"), kMaxRateMbit);
  const std::int64_t jd_buffer_mbit = NodeLimit(Member(doc, "jd_buffer"), kMaxRateMbit);
  cfg.unlimited = TextToInt(fm) != 0 || speed_mbit == 0;
  std::int64_t threads = TextToInt(Member(doc, "thread"));
  // A missing or non-positive figure gives 2 threads, and 500 is cut to 64.
  cfg.threads = threads > 0 ? static_cast<int>(std::min<std::int64_t>(threads, 64)) : 2;
  // The node's connection cap counts only below the client's own.
  std::int64_t max_con = TextToInt(Member(doc, "jd_con"));
  // With a client cap of 80, a node figure of 200 gives 80, 50 gives 50, and 0 or less gives 80.
  cfg.max_connections =
      max_con > 0 ? std::min(static_cast<std::size_t>(max_con), max_visitors_) : max_visitors_;
  // Handles name the record keys and the bucket sets. A UDP mapping has no local handle; 0 stands
  // for none in the checks below and in TeardownEngine.
  cfg.node_handle = next_handle_.fetch_add(1);
  if (cfg.family != app::Protocol::kUdp) cfg.local_handle = next_handle_.fetch_add(1);

  auto inst = std::make_shared<EngineInstance>(
      EngineShared{store_, *limiter_, *io_pool_, *trim_, options_, node_sealer_, next_handle_},
      cfg);
  // The instance runs before its records, buckets and map entry exist. An announcement arriving in
  // between waits in OnVisitorAnnounced for start_mu_, so it finds all of them.
  inst->Start();

  const std::string speed = Member(doc, "speed");
  const std::string buffer = Member(doc, "buffer");
  const std::string buffer_num = Member(doc, "buffer_num");
  const std::string jd_buffer = Member(doc, "jd_buffer");
  // The records keep the node's text as it came, while the limiter gets the clamped numbers. A new
  // key ending in the token needs its prefix in kRecordPrefixes, or teardown leaves it behind.
  store_.Put("jd_buffer=" + token, jd_buffer);
  store_.Put("aid=" + token, std::to_string(cfg.node_handle));
  // The way back from a handle to its token, and so to the records kept under that token.
  // TeardownEngine removes these keys separately, since they end in the handle.
  store_.Put("token=" + std::to_string(cfg.node_handle), token);
  if (cfg.local_handle != 0) {
    store_.Put("aid2=" + token, std::to_string(cfg.local_handle));
    store_.Put("token=" + std::to_string(cfg.local_handle), token);
  }
  store_.Put("wip=" + token, cfg.node_ip);
  store_.Put("wport=" + token, Member(doc, "port"));
  // Where visitors reach the mapping: its remote port, or the node's HTTP front.
  store_.Put("pubport=" + token, Member(doc, "wport"));
  store_.Put("compress=" + token, compress);
  store_.Put("encrypt=" + token, encrypt);
  store_.Put("nname=" + token, cfg.name);
  store_.Put("nprotocol=" + token, std::string(app::ProtocolText(cfg.family)));
  store_.Put("nip=" + token, cfg.local_ip);
  store_.Put("nport=" + token, local_port);
  store_.Put("speed=" + token, speed);
  store_.Put("buffer=" + token, buffer);
  store_.Put("buffer_num=" + token, buffer_num);
  store_.Put("maxcon=" + token, Member(doc, "maxcon"));
  store_.Put("nnid=" + token, or_row(Member(doc, "nnid"), mapping_id));
  store_.Put("fm=" + token, fm);
  if (cfg.proxy_version != 0) {
    store_.Put("proxy_protocol=" + token, std::to_string(cfg.proxy_version));
  }
  store_.Put("starttime=" + token, LocalDateTimeText(std::time(nullptr)));

  // Each handle gets a bucket set of its own with the same limits, so the two agents do not draw
  // on each other's tokens.
  limiter_->InitBuckets(cfg.node_handle, speed_mbit, buffer_s, buffer_num_mbit, jd_buffer_mbit);
  if (cfg.local_handle != 0) {
    limiter_->InitBuckets(cfg.local_handle, speed_mbit, buffer_s, buffer_num_mbit, jd_buffer_mbit);
  }
  {
    common::MutexLock lk(instances_mu_);
    // Published last: from here on Find returns the instance, with its records and buckets already
    // in place.
    instances_[token] = inst;
    // A token started again (the node's whole reply after its first) keeps its place.
    if (std::find(engine_list_.begin(), engine_list_.end(), token) == engine_list_.end()) {
      // Tokens are not taken off this list at teardown, so EngineList may name instances that no
      // longer run.
      engine_list_.push_back(token);
    }
  }
  return token;
}

void Engine::OnVisitorAnnounced(std::uint64_t node_link_id, std::string_view json) {
  if (auto a = VisitorAnnouncement::Parse(json)) OnVisitorAnnounced(node_link_id, *a);
}

// There are three outcomes. An announcement with a status is a visitor the node already turned
// away, so it is just counted and logged. A visitor for a missing instance or beyond a cap is
// refused to the node. The rest go to the instance, which makes the connection.
void Engine::OnVisitorAnnounced(std::uint64_t node_link_id, const VisitorAnnouncement& a) {
  const std::string& token = a.token;
  // Held against a teardown: the counters and records of an instance are written
  // only while it exists, so none is left behind once it is gone.
  common::MutexLock start(start_mu_);
  std::shared_ptr<EngineInstance> inst = Find(token);
  // Counted before the outcome is known, so visitors turned away are included in the requests.
  if (inst) store_.Add("request=" + token, 1);
  const std::string name = store_.Get("nname=" + token);
  const std::uint64_t aid = static_cast<std::uint64_t>(TextToInt(store_.Get("aid=" + token)));
  std::string_view kind = app::ProtocolText(app::Protocol::kTcp);
  // The size check keeps substr within the text. "WSjoin_UDP" gives UDP; a type of 7 characters or
  // fewer is logged as TCP. The view points into a.type, which outlives the log calls.
  if (a.type.size() > 7) kind = std::string_view(a.type).substr(7);  // "WSjoin_" + kind
  // start_mu_ is held while this callback and node_send run, so neither may call a method that
  // takes it, such as TeardownEngine or DisconnectAll.
  auto log = [&](std::string_view text) {
    if (options_.connection_log) options_.connection_log(kind, name, text);
  };
  if (!a.status.empty()) {
    if (inst) store_.Add("firewall=" + token, 1);
    log("[0] " + a.status + "，连接IP：" + a.ip + "，所属地区：" + a.location);
    return;
  }
  // Past the instance's cap, or with no descriptors left for visitors beyond the
  // reserve, the visitor is turned away as the node would be told of a dead handle.
  const bool full =
      inst && aid != 0 &&
      (inst->VisitorCount() >= inst->config().max_connections ||
       VisitorDescriptorsInUse() + inst->DescriptorsPerVisitor() > visitor_descriptors_);
  // Example for the descriptor cap: with 640 allowed and 639 in use, a visitor needing 2 would
  // make 641 and is refused; with 638 in use it makes exactly 640 and is let in.
  if (aid == 0 || !inst || full) {
    // The refusal repeats the announcement's type behind "back ", with its wsocket and wid
    // unchanged: "WSjoin_TCP" goes back as "back WSjoin_TCP".
    common::JsonDoc refusal;
    refusal.SetText("type", "back " + a.type);
    refusal.SetText("wsocket", a.wsocket);
    refusal.SetText("wid", a.wid);
    if (options_.node_send) options_.node_send(node_link_id, refusal.Serialise());
    if (full) {
      log("[0] 连接数已达上限（" + std::to_string(inst->config().max_connections) +
          "），已拒绝访客，连接IP：" + a.ip + "，所属地区：" + a.location);
    } else {
      log("[0] 映射句柄异常，建议重新启动映射");
    }
    return;
  }
  inst->Announce(a);
}

void Engine::ApplyChangeNatInfo(std::string_view json) {
  common::JsonDoc doc;
  if (!doc.Parse(json)) return;
  const std::string token = doc.GetText("nat_token");
  if (token.empty()) return;
  // Only a running instance takes new limits; a stale token would leave keys behind.
  common::MutexLock start(start_mu_);
  if (!Find(token)) return;
  store_.Put("speed=" + token, doc.GetText("speed"));
  store_.Put("maxcon=" + token, doc.GetText("maxcon"));
  store_.Put("buffer=" + token, doc.GetText("buffer"));
  store_.Put("buffer_num=" + token, doc.GetText("buffer_num"));
  BandwidthLimiter::Limits limits;
  // Cut to the sane range; a speed of 0 or less (which would never refill) leaves
  // the speed as it was.
  const std::int64_t speed = NodeLimit(doc.GetText("speed"), kMaxRateMbit);
  // An unset speed tells SetLimits to keep the present one. The other three are always set, so a 0
  // there does replace the old value.
  if (speed > 0) limits.speed = speed;
  limits.buffer = NodeLimit(doc.GetText("buffer"), kMaxBurstSeconds);
  limits.buffer_num = NodeLimit(doc.GetText("buffer_num"), kMaxRateMbit);
  limits.jd_buffer = NodeLimit(doc.GetText("jd_buffer"), kMaxRateMbit);
  // Both sets: the sender charges the LocalAgent's.
  for (const char* prefix : {"aid=", "aid2="}) {
    // The handles are looked up through the records. A UDP mapping has no aid2= entry, so its
    // second round reads 0 and is skipped.
    auto n = static_cast<std::uint64_t>(TextToInt(store_.Get(prefix + token)));
    if (n != 0) limiter_->SetLimits(n, limits);
  }
}

// Takes the instance out of the map first, so that no new caller finds it, then marks it gone,
// clears its records and buckets and shuts it down. An unknown token is a no-op, which lets
// StartEngine call this unconditionally.
void Engine::TeardownEngine(std::string_view token_view) {
  const std::string token(token_view);
  common::MutexLock start(start_mu_);
  std::shared_ptr<EngineInstance> inst;
  {
    common::MutexLock lk(instances_mu_);
    auto it = instances_.find(token);
    if (it == instances_.end()) return;
    // Moved out rather than dropped, so that the shutdown runs without instances_mu_ and the
    // instance stays alive until this method returns.
    inst = std::move(it->second);
    instances_.erase(it);
  }
  inst->MarkGone();
  const InstanceConfig& cfg = inst->config();
  auto remove_record = [&] {
    for (std::string_view prefix : kRecordPrefixes) store_.Remove(std::string(prefix) + token);
    store_.Remove("token=" + std::to_string(cfg.node_handle));
    if (cfg.local_handle != 0) store_.Remove("token=" + std::to_string(cfg.local_handle));
  };
  remove_record();
  // The buckets go before Shutdown: removing a set wakes the senders waiting on it, so handlers
  // need not sit out their wait for tokens while the instance closes.
  limiter_->RemoveBuckets(cfg.node_handle);
  if (cfg.local_handle != 0) limiter_->RemoveBuckets(cfg.local_handle);
  inst->Shutdown();
  // Handlers that were running during the removal may have counted once more.
  remove_record();
}

void Engine::TeardownAll() {
  // EngineList returns a copy, so no lock is held across the teardowns; tokens that have already
  // stopped return at once.
  for (const std::string& token : EngineList()) TeardownEngine(token);
}

// Joins the node agent's live connections with the records kept under its handle and the
// connection id. An unknown token or an instance without a node agent gives an empty list.
std::vector<VisitorRow> Engine::Visitors(std::string_view token) const {
  std::vector<VisitorRow> rows;
  std::shared_ptr<EngineInstance> inst = Find(token);
  if (!inst || inst->node_agent() == nullptr) return rows;
  const std::uint64_t a = inst->config().node_handle;
  const std::time_t now = std::time(nullptr);
  for (net::ConnId c : inst->node_agent()->AllConnectionIds()) {
    // A connection without an address record is left out; ForgetVisitor relies on this to hide a
    // row.
    if (!store_.Exists(RecordKey("con_ip", a, c))) continue;
    VisitorRow row;
    row.id = c;
    row.address = store_.Get(RecordKey("con_ip", a, c));
    row.port = store_.Get(RecordKey("con_port", a, c));
    row.region = store_.Get(RecordKey("con_location", a, c));
    row.online_seconds = OnlineSeconds(store_.Get(RecordKey("con_time", a, c)), now);
    row.online_time = ClockDuration(row.online_seconds);
    row.received_bytes = TextToInt(store_.Get(RecordKey("con_flowup", a, c)));
    row.received = ByteText(row.received_bytes);
    row.sent_bytes = TextToInt(store_.Get(RecordKey("con_flowdown", a, c)));
    row.sent = ByteText(row.sent_bytes);
    rows.push_back(std::move(row));
  }
  return rows;
}

void Engine::ForgetVisitor(std::string_view token, std::uint64_t visitor_id) {
  std::shared_ptr<EngineInstance> inst = Find(token);
  if (!inst) return;
  const std::uint64_t a = inst->config().node_handle;
  // Only the descriptive records go. The connection stays open, and its time and traffic records
  // are left alone.
  for (std::string_view field : {"con_ip", "con_port", "con_location"}) {
    store_.Remove(RecordKey(field, a, visitor_id));
  }
}

// visitor_id is the node agent's connection id, the same value that Visitors puts into row.id.
bool Engine::DisconnectVisitor(std::string_view token, std::uint64_t visitor_id) {
  std::shared_ptr<EngineInstance> inst = Find(token);
  return inst && inst->node_agent() != nullptr && inst->node_agent()->Disconnect(visitor_id, true);
}

bool Engine::DisconnectAll(std::string_view token) {
  // Keeps a start or teardown of the same token from running while the node agent is being
  // replaced.
  common::MutexLock start(start_mu_);
  std::shared_ptr<EngineInstance> inst = Find(token);
  if (!inst || inst->config().node_handle == 0) return false;
  return inst->RestartNodeAgent();
}

std::pair<int, int> Engine::VisitorLanes(std::string_view token, std::uint64_t visitor_id) const {
  std::shared_ptr<EngineInstance> inst = Find(token);
  return inst ? inst->VisitorLanes(visitor_id) : std::pair<int, int>{-1, -1};
}

std::pair<std::size_t, std::size_t> Engine::QueuedBytes(std::string_view token,
                                                        std::uint64_t visitor_id) const {
  std::shared_ptr<EngineInstance> inst = Find(token);
  return inst ? inst->QueuedBytes(visitor_id) : std::pair<std::size_t, std::size_t>{0, 0};
}

// Builds the card's texts from the records and the live connection count. previous belongs to the
// caller and carries the last total and time from call to call; with null, or a negative time in
// it, the speed is the average since the start.
CardStats Engine::Stats(std::string_view token_view, SpeedSample* previous) {
  const std::string token(token_view);
  CardStats s;
  std::shared_ptr<EngineInstance> inst = Find(token);
  if (inst && inst->node_agent() != nullptr) {
    s.online = static_cast<std::int64_t>(inst->node_agent()->ConnectionCount());
  }
  // "maxcon=" holds "TCP / UDP / HTTP"; a missing figure reads 0.
  std::string maxcon = store_.Get("maxcon=" + token);
  std::vector<std::string> parts;
  // "10 / 20 / 5" splits into 10, 20 and 5; the step of 3 skips the separator. An empty record
  // still yields one empty part.
  for (std::size_t pos = 0;;) {
    std::size_t next = maxcon.find(" / ", pos);
    parts.push_back(maxcon.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    if (next == std::string::npos) break;
    pos = next + 3;
  }
  // The record holds the protocol's text as the instance wrote it.
  const std::optional<app::Protocol> protocol =
      app::ParseProtocol(store_.Get("nprotocol=" + token));
  const auto index =
      static_cast<std::size_t>(app::ProtocolIndex(protocol.value_or(app::Protocol::kTcp)));
  // A plan that names one figure for all protocols limits each of them by it.
  std::string limit = index < parts.size() ? parts[index] : std::string();
  // With a record of "50", a UDP mapping finds no second part and falls back to 50.
  if (limit.empty() && !parts.empty()) limit = parts[0];
  s.connections = std::to_string(s.online) + " / " + (limit.empty() ? "0" : limit);
  s.total_bytes =
      TextToInt(store_.Get("upflow=" + token)) + TextToInt(store_.Get("downflow=" + token));
  s.traffic = ByteText(s.total_bytes);
  const std::time_t now = std::time(nullptr);
  const std::int64_t running = OnlineSeconds(store_.Get("starttime=" + token), now);
  s.running_time = ClockDuration(running);
  std::int64_t rate = 0;
  const double t = NowSeconds();
  const bool first = previous == nullptr || previous->time < 0;
  // Example: a last sample of 1000 bytes at second 10 and a total of 5096 at second 12 give 4096 /
  // 2 = 2048 bytes per second.
  const double elapsed = first ? static_cast<double>(running) : t - previous->time;
  const std::int64_t before = first ? 0 : previous->total;
  // Two calls at the same instant, or a first call within the starting second, leave the rate at 0
  // instead of dividing by 0.
  if (elapsed > 0) {
    rate = static_cast<std::int64_t>(static_cast<double>(s.total_bytes - before) / elapsed);
  }
  if (previous != nullptr) *previous = {s.total_bytes, t};
  // The rate is negative when the total has fallen since the last sample, as after a restart that
  // removed the counters; it then shows as zero.
  s.speed = rate < 0 ? "0 KB/s" : ByteText(rate) + "/s";
  s.requests = std::to_string(TextToInt(store_.Get("request=" + token))) + " 次";
  s.turned_away = std::to_string(TextToInt(store_.Get("firewall=" + token))) + " 次";
  // The same test for "1" that switched compression on in StartEngine, so the card shows a balance
  // only where the transform runs.
  s.compression = store_.Get("compress=" + token) == "1"
                      ? BalanceText(TextToInt(store_.Get("compressflow=" + token)), "节省 ")
                      : "未启用";
  s.encryption = store_.Get("encrypt=" + token).empty()
                     ? "未启用"
                     : BalanceText(TextToInt(store_.Get("encryptflow=" + token)), "消耗 ");
  return s;
}

}  // namespace portlyn::engine
