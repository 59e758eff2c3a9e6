#pragma once
// Time limits on calls that run on the caller's own thread: a token is cancelled when its time
// comes. One shared thread keeps every pending limit and sleeps until the nearest one (not at
// all while none is set), so a limit costs no thread of its own.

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
