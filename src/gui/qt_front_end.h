// QtFrontEnd: the desktop's side of the core's FrontEnd seam. The core calls it from
// any thread; it re-posts every call to the UI thread with a queued invocation and
// never touches a widget elsewhere. A question asked from a worker thread waits for
// the UI thread's answer (Cancel once the front end is shutting down). Changes of the
// same view are coalesced into one signal per turn of the event loop.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <set>

#include "app/notice_queue.h"
#include "app/ui_model.h"
#include "app/user_actions.h"
#include "common/thread_annotations.h"
#include "gui/dialogs/message_box.h"

namespace portlyn::gui {

class QtFrontEnd : public QObject, public app::FrontEnd {
  Q_OBJECT

 public:
  QtFrontEnd();
  ~QtFrontEnd() override;

  // UI thread: the core whose notices are taken and the window that owns the
  // message boxes.
  void Attach(app::UserActions* actions) { actions_ = actions; }
  void SetWindow(QWidget* window) { window_ = window; }
  // UI thread, before the client is destroyed: questions still waiting are answered
  // Cancel and nothing new is shown.
  void Shutdown();

  // app::FrontEnd, any thread.
  void Changed(app::ViewId what) override;
  void ShowNotice(std::uint32_t n, int style) override;
  void Inform(std::string_view text) override;
  bool Confirm(std::string_view text) override;
  void SetClipboard(std::string_view text) override;
  void OpenPath(std::string_view path) override;
  void BringToFront() override;
  bool WaitOnUiThread(std::chrono::milliseconds amount) override;

 signals:
  // UI thread: re-read that view (an app::ViewId).
  void viewChanged(int view);
  void forwardRequested();
  // UI thread: the core asked for a file or page to be opened (tests listen).
  void pathOpened(const QString& path);
  // UI thread: a text was put on the clipboard (the window says so).
  void copied(const QString& text);

 private:
  bool OnUiThread() const;
  // UI thread: one message box through the styled or the standard form.
  bool ShowBox(const QString& text, bool question);
  MessageBox::Style BoxStyle() const;
  void ShowNoticeNow(std::uint32_t n, int style);
  // The next waiting notice or message, when no box of theirs is open.
  void ShowNextBox();
  void Flush();

  app::UserActions* actions_ = nullptr;
  QPointer<QWidget> window_;
  app::NoticeQueue notices_;  // UI thread only
  common::Mutex mutex_;
  common::CondVar cv_;  // a question answered, or shutting down
  std::set<int> pending_views_ GUARDED_BY(mutex_);
  bool flush_posted_ GUARDED_BY(mutex_) = false;
  bool shut_down_ GUARDED_BY(mutex_) = false;
  std::uint64_t next_question_ = 0;
};

}  // namespace portlyn::gui
