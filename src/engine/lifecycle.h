// EngineLifecycle: the life of every started mapping, from the start request and
// the node address on the control channel through the node link, its "auth" and
// heartbeat, the node's messages and the engine instance, to stop, restart,
// automatic reconnection, the service's commands, plan changes and logout. It owns
// the NodeLinkAgent, the Engine (the instances and their relays) and the
// ReconnectMonitor. A component of the shell; every thread it starts is joined by
// its destructor. Node messages run on the NodeMessageQueue's worker, link events
// on the agent's workers; the rest any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "app/client.h"
#include "common/thread_annotations.h"
#include "control/control_channel.h"
#include "control/control_hooks.h"
#include "control/network_check.h"
#include "control/service_panels.h"
#include "control/version_check.h"
#include "engine/engine.h"
#include "engine/node_link.h"
#include "mapping/mapping_list.h"
#include "mapping/mapping_runner.h"

namespace portlyn::mapping {
class CardBoard;
}

namespace portlyn::engine {

inline constexpr std::string_view kStartedLine = "芜湖，看见这条消息，说明你的映射启动成功啦！";
inline constexpr std::string_view kNodeTimeout = "连接服务器节点超时";
inline constexpr std::string_view kStartLimit = "启动映射数量已上限至最大";
inline constexpr std::string_view kNoSuchMapping = "映射名称不存在";
inline constexpr std::string_view kReasonSendFailed = "启动映射失败";
inline constexpr std::string_view kReasonServerStop = "服务器远程停止";
// The start report's result when the node started a mapping the client no longer
// runs on that link (stopped, restarted or removed meanwhile).
inline constexpr std::string_view kStartDropped = "映射已停止或已重新启动，本次启动作废";

struct LifecycleOptions {
  // One pass of the ReconnectMonitor, and its pause after a row it restarted.
  std::chrono::milliseconds monitor_tick{1000};
  std::chrono::milliseconds row_pause{10};
  std::chrono::milliseconds heartbeat_tick{1000};
  // The pause after each link's "change_nat_info".
  std::chrono::milliseconds limit_pause{100};
  // Engine options other than the store, the key and the callbacks it sets itself.
  std::size_t high_water = 256u << 10;
  std::size_t low_water = 64u << 10;
  std::size_t queued_budget = 32u << 20;
  // 0: the setting "映射最大连接数", else the descriptor limit decides (EngineOptions).
  std::size_t max_visitors = 0;
  std::size_t visitor_descriptors = 0;
};

// The last answer of the node to an access-list request, for the list editor.
struct AccessListReply {
  std::string type;         // "back getlist" or "back setlist"
  std::string nnid;         // the mapping of the link it came on
  std::string mode;         // "黑名单" or "白名单"
  std::string text;         // the list ("back getlist" only)
  std::string summary;      // "有效 IP：" + num1 + " 条，关键词：" + num2 + " 个"
  std::uint64_t count = 0;  // replies so far
};

class EngineLifecycle : public app::Component,
                        public control::EngineHooks,
                        public mapping::MappingRunner {
 public:
  EngineLifecycle(app::Client& client, control::ControlChannel& channel, mapping::MappingList& list,
                  LifecycleOptions options = {});
  ~EngineLifecycle() override;
  EngineLifecycle(const EngineLifecycle&) = delete;
  EngineLifecycle& operator=(const EngineLifecycle&) = delete;

  // Called before the destructor's own steps (see AddMappingParts).
  void SetBeforeStop(std::function<void()> before_stop) { before_stop_ = std::move(before_stop); }

  // Component.
  void Create() override;
  void Start() override;
  void Quit() override;

  // MappingRunner.
  void StartMapping(std::string_view nnid, std::string_view auto_value, bool automatic,
                    bool silent) override;
  void StopMapping(std::string_view nnid, std::string_view reason) override;
  void RestartMapping(std::string_view nnid, std::string_view reason) override;
  void QuickRestart(std::string_view nnid) override;
  void ServerCommand(std::string_view nnid, std::string_view command) override;
  void MappingRemoved(std::string_view nnid) override;
  void NodeAddressReply(const std::string& cid, const std::string& msg, const std::string& ip,
                        const std::string& port) override;
  void StartReportReply(const std::string& cid, const std::string& msg) override;

  // EngineHooks.
  std::size_t NodeLinkCount() override;
  void PushLimitChange(const std::string& login_name) override;
  void TeardownAll() override;
  // The replies of every request sent on the closed connection are lost: their
  // entries go, so that no later reply with the same cid is taken for them.
  void ControlClosed() override;

  // The access-list editor's requests on the mapping's node link; false without one.
  bool RequestAccessList(std::string_view nnid, std::string_view mode);
  bool SaveAccessList(std::string_view nnid, std::string_view mode, std::string_view text);
  AccessListReply LastAccessList() const;

  // NodeSend: one message (UTF-8 JSON) encrypted on a node link.
  bool NodeSend(std::uint64_t link, std::string_view text);
  // Runs one decrypted node message (UTF-8 JSON); the NodeMessageQueue's handler.
  void NodeMessageHandler(std::uint64_t link, const std::string& text);

  // Diagnostics (and tests): the engine, the node link agent.
  Engine* engine() { return engine_.get(); }
  NodeLinkAgent* node_links() { return links_.get(); }
  // The connect address of a running mapping: the node's data address and the
  // remote port, or "http://" + domain + "/".
  std::string ConnectAddress(std::string_view nnid) const;

 private:
  struct PendingRequest {
    std::string nnid;
    std::chrono::steady_clock::time_point sent;
  };
  using PendingTable = std::map<std::string, std::deque<PendingRequest>>;

  // Under the ModelLock while the mapping has a row: per-mapping keys are written
  // only there, so a removed row never gets keys back.
  bool WithRow(std::string_view nnid, const std::function<void()>& f);
  std::string Get(std::string_view family, std::string_view nnid) const;
  void Put(std::string_view family, std::string_view nnid, std::string_view value);
  bool LoggedIn() const;
  std::string NameOf(std::string_view nnid) const;
  // The reconnect counter's value that marks a quick restart.
  std::string QuickRestartMark() const;
  void DebugLine(std::string_view nnid, std::string_view text);

  enum class Requests { kAddress, kReport };  // which table of requests
  PendingTable& Table(Requests which) REQUIRES(mutex_) {
    return which == Requests::kAddress ? address_requests_ : report_requests_;
  }
  void Remember(Requests which, const std::string& cid, const std::string& nnid);
  std::string Recall(Requests which, const std::string& cid);
  void Forget(Requests which, const std::string& cid, const std::string& nnid);
  // Drops the entries older than the pending lifetime (each monitor pass).
  void ExpirePending();
  // The start report to the control server for the node's start reply on a link.
  // refusal: the result to report for a start the client turned down itself.
  void ReportStart(int row, const std::string& nnid, const common::JsonDoc& doc, bool started,
                   const std::string& refusal = {});

  void OnLinkConnected(net::ConnId id);
  void OnLinkMessage(net::ConnId id, std::string wire_text);
  void OnLinkClosed(net::ConnId id, net::Op op, int error);
  void OnBackStartNat(std::uint64_t link, common::JsonDoc& doc);
  void OnAccessListReply(std::uint64_t link, const common::JsonDoc& doc);
  void Disconnect(std::string_view nnid);
  void TeardownToken(const std::string& token);

  void ReconnectMonitor();
  // One row of a pass; true when it started the mapping again.
  bool MonitorRow(int row);
  void WaitMonitor(std::chrono::milliseconds amount);

  app::Client& client_;
  control::ControlChannel& channel_;
  mapping::MappingList& list_;
  const LifecycleOptions options_;
  std::function<void()> before_stop_;

  std::unique_ptr<NodeLinkAgent> links_;
  std::unique_ptr<Engine> engine_;
  std::string node_key_pem_;
  std::atomic<bool> quitting_{false};

  // Held from the connect of a node link until it is registered, and by the link's
  // first events, so that no event finds its link unregistered.
  common::Mutex link_setup_mutex_;

  mutable common::Mutex mutex_;  // guards the tables below
  PendingTable address_requests_ GUARDED_BY(mutex_);
  PendingTable report_requests_ GUARDED_BY(mutex_);
  // The instance each link started.
  std::map<std::uint64_t, std::string> link_tokens_ GUARDED_BY(mutex_);
  AccessListReply access_list_ GUARDED_BY(mutex_);

  common::Mutex monitor_mutex_;
  common::CondVar monitor_wake_;
  bool monitor_stop_ GUARDED_BY(monitor_mutex_) = false;
  std::thread monitor_;
};

struct MappingParts {
  control::ControlChannel* channel = nullptr;
  mapping::MappingList* list = nullptr;
  EngineLifecycle* engine = nullptr;
  mapping::CardBoard* cards = nullptr;
  control::NetworkCheck* network_check = nullptr;  // "网络检测"
  control::VersionCheck* version_check = nullptr;  // the version button, "软件更新", offers
  control::ServicePanels* panels = nullptr;        // notices, check-in, shop, traffic history
};

// Options of the network check and the version check; the check's hop lines are
// the started mappings unless hops is set.
struct SelfCheckOptions {
  control::NetworkCheckOptions network;
  control::VersionCheckOptions version;
};

// Adds the control channel, the mapping list and the engine lifecycle to a client
// that has not started, wired together. The channel's hooks go through a gate that
// outlives the channel, so a logout thread of the channel that is still running
// while the client is destroyed finds no hook rather than a destroyed one.
MappingParts AddMappingParts(app::Client& client, control::ControlOptions control_options = {},
                             mapping::MappingListOptions list_options = {},
                             LifecycleOptions lifecycle_options = {},
                             SelfCheckOptions self_check_options = {});

}  // namespace portlyn::engine
