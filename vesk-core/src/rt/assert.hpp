#pragma once
// Checks of the code's own rules (which thread a call runs on, what a caller promised), on in
// Debug builds only. A failed check names the rule and where it stood, then aborts: it marks a
// bug of ours, never bad input, which is always handled as an error.

#include <cstdio>
#include <cstdlib>

namespace vesk::rt {

[[noreturn]] inline void assert_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace vesk::rt

#ifdef NDEBUG
#define VESK_ASSERT(cond) static_cast<void>(0)
#else
#define VESK_ASSERT(cond) ((cond) ? static_cast<void>(0) : ::vesk::rt::assert_failed(#cond, __FILE__, __LINE__))
#endif
