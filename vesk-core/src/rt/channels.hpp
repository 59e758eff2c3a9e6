#pragma once
// Channels between tasks: Watch (latest value, sent only on change), Broadcast (bounded ring,
// lagging receivers are told), Notify (one remembered wake-up). Every wait is cancellable.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "rt/cancel.hpp"
#include "rt/mutex.hpp"

namespace vesk::rt {

// ---------------------------------------------------------------- Watch

template <class T>
struct WatchState {
  mutable Mutex mutex;
  std::condition_variable_any cv;
  T value VESK_GUARDED_BY(mutex);
  std::uint64_t version VESK_GUARDED_BY(mutex) = 0;
  bool closed VESK_GUARDED_BY(mutex) = false;
};

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : s_(std::make_shared<WatchState<T>>()) { s_->value = std::move(initial); }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  WatchSender(WatchSender&& o) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  ~WatchSender() { close(); }

  // Stores the value and wakes receivers only when it differs from the current one.
  bool send(T value) {
    return send_if_modified([&](T& current) {
      if (current == value) return false;
      current = std::move(value);
      return true;
    });
  }

  // `modify` changes the value in place under the channel's lock and says whether it changed.
  template <class F>
  bool send_if_modified(F&& modify) {
    bool changed;
    {
      MutexLock lock(s_->mutex);
      changed = modify(s_->value);
      if (changed) ++s_->version;
    }
    if (changed) s_->cv.notify_all();
    return changed;
  }

  T borrow() const {
    MutexLock lock(s_->mutex);
    return s_->value;
  }
  std::uint64_t version() const {
    MutexLock lock(s_->mutex);
    return s_->version;
  }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(s_); }

 private:
  void close() {
    if (!s_) return;
    {
      MutexLock lock(s_->mutex);
      s_->closed = true;
    }
    s_->cv.notify_all();
  }
  std::shared_ptr<WatchState<T>> s_;
};

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<WatchState<T>> s) : s_(std::move(s)) {
    MutexLock lock(s_->mutex);
    seen_ = s_->version;
  }

  T borrow() const {
    MutexLock lock(s_->mutex);
    return s_->value;
  }
  T borrow_and_update() {
    MutexLock lock(s_->mutex);
    seen_ = s_->version;
    return s_->value;
  }
  bool has_changed() const {
    MutexLock lock(s_->mutex);
    return s_->version != seen_;
  }
  // Waits for a version this receiver hasn't seen. False when the sender is gone (and nothing
  // new is left), when the token is cancelled, or after `timeout`.
  bool changed(const CancellationToken& token, std::chrono::nanoseconds timeout = std::chrono::nanoseconds::max()) {
    MutexLock lock(s_->mutex);
    auto ready = [&]() VESK_REQUIRES(s_->mutex) { return s_->version != seen_ || s_->closed; };
    if (timeout == std::chrono::nanoseconds::max()) {
      s_->cv.wait(lock, token.stop_token(), ready);
    } else {
      s_->cv.wait_for(lock, token.stop_token(), timeout, ready);
    }
    if (s_->version != seen_) {
      seen_ = s_->version;
      return true;
    }
    return false;
  }
  bool closed() const {
    MutexLock lock(s_->mutex);
    return s_->closed;
  }

 private:
  std::shared_ptr<WatchState<T>> s_;
  std::uint64_t seen_ = 0;
};

// ---------------------------------------------------------------- Broadcast

struct RecvError {
  enum class Kind { lagged, closed, cancelled, timeout };
  Kind kind;
  std::uint64_t skipped = 0;  // for lagged: how many values were lost
};

template <class T>
struct BroadcastState {
  Mutex mutex;
  std::condition_variable_any cv;
  std::size_t capacity;  // fixed before the state is shared
  std::deque<T> ring VESK_GUARDED_BY(mutex);
  std::uint64_t first_seq VESK_GUARDED_BY(mutex) = 0;  // sequence number of ring.front()
  std::uint64_t next_seq VESK_GUARDED_BY(mutex) = 0;
  std::size_t receivers VESK_GUARDED_BY(mutex) = 0;
  bool closed VESK_GUARDED_BY(mutex) = false;
};

