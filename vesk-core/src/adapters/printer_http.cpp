#include "adapters/printer_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "http/url.hpp"
#include "text/utf8.hpp"

namespace vesk::adapters {
namespace {

// Bytes of UTF-8 characters are allowed: mDNS names may hold them, and none is a URL delimiter.
bool is_label_char(char c) {
  return static_cast<unsigned char>(c) >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool valid_host_name(std::string_view host) {
  if (host.empty() || host.size() > 254) return false;
  if (host.back() == '.') host.remove_suffix(1);  // a fully qualified name
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  while (start <= host.size()) {
    auto dot = host.find('.', start);
    auto label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    for (char c : label) {
      if (!is_label_char(c)) return false;
    }
    if (label.front() == '-' || label.back() == '-') return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

bool is_zone_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// An IPv6 address with an optional zone ("fe80::1%eth0").
bool valid_ipv6(std::string_view text) {
  std::string_view addr = text;
  auto pct = text.find('%');
  if (pct != std::string_view::npos) {
    auto zone = text.substr(pct + 1);
    if (zone.empty() || zone.size() > 64) return false;
    for (char c : zone) {
      if (!is_zone_char(c)) return false;
    }
    addr = text.substr(0, pct);
  }
  if (addr.empty() || addr.size() > 45) return false;
  std::string copy(addr);
  in6_addr out{};
  return inet_pton(AF_INET6, copy.c_str(), &out) == 1;
}

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text (maybe not in buf).
  return std::string(strerror_r(err, buf, sizeof buf));
}

}  // namespace

std::shared_ptr<http::Client> make_printer_http_client(const PrinterTimings& timings) {
  http::ClientOptions options;
  options.user_agent = std::string(kPrinterUserAgent);
  options.connect_timeout = timings.connect;
  options.total_timeout = std::nullopt;
  // A printer that stops reading an upload would otherwise hold the job until it is cancelled;
  // the stall is a time-out, so the job fails with the printer unreachable.
  options.upload_stall = timings.upload_stall;
  // A printer that took a whole upload and never answers would hold the job through a cancel
  // and a stop; past the wait its status says what became of the file.
  options.answer_wait = timings.answer_wait;
  return std::make_shared<http::Client>(std::move(options));
}

bool valid_printer_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    return host.size() > 2 && host.back() == ']' && valid_ipv6(host.substr(1, host.size() - 2));
  }
  if (host.find(':') != std::string_view::npos) return valid_ipv6(host);
  // Dotted IPv4 is a subset of the host-name characters; inet_pton is not needed to accept it.
  return valid_host_name(host);
}

std::expected<std::string, AdapterError> printer_base_url(const api::PrinterConfig& config,
                                                          std::uint16_t default_port) {
  std::string host = config.host.value_or("127.0.0.1");
  if (!valid_printer_host(host)) {
    return std::unexpected(
        AdapterError::other(fmt::format("the printer's address {:?} is not a host name or an IP address", host)));
  }
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  // A zone id is written "%25" inside a URL.
  if (auto pct = host.find('%'); pct != std::string::npos) host.replace(pct, 1, "%25");
  std::uint16_t port = config.port.value_or(default_port);
  if (port == 80) return "http://" + host;
  return fmt::format("http://{}:{}", host, port);
}

AdapterError classify_http_error(const http::HttpError& error) {
  switch (error.kind) {
    case http::ErrorKind::connect:
    case http::ErrorKind::timeout:
    case http::ErrorKind::stalled: return AdapterError::unreachable(error.text());
    case http::ErrorKind::unanswered: return AdapterError::unanswered(error.text());
    default: return AdapterError::other(error.text());
  }
}

std::string first_chars(std::string_view text, std::size_t count) { return vesk::text::one_line(text, count); }

std::expected<json::Value, http::HttpError> read_json_body(const http::Response& response) {
  auto v = json::parse(response.body);
  if (!v) {
    return std::unexpected(http::HttpError{http::ErrorKind::transfer,
                                           fmt::format("the printer's answer is not JSON: {}", v.error().text())});
  }
  return std::move(*v);
}

void with_api_key(http::Request& request, const std::string& key) {
  // Marked sensitive; an invalid value marks the request failed, and sending it says so.
  request.header("X-Api-Key", key, true);
}

void form_text(http::Form& form, std::string name, std::string value) { form.text(std::move(name), std::move(value)); }

std::expected<PrintFile, AdapterError> read_print_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(AdapterError::other(os_error_text(errno)));
  struct stat st{};
  int rc = ::fstat(fd, &st);
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(AdapterError::other(os_error_text(err)));
  if (S_ISDIR(st.st_mode)) return std::unexpected(AdapterError::other(os_error_text(EISDIR)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(AdapterError::other("not a regular file"));
  return PrintFile{path, static_cast<std::uint64_t>(st.st_size)};
}

std::string printer_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"') {
      out.push_back('\'');
    } else if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) {
      out.push_back('_');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void form_file(http::Form& form, const PrintFile& file, std::string_view file_name) {
  form.file("file", file.path, printer_file_name(file_name), std::string("application/octet-stream"));
}

std::string encode_path_segment(std::string_view text) { return http::encode_path_segment(text); }

AdapterResult<http::Response> check_printer_answer(http::Response answer, std::string_view software) {
  if (answer.status >= 200 && answer.status <= 299) return answer;
  if (answer.status == 401 || answer.status == 403) return std::unexpected(AdapterError::refused());
  if (answer.status == 409) return std::unexpected(AdapterError::busy());
  return std::unexpected(
      AdapterError::answer(fmt::format("{} answered {}: {}", software, answer.status, first_chars(answer.body, 200))));
}

AdapterResult<http::Response> send_printer_request(const http::Client& client, http::Request request,
                                                   std::string_view software, const rt::CancellationToken& token) {
  request.max_body = kMaxPrinterBody;
  // A redirect would carry "X-Api-Key" (and an upload) to wherever the printer points; printer
  // interfaces don't redirect, so a 3xx is taken as the printer's answer.
  request.follow_redirects = false;
  // A print file that has wholly reached the printer may already be printing: its answer is
  // waited for even when the caller gave up meanwhile, so the caller learns what happened.
  if (std::holds_alternative<http::Form>(request.body) || std::holds_alternative<http::FileBody>(request.body)) {
    request.finish_once_sent = true;
  }
  auto stream = client.open(std::move(request), token);
  if (!stream) return std::unexpected(classify_http_error(stream.error()));
  http::Response response;
  response.status = stream->status();
  response.headers = stream->headers();
  response.effective_url = stream->effective_url();
  if (response.status >= 200 && response.status <= 299) {
    auto body = stream->read_all(kMaxPrinterBody, token);
    if (!body) {
      if (body.error().kind == http::ErrorKind::too_large) {
        return std::unexpected(AdapterError::answer(fmt::format("{} sent an answer over 1 MiB", software)));
      }
      return std::unexpected(classify_http_error(body.error()));
    }
    response.body = std::move(*body);
  } else {
    // An error answer is read up to the cap; one that can't be read counts as empty.
    auto body = stream->read_up_to(kMaxPrinterBody, token);
    if (body) response.body = std::move(*body);
  }
  return response;
}

}  // namespace vesk::adapters
