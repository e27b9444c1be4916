/*
 * Keeps the table of mappings in step with the service and carries out what the user and the
 * service ask of single mappings. Replies change the table and the run state in the client's store
 * under the model lock; log lines for unreadable entries, runner calls and card refreshes mostly
 * follow once it is left. MayStart stands before the starts made here and decides by the local
 * address. RefreshCards then turns table and run state into the rows the front end shows. Slow
 * work, such as the start pass, deletes and look-ups, runs on task threads that StopThreads ends.
 */
#include "mapping/mapping_list.h"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>

#include "common/json_doc.h"
#include "common/net/name_lookup.h"
#include "mapping/run_state.h"

namespace portlyn::mapping {

// The members are built in the order the class declares them: options_ and editor_ come before
// editor_page_, which is given both, so that order must stay.
MappingList::MappingList(app::Client& client, control::ControlChannel& channel,
                         MappingListOptions options)
    : client_(client),
      channel_(channel),
      options_(options),
      editor_page_(client, channel, editor_, options_.nodes),
      access_lists_(client, channel, options_.list_reply_timeout),
      targets_(client.run_dir()) {
  editor_.SetChangeListener([&client] { client.front_end().Changed(app::ViewId::kEditor); });
}

// The threads have to end before any member goes: tasks capture this, and pace_steps_, declared
// after tasks_, would otherwise be destroyed while a pacer still reads it.
MappingList::~MappingList() { StopThreads(); }

void MappingList::StopThreads() {
  tasks_.Close();
  editor_page_.Stop();
}

void MappingList::SetConsoleOpener(std::function<void(int row)> opener) {
  console_opener_ = std::move(opener);
}

void MappingList::Create() {
  client_.log().SetRowLookup(
      [table = table_](std::string_view source) { return table->FirstRowNamed(source); });
}

// A zero or negative amount returns at once, so an option set to 0 takes its pause out.
void MappingList::Pause(std::chrono::milliseconds amount) {
  if (amount.count() > 0) client_.WaitPumping(amount.count());
}

std::string MappingList::State(std::string_view family, std::string_view nnid) const {
  return client_.store().Get(StateKey(family, nnid));
}

// A new row starts with the idle text as status and info and with no link id, which IsIdle and
// RowAction read as not started.
void MappingList::InitRunState(const std::string& nnid) {
  common::KeyedStore& store = client_.store();
  store.Put(StateKey(kNatStatus, nnid), kIdle);
  store.Put(StateKey(kNatInfo, nnid), kIdle);
  store.Put(StateKey(kNatId, nnid), "");
  store.Put(StateKey(kStartMode, nnid), "");
}

void MappingList::RemoveRunState(const std::string& nnid) {
  for (std::string_view family : kRunStateFamilies) client_.store().Remove(StateKey(family, nnid));
}

// ---- Replies of the service ----

std::size_t MappingList::RowBound() const {
  // A negative "maxnat" counts as 0 and a huge one as 1000000, so the doubling cannot overflow. A
  // plan of 10 gives 10 * 2 + 2000 = 2020 rows.
  const std::int64_t maxnat =
      std::max<std::int64_t>(0, common::TextToInt(channel_.UserInfo("maxnat")));
  return static_cast<std::size_t>(std::min<std::int64_t>(maxnat, 1000000)) * 2 + kRowMargin;
}

void MappingList::ApplyMappingList(const std::string& list_text) {
  // Counted before any piece is parsed: a list far beyond what the plan allows is
  // not worth the work, and the rows already kept stay as they are.
  std::size_t count = 1;
  // One entry more than there are "},{" separators: two separators count as 3. A text without any
  // counts as 1, even when it is empty.
  for (std::size_t at = list_text.find("},{"); at != std::string::npos;
       at = list_text.find("},{", at + 3)) {
    ++count;
  }
  const std::size_t bound = RowBound();
  if (count > bound) {
    client_.log().WriteLogLine("SYSTEM", app::kClientLogSource,
                               "服务器下发的映射列表有 " + std::to_string(count) +
                                   " 条，远超套餐允许的映射数量（上限 " + std::to_string(bound) +
                                   " 条），已忽略该列表");
    return;
  }
  const std::vector<std::string> pieces = SplitMappingList(list_text);
  // Taken before the merge fills the table: commands in the list are carried out only when rows
  // were already there, so the list that first fills an empty table triggers none.
  const bool had_rows = table_->Size() > 0;
  std::unordered_set<std::string> listed;
  std::vector<std::pair<std::string, std::string>> commands;  // nnid, command
  std::vector<MappingRecord> moved;                           // rows whose local address changed
  std::vector<std::string> refused;                           // logged once the lock is left
  {
    // One lock spans the whole merge, so code that takes the model lock never meets a half-applied
    // list. Log lines, stops and commands are collected here and carried out after it.
    common::MutexLock lock(client_.model_lock());
    for (const std::string& piece : pieces) {
      common::JsonDoc doc;
      doc.Parse(piece);
      MappingRecord record;
      const app::Status read = control::ReadMappingRecord(doc, &record);
      if (!read) {
        refused.push_back(read.text());
        continue;
      }
      // A piece without a mapping id cannot become a row: ids name rows everywhere.
      if (record.nnid.empty() || !listed.insert(record.nnid).second) continue;
      // The old fields are copied before ReplaceFields overwrites them; without the copy a changed
      // local address could not be noticed. An unknown id gives no row and is appended.
      const std::optional<MappingRecord> before = table_->Row(table_->FindRow(record.nnid));
      if (!before) {
        AppendRowLocked(record);
      } else {
        table_->ReplaceFields(record);
        if (before->n_ip != record.n_ip || before->n_port != record.n_port) {
          moved.push_back(record);
        }
      }
      if (had_rows && !record.recycling_time.empty()) {
        commands.emplace_back(record.nnid, record.recycling_time);
      }
    }
  }
  for (const std::string& text : refused) {
    client_.log().WriteLogLine("SYSTEM", app::kClientLogSource, text);
  }
  // Rows the list no longer holds go, in one pass; an id found anywhere in the text
  // keeps its row. Only the rows the list does not name are searched for, and the
  // rows are bounded, so this stays within rows times one list.
  if (table_->Size() > listed.size()) {
    // Each listed id has a row by now, so a table larger than the set must hold rows the list does
    // not name.
    std::unordered_set<std::string> gone;
    for (const MappingRecord& row : table_->Snapshot()) {
      // The search in the raw text matters for entries that could not be read: their ids never
      // reached the set, yet their rows must not be dropped.
      if (listed.count(row.nnid) == 0 && list_text.find(row.nnid) == std::string::npos) {
        gone.insert(row.nnid);
      }
    }
    // RemoveRows takes the model lock itself, so it is called only after the merge's lock has been
    // left.
    RemoveRows(gone);
  }
  // A running mapping may now point at an address the user has not agreed to. It is checked before
  // the commands, so a START that follows meets the new state.
  for (const MappingRecord& record : moved) StopIfTargetRefused(record);
  for (const auto& [nnid, command] : commands) {
    if (runner_ == nullptr) break;
    if (command == "START") {
      // The row is read again because it may have gone since the merge. Only START goes through
      // MayStart; other commands pass straight to the runner.
      const std::optional<MappingRecord> record = table_->Row(table_->FindRow(nnid));
      if (!record || !MayStart(*record, false)) continue;
    }
    runner_->ServerCommand(nnid, command);
  }
  RefreshCards();
  PaceListDrawing(pieces.size());
  // A list that arrives while the login page is still up completes the login: the main page
  // replaces it, so later lists do not come through here again. The start pass gets its own thread
  // because it pauses after each position.
  const bool login_page =
      client_.model().Read([](const app::Views& v) { return v.main.page == app::Page::kLogin; });
  if (login_page && channel_.LoggedIn()) {
    client_.ShowMainPage();
    if (client_.settings().values().auto_map_after_login) {
      tasks_.Spawn([this] { AutoStartPass(); });
    }
  }
}

// The caller has refreshed the cards once already, hence rows - 1 steps. With the default 2000 ms
// and 100 ms the most is 20: a list of 5 rows gives 4 steps, one of 50 rows gives 20.
void MappingList::PaceListDrawing(std::size_t rows) {
  if (!options_.window_draws || options_.list_pause.count() <= 0 || rows < 2) return;
  const auto most = static_cast<std::size_t>(options_.list_pacing / options_.list_pause);
  const int steps = static_cast<int>(std::min(rows - 1, most));
  if (steps <= 0) return;
  // One pacer at a time: a list that comes while one runs only sets its length.
  if (pace_steps_.exchange(steps) > 0) return;
  const bool spawned = tasks_.Spawn([this] {
    while (pace_steps_.load() > 0 && !client_.shutdown_flag()) {
      Pause(options_.list_pause);
      RefreshCards();
      pace_steps_.fetch_sub(1);
    }
    // Shutdown can end the loop with steps left; zero says that no pacer runs.
    pace_steps_.store(0);
  });
  // No thread was started, so the count is taken back; left positive, it would make each later
  // list believe a pacer is running.
  if (!spawned) pace_steps_.store(0);
}

// Goes through the table by position up to "maxnat": with a value of 3 only rows 0 to 2 are
// considered, even if the table holds more. Rows whose setting contains "autoStart_" are passed
// over.
void MappingList::AutoStartPass() {
  const auto max = static_cast<int>(common::TextToInt(channel_.UserInfo("maxnat")));
  for (int row = 0; row < max && !client_.shutdown_flag(); ++row) {
    const std::optional<MappingRecord> record = table_->Row(row);
    // A mapping already started meanwhile (an add reply, the user) is left alone:
    // starting it again would replace its node link and drop its visitors.
    if (record && record->setting.find("autoStart_") == std::string::npos && runner_ != nullptr &&
        IsIdle(State(kNatStatus, record->nnid)) && MayStart(*record, false)) {
      runner_->StartMapping(record->nnid, kAutoValue, true, false);
    }
    Pause(options_.start_pause);
  }
}

void MappingList::KeepProcessInfo(const std::string& process_info) {
  editor_page_.KeepProcessInfo(process_info);
}

// Row and run state are created together under the caller's lock, so a row is not seen there
// without its idle state.
void MappingList::AppendRowLocked(const MappingRecord& record) {
  table_->Append(record);
  InitRunState(record.nnid);
}

// The pending edit is only peeked at; SubmitAnswered takes it. The reply that carries the row
// therefore has to be handled before the one that reports the answer, or the row would pass for
// the service's own change.
std::optional<PendingEdit> MappingList::OwnEdit(const MappingRecord& record, bool add) {
  std::optional<PendingEdit> edit = editor_page_.edits().Peek(add);
  if (!edit) return std::nullopt;
  // What the user typed here, unless the reply carries another address.
  if (edit->local_address == record.n_ip + ":" + record.n_port) targets_.Entered(record);
  return edit;
}

void MappingList::AddMappingRow(const control::MappingRecord& record, bool start_now) {
  if (record.nnid.empty()) return;
  // Only the answer to an add this client sent is the user's new mapping; any other
  // is the service's list changing.
  const std::optional<PendingEdit> own = start_now ? OwnEdit(record, true) : std::nullopt;
  bool added = false;
  std::size_t rows_before = 0;
  {
    common::MutexLock lock(client_.model_lock());
    // Size, duplicate check and append share one lock, so two adds cannot both pass the bound or
    // both append the same id.
    rows_before = table_->Size();
    // Ids are unique in the table: a second add of one id only refreshes its fields.
    if (table_->FindRow(record.nnid) < 0) {
      if (rows_before >= RowBound()) {
        client_.log().WriteLogLine(
            "SYSTEM", app::kClientLogSource,
            "映射数量已远超套餐允许的数量，服务器添加的映射【" + record.nat_name + "】已忽略");
        return;
      }
      AppendRowLocked(record);
      added = true;
    } else {
      table_->ReplaceFields(record);
    }
  }
  // The cards show four to a page: the new mapping's page comes up, unless the user
  // has opened the editor again since this add was submitted.
  if (own) {
    editor_.CloseOpening(own->opening, rows_before <= 4 ? EditorExit::kCardsFirstPage
                                                        : EditorExit::kCardsSecondPage);
  }
  RefreshCards();
  // A fresh row is idle and needs no check, but a refreshed one may be running with a new local
  // address.
  if (!added) StopIfTargetRefused(record);
  // The user's new mapping starts, also when a list that came first already holds
  // its row; one started meanwhile is left alone.
  if (own && runner_ != nullptr && IsIdle(State(kNatStatus, record.nnid)) &&
      MayStart(record, false)) {
    runner_->StartMapping(record.nnid, kAutoValue, true, false);
  }
}

// The editor opening that sent the change is closed even when the row is unknown. A restart is
// asked for only after the target check: a mapping just stopped for its address must not be
// brought up again.
void MappingList::AmendMappingRow(const control::MappingRecord& record, bool restart) {
  const std::optional<PendingEdit> own = OwnEdit(record, false);
  bool found;
  {
    common::MutexLock lock(client_.model_lock());
    found = table_->ReplaceFields(record);
  }
  if (own) editor_.CloseOpening(own->opening, EditorExit::kPrevious);
  RefreshCards();
  if (!found) return;
  if (StopIfTargetRefused(record)) return;
  if (restart && runner_ != nullptr) runner_->QuickRestart(record.nnid);
}

void MappingList::RemoveMappingRow(const std::string& nnid) {
  if (table_->FindRow(nnid) < 0) return;
  RemoveRows({nnid});
}

// The runner is told first, outside the model lock and while rows and run state still exist. If
// none of the ids has a row, the run state is left alone and the cards are not refreshed.
void MappingList::RemoveRows(const std::unordered_set<std::string>& ids) {
  if (ids.empty()) return;
  if (runner_ != nullptr) {
    for (const std::string& nnid : ids) runner_->MappingRemoved(nnid);
  }
  {
    common::MutexLock lock(client_.model_lock());
    if (table_->RemoveAll(ids) == 0) return;
    for (const std::string& nnid : ids) RemoveRunState(nnid);
  }
  RefreshCards();
}

// Verdicts other than kLocal and kAllowed count as not permitted. Only the menu's start passes ask
// as true, since it runs on the UI thread; replies, server commands and the start pass must not
// wait for a message box.
bool MappingList::MayStart(const MappingRecord& record, bool ask) {
  const LocalTargets::Verdict verdict = targets_.Check(record);
  if (verdict == LocalTargets::Verdict::kLocal || verdict == LocalTargets::Verdict::kAllowed) {
    return true;
  }
  if (ask) {
    const bool yes = client_.front_end().Confirm(LocalTargets::Question(record));
    // A no is recorded as well as a yes, so targets_ hears of each decision.
    targets_.Answer(record, yes);
    return yes;
  }
  client_.log().QueueLogLine(
      app::BuildLogLine(std::time(nullptr), "DEBUG",
                        "本地地址 " + record.n_ip + ":" + record.n_port +
                            " 不是本机地址，需在手动启动时确认，本次自动启动已跳过"),
      record.nat_name);
  return false;
}

// Returns true only when a stop was requested. An idle mapping leaves before MayStart, which would
// otherwise log a skipped start that nobody had asked for.
bool MappingList::StopIfTargetRefused(const MappingRecord& record) {
  if (runner_ == nullptr || IsIdle(State(kNatStatus, record.nnid))) return false;
  if (MayStart(record, false)) return false;
  runner_->StopMapping(record.nnid, kReasonTargetUnconfirmed);
  return true;
}

// The edit may be missing, as when the answer belongs to no editor submission. AddAnswered is
// called for each add answer regardless, because an import waits for it through the editor page.
void MappingList::SubmitAnswered(bool add, const std::string& msg) {
  if (std::optional<PendingEdit> edit = editor_page_.edits().Take(add)) {
    editor_.Answered(edit->opening);
  }
  if (add) editor_page_.AddAnswered(msg);
}

void MappingList::NodeAddressReply(const std::string& cid, const std::string& msg,
                                   const std::string& ip, const std::string& port) {
  if (runner_ != nullptr) runner_->NodeAddressReply(cid, msg, ip, port);
}

void MappingList::StartReportReply(const std::string& cid, const std::string& msg) {
  if (runner_ != nullptr) runner_->StartReportReply(cid, msg);
}

void MappingList::NodeCatalogue(const std::string& message_text) {
  editor_page_.nodes().CatalogueArrived(message_text);
}

void MappingList::Templates(const std::string& text) { editor_page_.TemplatesArrived(text); }

void MappingList::PortCheckAnswered(const std::string& msg) { editor_page_.PortChecked(msg); }

void MappingList::ClearAll() {
  {
    common::MutexLock lock(client_.model_lock());
    // The ids come from the rows, so the run state has to be removed before the table is cleared.
    for (const MappingRecord& row : table_->Snapshot()) RemoveRunState(row.nnid);
    table_->Clear();
  }
  editor_.Close(EditorExit::kNone);
  access_lists_.Close();
  RefreshCards();
}

std::string MappingList::catalogue() const { return editor_page_.nodes().text(); }

std::uint64_t MappingList::catalogue_count() const { return editor_page_.nodes().replies(); }

bool MappingList::WaitForCatalogue(std::uint64_t seen, std::chrono::milliseconds timeout,
                                   std::stop_token stop) const {
  return editor_page_.nodes().WaitForReply(seen, timeout, std::move(stop));
}

std::string MappingList::process_info() const { return editor_page_.process_info(); }

// ---- Row actions ----

std::vector<MenuEntry> MappingList::MenuOf(std::string_view nnid) const {
  // The entries depend on the mapping's info text, so the menu should be built when it is opened
  // rather than kept.
  if (nnid.empty() || table_->FindRow(nnid) < 0) return {};
  return RowMenu(State(kNatInfo, nnid));
}

// The result says only that the mapping exists: it is true also when the user declined, a message
// box was shown or the code is unknown.
bool MappingList::RowAction(int code, std::string_view id) {
  PORTLYN_CHECK_ON_THREAD(ui_thread_);
  if (id.empty()) return false;
  const int row = table_->FindRow(id);
  const std::optional<MappingRecord> record = table_->Row(row);
  // Position and row are read in two steps, and the table may change in between; comparing the id
  // keeps the action from hitting a neighbouring mapping.
  if (!record || record->nnid != id) return false;
  const std::string& nnid = record->nnid;
  const std::string status = State(kNatStatus, nnid);
  const std::string info = State(kNatInfo, nnid);
  const std::string link = State(kNatId, nnid);
  // Being started needs both a status that is not idle and a link id other than "0"; the copy
  // actions rely on this.
  const bool started = !IsIdle(status) && !link.empty() && link != "0";
  app::FrontEnd& front = client_.front_end();
  switch (code) {
    case kStart:
      if (!IsIdle(info)) {
        front.Inform(kAlreadyStarted);
      } else if (runner_ != nullptr && MayStart(*record, true)) {
        runner_->StartMapping(nnid, "", false, false);
      }
      break;
    case kStop:
      if (IsIdle(status)) {
        front.Inform(kNotStarted);
      } else if (runner_ != nullptr) {
        runner_->StopMapping(nnid, kReasonManualStop);
      }
      break;
    case kEdit:
      OpenEditor(row);
      break;
    case kDelete:
      if (!front.Confirm(ConfirmDeleteText(record->nat_name))) break;
      // A running mapping must stop first, and that wait would freeze the UI thread, so it goes to
      // a task with its own copy of the id. An idle one is requested at once; its row stays until
      // RemoveMappingRow or a new list drops it.
      if (!IsIdle(status)) {
        tasks_.Spawn([this, nnid] { DeleteMapping(nnid); });
      } else {
        channel_.RemoveMapping(nnid, record->nat_name);
      }
      break;
    case kCopyAddress:
      if (!started) {
        // The info text doubles as progress text. Only one that contains a ":" is taken for an
        // address; other texts mean it is still pending.
        front.Inform(kNotStarted);
      } else if (info.find(':') != std::string::npos) {
        front.SetClipboard(info);
      } else {
        front.Inform(kAddressPending);
      }
      break;
    case kConsole:
      if (console_opener_) console_opener_(row);
      break;
    case kRestart:
      if (runner_ != nullptr) runner_->RestartMapping(nnid, kReasonManualRestart);
      break;
    case kCopyNumericAddress: {
      if (!started) {
        front.Inform(kNotStarted);
        break;
      }
      if (info.find(':') == std::string::npos) {
        front.Inform(kAddressPending);
        break;
      }
      // An HTTP address ("http://domain/") holds a ":" but is no host and port.
      if (record->protocol == app::Protocol::kHttp || info.find("//") != std::string::npos) {
        front.Inform(kHttpHasNoNumericAddress);
        break;
      }
      std::string host, port;
      if (!SplitHostPort(info, &host, &port)) {
        front.Inform(kAddressUnreadable);
        break;
      }
      if (IsNumericHost(host)) {
        front.SetClipboard(JoinHostPort(host.empty() ? "0.0.0.0" : host, port));
        break;
      }
      // The look-up may wait on the network: on a thread of the list, bounded.
      tasks_.Spawn([&front, host, port] {
        const std::optional<std::string> numeric = NumericAddressWithin(host, kLookupTimeout);
        if (!numeric) {
          front.Inform(kLookupTooSlow);
          return;
        }
        front.SetClipboard(JoinHostPort(*numeric, port));
      });
      break;
    }
    case kCopyNodeAddress:
      if (!started) {
        front.Inform(kNotStarted);
      } else {
        // The node's address is kept in the store under "wip=" followed by the mapping's token,
        // not under the mapping's id.
        front.SetClipboard(client_.store().Get("wip=" + State(kNatToken, nnid)));
      }
      break;
    default:
      break;
  }
  RefreshCards();
  return true;
}

// Stops the mapping, then reads its status up to ten times, about five seconds at the default 500
// ms. Three idle reads end the wait early; they are counted in total, not in a row. A mapping idle
// from the first read passes after two pauses, about one second.
void MappingList::DeleteMapping(const std::string& nnid) {
  if (runner_ != nullptr) runner_->StopMapping(nnid, kReasonManualStop);
  int idle_reads = 0;
  for (int i = 0; i < 10 && !client_.shutdown_flag(); ++i) {
    if (IsIdle(State(kNatStatus, nnid)) && ++idle_reads >= 3) break;
    Pause(options_.delete_poll);
  }
  if (!IsIdle(State(kNatStatus, nnid))) return;  // still running: the row stays
  // The row is found again by its id: positions may have moved meanwhile.
  const std::optional<MappingRecord> record = table_->Row(table_->FindRow(nnid));
  if (record) channel_.RemoveMapping(nnid, record->nat_name);
}

std::optional<std::string> MappingList::NumericAddressWithin(std::string_view host,
                                                             std::chrono::milliseconds timeout) {
  struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::string> address;
  };
  // Shared by the caller and the look-up thread, so a result that comes after the time-out is
  // still written to live memory.
  auto lookup = std::make_shared<Lookup>();
  try {
    // The resolver has no time-out of its own: the look-up runs on a thread of its
    // own that ends by itself when the resolver gives up.
    std::thread([lookup, name = std::string(host)] {
      std::string address = NumericAddress(name);
      std::lock_guard lock(lookup->mutex);
      lookup->address = std::move(address);
      lookup->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // A thread that cannot be started looks to the caller like a look-up that took too long.
    return std::nullopt;
  }
  std::unique_lock lock(lookup->mutex);
  // The predicate covers an address set before the wait begins, as well as spurious wake-ups.
  if (!lookup->done.wait_for(lock, timeout, [&] { return lookup->address.has_value(); })) {
    return std::nullopt;
  }
  return lookup->address;
}

// "example:80" gives "example" and "80"; "[::1]:80" gives "::1" and "80". On false the outputs may
// already have been written, as with "example:", so callers must not use them then.
bool MappingList::SplitHostPort(std::string_view address, std::string* host, std::string* port) {
  if (address.starts_with('[')) {
    const std::size_t close = address.find("]:");
    if (close == std::string_view::npos) return false;
    *host = std::string(address.substr(1, close - 1));
    *port = std::string(address.substr(close + 2));
  } else {
    const std::size_t colon = address.find(':');
    // A second colon without brackets is refused, because in a bare IPv6 address the port cannot
    // be told apart.
    if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos) {
      return false;
    }
    *host = std::string(address.substr(0, colon));
    *port = std::string(address.substr(colon + 1));
  }
  // An empty host stands for this machine's any-address ("0.0.0.0").
  return !port->empty();
}

bool MappingList::IsNumericHost(std::string_view host) {
  return host.find_first_not_of("0123456789.") == std::string_view::npos ||
         host.find(':') != std::string_view::npos;
}

// IPv6 hosts get their brackets back, so that SplitHostPort can take the result apart again.
std::string MappingList::JoinHostPort(std::string_view host, std::string_view port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  return (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::string(port);
}

std::string MappingList::NumericAddress(std::string_view host) {
  if (host.empty()) return "0.0.0.0";
  std::string address = net::GetIpAddress(host);
  return address.empty() ? std::string("0.0.0.0") : address;
}

// ---- Editor ----

bool MappingList::OpenEditor(int row) {
  // Left empty for a negative row, which opens the editor on a new mapping; a row past the table's
  // end is refused instead.
  std::optional<MappingRecord> record;
  if (row >= 0) {
    record = table_->Row(row);
    if (!record) return false;
  }
  return editor_page_.OpenEditor(record);
}

SubmitOutcome MappingList::SubmitMapping() { return editor_page_.SubmitMapping(); }

app::Status MappingList::RandomRemotePort() { return editor_page_.RandomRemotePort(); }

// ---- Cards ----

void MappingList::RefreshCards() {
  // Held from the snapshot to the update: otherwise a slower caller could overwrite newer cards
  // with rows it had read earlier.
  common::MutexLock refresh(cards_mutex_);
  std::vector<app::CardRow> rows;
  for (const MappingRecord& r : table_->Snapshot()) {
    app::CardRow card;
    card.nnid = r.nnid;
    card.name = r.nat_name;
    card.protocol = r.protocol;
    card.local_address = r.n_ip + ":" + r.n_port;
    card.remote = r.protocol == app::Protocol::kHttp ? r.domain : r.w_port;
    card.line = r.server;
    card.setting = r.setting;
    card.info = State(kNatInfo, r.nnid);
    const DisplayStatus shown = StatusOf(card.info);
    card.status = std::string(shown.text);
    card.badge = static_cast<app::CardBadge>(shown.badge);
    // A connect address is offered only while the badge says running; a ":" in some other status
    // text must not be shown as one.
    if (shown.badge == Badge::kRunning && card.info.find(':') != std::string::npos) {
      card.connect_address = card.info;
    }
    rows.push_back(std::move(card));
  }
  // Compared before the rows are moved into the model. Equal rows end here, so frequent calls do
  // not raise a change each time.
  const bool same = client_.model().Read([&](const app::Views& v) { return v.cards.rows == rows; });
  if (same) return;
  client_.model().Update(app::ViewId::kCards,
                         [&](app::Views& v) { v.cards.rows = std::move(rows); });
}

}  // namespace portlyn::mapping
