#include "common/work_queue.h"

#include <charconv>
#include <chrono>

#include "common/crypto.h"

namespace portlyn::common {
namespace {

// How long the drain waits for a job before it looks at the shutdown flag again.
constexpr std::chrono::milliseconds kIdleWait{50};
// R lies in 100000..999999. The random source settles into a short cycle of
// values, so a taken key is resolved by walking on to the next free R rather
// than by drawing again: only a full range of pending keys can refuse a job.
constexpr std::uint32_t kFirstR = 100000;
constexpr std::uint32_t kRangeR = 900000;

}  // namespace

WorkQueue::WorkQueue(KeyedStore& store, std::string prefix, Handler handler,
                     const std::atomic<bool>& shutdown)
    : store_(store), prefix_(std::move(prefix)), handler_(std::move(handler)), shutdown_(shutdown) {
  thread_ = std::thread([this] { Drain(); });
}

WorkQueue::~WorkQueue() { Stop(); }

std::string WorkQueue::KeyOf(std::uint32_t n, std::uint32_t r) const {
  char buf[32];
  std::string key;
  key.reserve(prefix_.size() + 22);
  key.append(prefix_);
  key.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
  key.push_back('_');
  key.append(buf, std::to_chars(buf, buf + sizeof buf, r).ptr);
  return key;
}

bool WorkQueue::Enqueue(std::uint32_t n, std::string_view payload) {
  if (payload.empty()) return false;
  // A pending key is never replaced: a second payload under it would be lost.
  auto offset = static_cast<std::uint32_t>(RandomInt(0, kRangeR - 1));
  for (std::uint32_t step = 0; step < kRangeR; ++step) {
    std::uint32_t r = kFirstR + (offset + step) % kRangeR;
    if (store_.PutIfAbsent(KeyOf(n, r), payload)) {
      if (Post(n, r)) return true;
      store_.Remove(KeyOf(n, r));
      return false;
    }
    if (!store_.IsOpen()) return false;
  }
  return false;
}

bool WorkQueue::Post(std::uint32_t n, std::uint32_t r) {
  {
    MutexLock lock(mutex_);
    if (stopping_ || shutdown_.load()) return false;
    jobs_.emplace_back(n, r);
  }
  cv_.NotifyOne();
  return true;
}

void WorkQueue::Stop() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  cv_.NotifyAll();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void WorkQueue::Drain() {
  struct Ended {
    std::atomic<bool>& flag;
    ~Ended() { flag = false; }
  } ended{draining_};
  for (;;) {
    std::pair<std::uint32_t, std::uint32_t> job;
    {
      MutexLock lock(mutex_);
      const auto deadline = std::chrono::steady_clock::now() + kIdleWait;
      while (!stopping_ && jobs_.empty() && cv_.WaitUntil(mutex_, deadline)) {
      }
      if (stopping_ || shutdown_.load(std::memory_order_relaxed)) return;
      if (jobs_.empty()) continue;
      job = jobs_.front();
      jobs_.pop_front();
    }
    std::string payload = store_.Take(KeyOf(job.first, job.second));
    if (payload.empty()) continue;  // vanished (store cleared) or never stored
    try {
      handler_(job.first, payload);
    } catch (...) {
      // A failing handler costs its own job only; the stream goes on.
    }
  }
}

}  // namespace portlyn::common
