/*
 * Scans the headers in order and returns a copy of the value, independent of the vector.
 */
#include "http/types.hpp"

#include "text/ascii.hpp"

namespace vesk::http {

std::optional<std::string> find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (text::ascii_iequals(h.name, name)) return h.value;
  return std::nullopt;
}

}  // namespace vesk::http
