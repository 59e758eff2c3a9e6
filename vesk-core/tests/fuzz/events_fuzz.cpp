// The event stream's frames don't depend on how the network cut it: the whole stream in one
// chunk, one byte at a time, and chunks of the sizes the fuzzer picks give the same frames.
// A stream shorter than the parser's limit never fails.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/events.hpp"

using vesk::agent::EventStreamParser;
using vesk::agent::ServerEvent;

namespace {

// The frames of `stream` pushed in chunks of the sizes in `cuts`, used in turn (0: an empty
// chunk, then the next size).
std::vector<ServerEvent> frames_of(std::string_view stream, const std::vector<std::uint8_t>& cuts) {
  EventStreamParser parser;
  std::vector<ServerEvent> frames;
  std::size_t at = 0;
  for (std::size_t i = 0; at < stream.size(); ++i) {
    const std::size_t size = std::min<std::size_t>(cuts[i % cuts.size()], stream.size() - at);
    auto got = parser.push(stream.substr(at, size));
    if (!got) std::abort();
    frames.insert(frames.end(), got->begin(), got->end());
    at += size;
  }
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= EventStreamParser::kMaxPending) return 0;
  FuzzedDataProvider input(data, size);
  // The first bytes are the chunk sizes; the rest is the stream.
  std::vector<std::uint8_t> cuts = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(1, 16));
  const std::string stream = input.ConsumeRemainingBytesAsString();
  // Some size above zero, so the stream always moves on.
  if (std::all_of(cuts.begin(), cuts.end(), [](std::uint8_t c) { return c == 0; })) cuts.push_back(1);

  EventStreamParser whole;
  auto expected = whole.push(stream);
  if (!expected) std::abort();
  if (frames_of(stream, {1}) != *expected) std::abort();
  if (frames_of(stream, cuts) != *expected) std::abort();
  return 0;
}
