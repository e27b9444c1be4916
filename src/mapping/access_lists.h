// AccessLists: the black and white list editors of the mapping console. A list
// is fetched from and saved to the relay node on the mapping's node link; the
// text the user typed is normalised (repeated lines dropped, then only address
// patterns and Chinese keywords kept, at most 100 of each); a save that changes
// nothing is not sent; a keyword or a list too long for the node is refused with
// a message; a list being fetched or saved refuses further fetches and saves until
// the node's reply (which may carry the node's failure) or the reply time-out. A
// front end reads it as one AccessListsView (announced as ViewId::kConsole). Any
// thread; replies arrive on the node queue's worker, time-outs on a watcher thread
// of the editors that sleeps while no reply is awaited.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/client.h"
#include "app/page_views.h"
#include "app/user_actions.h"
#include "common/thread_annotations.h"
#include "control/control_channel.h"

namespace portlyn::mapping {

using app::AccessMode;
using app::kBlackListWord;
using app::kWhiteListWord;
inline constexpr std::string_view kListFetching = "获取数据中";
inline constexpr std::string_view kListSaving = "保存数据中";
inline constexpr std::string_view kSavedSuffix = "保存成功！";
inline constexpr std::string_view kFetchWhileFetching = "已经在获取数据了，请耐心等待一下";
inline constexpr std::string_view kFetchWhileSaving =
    "正在保存数据中，无法获取数据，请耐心等待一下";
inline constexpr std::string_view kSaveWhileFetching = "当前数据正在获取中，请稍等一下";
inline constexpr std::string_view kSaveWhileSaving = "当前数据正在保存中，请稍等一下";
inline constexpr std::string_view kSaveLinkDown = "映射状态异常，无法进行保存，请及时备份数据";
// The most entries of each kind a saved list keeps.
inline constexpr std::size_t kMaxListEntries = 100;
// The longest keyword a saved list may hold, in characters, and the most bytes
// (UTF-8) of a whole normalised list: 100 keywords of 64 characters and 100 addresses
// fit; the node keeps at most 64 KiB of a list and takes a message of at most
// 256 KiB on its link.
inline constexpr std::size_t kMaxKeywordChars = 64;
inline constexpr std::size_t kMaxListBytes = 32 * 1024;
// How long a fetch or a save waits for the node's reply before the list is idle again.
inline constexpr std::chrono::milliseconds kListReplyTimeout{20000};

std::string_view ModeWord(AccessMode mode);

// Normalisation, first pass: split at CR LF; with more than one line keep each
// distinct line at its first occurrence (one empty line at most), joined by CR LF.
std::string RemoveRepeatedLines(std::string_view text);
// Second pass: the address patterns ("[\d*]+\.[\d*]+\.[\d*]+\.[\d*]+") then the
// keywords ("[\u4e00-\u9fa5]{1,}") in order of appearance, at most 100 each,
// joined by CR LF; everything else is dropped.
std::string ExtractEntries(std::string_view text);
std::string NormaliseAccessList(std::string_view text);
// "有效 IP：" + num1 + " 条，关键词：" + num2 + " 个"
std::string AccessSummary(std::string_view num1, std::string_view num2);
// Why a normalised list may not be saved (a keyword or the whole list too long);
// empty when it may.
std::string ListTooLarge(std::string_view normalised);

// The mapping's node link as the list editors use it; the engine implements it.
class AccessListLink {
 public:
  virtual ~AccessListLink() = default;
  virtual bool LinkConnected(std::string_view nnid) = 0;
  // "getlist" and "setlist" on the mapping's node link; false when not sent.
  virtual bool SendGetList(std::string_view nnid, std::string_view mode) = 0;
  virtual bool SendSetList(std::string_view nnid, std::string_view mode, std::string_view text) = 0;
};

using app::AccessListView;

using app::AccessListsView;

class AccessLists {
 public:
  // reply_timeout: how long a fetch or save waits for the node (kListReplyTimeout).
  AccessLists(app::Client& client, control::ControlChannel& channel,
              std::chrono::milliseconds reply_timeout = kListReplyTimeout);
  // Stops and joins the time-out watcher.
  ~AccessLists();
  AccessLists(const AccessLists&) = delete;
  AccessLists& operator=(const AccessLists&) = delete;

  // Before the client starts; the link outlives the list editors' use.
  void SetLink(AccessListLink* link);

  // The console opened on a mapping: both lists are fetched anew, black first.
  void Open(std::string_view nnid);
  void Close();

  using Result = app::ListResult;
  // The refresh button ("刷新黑名单数据", "刷新白名单数据").
  Result FetchAccessList(AccessMode mode);
  // The save button: text is what the box holds now.
  Result SaveAccessList(AccessMode mode, std::string_view text);
  // One more line on a list, saved at once (the console's "加入黑名单" on a visitor).
  Result AddEntry(AccessMode mode, std::string_view entry);
  // The help button: the service's "bwlist" text in a message box.
  void ShowHelp();

  // "back getlist" / "back setlist" from the node link of mapping nnid; failure is
  // the node's reason when it did not do it ("msg"; empty: done).
  void OnReply(std::string_view nnid, std::string_view type, std::string_view mode,
               std::string_view text, std::string_view num1, std::string_view num2,
               std::string_view failure = {});

  AccessListsView View() const;
  // Waits until done(view) holds; false at the time-out.
  bool WaitUntil(const std::function<bool(const AccessListsView&)>& done,
                 std::chrono::milliseconds timeout) const;

 private:
  struct Digests {
    std::string black;
    std::string white;
  };
  // Where a "getlist" goes.
  struct FetchTarget {
    std::string nnid;
    AccessListLink* link = nullptr;
  };
  AccessListView& ListOf(AccessMode mode) REQUIRES(mutex_) {
    return mode == AccessMode::kBlack ? view_.black : view_.white;
  }
  std::string& DigestOf(AccessMode mode) REQUIRES(mutex_) {
    return mode == AccessMode::kBlack ? digests_.black : digests_.white;
  }
  std::optional<std::chrono::steady_clock::time_point>& DeadlineOf(AccessMode mode)
      REQUIRES(mutex_) {
    return mode == AccessMode::kBlack ? deadlines_.black : deadlines_.white;
  }
  // The list shows the busy text; the request is sent by SendFetch.
  FetchTarget MarkFetchingLocked(AccessMode mode) REQUIRES(mutex_);
  Result SendFetch(AccessMode mode, const FetchTarget& target) EXCLUDES(mutex_);
  // A request went out: its reply is awaited until the time-out.
  void AwaitReplyLocked(AccessMode mode) REQUIRES(mutex_);
  // Ends the busy state of every list whose reply is overdue; runs on watcher_.
  void WatchReplies() EXCLUDES(mutex_);
  void Changed();

  struct Deadlines {
    std::optional<std::chrono::steady_clock::time_point> black;
    std::optional<std::chrono::steady_clock::time_point> white;
  };

  app::Client& client_;
  control::ControlChannel& channel_;
  const std::chrono::milliseconds reply_timeout_;
  mutable common::Mutex mutex_;
  mutable common::CondVar cv_;
  AccessListLink* link_ GUARDED_BY(mutex_) = nullptr;
  AccessListsView view_ GUARDED_BY(mutex_);
  Digests digests_ GUARDED_BY(mutex_);
  // The replies awaited; the watcher sleeps without a deadline while there are none.
  Deadlines deadlines_ GUARDED_BY(mutex_);
  common::CondVar watch_cv_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread watcher_;  // started with the first request, joined by the destructor
};

}  // namespace portlyn::mapping
