#pragma once
// Cancellation tokens in a tree: cancelling a token cancels every token made from it, and a
// child made from a cancelled token starts cancelled. Copies share one state.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

namespace vesk::rt {

class CancellationToken;

// Runs a function once when the token is cancelled (at once if it already is); unregisters on
// destruction, waiting for a running call to end. The function must only wake waiters.
class CancelCallback {
 public:
  CancelCallback() = default;
  CancelCallback(const CancellationToken& token, std::function<void()> fn);
  CancelCallback(CancelCallback&&) noexcept = default;
  CancelCallback& operator=(CancelCallback&&) noexcept = default;

 private:
  std::unique_ptr<std::stop_callback<std::function<void()>>> cb_;
};

class CancellationToken {
 public:
  // A stand-alone token with no parent.
  CancellationToken();

  // A new token cancelled whenever this one is.
  CancellationToken child() const;

  void cancel() const;
  bool is_cancelled() const;
  std::stop_token stop_token() const;

  // Waits until the token is cancelled or `timeout` passes; true when cancelled.
  bool wait_for(std::chrono::nanoseconds timeout) const;
  // Waits until the token is cancelled.
  void wait() const;

  bool same_as(const CancellationToken& other) const { return state_ == other.state_; }

 private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Sleeps for `d` unless the token is cancelled first. True when the whole time passed.
bool sleep_for(const CancellationToken& token, std::chrono::nanoseconds d);

}  // namespace vesk::rt
