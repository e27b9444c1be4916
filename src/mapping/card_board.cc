/*
 * Feeds the mapping cards and the console of one opened mapping from the relay's figures, and
 * carries out the console's buttons. One thread redraws cards and console numbers, another the
 * console's visitor table; both sleep on one condition variable, each with its own wake flag.
 * Everything is shown through the client's model: code copies a view, works without holding it,
 * then writes back, so the writers check that the console still belongs to the same mapping.
 * Methods that check ui_thread_ belong to that thread, and slow name look-ups go to a task.
 */
#include "mapping/card_board.h"

#include <ctime>
#include <filesystem>
#include <map>
#include <tuple>
#include <utility>

#include "app/log_writer.h"
#include "common/keyed_store.h"
#include "mapping/run_state.h"

namespace portlyn::mapping {
namespace {

// Plain, case-sensitive substring test; an empty word would match every text.
bool Has(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

std::string VisitorQuestion(std::string_view address) {
  return "连接信息：" + std::string(address) + "，是否确定要断开这个连接？";
}

}  // namespace

CardBoard::CardBoard(app::Client& client, control::ControlChannel& channel, MappingList& list,
                     RelayFigures& figures, CardBoardOptions options)
    : client_(client), channel_(channel), list_(list), figures_(figures), options_(options) {}

CardBoard::~CardBoard() { Quit(); }

void CardBoard::Start() {
  card_thread_ = std::thread([this] { CardLoop(); });
  visitor_thread_ = std::thread([this] { VisitorLoop(); });
}

// May be called again: a joined thread is no longer joinable. The thread id test keeps a loop
// thread that ends up here from joining itself, which std::thread reports as an error.
void CardBoard::Quit() {
  {
    common::MutexLock lock(mutex_);
    // Set under the mutex so that a loop cannot test the flag, miss the change and then sleep
    // through the notification.
    stopping_ = true;
  }
  cv_.NotifyAll();
  if (card_thread_.joinable() && card_thread_.get_id() != std::this_thread::get_id()) {
    card_thread_.join();
  }
  if (visitor_thread_.joinable() && visitor_thread_.get_id() != std::this_thread::get_id()) {
    visitor_thread_.join();
  }
}

// The flag stays set until Sleep clears it, so a wake that arrives during a draw is not lost: the
// next Sleep returns at once. Several wakes before that count as one.
void CardBoard::Wake() {
  {
    common::MutexLock lock(mutex_);
    wake_cards_ = true;
  }
  // NotifyAll because both loops wait on this variable; waking just one could pick the loop whose
  // flag is not set.
  cv_.NotifyAll();
}

// Returns true when the loop should do another pass, whether time ran out or its flag was set, and
// false when it should end. wake_flag names the caller's own member, so waking one loop does not
// cut short the other's wait.
bool CardBoard::Sleep(std::chrono::milliseconds amount, bool CardBoard::*wake_flag) {
  common::MutexLock lock(mutex_);
  // A fixed deadline, not a span per wait: with 5 s asked and a stray wake after 2 s, the loop
  // waits only the remaining 3 s.
  const auto deadline = std::chrono::steady_clock::now() + amount;
  while (!stopping_ && !(this->*wake_flag) && !client_.shutdown_flag() &&
         cv_.WaitUntil(mutex_, deadline)) {
  }
  this->*wake_flag = false;
  return !stopping_ && !client_.shutdown_flag();
}

void CardBoard::CardLoop() {
  for (;;) {
    const bool shown =
        client_.model().Read([](const app::Views& v) { return v.main.window_shown; });
    // Nothing is drawn while the window is hidden, but the loop keeps its rhythm and looks again
    // after the next sleep.
    if (shown) DrawCards();
    // Read on every pass, so a changed refresh setting applies from the next sleep without a
    // restart of the thread.
    const auto period = std::chrono::seconds(client_.settings().values().card_refresh_seconds);
    if (!Sleep(period, &CardBoard::wake_cards_)) return;
  }
}

void CardBoard::VisitorLoop() {
  for (;;) {
    RefreshVisitors();
    if (!Sleep(options_.visitor_tick, &CardBoard::wake_visitors_)) return;
  }
}

std::string CardBoard::TokenOf(std::string_view nnid) const { return list_.State(kNatToken, nnid); }

// Builds one card's numbers from its settings text and, when the mapping is live, from the relay's
// figures. The sample carries speed measurement from one draw to the next. stats is filled only
// for a live mapping; otherwise it is left as the caller made it.
app::CardNumbers CardBoard::NumbersOf(const app::CardRow& row, const std::string& token,
                                      SpeedSample* sample, CardStats* stats) {
  app::CardNumbers n;
  n.access_mode = Has(row.setting, "black") ? "黑名单" : "白名单";
  n.compress = Has(row.setting, "compress");
  n.encrypt = Has(row.setting, "encrypt");
  // Inverted on purpose of the format: the word in the settings text turns the flag off, and its
  // absence means on.
  n.auto_start = !Has(row.setting, "autoStart");
  const auto [speed, buffer_num] = client_.model().Read(
      [](const app::Views& v) { return std::pair(v.user.speed, v.user.buffer_num); });
  const std::string mbps = "带宽 " + speed + " + " + buffer_num + " Mbps";
  // A first answer from the settings text, which stands for a mapping that is not live; a live one
  // takes the relay's own limit below.
  n.bandwidth = Has(row.setting, "fm=1") ? "带宽不限速" : mbps;
  // Live needs all three: an address with a colon, a token, and a relay that reports the token
  // running. Failing any of them resets the sample, so a later start does not measure speed
  // against old counts.
  const bool live = Has(row.info, ":") && !token.empty() && figures_.Running(token);
  if (!live) {
    *sample = SpeedSample{};
    return n;
  }
  n.bandwidth = figures_.Unlimited(token) ? "带宽不限速" : mbps;
  *stats = figures_.Stats(token, sample);
  n.online = stats->connections;
  n.traffic = stats->traffic;
  n.speed = stats->speed;
  n.running_time = stats->running_time;
  return n;
}

void CardBoard::DrawCards() {
  // Held for the whole draw, since samples_ is read at the start and replaced at the end; two
  // overlapping draws would mix their samples.
  common::MutexLock draw(draw_mutex_);
  // Taken in a single Read so that the rows, the console and the maximum belong to the same
  // moment.
  const auto [rows, console, maxnat] = client_.model().Read(
      [](const app::Views& v) { return std::tuple(v.cards.rows, v.console, v.user.maxnat); });
  std::map<std::string, SpeedSample> samples;
  std::map<std::string, app::CardNumbers> numbers;
  app::ConsoleView next_console = console;
  next_console.open = false;  // until its row is found still running
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const app::CardRow& row = rows[i];
    const std::string token = TokenOf(row.nnid);
    CardStats stats;
    SpeedSample& sample = samples[row.nnid];
    if (auto kept = samples_.find(row.nnid); kept != samples_.end()) sample = kept->second;
    app::CardNumbers n = NumbersOf(row, token, &sample, &stats);
    if (console.open && console.nnid == row.nnid) {
      next_console.open = row.status == "已启动";
      next_console.row = static_cast<int>(i);
      next_console.card = row;
      next_console.numbers = n;
      // A "-" in online marks a mapping without live figures; the console's extra fields then show
      // "-" too instead of the empty stats.
      const bool live = n.online != "-";
      next_console.requests = live ? stats.requests : "-";
      next_console.turned_away = live ? stats.turned_away : "-";
      next_console.compression = live ? stats.compression : "-";
      next_console.encryption = live ? stats.encryption : "-";
    }
    numbers.emplace(row.nnid, std::move(n));
  }
  samples_ = std::move(samples);  // removed mappings' samples go with them
  const std::string online = std::to_string(figures_.NodeLinkCount());
  const std::string count_text = "（" + std::to_string(rows.size()) + " / " + maxnat + "）";
  const std::string online_text = online + " / " + maxnat + " 条";

