/*
 * Runs queued jobs on a fixed set of threads, giving the waiting sources equal turns. Submit files
 * a job under its source and Work takes one job from the source at the front of turns_. Under
 * mutex_, a source stands in turns_ exactly once while it has waiting jobs, and count_ is the sum
 * of all queues.
 */
#include "server/fair_work_pool.h"

#include <algorithm>

namespace portlyn::server {

FairWorkPool::FairWorkPool(int threads, std::size_t max_waiting)
    : max_waiting_(std::max<std::size_t>(1, max_waiting)) {
  // Zero or negative thread counts still give one worker.
  for (int i = 0; i < std::max(1, threads); ++i) threads_.emplace_back([this, i] { Work(i); });
}

FairWorkPool::~FairWorkPool() { Stop(); }

bool FairWorkPool::Submit(std::string source, Run run, std::function<void()> displaced) {
  std::function<void()> loser;
  {
    common::MutexLock lock(mutex_);
    if (stopping_) return false;
    if (count_ >= max_waiting_) {
      auto most = std::max_element(jobs_.begin(), jobs_.end(), [](const auto& a, const auto& b) {
        return a.second.size() < b.second.size();
      });
      auto mine = jobs_.find(source);
      const std::size_t own = mine == jobs_.end() ? 0 : mine->second.size();
      // Displacing must leave the other source no worse off than the newcomer. With room for 4 and
      // A holding 4, B's first two jobs each push out A's newest (3 to 1, then 2 to 2); B's third
      // is refused.
      if (most == jobs_.end() || most->second.size() <= own + 1) return false;
      loser = std::move(most->second.back().displaced);
      most->second.pop_back();
      --count_;
      // A hog keeps at least one job, so its turn stays in place.
    }
    std::deque<Job>& queue = jobs_[source];
    if (queue.empty()) turns_.push_back(source);
    queue.push_back({source, std::move(run), std::move(displaced)});
    ++count_;
  }
  cv_.notify_one();
  // Called after the lock is released, so the callback may use the pool itself.
  if (loser) loser();
  return true;
}

void FairWorkPool::Stop() {
  {
    common::MutexLock lock(mutex_);
    stopping_ = true;
    jobs_.clear();
    turns_.clear();
    count_ = 0;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    // A thread cannot join itself, hence the id check.
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

std::size_t FairWorkPool::waiting() const {
  common::MutexLock lock(mutex_);
  return count_;
}

bool FairWorkPool::OnWorker() const {
  const auto self = std::this_thread::get_id();
  return std::any_of(threads_.begin(), threads_.end(),
                     [self](const std::thread& t) { return t.get_id() == self; });
}

void FairWorkPool::Work(int index) {
  while (true) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this]() NO_THREAD_SAFETY_ANALYSIS { return stopping_ || count_ > 0; });
      if (stopping_) return;
      const std::string source = std::move(turns_.front());
      turns_.pop_front();
      auto it = jobs_.find(source);
      job = std::move(it->second.front());
      it->second.pop_front();
      --count_;
      if (it->second.empty()) {
        jobs_.erase(it);
      } else {
        // Going to the back gives the round robin: a1, a2 from A and b1 from B run as a1, b1, a2.
        turns_.push_back(source);
      }
    }
    job.run(index);
  }
}

}  // namespace portlyn::server
