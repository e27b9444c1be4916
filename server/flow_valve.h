// FlowValve: back-pressure between the two sides of a relayed connection. A side
// whose peer has too much queued stops reading; the valve resumes it once the
// peer's queue has drained below the low-water mark or the peer is gone.
// Watch: any thread. One thread of its own polls the watched queues.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/net/tcp_agent.h"

namespace portlyn::server {

inline constexpr std::size_t kHighWaterBytes = 4u << 20;
inline constexpr std::size_t kLowWaterBytes = 1u << 20;

class FlowValve {
 public:
  FlowValve();
  ~FlowValve();  // stops and joins
  FlowValve(const FlowValve&) = delete;
  FlowValve& operator=(const FlowValve&) = delete;

  // Pauses reading on (paused_agent, paused) when (watched_agent, watched) holds
  // more than the high-water mark; true when it paused.
  bool Check(const std::shared_ptr<net::TcpAgent>& paused_agent, net::ConnId paused,
             const std::shared_ptr<net::TcpAgent>& watched_agent, net::ConnId watched);
  // Pauses reading on (paused_agent, paused) until may_resume() holds (asked on
  // the valve's thread, without its lock) or the connection is gone.
  void Hold(const std::shared_ptr<net::TcpAgent>& paused_agent, net::ConnId paused,
            std::function<bool()> may_resume);
  void Stop();
  std::size_t watched_count() const;

 private:
  struct Entry {
    std::shared_ptr<net::TcpAgent> paused_agent;
    net::ConnId paused;
    std::shared_ptr<net::TcpAgent> watched_agent;  // null for a hold
    net::ConnId watched;
    std::function<bool()> may_resume;
  };
  void Run();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace portlyn::server
