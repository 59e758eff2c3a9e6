#include "rt/deadline.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace vesk::rt {

using Clock = std::chrono::steady_clock;

struct CancelAfter::Entry {
  CancellationToken token;
  Clock::time_point when;
  std::atomic<bool> fired{false};
  bool queued = false;  // guarded by the timer's mutex
};

namespace {

class Timer {
 public:
  using Queue = std::multimap<Clock::time_point, std::shared_ptr<CancelAfter::Entry>>;

  void add(const std::shared_ptr<CancelAfter::Entry>& entry) {
    bool earliest;
    {
      std::lock_guard lock(mutex_);
      start();
      auto it = queue_.emplace(entry->when, entry);
      entry->queued = true;
      earliest = it == queue_.begin();
    }
    if (earliest) cv_.notify_one();
  }

  void remove(const std::shared_ptr<CancelAfter::Entry>& entry) {
    std::lock_guard lock(mutex_);
    if (!entry->queued) return;
    auto [first, last] = queue_.equal_range(entry->when);
    for (auto it = first; it != last; ++it) {
      if (it->second == entry) {
        queue_.erase(it);
        break;
      }
    }
    entry->queued = false;
  }

 private:
  // Called with the mutex held.
  void start() {
    if (started_) return;
    started_ = true;
    // Detached and never ended: limits may be set until the process exits.
    std::thread([this] { run(); }).detach();
  }

  void run() {
    pthread_setname_np(pthread_self(), "deadlines");
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      // A copy: the entry may be withdrawn while this waits.
      const Clock::time_point when = first->first;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto entry = std::move(first->second);
      queue_.erase(first);
      entry->queued = false;
      entry->fired = true;
      // The cancel runs the token's callbacks, which only wake waiters; never under our lock.
      lock.unlock();
      entry->token.cancel();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  Queue queue_;
  bool started_ = false;
};

// Never destroyed: the timer thread runs until the process ends.
Timer& timer() {
  static auto* t = new Timer;
  return *t;
}

}  // namespace

CancelAfter::CancelAfter(CancellationToken token, std::chrono::nanoseconds limit) : entry_(std::make_shared<Entry>()) {
  entry_->token = std::move(token);
  // Far enough for any limit of the program, near enough not to overflow the clock.
  constexpr std::chrono::nanoseconds kFarthest = std::chrono::hours(24 * 365 * 100);
  entry_->when = Clock::now() + std::min(limit, kFarthest);
  timer().add(entry_);
}

CancelAfter::~CancelAfter() { disarm(); }

bool CancelAfter::disarm() {
  if (entry_) {
    timer().remove(entry_);
    fired_ = entry_->fired;
    entry_.reset();
  }
  return fired_;
}

}  // namespace vesk::rt
