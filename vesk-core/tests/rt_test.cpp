#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "rt/assert.hpp"
#include "rt/cancel.hpp"
#include "rt/channels.hpp"
#include "rt/locked.hpp"
#include "rt/task.hpp"

using namespace std::chrono_literals;
using vesk::rt::CancellationToken;

TEST(CancellationToken, CancelReachesGrandchildrenAndWakesSleeper) {
  CancellationToken root;
  auto child = root.child();
  auto grandchild = child.child();
  CancellationToken other;  // stand-alone: untouched

  std::atomic<bool> woke{false};
  auto start = std::chrono::steady_clock::now();
  std::thread sleeper([&] {
    EXPECT_FALSE(vesk::rt::sleep_for(grandchild, 30s));
    woke = true;
  });
  // Gives the sleeper time to be really asleep, so that cancel() has to wake it. Ending within 10
  // s proves that it did, as the full sleep is 30 s.
  std::this_thread::sleep_for(50ms);
  root.cancel();
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(other.is_cancelled());
}

// Cancelling goes down the tree and never up. A child made after the cancel, and that child's own
// child, start out cancelled.
TEST(CancellationToken, ChildOfCancelledStartsCancelledAndChildCancelLeavesParent) {
  CancellationToken root;
  auto a = root.child();
  a.cancel();
  EXPECT_FALSE(root.is_cancelled());
  root.cancel();
  EXPECT_TRUE(root.child().is_cancelled());
  EXPECT_TRUE(root.child().child().is_cancelled());
}

TEST(CancellationToken, CancelTravelsThroughTokensThatWereDropped) {
  CancellationToken root;
  // Only the ends of the chain are kept: the tokens in between are temporaries.
  auto leaf = root.child().child().child();
  auto sibling = root.child().child();
  EXPECT_FALSE(leaf.is_cancelled());
  root.cancel();
  EXPECT_TRUE(leaf.is_cancelled());
  EXPECT_TRUE(sibling.is_cancelled());
}

TEST(CancellationToken, SleepRunsFullTimeWhenNotCancelled) {
  CancellationToken t;
  EXPECT_TRUE(vesk::rt::sleep_for(t, 20ms));
}

TEST(Notify, KeepsExactlyOnePermit) {
  vesk::rt::Notify n;
  CancellationToken t;
  n.notify_one();
  n.notify_one();
  n.notify_one();
  // Nobody was waiting when the notifications came, so one permit was stored and this wait takes
  // it at once.
  EXPECT_TRUE(n.notified(t, 1s));
  EXPECT_FALSE(n.notified(t, 30ms));  // the three notifications counted as one
}

TEST(Notify, WakesWaiterAndCancelEndsWait) {
  vesk::rt::Notify n;
  CancellationToken t;
  std::thread th([&] {
    std::this_thread::sleep_for(30ms);
    n.notify_one();
  });
  EXPECT_TRUE(n.notified(t, 10s));
  th.join();
  CancellationToken c;
  std::thread th2([&] {
    std::this_thread::sleep_for(30ms);
    c.cancel();
  });
  EXPECT_FALSE(n.notified(c));
  th2.join();
}

// The buffer holds 4 values and 6 are sent, so 1 and 2 are pushed out. The receiver first learns
// that it skipped 2, then goes on with 3 to 6, and after that only times out.
TEST(Broadcast, LaggingReceiverIsToldAndResumes) {
  vesk::rt::BroadcastSender<int> tx(4);
  EXPECT_EQ(tx.send(0), 0u);  // no receiver: dropped
  auto rx = tx.subscribe();
  CancellationToken t;
  for (int i = 1; i <= 6; ++i) tx.send(i);
  auto r = rx.recv(t, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, vesk::rt::RecvError::Kind::lagged);
  EXPECT_EQ(r.error().skipped, 2u);
  for (int want = 3; want <= 6; ++want) {
    auto v = rx.recv(t, 1s);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, want);
  }
  EXPECT_EQ(rx.recv(t, 20ms).error().kind, vesk::rt::RecvError::Kind::timeout);
}

TEST(Broadcast, ClosedWhenSenderGoes) {
  auto tx = std::make_unique<vesk::rt::BroadcastSender<int>>(32);
  auto rx = tx->subscribe();
  tx->send(7);
  tx.reset();
  CancellationToken t;
  // A value sent before the sender went away is still delivered; only then does the receiver see
  // the channel closed.
  EXPECT_EQ(*rx.recv(t, 1s), 7);
  EXPECT_EQ(rx.recv(t, 1s).error().kind, vesk::rt::RecvError::Kind::closed);
}

