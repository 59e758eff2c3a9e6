// Any datagram is either ignored or gives a find with a usable serial and address.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "discovery/ssdp_parse.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace d = vesk::discovery;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto find = d::parse_ssdp_datagram(std::span(data, size));
  if (find) {
    if (find->usn.empty() || !d::is_dotted_ipv4(find->location)) std::abort();
    if (vesk::text::trim_white_space(find->usn).size() != find->usn.size()) std::abort();
  }
  auto text = vesk::text::utf8_lossy(std::span(data, size));
  if (vesk::text::utf8_lossy(text) != text) std::abort();  // the lossy form is valid UTF-8
  return 0;
}
