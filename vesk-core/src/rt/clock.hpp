#pragma once
// The wall clock behind an interface, so tests can set the time (file ages, notice spacing).

#include <atomic>
#include <chrono>

#include "rt/mutex.hpp"

namespace vesk::rt {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

// The real clocks.
const Clock& system_clock();

// A clock that moves only when told to.
class ManualClock final : public Clock {
 public:
  ManualClock() : now_(std::chrono::system_clock::now()), steady_(std::chrono::steady_clock::now()) {}
  std::chrono::system_clock::time_point now() const override {
    MutexLock lock(mutex_);
    return now_;
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    MutexLock lock(mutex_);
    return steady_;
  }
  void advance(std::chrono::nanoseconds d) {
    MutexLock lock(mutex_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }
  void set(std::chrono::system_clock::time_point t) {
    MutexLock lock(mutex_);
    now_ = t;
  }

 private:
  mutable Mutex mutex_;
  std::chrono::system_clock::time_point now_ VESK_GUARDED_BY(mutex_);
  std::chrono::steady_clock::time_point steady_ VESK_GUARDED_BY(mutex_);
};

}  // namespace vesk::rt
