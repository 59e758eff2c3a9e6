/*
 * Compares printer states field by field and turns adapter errors into the sentences a user reads.
 * Both functions are pure and touch no printer.
 */
#include "adapters/adapter.hpp"

#include <fmt/format.h>

namespace vesk::adapters {

bool operator==(const AdapterStatus& a, const AdapterStatus& b) {
  // Optional<double> compares its values with ==, so a NaN progress never matches.
  return a.progress == b.progress && a.time_left == b.time_left && a.job_name == b.job_name && a.message == b.message &&
         a.outcome == b.outcome && a.state == b.state;
}

std::string fmt_adapter_error(const AdapterError& error) {
  switch (error.kind) {
    case AdapterError::Kind::unreachable: return fmt::format("can't reach the printer: {}", error.text);
    case AdapterError::Kind::refused: return "the printer refused the password or API key";
    case AdapterError::Kind::busy: return "the printer is busy";
    case AdapterError::Kind::no_print: return "the printer has no print to cancel";
    case AdapterError::Kind::unanswered:
      return fmt::format("the printer took the file but didn't answer: {}", error.text);
    // These two carry a complete sentence already, so an empty text gives an empty message.
    // `refused`, `busy` and `no_print` ignore their text instead.
    case AdapterError::Kind::answer:
    case AdapterError::Kind::other: return error.text;
  }
  // Reached only by a value outside the enum.
  return error.text;
}

}  // namespace vesk::adapters
