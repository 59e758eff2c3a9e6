// The bound on a printer call runs the call on the caller's own thread.
#include <gtest/gtest.h>

#include <dirent.h>

#include <thread>

#include "adapters/adapter.hpp"

namespace vesk::adapters {
namespace {

using namespace std::chrono_literals;

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

TEST(WithPrinterTimeout, CallsRunOnTheCallersThreadAndStartNone) {
  rt::CancellationToken parent;
  // The shared timer's thread starts with the first limit ever set.
  (void)with_printer_timeout<int>([](const rt::CancellationToken&) -> AdapterResult<int> { return 0; }, parent, 1s);
  const std::size_t before = thread_count();
  const auto caller = std::this_thread::get_id();
  int on_caller = 0;
  for (int i = 0; i < 50; ++i) {
    auto r = with_printer_timeout<int>(
        [&](const rt::CancellationToken&) -> AdapterResult<int> {
          on_caller += std::this_thread::get_id() == caller;
          return i;
        },
        parent, 1s);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, i);
  }
  EXPECT_EQ(on_caller, 50);
  EXPECT_EQ(thread_count(), before);

  // A call that outlives its limit is woken through its token and its answer dropped.
  auto slow = with_printer_timeout<int>(
      [](const rt::CancellationToken& t) -> AdapterResult<int> {
        if (t.wait_for(10s)) return std::unexpected(AdapterError::other("cancelled"));
        return 1;
      },
      parent, 50ms);
  EXPECT_FALSE(slow.has_value());
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_EQ(thread_count(), before);
}

}  // namespace
}  // namespace vesk::adapters
