#pragma once
// Tasks are named threads. An exception that escapes a task is caught and logged; the number
// of live tasks is counted so tests can wait until everything has ended.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace vesk::rt {

class TaskHandle {
 public:
  TaskHandle() = default;
  // True once the task has returned (or thrown).
  bool finished() const;
  // Waits up to `timeout` for the task to end; true when it did.
  bool wait_for(std::chrono::nanoseconds timeout) const;
  // Waits for the task to end, however long it takes.
  void wait() const;

  struct State;
  explicit TaskHandle(std::shared_ptr<State> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<State> s_;
};

// Starts `fn` on its own detached thread named `name` (the first 15 bytes show in the system).
// Whatever `fn` captures is kept alive by the task itself.
TaskHandle spawn(std::string name, std::function<void()> fn);

std::size_t live_tasks();

// Waits until no spawned task is running, at most `timeout`; true when none is left.
bool wait_for_no_tasks(std::chrono::nanoseconds timeout);

}  // namespace vesk::rt
