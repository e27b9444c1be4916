/*
 * Carries the core's calls to the UI thread, where signals are emitted and message boxes shown.
 * View changes gather in a set that a queued Flush empties. Notices and worker messages share one
 * queue, which ShowNextBox drains a box at a time, each closing box posting the call for the next.
 * The mutex guards the pending views, the flush flag, the shutdown flag and a worker's pending
 * answer; the notice queue needs no lock because only the UI thread touches it.
 */
#include "gui/qt_front_end.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <memory>

#include "gui/dialogs/message_box.h"
#include "gui/text.h"

namespace portlyn::gui {

QtFrontEnd::QtFrontEnd() = default;

QtFrontEnd::~QtFrontEnd() { Shutdown(); }

// Wakes the workers waiting in Confirm after the flag is set, so they see it on their next check.
// The flag is never cleared, so the destructor's second call changes nothing.
void QtFrontEnd::Shutdown() {
  {
    common::MutexLock lock(mutex_);
    shut_down_ = true;
  }
  cv_.NotifyAll();
}

bool QtFrontEnd::OnUiThread() const { return QThread::currentThread() == thread(); }

void QtFrontEnd::Changed(app::ViewId what) {
  common::MutexLock lock(mutex_);
  pending_views_.insert(static_cast<int>(what));
  // Only the first change since the last flush posts a call: three changes of one view leave one
  // set entry, one Flush and one signal.
  if (flush_posted_) return;
  flush_posted_ = true;
  QMetaObject::invokeMethod(
      this, [this] { Flush(); }, Qt::QueuedConnection);
}

void QtFrontEnd::Flush() {
  PORTLYN_CHECK_THREAD(OnUiThread());
  std::set<int> views;
  {
    common::MutexLock lock(mutex_);
    // Set and flag are emptied under one lock, so a change arriving later posts a new Flush
    // instead of being lost.
    views.swap(pending_views_);
    flush_posted_ = false;
  }
  // Emitted without the lock, since a slot may lead back to Changed, which takes it.
  for (int view : views) emit viewChanged(view);
}

MessageBox::Style QtFrontEnd::BoxStyle() const {
  const app::MainWindowView main =
      actions_ != nullptr ? actions_->model().Get(&app::Views::main) : app::MainWindowView{};
  MessageBox::Style style;
  style.styled = main.styled_message_box;
  style.dark = main.dark_mode;
  return style;
}

bool QtFrontEnd::ShowBox(const QString& text, bool question) {
  PORTLYN_CHECK_THREAD(OnUiThread());
  return MessageBox::Show(window_, text, question, BoxStyle());
}

void QtFrontEnd::ShowNotice(std::uint32_t n, int style) {
  QMetaObject::invokeMethod(
      this, [this, n, style] { ShowNoticeNow(n, style); }, Qt::QueuedConnection);
}

void QtFrontEnd::ShowNoticeNow(std::uint32_t n, int style) {
  PORTLYN_CHECK_THREAD(OnUiThread());
  if (actions_ == nullptr) return;
  // Taken at once, so the store keeps nothing for a notice that waits here.
  app::NoticeText notice = actions_->TakeNotice(n);
  if (notice.text.empty()) return;
  notices_.Push({std::move(notice.text), style, std::move(notice.version_info), true, 1});
  ShowNextBox();
}

void QtFrontEnd::ShowNextBox() {
  PORTLYN_CHECK_THREAD(OnUiThread());
  {
    common::MutexLock lock(mutex_);
    if (shut_down_) return;
  }
  std::optional<app::QueuedNotice> next = notices_.Next();
  if (!next) return;
  // An offer (update, payment page) is a question; its first button takes it.
  const bool offer = (next->style & (app::kNoticeOfferUpdate | app::kNoticeOfferPayment)) != 0;
  // One box at a time, without a loop of its own: the next waits until it closes.
  const QString text = Q(next->text);
  MessageBox::Open(window_, text, offer, BoxStyle(),
                   [this, self = QPointer<QtFrontEnd>(this), entry = std::move(*next)](bool first) {
                     // The box can outlive this object, so the pointer is tested before the mutex,
                     // itself a member, is touched.
                     if (self == nullptr) return;
                     {
                       common::MutexLock lock(mutex_);
                       if (shut_down_) return;
                     }
                     notices_.Closed();
                     if (entry.notice && actions_ != nullptr) {
                       actions_->CloseNotice(entry.style, entry.version_info, first);
                     }
                     // Posted rather than called, so this box's callback has returned before
                     // another box opens.
                     QMetaObject::invokeMethod(
                         this, [this] { ShowNextBox(); }, Qt::QueuedConnection);
                   });
}

void QtFrontEnd::Inform(std::string_view text) {
  const QString message = Q(text);
  if (OnUiThread()) {
    ShowBox(message, false);
    return;
  }
  // From the core's threads a message waits its turn with the notices.
  QMetaObject::invokeMethod(
      this,
      [this, text = std::string(text)] {
        notices_.Push({text, 0, {}, false, 1});
        ShowNextBox();
      },
      Qt::QueuedConnection);
}

bool QtFrontEnd::Confirm(std::string_view text) {
  const QString message = Q(text);
  // Waiting below on the UI thread would block the very thread that has to show the question.
  if (OnUiThread()) return ShowBox(message, true);
  // A worker waits for the UI thread's answer; Shutdown answers Cancel.
  struct Answer {  // read and written under mutex_
    bool done = false;
    bool ok = false;
  };
  // Shared because a shutdown can release the worker while the queued call still has to write its
  // answer.
  auto answer = std::make_shared<Answer>();
  {
    common::MutexLock lock(mutex_);
    if (shut_down_) return false;
  }
  QMetaObject::invokeMethod(
      this,
      [this, message, answer] {
        bool closed;
        {
          common::MutexLock lock(mutex_);
          closed = shut_down_;
        }
        // Asked without the lock: the box stays open as long as the user likes, and Shutdown needs
        // the mutex meanwhile.
        const bool ok = !closed && ShowBox(message, true);
        common::MutexLock lock(mutex_);
        answer->ok = ok;
        answer->done = true;
        cv_.NotifyAll();
      },
      Qt::QueuedConnection);
  // The condition variable serves every waiting question, so a worker woken by another's answer
  // checks its own and waits again.
  common::MutexLock lock(mutex_);
  while (!answer->done && !shut_down_) cv_.Wait(mutex_);
  return answer->done && answer->ok;
}

void QtFrontEnd::SetClipboard(std::string_view text) {
  const QString value = Q(text);
  QMetaObject::invokeMethod(
      this,
      [this, value] {
        QGuiApplication::clipboard()->setText(value);
        emit copied(value);
      },
      Qt::QueuedConnection);
}

void QtFrontEnd::OpenPath(std::string_view path) {
  const QString value = Q(path);
  QMetaObject::invokeMethod(
      this,
      [this, value] {
        emit pathOpened(value);
        // A leading slash means a local file, as in "/tmp/a.log"; other values are parsed as URLs.
        const QUrl url = value.startsWith('/') ? QUrl::fromLocalFile(value) : QUrl(value);
        // Without a program of the desktop's to open it, the user is told where it is.
        if (!QDesktopServices::openUrl(url)) {
          notices_.Push({"没有可以打开它的程序，文件在：\r\n" + U(value), 0, {}, false, 1});
          ShowNextBox();
        }
      },
      Qt::QueuedConnection);
}

void QtFrontEnd::BringToFront() {
  QMetaObject::invokeMethod(
      this, [this] { emit forwardRequested(); }, Qt::QueuedConnection);
}

bool QtFrontEnd::WaitOnUiThread(std::chrono::milliseconds amount) {
  if (!OnUiThread()) return false;
  // The nested loop keeps handling events during the wait, so queued calls and slots can run
  // before this returns.
  QEventLoop loop;
  QTimer::singleShot(amount, &loop, &QEventLoop::quit);
  loop.exec();
  return true;
}

}  // namespace portlyn::gui
