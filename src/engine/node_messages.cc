// The NodeMessageHandler of the EngineLifecycle: every message a node sends on a
// node link, one at a time on the NodeMessageQueue's worker.
#include "app/log_writer.h"
#include "common/json_doc.h"
#include "engine/lifecycle.h"
#include "mapping/run_state.h"

namespace portlyn::engine {
namespace {

using mapping::kLinkRegistry;
using mapping::kManual;
using mapping::kNatId;
using mapping::kNatPack;
using mapping::kNatStatus;
using mapping::kNatToken;
using mapping::kStartMode;
using mapping::StateKey;

bool Has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::uint16_t PortOf(std::string_view text) {
  const std::int64_t port = common::TextToInt(text);
  return port > 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

}  // namespace

void EngineLifecycle::NodeMessageHandler(std::uint64_t link, const std::string& text) {
  common::JsonDoc doc;
  if (!doc.Parse(text)) return;
  const std::string type = doc.GetText("type");
  if (type == "back auth") {
    const std::string nnid = client_.store().Get(std::string(kLinkRegistry) + std::to_string(link));
    // Taken in one step: a second "back auth" finds nothing and sends an empty request.
    const std::string request =
        nnid.empty() ? std::string() : client_.store().Take(StateKey(kNatPack, nnid));
    NodeSend(link, request);
  } else if (type == "back start_nat") {
    OnBackStartNat(link, doc);
  } else if (type == "WSjoin_TCP" || type == "WSjoin_UDP" || type == "WSjoin_HTTP") {
    if (engine_) engine_->OnVisitorAnnounced(link, text);
  } else if (type == "back change_nat_info") {
    if (engine_) engine_->ApplyChangeNatInfo(text);
  } else if (type == "back getlist" || type == "back setlist") {
    OnAccessListReply(link, doc);
  }
}

void EngineLifecycle::OnBackStartNat(std::uint64_t link, common::JsonDoc& doc) {
  const std::string nnid = client_.store().Get(std::string(kLinkRegistry) + std::to_string(link));
  const int row = nnid.empty() ? -1 : list_.table().FindRow(nnid);
  const std::optional<mapping::MappingRecord> record = list_.table().Row(row);
  const std::string msg = doc.GetText("msg");
  if (!record) {
    // A link of no mapping (closed or removed meanwhile): nothing starts, and the
    // control server still hears how the start ended.
    if (msg == "ok") links_->Disconnect(link);
    ReportStart(row, nnid, doc, false);
    return;
  }
  bool started = false;
  bool again = false;  // the whole reply that follows the owner's confirmation
  std::string refusal;
  if (msg == "ok") {
    doc.SetText("sid", std::to_string(link));
    const std::string reply = doc.Serialise();
    MappingRow row_info;
    row_info.mapping_id = nnid;
    row_info.name = record->nat_name;
    row_info.protocol = record->protocol;
    row_info.local_ip = record->n_ip;
    row_info.local_port = PortOf(record->n_port);
    row_info.option_text = record->setting;
    WithRow(nnid, [&] {
      // A link the mapping no longer stands on (stopped, or started again since)
      // gets no instance.
      started = std::to_string(link) == Get(kNatId, nnid) &&
                Get(kNatStatus, nnid) != mapping::kIdle && engine_ != nullptr;
      if (!started) return;
      // A link serves one instance: a later start reply on it replaces the running
      // one, which goes first.
      std::string previous;
      {
        common::MutexLock lock(mutex_);
        auto it = link_tokens_.find(link);
        if (it != link_tokens_.end()) {
          previous = it->second;
          link_tokens_.erase(it);
        }
      }
      // The node's first reply holds only the token; once the start is confirmed
      // the whole reply follows with the same token and replaces the instance.
      again = previous == doc.GetText("token");
      if (!previous.empty() && !again) {
        DebugLine(nnid, "节点在同一连接上再次应答启动，原映射实例已关闭");
        TeardownToken(previous);
      }
      const std::string token = engine_->StartEngine(reply, row_info, &refusal);
      if (token.empty()) {
        started = false;
        Put(kNatToken, nnid, "");
        return;
      }
      common::MutexLock lock(mutex_);
      link_tokens_[link] = token;
    });
    if (started) {
      if (!again) client_.log().AppendToLogBox(row, kStartedLine, true);
    } else {
      if (!refusal.empty()) {
        DebugLine(nnid, refusal);
        client_.PostNotice("映射【" + record->nat_name + "】" + refusal);
      }
      links_->Disconnect(link);
    }
  } else {
    if (!Has(msg, kStartLimit) || Get(kStartMode, nnid) == kManual) {
      StopMapping(nnid, "【3】" + msg);
    } else {
      // An automatic start turned away at the plan's limit stays started; its link
      // has no use, and its close puts the mapping up for the ReconnectMonitor.
      links_->Disconnect(link);
    }
    if (Get(kStartMode, nnid) == kManual) client_.PostNotice(msg);
    if (msg == kNoSuchMapping) list_.RemoveMappingRow(nnid);
  }
  list_.RefreshCards();
  ReportStart(row, nnid, doc, started, refusal);
}

void EngineLifecycle::ReportStart(int row, const std::string& nnid, const common::JsonDoc& doc,
                                  bool started, const std::string& refusal) {
  std::string result = doc.GetText("msg");
  // The node started an instance the client did not take up: the report must not
  // say it runs.
  if (result == "ok" && !started) result = refusal.empty() ? std::string(kStartDropped) : refusal;
  const std::string cid = std::to_string(row);
  const bool answerable = row >= 0 && !nnid.empty();
  if (answerable) Remember(Requests::kReport, cid, nnid);
  if (!channel_.ReportStart(doc.GetText("token"), doc.GetText("nat_name"), result, cid) &&
      answerable) {
    Forget(Requests::kReport, cid, nnid);
  }
}

void EngineLifecycle::OnAccessListReply(std::uint64_t link, const common::JsonDoc& doc) {
  AccessListReply reply;
  reply.type = doc.GetText("type");
  reply.nnid = client_.store().Get(std::string(kLinkRegistry) + std::to_string(link));
  reply.mode = doc.GetText("mode");
  if (reply.type == "back getlist") reply.text = doc.GetText("text");
  reply.summary = "有效 IP：" + doc.GetText("num1") + " 条，关键词：" + doc.GetText("num2") + " 个";
  {
    common::MutexLock lock(mutex_);
    reply.count = access_list_.count + 1;
    access_list_ = reply;
  }
  // A node that did not do it says why in "msg" (none, or "ok": done); the reason is
  // shown as a short text, cut at a character's start.
  std::string failure = doc.GetText("msg");
  if (failure == "ok") failure.clear();
  constexpr std::size_t kMaxFailureBytes = 300;
  if (failure.size() > kMaxFailureBytes) {
    std::size_t cut = kMaxFailureBytes;
    while (cut > 0 && (static_cast<unsigned char>(failure[cut]) & 0xC0) == 0x80) --cut;
    failure.resize(cut);
  }
  // The console's list editor shows it (and tells of a save).
  list_.access_lists().OnReply(reply.nnid, reply.type, reply.mode, reply.text, doc.GetText("num1"),
                               doc.GetText("num2"), failure);
}

}  // namespace portlyn::engine
