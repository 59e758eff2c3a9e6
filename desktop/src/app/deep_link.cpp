/*
 * Decides whether a text is a link and what it asks for, using a small URL parser that yields just
 * the scheme and host. parse_absolute_url cleans the text, splits off the scheme and then takes
 * one of three routes: file, the other web schemes, or any other scheme; the last two hand the
 * authority to authority_host. The link action, the launch check and the payload reader all rest
 * on that parser, so a change in what it accepts changes all three. The functions keep no state
 * between calls.
 */
#include "app/deep_link.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "text/ascii.hpp"

namespace vesk::desktop {
namespace {

// Compares exactly, so the scheme must already be in lower case, as parse_absolute_url makes it.
bool is_special(std::string_view scheme) {
  static constexpr std::array<std::string_view, 6> kSpecial{"ftp", "file", "http", "https", "ws", "wss"};
  return std::find(kSpecial.begin(), kSpecial.end(), scheme) != kSpecial.end();
}

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// The host of an authority ("user@host:port"); nullopt when it doesn't parse.
std::optional<std::string> authority_host(std::string_view authority, bool special) {
  bool has_userinfo = false;
  // The last '@' ends the user info, so "a@b@host" has the host "host". The flag is kept because
  // user info in front of an empty host is refused below.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    has_userinfo = true;
  }
  std::string_view host = authority;
  std::optional<std::string_view> port;
  // An address in brackets contains colons, so it has to be split off before the search for a
  // port: "[::1]:80" gives the host "[::1]", brackets included, and the port "80".
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
    for (char c : host.substr(1, host.size() - 2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    // The first colon splits here, so "a:b:1" leaves "b:1" as the port, which fails the digit
    // check.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (port) {
    unsigned long value = 0;
    for (char c : *port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      value = value * 10 + static_cast<unsigned long>(c - '0');
      // Testing after each digit keeps `value` at 655359 or less, so a long run of digits can't
      // overflow it. An empty port, as in "host:", passes.
      if (value > 65535) return std::nullopt;
    }
  }
  if (host.empty()) {
    if (special || has_userinfo || (port && !port->empty())) return std::nullopt;
    return std::string();
  }
  // Brackets are in the forbidden table, so a bracketed host has to return before the loop.
  if (host.front() == '[') return special ? text::ascii_lower(host) : std::string(host);
  std::string out;
  for (char ch : host) {
    const auto c = static_cast<unsigned char>(ch);
    if (forbidden_host_char(c) || (special && c == '%')) return std::nullopt;
    // Works byte by byte, so a character of several bytes becomes several escapes: "é" (C3 A9)
    // under a scheme that isn't special turns into "%C3%A9".
    if (c < 0x20 || c > 0x7E) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += ch;
    }
  }
  return special ? text::ascii_lower(out) : out;
}

}  // namespace

std::optional<ParsedUrl> parse_absolute_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere are dropped.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  // The views below point into this local copy, so whatever goes into the result has to be an
  // owned string.
  std::string input;
  input.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  if (input.empty() || !std::isalpha(static_cast<unsigned char>(input[0]))) return std::nullopt;
  std::size_t i = 1;
  while (i < input.size()) {
    const auto c = static_cast<unsigned char>(input[i]);
    if (std::isalnum(c) || c == '+' || c == '-' || c == '.') {
      ++i;
    } else {
      break;
    }
  }
  if (i >= input.size() || input[i] != ':') return std::nullopt;
  ParsedUrl url{text::ascii_lower(std::string_view(input).substr(0, i)), std::nullopt};
  std::string_view rest = std::string_view(input).substr(i + 1);
  const bool special = is_special(url.scheme);

  if (url.scheme == "file") {
    if (rest.starts_with("//")) {
      std::string_view authority = rest.substr(2, rest.substr(2).find_first_of("/\\?#"));
      url.host = text::ascii_lower(authority);
    } else {
      url.host = std::string();
    }
    return url;
  }
  if (special) {
    // Web schemes always have a host; any run of slashes or backslashes may come before it.
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
    auto host = authority_host(authority, true);
    if (!host || host->empty()) return std::nullopt;
    url.host = std::move(host);
    return url;
  }
  if (rest.starts_with("//")) {
    // The search runs on the text after "//", so its result is a length; when nothing is found,
    // the rest is taken whole. A backslash doesn't end the authority here, unlike for web schemes,
    // and authority_host then refuses it.
    std::string_view authority = rest.substr(2, rest.substr(2).find_first_of("/?#"));
    auto host = authority_host(authority, false);
    if (!host) return std::nullopt;
    url.host = std::move(host);
  }
  return url;
}

std::optional<std::string> deep_link_action(std::string_view text) {
  auto url = parse_absolute_url(text);
  if (!url || url->scheme != kUrlScheme) return std::nullopt;
  return url->host ? *url->host : std::string("open");
}

bool has_scheme_prefix_argument(std::span<const std::string> args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a.starts_with(kSchemePrefix); });
}

std::optional<std::string> launch_link(std::span<const std::string> args, std::span<const std::string> schemes) {
  if (args.size() != 2) return std::nullopt;
  auto url = parse_absolute_url(args[1]);
  if (!url) return std::nullopt;
  // The parsed scheme is in lower case and the comparison is exact, so an entry in `schemes` with
  // capitals matches nothing. The argument is returned as it was given, not in its cleaned form.
  if (std::find(schemes.begin(), schemes.end(), url->scheme) == schemes.end()) return std::nullopt;
  return args[1];
}

std::string opened_urls_payload(std::span<const std::string> urls) {
  std::string out = "[";
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (i > 0) out += ',';
    json::write_string(out, urls[i]);
  }
  out += ']';
  return out;
}

std::optional<std::vector<std::string>> parse_opened_urls(std::string_view payload) {
  auto value = json::parse(payload);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> urls;
  for (const auto& element : *value->array()) {
    auto text = element.as_string();
    // One bad element refuses the whole payload, so a caller doesn't get part of a list. An empty
    // array is valid and gives an empty vector.
    if (!text || !parse_absolute_url(*text)) return std::nullopt;
    urls.emplace_back(*text);
  }
  return urls;
}

SchemeRegistrar::LinkRules deep_link_rules() { return {&launch_link, &opened_urls_payload}; }

}  // namespace vesk::desktop