template <class T>
class BroadcastReceiver {
 public:
  explicit BroadcastReceiver(std::shared_ptr<BroadcastState<T>> s) : s_(std::move(s)) {
    MutexLock lock(s_->mutex);
    ++s_->receivers;
    next_ = s_->next_seq;
  }
  BroadcastReceiver(const BroadcastReceiver& o) : BroadcastReceiver(o.s_) { next_ = o.next_; }
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() {
    MutexLock lock(s_->mutex);
    --s_->receivers;
  }

  std::expected<T, RecvError> recv(const CancellationToken& token,
                                   std::chrono::nanoseconds timeout = std::chrono::nanoseconds::max()) {
    MutexLock lock(s_->mutex);
    auto ready = [&]() VESK_REQUIRES(s_->mutex) { return next_ < s_->next_seq || s_->closed; };
    bool ok;
    if (timeout == std::chrono::nanoseconds::max()) {
      ok = s_->cv.wait(lock, token.stop_token(), ready);
    } else {
      ok = s_->cv.wait_for(lock, token.stop_token(), timeout, ready);
    }
    if (!ok) {
      return std::unexpected(RecvError{token.is_cancelled() ? RecvError::Kind::cancelled : RecvError::Kind::timeout});
    }
    if (next_ < s_->first_seq) {
      const auto skipped = s_->first_seq - next_;
      next_ = s_->first_seq;
      return std::unexpected(RecvError{RecvError::Kind::lagged, skipped});
    }
    if (next_ < s_->next_seq) {
      T v = s_->ring[next_ - s_->first_seq];
      ++next_;
      return v;
    }
    return std::unexpected(RecvError{RecvError::Kind::closed});
  }

 private:
  std::shared_ptr<BroadcastState<T>> s_;
  std::uint64_t next_ = 0;
};

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity) : s_(std::make_shared<BroadcastState<T>>()) {
    s_->capacity = capacity == 0 ? 1 : capacity;
  }
  BroadcastSender(const BroadcastSender&) = delete;
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  BroadcastSender(BroadcastSender&&) noexcept = default;
  ~BroadcastSender() {
    if (!s_) return;
    {
      MutexLock lock(s_->mutex);
      s_->closed = true;
    }
    s_->cv.notify_all();
  }

  // Sends to every current receiver; with none, the value is dropped. Returns the number of
  // receivers that will see it.
  std::size_t send(T value) {
    std::size_t n;
    {
      MutexLock lock(s_->mutex);
      n = s_->receivers;
      if (n == 0) return 0;
      s_->ring.push_back(std::move(value));
      ++s_->next_seq;
      while (s_->ring.size() > s_->capacity) {
        s_->ring.pop_front();
        ++s_->first_seq;
      }
    }
    s_->cv.notify_all();
    return n;
  }

  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(s_); }
  std::size_t receiver_count() const {
    MutexLock lock(s_->mutex);
    return s_->receivers;
  }

 private:
  std::shared_ptr<BroadcastState<T>> s_;
};

// ---------------------------------------------------------------- Notify

// One remembered wake-up: a notification given while nobody waits ends the next wait at once;
// several count as one.
class Notify {
 public:
  void notify_one() {
    {
      MutexLock lock(mutex_);
      permit_ = true;
    }
    cv_.notify_one();
  }
  // Waits for a notification; true when one came, false when cancelled or timed out.
  bool notified(const CancellationToken& token, std::chrono::nanoseconds timeout = std::chrono::nanoseconds::max()) {
    MutexLock lock(mutex_);
    auto ready = [&]() VESK_REQUIRES(mutex_) { return permit_; };
    bool ok;
    if (timeout == std::chrono::nanoseconds::max()) {
      ok = cv_.wait(lock, token.stop_token(), ready);
    } else {
      ok = cv_.wait_for(lock, token.stop_token(), timeout, ready);
    }
    if (ok) permit_ = false;
    return ok;
  }
  bool has_permit() const {
    MutexLock lock(mutex_);
    return permit_;
  }

 private:
  mutable Mutex mutex_;
  std::condition_variable_any cv_;
  bool permit_ VESK_GUARDED_BY(mutex_) = false;
};

}  // namespace vesk::rt
