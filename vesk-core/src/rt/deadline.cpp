#include "rt/deadline.hpp"

#include <pthread.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <thread>
#include <vector>

#include "rt/mutex.hpp"

namespace vesk::rt {

using Clock = std::chrono::steady_clock;

struct CancelAfter::Entry {
  CancellationToken token;
  Clock::time_point when;
  std::atomic<bool> fired{false};
  bool queued = false;  // guarded by the timer's mutex
};

namespace {

// The pending limits, with one timerfd armed for the nearest. Setting or withdrawing a limit sets
// the timer again (a system call, no thread woken); the timer's thread, blocked reading it,
// runs only when a limit passes.
class Timer {
 public:
  using Queue = std::multimap<Clock::time_point, std::shared_ptr<CancelAfter::Entry>>;

  void add(const std::shared_ptr<CancelAfter::Entry>& entry) {
    {
      MutexLock lock(mutex_);
      if (create()) {
        auto it = queue_.emplace(entry->when, entry);
        entry->queued = true;
        if (it == queue_.begin()) arm();
        return;
      }
    }
    // No timer to be had: the limit passes at once rather than never.
    entry->fired = true;
    entry->token.cancel();
  }

  void remove(const std::shared_ptr<CancelAfter::Entry>& entry) {
    MutexLock lock(mutex_);
    if (!entry->queued) return;
    auto [first, last] = queue_.equal_range(entry->when);
    for (auto it = first; it != last; ++it) {
      if (it->second != entry) continue;
      const bool nearest = it == queue_.begin();
      queue_.erase(it);
      if (nearest) arm();
      break;
    }
    entry->queued = false;
  }

 private:
  bool create() VESK_REQUIRES(mutex_) {
    if (fd_ >= 0) return true;
    fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (fd_ < 0) return false;
    // Detached and never ended: limits may be set until the process exits.
    std::thread([this] { run(); }).detach();
    return true;
  }

  // The timer set for the nearest limit, or off when none is left.
  void arm() VESK_REQUIRES(mutex_) {
    itimerspec alarm{};
    if (!queue_.empty()) {
      const auto since = queue_.begin()->first.time_since_epoch();
      const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
      alarm.it_value.tv_sec = static_cast<time_t>(whole.count());
      alarm.it_value.tv_nsec = static_cast<long>(std::chrono::nanoseconds(since - whole).count());
      // A time of zero would switch the timer off.
      if (alarm.it_value.tv_sec == 0 && alarm.it_value.tv_nsec == 0) alarm.it_value.tv_nsec = 1;
    }
    ::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &alarm, nullptr);
  }

  void run() {
    pthread_setname_np(pthread_self(), "deadlines");
    for (;;) {
      std::uint64_t expirations = 0;
      if (::read(fd_, &expirations, sizeof expirations) < 0 && errno != EINTR && errno != EAGAIN) return;
      fire();
    }
  }

  void fire() {
    std::vector<std::shared_ptr<CancelAfter::Entry>> due;
    {
      MutexLock lock(mutex_);
      const auto now = Clock::now();
      while (!queue_.empty() && queue_.begin()->first <= now) {
        auto entry = std::move(queue_.begin()->second);
        queue_.erase(queue_.begin());
        entry->queued = false;
        entry->fired = true;
        due.push_back(std::move(entry));
      }
      arm();
    }
    // The cancel runs the tokens' callbacks, which only wake waiters; never under our lock.
    for (const auto& entry : due) entry->token.cancel();
  }

  Mutex mutex_;
  Queue queue_ VESK_GUARDED_BY(mutex_);
  int fd_ = -1;  // set under the mutex before the timer's thread starts, then fixed
};

// Never destroyed: a limit may pass while the process exits.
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
