#include "rt/clock.hpp"

namespace vesk::rt {
namespace {
class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

const Clock& system_clock() {
  // Never destroyed: tasks still ending while the process exits read the clock.
  static const auto* c = new RealClock;
  return *c;
}

}  // namespace vesk::rt
