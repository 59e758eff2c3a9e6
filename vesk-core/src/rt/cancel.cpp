#include "rt/cancel.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace vesk::rt {

struct CancellationToken::State {
  std::stop_source source;
  // The parent's state stays alive while a child lives, so a cancel of any ancestor still
  // travels down the chain after the tokens in between were dropped.
  std::shared_ptr<State> parent;
  // Registered on the parent's source; cancels this token's source.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;
};

CancelCallback::CancelCallback(const CancellationToken& token, std::function<void()> fn)
    : cb_(std::make_unique<std::stop_callback<std::function<void()>>>(token.stop_token(), std::move(fn))) {}

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken CancellationToken::child() const {
  auto s = std::make_shared<State>();
  State* raw = s.get();
  s->parent = state_;
  // The callback runs at once when the parent is already cancelled.
  s->parent_link.emplace(state_->source.get_token(), std::function<void()>([raw] { raw->source.request_stop(); }));
  return CancellationToken(std::move(s));
}

void CancellationToken::cancel() const { state_->source.request_stop(); }

bool CancellationToken::is_cancelled() const { return state_->source.stop_requested(); }

std::stop_token CancellationToken::stop_token() const { return state_->source.get_token(); }

bool CancellationToken::wait_for(std::chrono::nanoseconds timeout) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, state_->source.get_token(), timeout, [] { return false; });
  return is_cancelled();
}

void CancellationToken::wait() const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, state_->source.get_token(), [] { return false; });
}

bool sleep_for(const CancellationToken& token, std::chrono::nanoseconds d) { return !token.wait_for(d); }

}  // namespace vesk::rt
