// A URL that parses, written out, parses to the same URL, and writing that gives the same text;
// so does the URL joined with a path, as the service client joins its endpoints.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/url.hpp"

using vesk::http::Url;

namespace {

void check_round_trip(const Url& url) {
  const std::string written = url.to_string();
  auto again = Url::parse(written);
  if (!again || !(*again == url) || again->to_string() != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto url = Url::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!url) return 0;
  check_round_trip(*url);
  check_round_trip(url->with_path("/api/vesk/jobs?x=1"));
  return 0;
}
