/*
 * Cleans pasted black and white lists into entries and runs their fetching and saving for the one
 * open node. A request marks its list busy and sets a deadline under the mutex, then goes out
 * without it; OnReply or the watcher thread ends the wait. The busy state is the status text
 * itself, compared with kListFetching and kListSaving. A stored digest of the list lets an
 * unchanged save be skipped. The link, the client and the front end are called outside the mutex,
 * so each method checks the state again after such a call.
 */
#include "mapping/access_lists.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "common/crypto.h"

namespace portlyn::mapping {
namespace {

constexpr std::string_view kLineBreak = "\r\n";

bool AddressChar(char c) { return (c >= '0' && c <= '9') || c == '*'; }

// The end of a run of address characters starting at i (i when there is none).
std::size_t RunEnd(std::string_view text, std::size_t i) {
  while (i < text.size() && AddressChar(text[i])) ++i;
  return i;
}

// The end of an address match at i: four runs separated by dots; 0 when none.
std::size_t AddressAt(std::string_view text, std::size_t i) {
  std::size_t at = i;
  // "10.0.*.1:80" matches up to the colon and gives 8 from a start at 0; "10.0.1" lacks a fourth
  // group and gives 0. A match takes at least seven characters, so 0 cannot mean a real end.
  for (int group = 0; group < 4; ++group) {
    const std::size_t end = RunEnd(text, at);
    if (end == at) return 0;
    at = end;
    if (group < 3) {
      if (at >= text.size() || text[at] != '.') return 0;
      ++at;
    }
  }
  return at;
}

// The code point of the UTF-8 sequence at i and its length; length 1 with
// code point 0 for a byte that starts no valid sequence.
std::pair<char32_t, std::size_t> CodePointAt(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t length = b0 < 0x80           ? 1
                       : (b0 >> 5) == 0x6  ? 2
                       : (b0 >> 4) == 0xE  ? 3
                       : (b0 >> 3) == 0x1E ? 4
                                           : 0;
  // Bad or cut-off sequences count as one byte, so a caller's scan moves on in every case.
  if (length == 0 || i + length > text.size()) return {0, 1};
  if (length == 1) return {b0, 1};
  // The mask keeps the lead byte's payload: for E4 B8 AD it is 0x0F, which gives 4, then 0x138,
  // then 0x4E2D.
  char32_t cp = b0 & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b >> 6) != 0x2) return {0, 1};
    cp = cp << 6 | (b & 0x3F);
  }
  return {cp, length};
}

// The whole range is encoded in three bytes per character, which ListTooLarge relies on.
bool KeywordChar(char32_t cp) { return cp >= 0x4E00 && cp <= 0x9FA5; }

std::string Join(const std::vector<std::string_view>& parts) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += kLineBreak;
    text += parts[i];
  }
  return text;
}

}  // namespace

std::string_view ModeWord(AccessMode mode) {
  return mode == AccessMode::kBlack ? kBlackListWord : kWhiteListWord;
}

std::string RemoveRepeatedLines(std::string_view text) {
  std::vector<std::string_view> lines;
  // The pieces are views into the caller's text; nothing is copied before Join. A line break at
  // the end yields a last, empty line.
  for (std::string_view rest = text;;) {
    const std::size_t at = rest.find(kLineBreak);
    lines.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + kLineBreak.size());
  }
  if (lines.size() <= 1) return std::string(text);
  // One pass with a set of the lines kept: a pasted list of tens of thousands of
  // lines costs what reading it costs.
  std::vector<std::string_view> kept;
  std::unordered_set<std::string_view> seen;
  seen.reserve(lines.size());
  for (std::string_view line : lines) {
    // insert reports false for a line already seen, so the first of equal lines stays and the
    // order is kept: a, b, a becomes a, b.
    if (seen.insert(line).second) kept.push_back(line);
  }
  return Join(kept);
}

