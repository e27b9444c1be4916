// The short-lived threads of one owner (loops of a connection, logins, syncs,
// logouts): started here, reaped as they finish, and all joined by Close or the
// destructor. After Close nothing new starts. Any thread; a task may start others.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "common/thread_annotations.h"

namespace portlyn::control {

class TaskThreads {
 public:
  TaskThreads() = default;
  ~TaskThreads() { Close(); }
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;

  // False once closed (the task does not run) or when no thread can be made.
  bool Spawn(std::function<void()> task);
  // Refuses new tasks, then joins every thread. Not from one of the tasks.
  void Close();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void ReapLocked() REQUIRES(mutex_);

  common::Mutex mutex_;
  std::list<Task> tasks_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace portlyn::control
