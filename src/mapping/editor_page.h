// EditorPage: every user action of the mapping editor and its sub-pages, between
// the MappingEditor (the state), the NodeCatalogue (lines), the control channel
// (catalogue, templates, port check, add and amend) and the machine (local probe,
// port picker, address drop-down). The template page and the port picker are
// read as TemplatePageView and PickerView (announced as ViewId::kEditor). Owned
// by the MappingList; work that waits (probes, the picker's scan) runs on threads
// of the page, joined by Stop. Every method: any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/client.h"
#include "common/thread_annotations.h"
#include "control/control_channel.h"
#include "control/task_threads.h"
#include "mapping/local_probe.h"
#include "mapping/mapping_editor.h"
#include "mapping/node_catalogue.h"
#include "mapping/pending_edits.h"
#include "mapping/port_picker.h"
#include "mapping/preset_templates.h"

namespace portlyn::mapping {

inline constexpr std::string_view kPortCheckIdle = "检测是否可用";
inline constexpr std::string_view kPortCheckSent = "检测中";
inline constexpr std::string_view kMissingFieldsText = "缺少：";
inline constexpr std::string_view kAddNotSent = "未发送：未连接服务器或未登录";

using app::TemplatePageView;

using app::PickerView;

// The service's answer to the last port check (and to the last add).
using app::PortCheckAnswer;

class EditorPage {
 public:
  EditorPage(app::Client& client, control::ControlChannel& channel, MappingEditor& editor,
             NodeCatalogueOptions node_options);
  ~EditorPage();
  EditorPage(const EditorPage&) = delete;
  EditorPage& operator=(const EditorPage&) = delete;

  // Joins the page's threads and the catalogue's; nothing new starts.
  void Stop();

  // OpenEditor on a row (nullopt: a new mapping): asks for the node catalogue
  // first; false (and the editor stays closed) when that request was not sent.
  bool OpenEditor(const std::optional<MappingRecord>& row);
  // The back button.
  void Back();

  // Replies of the service.
  void TemplatesArrived(const std::string& text);
  void KeepProcessInfo(const std::string& process_info);
  std::string process_info() const;
  void PortChecked(const std::string& msg) { Keep(kPortCheck, msg); }
  PortCheckAnswer LastPortCheck() const { return Last(kPortCheck); }
  bool WaitForPortCheck(std::uint64_t seen, std::chrono::milliseconds timeout) const {
    return WaitPast(kPortCheck, seen, timeout);
  }

  // The protocol tabs.
  void SelectProtocol(app::Protocol protocol);
  // The two bandwidth options (kRateLimited, kUnlimited), chosen by the user.
  void SetBandwidthMode(int mode);
  // "随机生成端口"; a message box tells a failure (refused, kNotDone, no text then).
  app::Status RandomRemotePort();
  // "检测是否可用": "check_port" for the editor's line and remote port (only while
  // its caption is idle); the answer comes as a notice.
  bool CheckRemotePort();
  // "查看参数": the service's parameter help ("apt") in a message box.
  void ShowParameterHelp();
  // A question mark beside a field.
  void ShowFieldHelp(EditorField field);
  // SubmitMapping; the request is expected in edits() before it leaves.
  SubmitOutcome SubmitMapping();
  // The add and amend requests sent whose replies have not come.
  PendingEdits& edits() { return edits_; }
  // An add of a whole set of fields without the page (a mapping file's entry): the
  // submit button's checks (required fields, the name rule) and its request, sent the
  // way SubmitMapping sends it, so the reply adds and starts the mapping as the
  // user's own. Empty when sent; else why not.
  std::string SendAdd(const EditorFields& fields);
  // The service's answers to adds ("back add_nat"), whatever their outcome.
  void AddAnswered(const std::string& msg) { Keep(kAdd, msg); }
  PortCheckAnswer LastAddAnswer() const { return Last(kAdd); }
  // Until an answer past seen came (true), the time-out passed or stop was requested.
  bool WaitForAddAnswer(std::uint64_t seen, std::chrono::milliseconds timeout,
                        std::stop_token stop = {}) const {
    return WaitPast(kAdd, seen, timeout, std::move(stop));
  }

  // "选择预设模板": the template page, fetched anew.
  bool ShowTemplates();
  // "重新获取预设模板" (only while its caption is idle).
  bool RefreshTemplates();
  // A template picked (-1: none, which a notice refuses); back to the editor.
  bool PickTemplate(int row);
  TemplatePageView Templates() const;
  bool WaitForTemplates(std::uint64_t seen, std::chrono::milliseconds timeout) const;

  // "检测内网状态": a TCP connect to the local address and port, on a thread;
  // the outcome comes as a notice. False when refused (message box) or busy.
  bool ProbeLocalService();
  // "选择本机进程": the picker page, filled on a thread (UDP table for a UDP
  // mapping, else TCP).
  bool ShowPicker();
  // A picker row picked (-1: none, which a notice refuses); back to the editor.
  bool PickProgram(int row);
  PickerView Picker() const;
  bool WaitForPicker(std::uint64_t seen, std::chrono::milliseconds timeout) const;

  // The local-address drop-down, read each time the box gets the focus.
  std::vector<LocalAddressChoice> LocalAddresses() const;

  NodeCatalogue& nodes() { return nodes_; }
  const NodeCatalogue& nodes() const { return nodes_; }

 private:
  // The service's answers counted by kind: the last text and how many came.
  enum Answer { kPortCheck, kAdd, kAnswerKinds };
  void Keep(Answer kind, const std::string& msg);
  PortCheckAnswer Last(Answer kind) const;
  bool WaitPast(Answer kind, std::uint64_t seen, std::chrono::milliseconds timeout,
                std::stop_token stop = {}) const;

  bool FetchTemplates();
  // An add or amend request on the channel, expected in edits_ before it leaves;
  // opening is the editor's it was submitted from (0: none).
  bool SendEdit(const std::string& request, std::uint64_t opening);
  void SetPending(const std::function<void(app::PendingControlsView&)>& edit);
  void Changed();
  // Waits on cv_ until count (a member guarded by mutex_) passes seen; false at
  // the time-out or once stop is requested (whose wake the caller made before it
  // took mutex_, common::WakeOnStop).
  bool WaitPast(const std::uint64_t& count, std::uint64_t seen, std::chrono::milliseconds timeout,
                const std::stop_token& stop = {}) const REQUIRES(mutex_);

  app::Client& client_;
  control::ControlChannel& channel_;
  MappingEditor& editor_;
  PendingEdits edits_;
  NodeCatalogue nodes_;

  mutable common::Mutex mutex_;
  mutable common::CondVar cv_;
  std::string process_info_ GUARDED_BY(mutex_);
  TemplatePageView templates_ GUARDED_BY(mutex_);
  PickerView picker_ GUARDED_BY(mutex_);
  PortCheckAnswer answers_[kAnswerKinds] GUARDED_BY(mutex_);

  control::TaskThreads tasks_;
};

}  // namespace portlyn::mapping
