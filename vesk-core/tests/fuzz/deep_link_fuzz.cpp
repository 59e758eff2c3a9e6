// Links from the desktop and the opened-URL deliveries on any text. A URL's scheme is lower
// case and well-formed; a web URL always has a host; white space around a URL and tabs or line
// breaks inside it change nothing; the action of a link is printable ASCII without spaces;
// the link a launch carries is its argument exactly; a delivery read, written and read again
// gives the same links.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/deep_link.hpp"

namespace d = vesk::desktop;

namespace {

bool scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool same(const std::optional<d::ParsedUrl>& a, const std::optional<d::ParsedUrl>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->scheme == b->scheme && a->host == b->host);
}

void check_url(std::string_view text, std::size_t cut) {
  const auto url = d::parse_absolute_url(text);
  if (url) {
    const std::string& s = url->scheme;
    if (s.empty() || s[0] < 'a' || s[0] > 'z') std::abort();
    for (char c : s) {
      if (!scheme_char(c)) std::abort();
    }
    const bool web = s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp";
    if (web && (!url->host || url->host->empty())) std::abort();
  }

  std::string padded = " \x01";
  padded += text.substr(0, cut);
  padded += "\t\n\r";
  padded += text.substr(cut);
  padded += "\x1f ";
  if (!same(d::parse_absolute_url(padded), url)) std::abort();

  const auto action = d::deep_link_action(text);
  if (action.has_value() != (url && url->scheme == d::kUrlScheme)) std::abort();
  if (action) {
    for (char c : *action) {
      if (c <= 0x20 || c >= 0x7F) std::abort();
    }
  }

  const std::vector<std::string> args{"quillforge-vesk", std::string(text)};
  const std::vector<std::string> schemes{std::string(d::kUrlScheme)};
  const auto link = d::launch_link(args, schemes);
  if (link.has_value() != action.has_value() || (link && *link != text)) std::abort();
}

void check_delivery(std::string_view payload) {
  const auto urls = d::parse_opened_urls(payload);
  if (!urls) return;
  const auto again = d::parse_opened_urls(d::opened_urls_payload(*urls));
  if (!again || *again != *urls) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const bool delivery = input.ConsumeBool();
  const std::string text = input.ConsumeRemainingBytesAsString();
  if (delivery) {
    check_delivery(text);
  } else {
    // Where the tab and line breaks go: a place picked from the text itself.
    check_url(text, text.empty() ? 0 : static_cast<unsigned char>(text[0]) % (text.size() + 1));
  }
  return 0;
}
