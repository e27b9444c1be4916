/*
 * Runs each task on its own thread and marks it done afterwards, so that the next Spawn can join
 * and drop finished threads without waiting for running ones.
 */
#include "control/task_threads.h"

#include <system_error>
#include <utility>

namespace portlyn::control {

bool TaskThreads::Spawn(std::function<void()> task) {
  common::MutexLock lock(mutex_);
  if (closed_) return false;
  ReapLocked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([task = std::move(task), done] {
      task();
      done->store(true);
    });
    tasks_.push_back(Task{std::move(thread), std::move(done)});
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void TaskThreads::ReapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load() && it->thread.get_id() != std::this_thread::get_id()) {
      it->thread.join();  // the task has returned: only the thread's exit is left
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskThreads::Close() {
  std::list<Task> tasks;
  {
    common::MutexLock lock(mutex_);
    closed_ = true;
    // The threads are joined outside mutex_: a running task may call Spawn, which needs the lock,
    // gets false and lets the task finish.
    tasks.swap(tasks_);
  }
  for (Task& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

}  // namespace portlyn::control
