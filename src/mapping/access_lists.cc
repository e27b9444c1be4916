#include "mapping/access_lists.h"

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
  if (length == 0 || i + length > text.size()) return {0, 1};
  if (length == 1) return {b0, 1};
  char32_t cp = b0 & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b >> 6) != 0x2) return {0, 1};
    cp = cp << 6 | (b & 0x3F);
  }
  return {cp, length};
}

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
  return ExtractEntries(RemoveRepeatedLines(text));
}

std::string AccessSummary(std::string_view num1, std::string_view num2) {
  return "有效 IP：" + std::string(num1) + " 条，关键词：" + std::string(num2) + " 个";
}

AccessLists::AccessLists(app::Client& client, control::ControlChannel& channel)
    : client_(client), channel_(channel) {}

void AccessLists::SetLink(AccessListLink* link) {
  common::MutexLock lock(mutex_);
  link_ = link;
}

void AccessLists::Changed() {
  cv_.NotifyAll();
  client_.front_end().Changed(app::ViewId::kConsole);
}

void AccessLists::Open(std::string_view nnid) {
  {
    common::MutexLock lock(mutex_);
    const std::uint64_t replies = view_.replies;
    view_ = AccessListsView{};
    view_.nnid = std::string(nnid);
    view_.replies = replies;
    digests_ = Digests{};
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
    view_ = AccessListsView{};
    view_.replies = replies;
    digests_ = Digests{};
  }
  Changed();
}

AccessLists::FetchTarget AccessLists::MarkFetchingLocked(AccessMode mode) {
  AccessListView& list = ListOf(mode);
  list.text.clear();
  list.status = std::string(kListFetching);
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
      if (view_.nnid == target.nnid && ListOf(mode).status == kListFetching) {
        ListOf(mode).status.clear();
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
    if (refusal.empty()) target = MarkFetchingLocked(mode);
  }
  if (!refusal.empty()) {
    client_.front_end().Inform(refusal);
    return Result::kRefused;
  }
  return SendFetch(mode, target);
}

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
  const std::string digest = common::Md5Hex(normalised);
  std::string previous_digest;
  bool unchanged;
  {
    common::MutexLock lock(mutex_);
    if (view_.nnid != nnid) return Result::kNotOpen;
    ListOf(mode).text = normalised;
    previous_digest = DigestOf(mode);
    unchanged = digest == previous_digest;
    if (!unchanged) {
      ListOf(mode).status = std::string(kListSaving);
      DigestOf(mode) = digest;  // before any reply
    }
  }
  Changed();
  const std::string saved = std::string(ModeWord(mode)) + std::string(kSavedSuffix);
  if (unchanged) {
    client_.front_end().Inform(saved);
    return Result::kUnchanged;
  }
  if (link->SendSetList(nnid, ModeWord(mode), normalised)) return Result::kSent;
  {
    common::MutexLock lock(mutex_);
    if (view_.nnid == nnid && ListOf(mode).status == kListSaving) {
      ListOf(mode).status.clear();
      DigestOf(mode) = previous_digest;
    }
  }
  Changed();
  client_.front_end().Inform(kSaveLinkDown);
  return Result::kRefused;
}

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
                          std::string_view text, std::string_view num1, std::string_view num2) {
  const bool list_reply = type == "back getlist";
  const AccessMode which = mode == kBlackListWord ? AccessMode::kBlack : AccessMode::kWhite;
  {
    common::MutexLock lock(mutex_);
    ++view_.replies;
    if (!nnid.empty() && nnid == view_.nnid) {
      AccessListView& list = ListOf(which);
      if (list_reply) {
        list.text = std::string(text);
        DigestOf(which) = common::Md5Hex(text);
      }
      list.status = AccessSummary(num1, num2);
    }
  }
  Changed();
  if (!list_reply) client_.PostNotice(std::string(mode) + std::string(kSavedSuffix));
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