  // Compared first so that a draw that changes nothing causes no Update of the cards view.
  const bool cards_same = client_.model().Read([&](const app::Views& v) {
    return v.cards.numbers == numbers && v.cards.count_text == count_text &&
           v.cards.online_text == online_text;
  });
  if (!cards_same) {
    client_.model().Update(app::ViewId::kCards, [&](app::Views& v) {
      v.cards.numbers = std::move(numbers);
      v.cards.count_text = count_text;
      v.cards.online_text = online_text;
    });
  }
  if (!console.open) return;
  // The visitor loop edits the same view: its table is kept as it stands now.
  const std::string& drawn_nnid = console.nnid;
  const bool console_same = client_.model().Read([&](const app::Views& v) {
    next_console.visitors =
        next_console.open ? v.console.visitors : std::vector<app::VisitorView>{};
    // The address fields are also taken from the current view, because ToggleAddress may have
    // switched them since the copy at the top of the draw.
    next_console.address = v.console.address;
    next_console.numeric_address = v.console.numeric_address;
    // A console that has moved to another mapping counts as unchanged here, so this draw's result
    // for the old mapping is dropped.
    return v.console.nnid != drawn_nnid || v.console == next_console;
  });
  if (console_same) return;
  client_.model().Update(app::ViewId::kConsole, [&](app::Views& v) {
    // Checked again because the model is free between the Read above and this Update, and another
    // mapping may have been opened in that gap.
    if (v.console.nnid != next_console.nnid) return;
    next_console.visitors =
        next_console.open ? v.console.visitors : std::vector<app::VisitorView>{};
    v.console = std::move(next_console);
  });
}

bool CardBoard::OpenConsole(int row) {
  PORTLYN_CHECK_ON_THREAD(ui_thread_);
  const std::optional<control::MappingRecord> record = list_.table().Row(row);
  if (!record) return false;
  app::ConsoleView c;
  c.open = true;
  c.row = row;
  c.nnid = record->nnid;
  c.token = TokenOf(record->nnid);
  c.natid = list_.State(kNatId, record->nnid);
  // Boxes count from 1 and the last one is shared: with N boxes, row 0 gets box 1, row N-2 gets
  // box N-1, and every row from N-1 on gets box N.
  c.log_box = row < app::kLogBoxCount - 1 ? row + 1 : app::kLogBoxCount;
  client_.model().Read([&](const app::Views& v) {
    // The drawn rows are a separate copy from the mapping table and may be shorter, hence the
    // bounds test; the card then stays at its defaults.
    if (static_cast<std::size_t>(row) < v.cards.rows.size()) c.card = v.cards.rows[row];
    auto it = v.cards.numbers.find(record->nnid);
    if (it != v.cards.numbers.end()) c.numbers = it->second;
    return 0;
  });
  // The live figures start as "-" and are filled by the next card draw; the other numbers are kept
  // from the card.
  c.numbers.online = c.numbers.traffic = c.numbers.speed = c.numbers.running_time = "-";
  const std::string info = list_.State(kNatInfo, record->nnid);
  // An HTTP mapping shows its domain as a URL. Others show the node's address once it holds a
  // colon, and until then "-", which CopyConsoleAddress refuses to copy.
  c.address = record->protocol == app::Protocol::kHttp ? "http://" + record->domain + "/"
                                                       : (Has(info, ":") ? info : std::string("-"));
  client_.model().Update(app::ViewId::kConsole, [&](app::Views& v) { v.console = std::move(c); });
  // The console's black and white lists come from the mapping's node, black first.
  list_.access_lists().Open(record->nnid);
  {
    common::MutexLock lock(mutex_);
    // Lets the visitor loop fill the new console's table now instead of after its current tick.
    wake_visitors_ = true;
  }
  cv_.NotifyAll();
  return true;
}

void CardBoard::CloseConsole() {
  PORTLYN_CHECK_ON_THREAD(ui_thread_);
  client_.model().Update(app::ViewId::kConsole, [](app::Views& v) {
    v.console.open = false;
    v.console.visitors.clear();
  });
}

// Switches between the named and the numeric form. The displayed text decides the direction:
// "name:80" starts a look-up that keeps port 80, while a numeric host brings back the address from
// the mapping's state.
void CardBoard::ToggleAddress() {
  PORTLYN_CHECK_ON_THREAD(ui_thread_);
  const app::ConsoleView c = client_.model().Get(&app::Views::console);
  if (!c.open) return;
  app::FrontEnd& fe = client_.front_end();
  if (c.card.protocol == app::Protocol::kHttp) {
    fe.Inform(kHttpHasNoNumericAddress);
    return;
  }
  std::string host, port;
  if (!MappingList::SplitHostPort(c.address, &host, &port)) {
    fe.Inform(kAddressUnreadable);
    return;
  }
  if (MappingList::IsNumericHost(host)) {
    Show(c.nnid, list_.State(kNatInfo, c.nnid), false);
    return;
  }
  // The look-up may wait on the network: on a thread of the board, bounded; the
  // console shows the numeric address once it is known.
  tasks_.Spawn([this, &fe, nnid = c.nnid, host, port] {
    const std::optional<std::string> numeric =
        MappingList::NumericAddressWithin(host, kLookupTimeout);
    if (!numeric) {
      fe.Inform(kLookupTooSlow);
      return;
    }
    // Runs later on the task's thread with the nnid copied at the click; Show ignores the result
    // if the console has changed mapping meanwhile.
    Show(nnid, MappingList::JoinHostPort(*numeric, port), true);
  });
}

void CardBoard::Show(const std::string& nnid, const std::string& address, bool numeric) {
  client_.model().Update(app::ViewId::kConsole, [&](app::Views& v) {
    if (v.console.nnid != nnid) return;
    v.console.address = address;
    v.console.numeric_address = numeric;
  });
}

void CardBoard::CopyConsoleAddress() {
  PORTLYN_CHECK_ON_THREAD(ui_thread_);
  const app::ConsoleView c = client_.model().Get(&app::Views::console);
  if (c.address.empty() || c.address == "-") {
    client_.front_end().Inform(kAddressNotYet);
  } else {
    client_.front_end().SetClipboard(c.address);
  }
}

// Checks the id against the table on screen, then hands over to the token overload, which looks it
// up again in the relay's figures. An id of 0 means no selection.
bool CardBoard::KickVisitor(std::uint64_t visitor_id) {
  PORTLYN_CHECK_ON_THREAD(ui_thread_);
  const app::ConsoleView c = client_.model().Get(&app::Views::console);
  std::string address;
  for (const app::VisitorView& v : c.visitors) {
    if (v.id == visitor_id) address = v.address;
  }
  if (visitor_id == 0 || address.empty()) {
    client_.front_end().Inform(kSelectVisitor);
    return false;
  }
  return KickVisitor(TokenOf(c.nnid), visitor_id);
}

// Cuts the port off a visitor address. "[a:b]:80" gives "a:b", and "h:80" gives "h". Text with no
// colon, or with several and no brackets, such as "a:b:c", comes back whole, because no colon can
// be told apart as the port's.
std::string VisitorHost(std::string_view address) {
  if (address.starts_with('[')) {
    const std::size_t end = address.find(']');
    return std::string(end == std::string_view::npos ? address.substr(1)
                                                     : address.substr(1, end - 1));
  }
  const std::size_t colon = address.find(':');
  if (colon != std::string_view::npos && address.find(':', colon + 1) == std::string_view::npos) {
    return std::string(address.substr(0, colon));
  }
  return std::string(address);
}

bool CardBoard::BlockVisitor(std::uint64_t visitor_id) {
  PORTLYN_CHECK_ON_THREAD(ui_thread_);
  const app::ConsoleView c = client_.model().Get(&app::Views::console);
  std::string address;
  for (const app::VisitorView& v : c.visitors) {
    if (v.id == visitor_id) address = v.address;
  }
  app::FrontEnd& fe = client_.front_end();
  if (visitor_id == 0 || address.empty()) {
    fe.Inform(kSelectVisitor);
    return false;
  }
  const std::string host = VisitorHost(address);
  // A colon left in the host means IPv6. List entries are four dotted parts, so normalisation
  // would drop such a host and it is refused before the question.
  if (host.find(':') != std::string::npos) {
    fe.Inform(kBlockV4Only);
    return false;
  }
  if (!fe.Confirm("是否确定将 " + host + " 加入黑名单？")) return false;
  const auto result = list_.access_lists().AddEntry(AccessMode::kBlack, host);
  // kUnchanged counts as success because the list already covers the host. kSent means only that
  // the save went out; the node's answer arrives later through AccessLists::OnReply.
  return result == AccessLists::Result::kSent || result == AccessLists::Result::kUnchanged;
}

bool CardBoard::KickVisitor(const std::string& token, std::uint64_t visitor_id) {
  PORTLYN_CHECK_ON_THREAD(ui_thread_);
  std::string address;
  // Looked up afresh in the relay's figures, so a visitor that left since the table was drawn is
  // refused before the question is asked.
  for (const VisitorRow& row : figures_.Visitors(token)) {
    if (row.id == visitor_id) address = row.address;
  }
  app::FrontEnd& fe = client_.front_end();
  if (address.empty()) {
    fe.Inform(kSelectVisitor);
    return false;
  }
  if (!fe.Confirm(VisitorQuestion(address))) return false;
  const bool done = figures_.DisconnectVisitor(token, visitor_id);
  fe.Inform("连接信息：" + address + (done ? "，断开连接成功！" : "，断开连接失败！"));
  // Redraws the table at once on this thread rather than leaving the closed connection visible
  // until the visitor loop's next tick.
  if (done) RefreshVisitors();
  return done;
}

bool CardBoard::KickAll() {
  PORTLYN_CHECK_ON_THREAD(ui_thread_);
  const app::ConsoleView c = client_.model().Get(&app::Views::console);
  return KickAll(TokenOf(c.nnid));
}

bool CardBoard::KickAll(const std::string& token) {
  PORTLYN_CHECK_ON_THREAD(ui_thread_);
  app::FrontEnd& fe = client_.front_end();
  if (!fe.Confirm(kConfirmKickAll)) return false;
  // An empty token is never passed to the relay; the user gets the failure message instead.
  const bool done = !token.empty() && figures_.DisconnectAll(token);
  fe.Inform(done ? kKickAllDone : kKickAllFailed);
  if (done) RefreshVisitors();
  return done;
}

void CardBoard::OpenLogFile() {
  PORTLYN_CHECK_ON_THREAD(ui_thread_);
  app::FrontEnd& fe = client_.front_end();
  if (!client_.settings().values().persist_connection_log) {
    fe.Inform(kLogDisabled);
    return;
  }
  const app::ConsoleView c = client_.model().Get(&app::Views::console);
  const std::string name = c.card.name.empty() ? std::string("Portlyn_Client") : c.card.name;
  const std::string file = app::LogFileName(name, std::time(nullptr));
  // u8path reads the name as UTF-8, so a mapping name with Chinese characters does not depend on
  // the system's narrow encoding.
  const std::filesystem::path path = client_.run_dir() / "logs" / std::filesystem::u8path(file);
  std::error_code ec;
  // With the error code form a failed check does not throw; it yields false and is reported like a
  // missing file.
  if (!std::filesystem::exists(path, ec)) {
    fe.Inform("今天的日志文件" + file + " 还没有哦，可能还没有客户连接服务器！");
    return;
  }
  fe.OpenPath(path.string());
}

// Rebuilds the open console's visitor table; runs on the visitor loop and, after a successful
// disconnect, on the UI thread. Without a colon in the mapping's address the new table stays
// empty, which clears the one shown.
void CardBoard::RefreshVisitors() {
  const app::ConsoleView c = client_.model().Get(&app::Views::console);
  if (!c.open) return;
  std::vector<app::VisitorView> next;
  const std::string info = list_.State(kNatInfo, c.nnid);
  if (Has(info, ":")) {
    const std::string token = TokenOf(c.nnid);
    std::vector<std::uint64_t> listed;
    for (const VisitorRow& row : figures_.Visitors(token)) {
      listed.push_back(row.id);
      app::VisitorView view{row.id,   row.address, row.region, "计算中",
                            "获取中", "获取中",    row.port};
      // A visitor's first pass shows the placeholders; once its id is in the previous table, the
      // next pass fills in the online time and byte counts.
      for (const app::VisitorView& seen : c.visitors) {
        if (seen.id == row.id) {
          view.online = row.online_time;
          view.received = row.received;
          view.sent = row.sent;
        }
      }
      next.push_back(std::move(view));
    }
    // Rows whose connection is gone take its address fields with them.
    for (const app::VisitorView& seen : c.visitors) {
      bool still = false;
      for (std::uint64_t id : listed) still = still || id == seen.id;
      if (!still) figures_.ForgetVisitor(token, seen.id);
    }
  }
  if (next == c.visitors) return;
  client_.model().Update(app::ViewId::kConsole, [&](app::Views& v) {
    // The console may have been closed or moved to another mapping while the rows were gathered;
    // the rows are then discarded.
    if (v.console.open && v.console.nnid == c.nnid) v.console.visitors = std::move(next);
  });
}

}  // namespace portlyn::mapping