std::string ExtractEntries(std::string_view text) {
  std::vector<std::string_view> addresses;
  for (std::size_t i = 0; i < text.size() && addresses.size() < kMaxListEntries;) {
    if (!AddressChar(text[i])) {
      ++i;
      continue;
    }
    if (const std::size_t end = AddressAt(text, i); end != 0) {
      addresses.push_back(text.substr(i, end - i));
      i = end;
    } else {
      // A later start inside the same run meets the same dots: it fails as well.
      i = RunEnd(text, i);
    }
  }
  std::vector<std::string_view> keywords;
  std::size_t start = std::string_view::npos;
  // Runs one step past the end; that step counts as a character that is no keyword, which closes a
  // keyword reaching to the end of the text.
  for (std::size_t i = 0; i <= text.size() && keywords.size() < kMaxListEntries;) {
    const auto [cp, length] =
        i < text.size() ? CodePointAt(text, i) : std::pair<char32_t, std::size_t>{0, 1};
    if (i < text.size() && KeywordChar(cp)) {
      if (start == std::string_view::npos) start = i;
    } else if (start != std::string_view::npos) {
      keywords.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    }
    i += length;
  }
  std::vector<std::string_view> entries = addresses;
  entries.insert(entries.end(), keywords.begin(), keywords.end());
  return Join(entries);
}

std::string NormaliseAccessList(std::string_view text) {
  // Repeated lines go first, because extraction discards the original line structure.
  return ExtractEntries(RemoveRepeatedLines(text));
}

std::string AccessSummary(std::string_view num1, std::string_view num2) {
  return "有效 IP：" + std::string(num1) + " 条，关键词：" + std::string(num2) + " 个";
}

// Returns an empty text when the list fits, otherwise the message for the user. It expects
// normalised text, where a line is either an address or a keyword, so the first byte tells them
// apart.
std::string ListTooLarge(std::string_view normalised) {
  for (std::string_view rest = normalised; !rest.empty();) {
    const std::size_t at = rest.find(kLineBreak);
    const std::string_view line = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + kLineBreak.size());
    if (line.empty() || static_cast<unsigned char>(line[0]) < 0x80) continue;  // an address
    // A keyword: every character is one of three bytes.
    std::size_t chars = 0;
    std::size_t shown_bytes = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      // Continuation bytes are skipped, so characters are counted and not bytes.
      if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
      // Remembers where the eighth character starts: at byte 21, so the quoted head is 21 + 3 = 24
      // bytes and ends on a whole character.
      if (++chars <= 8) shown_bytes = i;
    }
    if (chars > kMaxKeywordChars) {
      const std::string head(line.substr(0, shown_bytes + 3));
      return "关键词“" + head + "…”有 " + std::to_string(chars) + " 个字，每个关键词最多 " +
             std::to_string(kMaxKeywordChars) + " 个字，名单未保存";
    }
  }
  if (normalised.size() > kMaxListBytes) {
    return "名单整理后有 " + std::to_string(normalised.size()) + " 字节，最多 " +
           std::to_string(kMaxListBytes) + " 字节，名单未保存";
  }
  return {};
}

AccessLists::AccessLists(app::Client& client, control::ControlChannel& channel,
                         std::chrono::milliseconds reply_timeout)
    : client_(client), channel_(channel), reply_timeout_(reply_timeout) {}

AccessLists::~AccessLists() {
  {
    common::MutexLock lock(mutex_);
    stopping_ = true;
  }
  watch_cv_.NotifyAll();
  // Joined without the lock, which the watcher needs in order to see the flag.
  if (watcher_.joinable()) watcher_.join();
}

// Call with the mutex held. The watcher thread starts with the first request; later calls wake it
// so that it takes the new deadline into account.
void AccessLists::AwaitReplyLocked(AccessMode mode) {
  DeadlineOf(mode) = std::chrono::steady_clock::now() + reply_timeout_;
  if (!watcher_.joinable() && !stopping_) watcher_ = std::thread([this] { WatchReplies(); });
  watch_cv_.NotifyAll();
}

