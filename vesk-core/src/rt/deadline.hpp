#pragma once
// Time limits on calls that run on the caller's own thread: a token is cancelled when its time
// comes. Every pending limit shares one system timer set for the nearest, so a limit costs no
// thread of its own and wakes none unless it passes.

#include <atomic>
#include <chrono>
#include <memory>

#include "rt/cancel.hpp"

namespace vesk::rt {

class CancelAfter {
 public:
  // Cancels `token` once `limit` has passed, unless this is destroyed or disarmed first.
  CancelAfter(CancellationToken token, std::chrono::nanoseconds limit);
  CancelAfter(const CancelAfter&) = delete;
  CancelAfter& operator=(const CancelAfter&) = delete;
  ~CancelAfter();

  // Withdraws the limit; true when it had already passed (the token was or is being cancelled).
  bool disarm();

  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;
  bool fired_ = false;
};

}  // namespace vesk::rt
