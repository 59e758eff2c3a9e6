#include "rt/task.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "log/log.hpp"

namespace vesk::rt {

struct TaskHandle::State {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

namespace {
std::mutex g_count_mutex;
std::condition_variable g_count_cv;
std::size_t g_live = 0;
}  // namespace

bool TaskHandle::finished() const {
  if (!s_) return true;
  std::lock_guard lock(s_->mutex);
  return s_->done;
}

bool TaskHandle::wait_for(std::chrono::nanoseconds timeout) const {
  if (!s_) return true;
  std::unique_lock lock(s_->mutex);
  return s_->cv.wait_for(lock, timeout, [&] { return s_->done; });
}

TaskHandle spawn(std::string name, std::function<void()> fn) {
  auto state = std::make_shared<TaskHandle::State>();
  {
    std::lock_guard lock(g_count_mutex);
    ++g_live;
  }
  std::thread([state, name = std::move(name), fn = std::move(fn)]() mutable {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    try {
      fn();
    } catch (const std::exception& e) {
      log::get(log::kAgent)->error("task {} failed: {}", name, e.what());
    } catch (...) {
      log::get(log::kAgent)->error("task {} failed", name);
    }
    fn = nullptr;  // drop what the task held before it counts as ended
    {
      std::lock_guard lock(state->mutex);
      state->done = true;
    }
    state->cv.notify_all();
    {
      std::lock_guard lock(g_count_mutex);
      --g_live;
    }
    g_count_cv.notify_all();
  }).detach();
  return TaskHandle(state);
}

std::size_t live_tasks() {
  std::lock_guard lock(g_count_mutex);
  return g_live;
}

bool wait_for_no_tasks(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(g_count_mutex);
  return g_count_cv.wait_for(lock, timeout, [] { return g_live == 0; });
}

}  // namespace vesk::rt