// Sleeps until the earlier of the two deadlines, ends overdue requests under the lock, and reports
// them once the lock is released.
void AccessLists::WatchReplies() {
  for (;;) {
    std::vector<std::string> saves;
    {
      common::MutexLock lock(mutex_);
      for (;;) {
        if (stopping_) return;
        std::optional<std::chrono::steady_clock::time_point> next;
        for (const auto& d : {deadlines_.black, deadlines_.white}) {
          if (d && (!next || *d < *next)) next = d;
        }
        if (!next) {
          watch_cv_.Wait(mutex_);
        } else if (std::chrono::steady_clock::now() < *next) {
          // After any wake-up the loop looks at the deadlines again, since a reply may have
          // removed one or a request moved it.
          watch_cv_.WaitUntil(mutex_, *next);
        } else {
          break;
        }
      }
      // Overdue: the list is idle again and says why; a save is sent again next time.
      const auto now = std::chrono::steady_clock::now();
      const std::string failure =
          "节点 " +
          std::to_string(std::max<std::int64_t>(
              1, std::chrono::duration_cast<std::chrono::seconds>(reply_timeout_).count())) +
          " 秒内没有回复";
      for (AccessMode mode : {AccessMode::kBlack, AccessMode::kWhite}) {
        std::optional<std::chrono::steady_clock::time_point>& d = DeadlineOf(mode);
        // The other list's deadline may still lie ahead, so each is tested by itself; both can be
        // overdue in the same pass.
        if (!d || *d > now) continue;
        d.reset();
        AccessListView& list = ListOf(mode);
        const bool saving = list.status == kListSaving;
        if (!saving && list.status != kListFetching) continue;
        list.failure = failure;
        list.status = std::string(saving ? "保存失败：" : "获取失败：") + failure;
        if (saving) {
          // Without the stored digest, SaveAccessList finds a difference and sends even the same
          // text.
          DigestOf(mode).clear();
          saves.push_back(std::string(ModeWord(mode)) + "保存失败：" + failure + "，请稍后再试");
        }
      }
    }
    Changed();
    for (const std::string& text : saves) client_.PostNotice(text);
  }
}

void AccessLists::SetLink(AccessListLink* link) {
  common::MutexLock lock(mutex_);
  link_ = link;
}

// Call without the mutex. Wakes WaitUntil as well as the view.
void AccessLists::Changed() {
  cv_.NotifyAll();
  client_.front_end().Changed(app::ViewId::kConsole);
}

void AccessLists::Open(std::string_view nnid) {
  {
    common::MutexLock lock(mutex_);
    // The reply counter runs on across nodes, while everything else starts afresh, deadlines
    // included. A late reply for the previous node then no longer matches the open one.
    const std::uint64_t replies = view_.replies;
    view_ = AccessListsView{};
    view_.nnid = std::string(nnid);
    view_.replies = replies;
    digests_ = Digests{};
    deadlines_ = Deadlines{};
  }
  Changed();
  for (AccessMode mode : {AccessMode::kBlack, AccessMode::kWhite}) {
    FetchTarget target;
    {
      common::MutexLock lock(mutex_);
      target = MarkFetchingLocked(mode);
    }
    SendFetch(mode, target);
  }
}

void AccessLists::Close() {
  {
    common::MutexLock lock(mutex_);
    const std::uint64_t replies = view_.replies;
    // The empty nnid marks the closed state: fetching and saving return kNotOpen, and a late reply
    // no longer reaches a list.
    view_ = AccessListsView{};
    view_.replies = replies;
    digests_ = Digests{};
    deadlines_ = Deadlines{};
  }
  Changed();
}

