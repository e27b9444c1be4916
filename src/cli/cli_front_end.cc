#include "cli/cli_front_end.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace portlyn::cli {
namespace {

constexpr std::string_view kBoxLineBreak = "\r\n";
constexpr std::string_view kTipTime = "\r\n获取时间：";

}  // namespace

std::string PanelTextWithoutTime(std::string_view tip) {
  // What the clock changes: the time the tip was made (its last line), the online
  // time and the reconnect countdown (the only figures of the texts).
  std::string_view text = tip.substr(0, tip.find(kTipTime));
  std::string out;
  bool in_number = false;
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit) {
      out += c;
    } else if (!in_number) {
      out += '#';
    }
    in_number = digit;
  }
  return out;
}

const char* PageName(app::Page page) {
  switch (page) {
    case app::Page::kLoading:
      return "loading";
    case app::Page::kLogin:
      return "login";
    case app::Page::kMain:
      return "main";
  }
  return "loading";
}

const char* PanelStateName(app::PanelState state) {
  switch (state) {
    case app::PanelState::kNone:
      return "none";
    case app::PanelState::kNormal:
      return "normal";
    case app::PanelState::kError:
      return "error";
  }
  return "none";
}

CliFrontEnd::CliFrontEnd(Output& out, bool yes)
    : out_(out), yes_(yes), event_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CliFrontEnd::~CliFrontEnd() {
  if (event_fd_ >= 0) ::close(event_fd_);
}

void CliFrontEnd::Push(Event event) {
  bool wake = false;
  {
    common::MutexLock lock(mutex_);
    // A view that is already waiting to be shown is shown once: its rendering reads
    // the model as it is then, and a log box prints every line added since the last
    // look.
    if (event.kind == Event::Kind::kChanged &&
        std::any_of(events_.begin(), events_.end(), [&](const Event& e) {
          return e.kind == Event::Kind::kChanged && e.view == event.view;
        })) {
      return;
    }
    // The main loop empties the whole queue once woken: only the first event of a
    // burst wakes it.
    wake = events_.empty();
    events_.push_back(event);
  }
  if (!wake) return;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(event_fd_, &one, sizeof one);
}

void CliFrontEnd::RequestExit(int code) {
  {
    common::MutexLock lock(mutex_);
    exit_code_ = code;
  }
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(event_fd_, &one, sizeof one);
}

void CliFrontEnd::Changed(app::ViewId what) { Push({Event::Kind::kChanged, what}); }

void CliFrontEnd::ShowNotice(std::uint32_t n, int style) {
  Push({Event::Kind::kNotice, app::ViewId::kMainWindow, n, style});
}

void CliFrontEnd::BringToFront() { Push({Event::Kind::kForward}); }

void CliFrontEnd::Inform(std::string_view text) { out_.Line("inform", {std::string(text)}); }

bool CliFrontEnd::Confirm(std::string_view text) { return Ask(text); }

void CliFrontEnd::SetClipboard(std::string_view text) {
  out_.Line("clipboard", {std::string(text)});
}

void CliFrontEnd::OpenPath(std::string_view path) { out_.Line("open", {std::string(path)}); }

bool CliFrontEnd::Ask(std::string_view text) {
  common::MutexLock lock(ask_mutex_);
  bool answer = yes_;
  if (!yes_) {
    int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty >= 0) {
      std::string prompt = std::string(text) + " [y/N] ";
      [[maybe_unused]] ssize_t w = ::write(tty, prompt.data(), prompt.size());
      char c = 0;
      std::string reply;
      while (::read(tty, &c, 1) == 1 && c != '\n') reply += c;
      answer = reply == "y" || reply == "Y" || reply == "yes";
      ::close(tty);
    }
  }
  out_.Line("ask", {answer ? "ok" : "cancel", std::string(text)});
  return answer;
}

std::optional<int> CliFrontEnd::ProcessEvents() {
  PORTLYN_CHECK_ON_THREAD(main_thread_);
  std::uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(event_fd_, &count, sizeof count);
  for (;;) {
    Event event;
    {
      common::MutexLock lock(mutex_);
      if (events_.empty()) return exit_code_;
      event = events_.front();
      events_.pop_front();
    }
    switch (event.kind) {
      case Event::Kind::kChanged:
        Render(event.view);
        break;
      case Event::Kind::kNotice:
        RenderNotice(event.n, event.style);
        break;
      case Event::Kind::kForward:
        out_.Line("forward");
        break;
    }
  }
}

void CliFrontEnd::Render(app::ViewId view) {
  if (actions_ == nullptr) return;
  const app::UiModel& model = actions_->model();
  switch (view) {
    case app::ViewId::kMainWindow: {
      app::Page page = model.Read([](const app::Views& v) { return v.main.page; });
      if (page != page_) {
        page_ = page;
        out_.Line("page", {PageName(page)});
      }
      break;
    }
    case app::ViewId::kStatusPanel: {
      app::StatusPanelView panel = model.Get(&app::Views::panel);
      std::vector<std::string> fields = {PanelStateName(panel.state), panel.caption, panel.tip};
      // Printed when it says something new, not when only its clock moved: a client
      // running for days would otherwise print a line every second.
      std::string key = fields[0] + '\n' + fields[1] + '\n' + PanelTextWithoutTime(panel.tip);
      if (key != panel_ && panel.state != app::PanelState::kNone) {
        panel_ = key;
        out_.Line("panel", fields);
      }
      break;
    }
    case app::ViewId::kLogBoxes:
      RenderLogBoxes();
      break;
    default:
      break;
  }
}

void CliFrontEnd::RenderLogBoxes() {
  // Only what was added since the last look is copied out of the model.
  std::vector<std::pair<int, std::string>> added;
  actions_->model().Read([&](const app::Views& v) {
    for (int i = 0; i < app::kLogBoxCount; ++i) {
      const app::LogBox& box = v.logs.boxes[i];
      BoxSeen& seen = boxes_[i];
      if (box.generation != seen.generation) {
        seen = {box.generation, 0};
      }
      if (box.text.size() > seen.length) {
        added.emplace_back(i + 1, box.text.substr(seen.length));
        seen.length = box.text.size();
      }
    }
    return 0;
  });
  // A burst of lines leaves in one write.
  std::vector<std::string> lines;
  for (const auto& [box, text] : added) {
    std::string_view rest = text;
    while (!rest.empty()) {
      std::size_t end = rest.find(kBoxLineBreak);
      std::string_view line = rest.substr(0, end);
      lines.push_back(Output::Format("log", {std::to_string(box), std::string(line)}));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + kBoxLineBreak.size());
    }
  }
  out_.RawLines(lines);
}

void CliFrontEnd::RenderNotice(std::uint32_t n, int style) {
  if (actions_ == nullptr) return;
  app::NoticeText notice = actions_->TakeNotice(n);
  if (notice.text.empty()) return;  // cleared on the way out
  out_.Line("notice", {std::to_string(style), notice.text});
  const bool two_buttons = (style & (app::kNoticeOfferPayment | app::kNoticeOfferUpdate)) != 0;
  const bool first = two_buttons ? Ask(notice.text) : true;
  actions_->CloseNotice(style, notice.version_info, first);
}

}  // namespace portlyn::cli
