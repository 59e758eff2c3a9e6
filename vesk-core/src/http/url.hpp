#pragma once
// Absolute http(s) URLs as far as the program needs them: parsing, the host as it is
// written in an origin (lower case, IPv6 in brackets), default ports, origin comparison,
// joining an absolute path, and percent-encoding of a path segment.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::http {

class Url {
 public:
  // Parses an absolute URL with a host. Any scheme parses (so callers can name a refused
  // scheme in their own error); `is_web()` tells whether it is http or https.
  static std::expected<Url, std::string> parse(std::string_view text);

  const std::string& scheme() const { return scheme_; }  // lower case
  const std::string& host() const { return host_; }      // lower case, IPv6 in brackets
  // The explicit port, else the scheme's default (80, 443), else none.
  std::optional<std::uint16_t> port() const;
  std::optional<std::uint16_t> explicit_port() const { return port_; }
  const std::string& path() const { return path_; }  // "/" at least
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  bool is_web() const { return scheme_ == "http" || scheme_ == "https"; }

  // "scheme://host[:port]" with the port left out when it is the scheme's default.
  std::string origin() const;
  // Scheme, host and port (defaults filled in) all equal.
  bool same_origin(const Url& other) const;

  // The same scheme, host and port with `absolute_path` ("/api/...", which may carry a
  // "?query") in place of this URL's path, query and fragment.
  Url with_path(std::string_view absolute_path) const;

  // The URL as text; parsing it gives this URL again.
  std::string to_string() const;

  friend bool operator==(const Url&, const Url&) = default;

 private:
  std::string scheme_;
  std::string userinfo_;  // as written, without the '@'
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::string path_ = "/";
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The loopback host names, as a parsed URL writes them: "[::1]", "127.0.0.1", "localhost".
bool is_loopback_host(std::string_view host);

// Where a request may go: its first address and every address a redirect lands on. Only http
// and https; https anywhere; plain http only on a loopback host or on the one origin named here
// (the service's own, whatever its scheme). So nothing reached over https is followed down to
// plain http on another host.
struct SchemeRule {
  std::optional<std::string> http_origin;  // in Url::origin() form

  // "refusing to download over {scheme}" when `url` may not be fetched.
  std::expected<void, std::string> check(const Url& url) const;
};

// The scheme's default port: 80 for http, 443 for https.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Every byte other than ASCII letters, digits, '-', '.', '_' and '~' becomes "%XX" with
// upper-case hexadecimal digits.
std::string encode_path_segment(std::string_view text);

}  // namespace vesk::http
