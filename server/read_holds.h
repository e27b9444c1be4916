// ReadHolds: back-pressure between the two sides of a relayed connection. A side
// whose peer has too much queued stops reading; an event of the socket kit (the
// peer's queue drained to a level, or the peer gone) resumes it, so nothing polls.
// Counts the holds in effect. Any thread; a resume runs on a worker of the agent
// whose queue drained.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "common/net/tcp_agent.h"

namespace portlyn::server {

// A few reads' worth. The kernel's socket buffers already hold what keeps a busy
// peer going; a deeper queue of our own only adds a copy of every byte through
// memory that no longer fits the cache, which shows once a pair's two sides run on
// one thread and the queue stays filled.
inline constexpr std::size_t kHighWaterBytes = 256u << 10;
inline constexpr std::size_t kLowWaterBytes = 64u << 10;
// A UDP visitor's datagrams are dropped while its link holds more than this.
inline constexpr std::size_t kDatagramBacklogBytes = 4u << 20;

class ReadHolds {
 public:
  // Pauses reading on (paused_agent, paused) when (watched_agent, watched) holds
  // more than the high-water mark, until it holds less than the low-water mark or
  // is gone; true when it paused.
  bool Check(const std::shared_ptr<net::TcpAgent>& paused_agent, net::ConnId paused,
             net::TcpAgent& watched_agent, net::ConnId watched);
  // Pauses reading on (paused_agent, paused) until may_resume() holds. It is asked
  // each time (watched_agent, watched) has drained to level() (asked afresh each
  // round); an empty or gone watched connection ends the hold.
  void Hold(const std::shared_ptr<net::TcpAgent>& paused_agent, net::ConnId paused,
            std::shared_ptr<net::TcpAgent> watched_agent, net::ConnId watched,
            std::function<std::size_t()> level, std::function<bool()> may_resume);
  // Holds in effect now.
  std::size_t count() const { return count_->load(); }

 private:
  // Pauses reading on (agent, id); the step returned resumes it, the first time
  // it is called.
  std::function<void()> Pause(const std::shared_ptr<net::TcpAgent>& agent, net::ConnId id);
  struct Round;
  static void Arm(const std::shared_ptr<Round>& round);

  std::shared_ptr<std::atomic<std::size_t>> count_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace portlyn::server