TEST(Watch, SendsOnlyOnChangeAndClosesWithSender) {
  auto tx = std::make_unique<vesk::rt::WatchSender<int>>(1);
  auto rx = tx->subscribe();
  CancellationToken t;
  EXPECT_FALSE(tx->send(1));
  EXPECT_EQ(tx->version(), 0u);
  EXPECT_FALSE(rx.changed(t, 20ms));
  EXPECT_TRUE(tx->send(2));
  EXPECT_TRUE(rx.changed(t, 1s));
  EXPECT_EQ(rx.borrow(), 2);
  std::thread th([&] {
    std::this_thread::sleep_for(30ms);
    tx.reset();
  });
  EXPECT_FALSE(rx.changed(t));
  th.join();
  EXPECT_TRUE(rx.closed());
}

TEST(Spawn, CountsLiveTasksAndSurvivesExceptions) {
  CancellationToken t;
  auto h = vesk::rt::spawn("waiter", [t] { t.wait(); });
  // The exception must end only this task and leave it finished, not bring down the process.
  auto bad = vesk::rt::spawn("thrower", [] { throw std::runtime_error("boom"); });
  EXPECT_TRUE(bad.wait_for(5s));
  // The count isn't tied to this test, so it is checked as a minimum: the waiter is still blocked
  // on its token.
  EXPECT_GE(vesk::rt::live_tasks(), 1u);
  EXPECT_FALSE(h.finished());
  t.cancel();
  EXPECT_TRUE(h.wait_for(5s));
  EXPECT_TRUE(vesk::rt::wait_for_no_tasks(5s));
}

// A broken rule of our own stops a Debug build at once, naming the rule and where it stood.
TEST(Assert, HoldingRulePassesBrokenRuleAbortsWithItsText) {
#ifdef NDEBUG
  GTEST_SKIP() << "VESK_ASSERT checks only in Debug builds";
#else
  int calls = 0;
  VESK_ASSERT(++calls == 1);
  EXPECT_EQ(calls, 1);
  EXPECT_DEATH(VESK_ASSERT(calls == 2), "rt_test\\.cpp:[0-9]+: assertion failed: calls == 2");
#endif
}

namespace {

// Deliberately against the rules: the compiler's analysis refuses it, the Debug check must too.
void take_twice(vesk::rt::Locked<int>& value) VESK_NO_THREAD_SAFETY_ANALYSIS {
  auto held = value.lock();
  auto again = value.lock();
}

}  // namespace

// Locks taken in their stated order pass; against it, outside the lock they belong inside, or
// twice on one thread, a Debug build stops at once, also when the locks are far apart in the code.
TEST(LockOrder, StatedOrderPassesWrongWayRoundAborts) {
#ifdef NDEBUG
  GTEST_SKIP() << "the lock order is checked only in Debug builds";
#else
  vesk::rt::Locked<int> first;
  vesk::rt::Locked<int> second;
  vesk::rt::Locked<int> third;
  vesk::rt::Locked<int> inner;
  vesk::rt::Locked<int> apart;
  first.comes_before(second);
  second.comes_before(third);
  first.comes_before(inner);
  inner.only_inside(first);
  {
    auto a = first.lock();
    auto b = second.lock();
    auto c = third.lock();
    auto d = inner.lock();
    auto e = apart.lock();  // no order with the others
    EXPECT_TRUE(first.held_here());
  }
  EXPECT_FALSE(first.held_here());
  *second.lock() = 2;  // the later one alone
  EXPECT_EQ(second.get(), 2);

  const char* const wrong_way = "assertion failed: .*comes after it";
  EXPECT_DEATH(
      {
        auto b = second.lock();
        auto a = first.lock();
      },
      wrong_way);
  EXPECT_DEATH(
      {
        auto c = third.lock();  // after `second`, so after `first` too
        auto a = first.lock();
      },
      wrong_way);
  EXPECT_DEATH({ auto d = inner.lock(); }, "assertion failed: .*outside the one it belongs inside");
  EXPECT_DEATH(take_twice(first), "assertion failed: .*again by the thread that holds it");
#endif
}

// Whether a lock is held is asked per thread: another thread's hold is not this one's.
TEST(LockOrder, HeldHereIsPerThread) {
  vesk::rt::Locked<int> value;
  auto held = value.lock();
  bool elsewhere = true;
  std::thread([&] { elsewhere = value.held_here(); }).join();
  EXPECT_FALSE(elsewhere);
#ifndef NDEBUG
  EXPECT_TRUE(value.held_here());
#endif
}
