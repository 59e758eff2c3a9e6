#include "rt/task.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <thread>

#include "log/log.hpp"
#include "rt/mutex.hpp"

namespace vesk::rt {

struct TaskHandle::State {
  Mutex mutex;
  std::condition_variable_any cv;
  bool done VESK_GUARDED_BY(mutex) = false;
};

namespace {
struct LiveCount {
  Mutex mutex;
  std::condition_variable_any cv;
  std::size_t live VESK_GUARDED_BY(mutex) = 0;
};

// Never destroyed: a detached task may still end while the process exits, after the static
// destructors have run.
LiveCount& live_count() {
  static auto* count = new LiveCount;
  return *count;
}

// Marks a task ended: its handle sees it finished and it no longer counts as live.
void mark_ended(TaskHandle::State& state) {
  {
    MutexLock lock(state.mutex);
    state.done = true;
  }
  state.cv.notify_all();
  // Notified under the lock: a waiter that sees no live task may end the program at once,
  // destroying the condition variable, so this thread must be done with it by then.
  auto& count = live_count();
  MutexLock lock(count.mutex);
  --count.live;
  count.cv.notify_all();
}
}  // namespace

bool TaskHandle::finished() const {
  if (!s_) return true;
  MutexLock lock(s_->mutex);
  return s_->done;
}

bool TaskHandle::wait_for(std::chrono::nanoseconds timeout) const {
  if (!s_) return true;
  MutexLock lock(s_->mutex);
  return s_->cv.wait_for(lock, timeout, [&]() VESK_REQUIRES(s_->mutex) { return s_->done; });
}

void TaskHandle::wait() const {
  if (!s_) return;
  MutexLock lock(s_->mutex);
  s_->cv.wait(lock, [&]() VESK_REQUIRES(s_->mutex) { return s_->done; });
}

TaskHandle spawn(std::string name, std::function<void()> fn) {
  auto state = std::make_shared<TaskHandle::State>();
  {
    auto& count = live_count();
    MutexLock lock(count.mutex);
    ++count.live;
  }
  // The thread gets a copy of the name so it can still be logged if the start fails.
  auto body = [state, name, fn = std::move(fn)]() mutable {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    try {
      fn();
    } catch (const std::exception& e) {
      log::get(log::kAgent)->error("task {} failed: {}", name, e.what());
    } catch (...) {
      log::get(log::kAgent)->error("task {} failed", name);
    }
    fn = nullptr;  // drop what the task held before it counts as ended
    mark_ended(*state);
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::exception& e) {
    // No thread could be made (resources exhausted): the task never runs and counts as ended.
    log::get(log::kAgent)->error("task {} couldn't start: {}", name, e.what());
    mark_ended(*state);
  }
  return TaskHandle(state);
}

std::size_t live_tasks() {
  auto& count = live_count();
  MutexLock lock(count.mutex);
  return count.live;
}

bool wait_for_no_tasks(std::chrono::nanoseconds timeout) {
  auto& count = live_count();
  MutexLock lock(count.mutex);
  return count.cv.wait_for(lock, timeout, [&]() VESK_REQUIRES(count.mutex) { return count.live == 0; });
}

}  // namespace vesk::rt