AccessLists::FetchTarget AccessLists::MarkFetchingLocked(AccessMode mode) {
  AccessListView& list = ListOf(mode);
  list.text.clear();
  list.status = std::string(kListFetching);
  list.failure.clear();
  // Before the request leaves: its reply may come at once.
  AwaitReplyLocked(mode);
  // Copies of the node and link let SendFetch work without the lock.
  return FetchTarget{view_.nnid, link_};
}

// Sends "getlist" without the lock; the label keeps the busy text only for a
// request that went out.
AccessLists::Result AccessLists::SendFetch(AccessMode mode, const FetchTarget& target) {
  Changed();
  const bool sent = target.link != nullptr && target.link->SendGetList(target.nnid, ModeWord(mode));
  if (!sent) {
    {
      common::MutexLock lock(mutex_);
      // While the lock was free another node may have been opened or the status changed; only a
      // request still marked busy is taken back.
      if (view_.nnid == target.nnid && ListOf(mode).status == kListFetching) {
        ListOf(mode).status.clear();
        DeadlineOf(mode).reset();
      }
    }
    Changed();
  }
  return sent ? Result::kSent : Result::kRefused;
}

AccessLists::Result AccessLists::FetchAccessList(AccessMode mode) {
  std::string_view refusal;
  FetchTarget target;
  {
    common::MutexLock lock(mutex_);
    if (view_.nnid.empty()) return Result::kNotOpen;
    const std::string& status = ListOf(mode).status;
    if (status == kListFetching) refusal = kFetchWhileFetching;
    if (status == kListSaving) refusal = kFetchWhileSaving;
    // Checking and marking happen under one lock, so two calls cannot both start a fetch of the
    // same list.
    if (refusal.empty()) target = MarkFetchingLocked(mode);
  }
  if (!refusal.empty()) {
    client_.front_end().Inform(refusal);
    return Result::kRefused;
  }
  return SendFetch(mode, target);
}

// Checks the state, cleans the text, marks the list as saving, then sends. The lock is released
// between these steps, so the node is compared again each time. The digest changes before the send
// and is put back if the send fails.
AccessLists::Result AccessLists::SaveAccessList(AccessMode mode, std::string_view text) {
  std::string nnid;
  AccessListLink* link;
  std::string_view refusal;
  {
    common::MutexLock lock(mutex_);
    if (view_.nnid.empty()) return Result::kNotOpen;
    const std::string& status = ListOf(mode).status;
    if (status == kListFetching) refusal = kSaveWhileFetching;
    if (status == kListSaving) refusal = kSaveWhileSaving;
    nnid = view_.nnid;
    link = link_;
  }
  if (refusal.empty() && (link == nullptr || !link->LinkConnected(nnid))) refusal = kSaveLinkDown;
  if (!refusal.empty()) {
    client_.front_end().Inform(refusal);
    return Result::kRefused;
  }
  const std::string normalised = NormaliseAccessList(text);
  // A list the node could not keep is not sent: the box shows what it became.
  const std::string too_large = ListTooLarge(normalised);
  // Taken from the cleaned text, so an edit that cleaning removes, such as a repeated line, counts
  // as unchanged.
  const std::string digest = common::Md5Hex(normalised);
  std::string previous_digest;
  bool unchanged = false;
  {
    common::MutexLock lock(mutex_);
    if (view_.nnid != nnid) return Result::kNotOpen;
    // Stored even when the list is refused as too large or is unchanged, so the box shows the
    // cleaned form.
    ListOf(mode).text = normalised;
    previous_digest = DigestOf(mode);
    if (too_large.empty()) {
      unchanged = digest == previous_digest;
      if (!unchanged) {
        ListOf(mode).status = std::string(kListSaving);
        ListOf(mode).failure.clear();
        DigestOf(mode) = digest;  // before any reply
        AwaitReplyLocked(mode);
      }
    }
  }
  Changed();
  if (!too_large.empty()) {
    client_.front_end().Inform(too_large);
    return Result::kRefused;
  }
  const std::string saved = std::string(ModeWord(mode)) + std::string(kSavedSuffix);
  if (unchanged) {
    client_.front_end().Inform(saved);
    return Result::kUnchanged;
  }
  if (link->SendSetList(nnid, ModeWord(mode), normalised)) return Result::kSent;
  {
    common::MutexLock lock(mutex_);
    // Undone only while this node's list is still marked as saving; a reply or timeout in between
    // has already settled it.
    if (view_.nnid == nnid && ListOf(mode).status == kListSaving) {
      ListOf(mode).status.clear();
      DigestOf(mode) = previous_digest;
      DeadlineOf(mode).reset();
    }
  }
  Changed();
  client_.front_end().Inform(kSaveLinkDown);
  return Result::kRefused;
}

