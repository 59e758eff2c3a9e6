// Any packet either parses or gives an error; what parses and re-encodes reads back the same.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "discovery/dns.hpp"

namespace dns = vesk::discovery::dns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = dns::parse(std::span(data, size));
  if (!message) return 0;
  auto bytes = dns::encode(*message);
  if (!bytes) return 0;
  auto again = dns::parse(*bytes);
  if (!again || !(*again == *message)) std::abort();
  for (const auto& r : message->answers) (void)r.name.text();
  return 0;
}
