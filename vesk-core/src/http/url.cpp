#include "http/url.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <memory>

namespace vesk::http {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> get_part(CURLU* u, CURLUPart part, unsigned int flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

void lower_ascii(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// A host name as it is written back into a URL. The parser percent-decodes a name, so a '%' it
// decoded, and the bytes it takes only encoded, are encoded again; an IPv6 literal goes as it is.
void write_host(std::string& out, std::string_view host) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (host.starts_with('[')) {
    out.append(host);
    return;
  }
  for (char ch : host) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '%' || c <= 0x20 || c == 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += ch;
    }
  }
}

// The host libcurl reads from a URL with this scheme and host; nothing when it refuses it.
std::optional<std::string> host_as_read(std::string_view scheme, std::string_view host) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  std::string text(scheme);
  text += "://";
  write_host(text, host);
  text += '/';
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  auto read = get_part(u.get(), CURLUPART_HOST);
  if (read) lower_ascii(*read);
  return read;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

std::expected<Url, std::string> Url::parse(std::string_view text) {
  if (text.find("://") == std::string_view::npos) return std::unexpected("relative URL without a base");
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return std::unexpected("invalid character in URL");
  }
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::unexpected("out of memory");
  std::string owned(text);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    std::string msg = curl_url_strerror(rc);
    if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
    return std::unexpected(msg);
  }
  Url out;
  auto scheme = get_part(u.get(), CURLUPART_SCHEME);
  auto host = get_part(u.get(), CURLUPART_HOST);
  if (!scheme) return std::unexpected("missing scheme");
  if (!host || host->empty()) return std::unexpected("empty host");
  out.scheme_ = std::move(*scheme);
  lower_ascii(out.scheme_);
  out.host_ = std::move(*host);
  lower_ascii(out.host_);
  if (text.find('%') != std::string_view::npos) {
    // libcurl tells IPv4 numbers from names before it percent-decodes a name, so "%303" stays
    // the name "03", which any later reading (the connection's included) takes as 0.0.0.3. The
    // host is what a second reading gives, so the URL reads back the same once written out.
    if (auto again = host_as_read(out.scheme_, out.host_)) out.host_ = std::move(*again);
  }
  if (auto zone = get_part(u.get(), CURLUPART_ZONEID)) {
    // Keep a link-local zone inside the brackets as it was written.
    if (!out.host_.empty() && out.host_.back() == ']') out.host_.insert(out.host_.size() - 1, "%25" + *zone);
  }
  if (auto port = get_part(u.get(), CURLUPART_PORT)) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
    if (ec != std::errc() || p != port->data() + port->size() || value > 65535)
      return std::unexpected("invalid port number");
    // A port equal to the scheme's default is the same origin as no port.
    if (default_port(out.scheme_) != static_cast<std::uint16_t>(value)) out.port_ = static_cast<std::uint16_t>(value);
  }
  auto user = get_part(u.get(), CURLUPART_USER);
  auto pass = get_part(u.get(), CURLUPART_PASSWORD);
  if (user || pass) {
    out.userinfo_ = user.value_or("");
    if (pass) {
      out.userinfo_ += ':';
      out.userinfo_.append(*pass);
    }
  }
  if (auto path = get_part(u.get(), CURLUPART_PATH); path && !path->empty()) out.path_ = std::move(*path);
  out.query_ = get_part(u.get(), CURLUPART_QUERY);
  out.fragment_ = get_part(u.get(), CURLUPART_FRAGMENT);
  return out;
}

std::optional<std::uint16_t> Url::port() const {
  if (port_) return port_;
  return default_port(scheme_);
}

std::string Url::origin() const {
  std::string s = scheme_ + "://";
  write_host(s, host_);
  if (port_) s += fmt::format(":{}", *port_);
  return s;
}

bool Url::same_origin(const Url& other) const {
  return scheme_ == other.scheme_ && host_ == other.host_ && port() == other.port();
}

Url Url::with_path(std::string_view absolute_path) const {
  Url out = *this;
  out.query_.reset();
  out.fragment_.reset();
  auto q = absolute_path.find('?');
  std::string_view path = absolute_path.substr(0, q);
  out.path_ = path.empty() ? "/" : std::string(path);
  if (out.path_.front() != '/') out.path_.insert(out.path_.begin(), '/');
  if (q != std::string_view::npos) out.query_ = std::string(absolute_path.substr(q + 1));
  return out;
}

std::string Url::to_string() const {
  std::string s = scheme_ + "://";
  if (!userinfo_.empty()) {
    s += userinfo_;
    s += '@';
  }
  write_host(s, host_);
  if (port_) s += fmt::format(":{}", *port_);
  s += path_;
  if (query_) {
    s += '?';
    s += *query_;
  }
  if (fragment_) {
    s += '#';
    s += *fragment_;
  }
  return s;
}

bool is_loopback_host(std::string_view host) { return host == "[::1]" || host == "127.0.0.1" || host == "localhost"; }

std::expected<void, std::string> SchemeRule::check(const Url& url) const {
  const bool allowed = url.scheme() == "https" ||
                       (url.scheme() == "http" && (is_loopback_host(url.host()) || url.origin() == http_origin));
  if (!allowed) return std::unexpected(fmt::format("refusing to download over {}", url.scheme()));
  return {};
}

std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace vesk::http
