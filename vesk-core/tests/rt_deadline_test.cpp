// Limits kept by the shared deadline timer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "rt/deadline.hpp"

namespace vesk::rt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The long limit is armed before the short one, so the timer must also fire on time for a limit
// that arrives later but ends sooner. disarm() tells whether the limit had already fired: false
// for the one withdrawn in time, true for the one that ran out.
TEST(CancelAfter, CancelsWhenTheTimeComesUnlessWithdrawn) {
  CancellationToken soon, later, withdrawn;
  const auto start = Clock::now();
  CancelAfter late(later, 400ms);
  CancelAfter early(soon, 50ms);
  {
    CancelAfter gone(withdrawn, 100ms);
    EXPECT_FALSE(gone.disarm());
  }
  EXPECT_TRUE(soon.wait_for(5s));
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_FALSE(later.is_cancelled()) << "the later limit keeps its own time";
  EXPECT_TRUE(early.disarm());
  EXPECT_TRUE(early.disarm()) << "it stays fired";
  EXPECT_TRUE(later.wait_for(5s));
  EXPECT_GE(Clock::now() - start, 400ms);
  // At least 400 ms have passed by now, well beyond the withdrawn 100 ms limit.
  EXPECT_FALSE(withdrawn.wait_for(200ms));
}

TEST(CancelAfter, ManyLimitsFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  std::atomic<int> fired{0}, quiet{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        CancellationToken token;
        // Half of each thread's 50 rounds get the 1 ms limit and half the 10 s one, which is
        // withdrawn at once. Over 8 threads that makes 200 of each.
        CancelAfter limit(token, (i + t) % 2 == 0 ? 1ms : 10s);
        if ((i + t) % 2 == 0) {
          if (token.wait_for(5s) && limit.disarm()) ++fired;
        } else if (!limit.disarm() && !token.is_cancelled()) {
          ++quiet;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(fired.load(), kThreads * kEach / 2);
  EXPECT_EQ(quiet.load(), kThreads * kEach / 2);
}

}  // namespace
}  // namespace vesk::rt
