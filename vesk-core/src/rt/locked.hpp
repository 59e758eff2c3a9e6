#pragma once
// A value behind its own mutex. `lock()` gives a guard that dereferences to the value; the
// guard is meant for a short, non-waiting stretch of code. The value is reachable only through
// a guard (or `get`), and Clang's thread-safety analysis knows the guard holds the lock, so a
// function can say which locks it needs held (`VESK_REQUIRES(agent.status)`) or not held, and
// two locks their order (`VESK_ACQUIRED_AFTER`).
//
// The analysis sees one function at a time; the order of locks taken in different functions is
// checked at run time instead, in Debug builds: `comes_before` and `only_inside` state it, and
// taking a lock while this thread holds one that comes after it, outside the one it belongs
// inside, or again, fails a VESK_ASSERT.

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "rt/assert.hpp"
#include "rt/thread_safety.hpp"

namespace vesk::rt {

// What every Locked has whatever it holds: the mutex, and in Debug builds which thread holds it
// and the locks that come after it.
class LockOrder {
 public:
  LockOrder(const LockOrder&) = delete;
  LockOrder& operator=(const LockOrder&) = delete;

  // `later` is never held while this lock is taken. Stated before the lock is shared.
  void comes_before(const LockOrder& later) { later_.push_back(&later); }
  // This lock is taken only while this thread holds `outer`.
  void only_inside(const LockOrder& outer) { outer_ = &outer; }

  // Whether the calling thread holds this lock (Debug builds; always false otherwise).
  bool held_here() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

 protected:
  LockOrder() = default;
  ~LockOrder() = default;

  void take() {
#ifndef NDEBUG
    VESK_ASSERT(!held_here() && "a lock is taken again by the thread that holds it");
    VESK_ASSERT(!later_held_here(0) && "a lock is taken while this thread holds one that comes after it");
    VESK_ASSERT((!outer_ || outer_->held_here()) && "a lock is taken outside the one it belongs inside");
#endif
    mutex_.lock();
#ifndef NDEBUG
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
#endif
  }

  void let_go() {
#ifndef NDEBUG
    owner_.store(std::thread::id{}, std::memory_order_relaxed);
#endif
    mutex_.unlock();
  }

 private:
  // The order is acyclic and short; the bound only stops a mistaken cycle from looping.
  static constexpr int kMaxDepth = 16;

  bool later_held_here(int depth) const {
    if (depth > kMaxDepth) return false;
    for (const LockOrder* later : later_) {
      if (later->held_here() || later->later_held_here(depth + 1)) return true;
    }
    return false;
  }

  std::mutex mutex_;
  // Written only by the holder; another thread reading it sees "not mine" either way.
  std::atomic<std::thread::id> owner_{};
  std::vector<const LockOrder*> later_;
  const LockOrder* outer_ = nullptr;
};

template <class T>
class VESK_CAPABILITY("mutex") Locked : public LockOrder {
 public:
  class VESK_SCOPED_CAPABILITY Guard {
   public:
    explicit Guard(Locked& owner) VESK_ACQUIRE(owner) : owner_(&owner) { owner.take(); }
    ~Guard() VESK_RELEASE() { owner_->let_go(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // The guard exists only while it holds the lock.
    T& operator*() const VESK_NO_THREAD_SAFETY_ANALYSIS { return owner_->value_; }
    T* operator->() const VESK_NO_THREAD_SAFETY_ANALYSIS { return &owner_->value_; }

   private:
    Locked* owner_;
  };

  Locked() = default;
  explicit Locked(T v) : value_(std::move(v)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  ~Locked() = default;

  Guard lock() VESK_ACQUIRE() { return Guard(*this); }
  // A copy of the value taken under the lock.
  T get() VESK_EXCLUDES(this) {
    Guard g(*this);
    return value_;
  }

 private:
  T value_ VESK_GUARDED_BY(this){};
};

}  // namespace vesk::rt
