#pragma once
// A value behind its own mutex. `lock()` gives a guard that dereferences to the value; the
// guard is meant for a short, non-waiting stretch of code.

#include <mutex>
#include <utility>

namespace vesk::rt {

template <class T>
class Locked {
 public:
  class Guard {
   public:
    Guard(std::mutex& m, T& v) : lock_(m), value_(&v) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Locked() = default;
  explicit Locked(T v) : value_(std::move(v)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  Guard lock() { return Guard(mutex_, value_); }
  // A copy of the value taken under the lock.
  T get() {
    std::lock_guard g(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace vesk::rt