// Appends the entry as a new line and takes the full save path with its refusals. An entry already
// standing on a line of its own is dropped there again, so the save can end as kUnchanged.
AccessLists::Result AccessLists::AddEntry(AccessMode mode, std::string_view entry) {
  std::string text;
  {
    common::MutexLock lock(mutex_);
    text = ListOf(mode).text;
  }
  if (!text.empty()) text += kLineBreak;
  text += entry;
  return SaveAccessList(mode, text);
}

void AccessLists::ShowHelp() { client_.front_end().Inform(channel_.service_texts().bwlist); }

void AccessLists::OnReply(std::string_view nnid, std::string_view type, std::string_view mode,
                          std::string_view text, std::string_view num1, std::string_view num2,
                          std::string_view failure) {
  // Any type other than this one is handled as the reply to a save, and any mode other than the
  // black word as the white list.
  const bool list_reply = type == "back getlist";
  const AccessMode which = mode == kBlackListWord ? AccessMode::kBlack : AccessMode::kWhite;
  {
    common::MutexLock lock(mutex_);
    ++view_.replies;
    // A reply for a node that is not open leaves the lists alone, but it is counted, and a save's
    // outcome is still announced below.
    if (!nnid.empty() && nnid == view_.nnid) {
      AccessListView& list = ListOf(which);
      DeadlineOf(which).reset();
      if (!failure.empty()) {
        // Not done: the box keeps what the user has, and the next save is sent.
        list.failure = std::string(failure);
        list.status = std::string(list_reply ? "获取失败：" : "保存失败：") + list.failure;
        if (!list_reply) DigestOf(which).clear();
      } else {
        if (list_reply) {
          list.text = std::string(text);
          // The fetched text becomes the reference for the next save: sent back unedited, it is
          // skipped if cleaning leaves it as it came.
          DigestOf(which) = common::Md5Hex(text);
        }
        list.failure.clear();
        list.status = AccessSummary(num1, num2);
      }
    }
  }
  Changed();
  // A fetch shows its outcome in the list itself; only a save also posts a notice.
  if (list_reply) return;
  client_.PostNotice(failure.empty() ? std::string(mode) + std::string(kSavedSuffix)
                                     : std::string(mode) + "保存失败：" + std::string(failure));
}

namespace {

// The view with the flags that follow from its status texts.
AccessListsView Derived(AccessListsView v) {
  for (AccessListView* list : {&v.black, &v.white}) {
    list->fetching = list->status == kListFetching;
    list->saving = list->status == kListSaving;
  }
  return v;
}

}  // namespace

AccessListsView AccessLists::View() const {
  common::MutexLock lock(mutex_);
  return Derived(view_);
}

// The predicate runs with the mutex held, so it must use the view it is given and not call View.
// The deadline is fixed at the start, so wake-ups do not extend the wait, and a timeout still gets
// one last check.
bool AccessLists::WaitUntil(const std::function<bool(const AccessListsView&)>& done,
                            std::chrono::milliseconds timeout) const {
  common::MutexLock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done(Derived(view_))) {
    if (!cv_.WaitUntil(mutex_, deadline)) return done(Derived(view_));
  }
  return true;
}

}  // namespace portlyn::mapping
