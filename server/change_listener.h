// ChangeListener: how a process on a shared PostgreSQL database hears at once that
// another one changed what it holds (an operator command for a client it serves, an
// access list of a mapping it runs, a plan of an account it holds). One connection
// of its own, not the pool's, listens on the change channel; its thread sleeps in
// poll() on that socket and a stop pipe, so an idle process wakes for nothing.
// Each payload goes to Hooks::change. After every connection, the first one
// included, Hooks::resync runs: a notification sent while the link was down is
// gone, so the holder reads its state again from the tables. A lost link is made
// again after a pause that grows to 5 s. The hooks run on the listener's thread
// and only hand work on to their owners' job threads.
// Start/Stop: the owner's thread; connections(): any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>
#include <thread>

#include "server/connection_pool.h"
#include "server/log.h"

struct pg_conn;

namespace portlyn::server {

class ChangeListener {
 public:
  struct Hooks {
    std::function<void(std::string_view payload)> change;
    std::function<void()> resync;
  };
  // The name the listening connection shows in pg_stat_activity.
  static constexpr const char* kApplicationName = "portlyn-server listen";

  ChangeListener(ConnectionPool& pool, Hooks hooks, Logger& log);
  ~ChangeListener();
  ChangeListener(const ChangeListener&) = delete;
  ChangeListener& operator=(const ChangeListener&) = delete;

  bool Start();
  void Stop();
  // Connections made so far, each followed by a resync.
  std::uint64_t connections() const { return connections_; }

 private:
  void Run();
  // Until the link fails or Stop; false on Stop.
  bool Listen(pg_conn* conn);
  // Sleeps up to ms unless Stop comes first; false on Stop.
  bool Pause(int ms);

  ConnectionPool& pool_;
  const Hooks hooks_;
  Logger& log_;
  int wake_[2] = {-1, -1};  // the stop pipe
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> connections_{0};
  std::thread thread_;
};

}  // namespace portlyn::server
