#pragma once
// Mutexes that Clang's thread-safety analysis knows (libstdc++'s own carry no annotations):
// a field says which one guards it (`VESK_GUARDED_BY(mutex_)`), a function that it needs one
// held (`VESK_REQUIRES(mutex_)`), and MutexLock / SharedLock hold one for a scope. Both locks
// can be handed to std::condition_variable_any, whose predicate says `VESK_REQUIRES` too.

#include <mutex>
#include <shared_mutex>

#include "rt/thread_safety.hpp"

namespace vesk::rt {

class VESK_CAPABILITY("mutex") Mutex {
 public:
  void lock() VESK_ACQUIRE() { m_.lock(); }
  void unlock() VESK_RELEASE() { m_.unlock(); }

 private:
  std::mutex m_;
};

class VESK_CAPABILITY("mutex") SharedMutex {
 public:
  void lock() VESK_ACQUIRE() { m_.lock(); }
  void unlock() VESK_RELEASE() { m_.unlock(); }
  void lock_shared() VESK_ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() VESK_RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

// Holds the mutex (exclusively) from construction to destruction; a condition variable's wait
// lets go and takes it again through lock() and unlock().
template <class M>
class VESK_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(M& m) VESK_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() VESK_RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() VESK_ACQUIRE() { m_.lock(); }
  void unlock() VESK_RELEASE() { m_.unlock(); }

 private:
  M& m_;
};

// Holds a SharedMutex shared from construction to destruction.
class VESK_SCOPED_CAPABILITY SharedLock {
 public:
  explicit SharedLock(SharedMutex& m) VESK_ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~SharedLock() VESK_RELEASE() { m_.unlock_shared(); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  SharedMutex& m_;
};

}  // namespace vesk::rt
