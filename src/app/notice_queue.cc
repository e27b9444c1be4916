/*
 * Hands out boxes one at a time: Push merges or queues a notice, Next moves the front entry into
 * open_, and nothing more comes out until Closed clears it.
 */
#include "app/notice_queue.h"

namespace portlyn::app {

bool NoticeQueue::Same(const QueuedNotice& a, const QueuedNotice& b) {
  return a.text == b.text && a.style == b.style && a.notice == b.notice &&
         a.version_info == b.version_info;
}

void NoticeQueue::Push(QueuedNotice notice) {
  if (open_ && Same(*open_, notice)) return;  // the same box is open: nothing to add
  for (QueuedNotice& w : waiting_) {
    if (Same(w, notice)) {
      w.repeats += notice.repeats;
      return;
    }
  }
  waiting_.push_back(std::move(notice));
  if (waiting_.size() <= bound_) return;
  // The search includes the entry just added, so that one goes when all older ones have a style;
  // with no style 0 entry the queue grows past bound_.
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->style == 0) {
      given_up_ += it->repeats;
      waiting_.erase(it);
      return;
    }
  }
}

std::optional<QueuedNotice> NoticeQueue::Next() {
  if (open_) return std::nullopt;
  if (waiting_.empty()) {
    if (given_up_ == 0) return std::nullopt;
    QueuedNotice summary;
    summary.text =
        "另有 " + std::to_string(given_up_) + " 条提示因为太多没有显示，详情请查看运行日志";
    summary.notice = false;
    given_up_ = 0;
    open_ = summary;
    return summary;
  }
  QueuedNotice next = std::move(waiting_.front());
  waiting_.pop_front();
  // Kept before the count is added to the text, so that Same still matches a later copy.
  open_ = next;
  next.text = WithRepeats(next.text, next.repeats);
  return next;
}

std::string WithRepeats(const std::string& text, std::uint64_t repeats) {
  if (repeats <= 1) return text;
  return text + "\r\n（此提示出现了 " + std::to_string(repeats) + " 次）";
}

}  // namespace portlyn::app
