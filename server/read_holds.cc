/*
 * Stops reading on one connection while another has too much waiting to be sent. Pause stops the
 * reading and returns the step that undoes it; Check and Hold tie that step to the watched agent's
 * drain event. Where the agent will not watch, the step runs at once, since no event would come to
 * end the pause.
 */
#include "server/read_holds.h"

#include <utility>

namespace portlyn::server {

std::function<void()> ReadHolds::Pause(const std::shared_ptr<net::TcpAgent>& agent,
                                       net::ConnId id) {
  count_->fetch_add(1);
  agent->PauseReceive(id, true);
  // Shared by every copy of the step, so that only the first call resumes reading and lowers the
  // count. The count is shared too, as the step may outlive the ReadHolds.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [agent, id, done, count = count_] {
    if (done->exchange(true)) return;
    agent->PauseReceive(id, false);
    count->fetch_sub(1);
  };
}

bool ReadHolds::Check(const std::shared_ptr<net::TcpAgent>& paused_agent, net::ConnId paused,
                      net::TcpAgent& watched_agent, net::ConnId watched) {
  if (watched_agent.PendingSendBytes(watched) <= kHighWaterBytes) return false;
  auto resume = Pause(paused_agent, paused);
  // Reading stops above 262144 queued bytes and resumes at 65535 or fewer; the gap avoids
  // switching at every read.
  if (!watched_agent.WhenDrained(watched, kLowWaterBytes - 1, resume)) resume();
  return true;
}

struct ReadHolds::Round {
  std::shared_ptr<net::TcpAgent> watched_agent;
  net::ConnId watched;
  std::function<std::size_t()> level;
  std::function<bool()> may_resume;
  std::function<void()> resume;
};

void ReadHolds::Hold(const std::shared_ptr<net::TcpAgent>& paused_agent, net::ConnId paused,
                     std::shared_ptr<net::TcpAgent> watched_agent, net::ConnId watched,
                     std::function<std::size_t()> level, std::function<bool()> may_resume) {
  auto round = std::make_shared<Round>(Round{std::move(watched_agent), watched, std::move(level),
                                             std::move(may_resume), Pause(paused_agent, paused)});
  Arm(round);
}

void ReadHolds::Arm(const std::shared_ptr<Round>& round) {
  const bool watching = round->watched_agent->WhenDrained(round->watched, round->level(), [round] {
    // An empty queue ends the hold even if may_resume() refuses, as nothing is left whose draining
    // could ask again.
    if (round->may_resume() || round->watched_agent->PendingSendBytes(round->watched) == 0) {
      round->resume();
    } else {
      Arm(round);
    }
  });
  if (!watching) round->resume();
}

}  // namespace portlyn::server
