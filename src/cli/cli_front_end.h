// The headless front end: prints what the user would see as prefixed lines and
// answers OK/Cancel questions from --yes or the terminal. Changes and notices are
// queued by core threads and rendered on the CLI's main thread (its UI thread),
// which is woken through event_fd().
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "app/ui_model.h"
#include "app/user_actions.h"
#include "cli/output.h"
#include "common/thread_annotations.h"

namespace portlyn::cli {

class CliFrontEnd : public app::FrontEnd {
 public:
  CliFrontEnd(Output& out, bool yes);
  ~CliFrontEnd() override;

  // The core whose model and notices the main thread renders.
  void Attach(app::UserActions* actions) { actions_ = actions; }
  int event_fd() const { return event_fd_; }
  // Main thread: renders what was queued; returns the exit code once the client
  // has asked to end the process.
  std::optional<int> ProcessEvents();
  // Any thread: the client's exit_process.
  void RequestExit(int code);

  void Changed(app::ViewId what) override;
  void ShowNotice(std::uint32_t n, int style) override;
  void Inform(std::string_view text) override;
  bool Confirm(std::string_view text) override;
  void SetClipboard(std::string_view text) override;
  void OpenPath(std::string_view path) override;
  void BringToFront() override;

 private:
  struct Event {
    enum class Kind { kChanged, kNotice, kForward } kind;
    app::ViewId view = app::ViewId::kMainWindow;
    std::uint32_t n = 0;
    int style = 0;
  };
  void Push(Event event);
  void Render(app::ViewId view);
  void RenderNotice(std::uint32_t n, int style);
  void RenderLogBoxes();
  // --yes, else a question on the controlling terminal, else Cancel.
  bool Ask(std::string_view text);

  Output& out_;
  const bool yes_;
  app::UserActions* actions_ = nullptr;
  int event_fd_ = -1;
  common::Mutex mutex_;
  std::deque<Event> events_ GUARDED_BY(mutex_);
  std::optional<int> exit_code_ GUARDED_BY(mutex_);
  // Held for each question: one on the terminal at a time.
  common::Mutex ask_mutex_;

  // What the main thread has printed so far; only ProcessEvents (and what it calls)
  // touches it.
  common::ThreadChecker main_thread_;
  app::Page page_ = app::Page::kLoading;
  std::string panel_;
  struct BoxSeen {
    std::uint64_t generation = 0;
    std::size_t length = 0;
  };
  BoxSeen boxes_[app::kLogBoxCount];
};

const char* PageName(app::Page page);
const char* PanelStateName(app::PanelState state);
// The panel's tip without the parts that change with the clock (the time it was
// made, the online time, the countdown): a new panel line is printed only when the
// state, the caption or this text changes.
std::string PanelTextWithoutTime(std::string_view tip);

}  // namespace portlyn::cli
