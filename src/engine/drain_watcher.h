// DrainWatcher: the resume half of the relay's back-pressure. A relay handler that
// finds its partner's send queue above the high-water mark pauses its own reading
// and hands the pair to the watcher, whose one thread polls the queue every
// millisecond and resumes the reading once it is down to the low-water mark and the
// busy agent's whole queue is within its limit (or the busy connection is gone).
// Owned by the Engine; Watch from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/net/tcp_agent.h"

namespace portlyn::engine {

class DrainWatcher {
 public:
  explicit DrainWatcher(std::size_t low_water);
  ~DrainWatcher();  // joins the thread; paused connections are left as they are
  DrainWatcher(const DrainWatcher&) = delete;
  DrainWatcher& operator=(const DrainWatcher&) = delete;

  // keep_alive holds the owner of both agents until the entry is done.
  // busy_total_limit: the reading resumes only once every connection of busy_agent
  // together has at most this much queued.
  void Watch(std::shared_ptr<void> keep_alive, net::TcpAgent* busy_agent, net::ConnId busy,
             net::TcpAgent* paused_agent, net::ConnId paused,
             std::size_t busy_total_limit = static_cast<std::size_t>(-1));

 private:
  struct Entry {
    std::shared_ptr<void> keep_alive;
    net::TcpAgent* busy_agent;
    net::ConnId busy;
    net::TcpAgent* paused_agent;
    net::ConnId paused;
    std::size_t busy_total_limit;
  };
  void Run();

  const std::size_t low_water_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<Entry> entries_;
  std::thread thread_;
};

}  // namespace portlyn::engine
