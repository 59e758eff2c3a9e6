#pragma once
// The small types that the HTTP client and its transfers share: durations, the error of a
// request, and a header.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::http {

using Duration = std::chrono::milliseconds;

enum class ErrorKind {
  invalid_request,  // bad URL, method or header; nothing was sent
  connect,          // name lookup or connection failed
  tls,              // TLS handshake or certificate failed
  timeout,          // the connect or total limit passed
  stalled,          // a streamed read waited longer than its stall limit
  cancelled,        // the token was cancelled
  too_large,        // a buffered body went past its cap
  io,               // a request body file couldn't be read
  transfer,         // any other failure while sending or receiving
  // A request that finishes once sent went out whole, but its answer didn't come within the
  // client's answer wait, or the token ended that wait: what the peer did with it is unknown.
  unanswered,
  refused,  // the address, or one a redirect led to, breaks the request's SchemeRule
};

struct HttpError {
  ErrorKind kind = ErrorKind::transfer;
  std::string message;      // a human-readable text; never holds header values or bodies
  std::string refused_url;  // refused: the address a redirect led to (empty for the first one)

  const std::string& text() const { return message; }
};

struct Header {
  std::string name;
  std::string value;
  // Marks a secret (Authorization). No header value is ever logged; the flag documents
  // intent and keeps future debugging aids honest.
  bool sensitive = false;
};

// Case-insensitive look-up of the first header of that name.
std::optional<std::string> find_header(const std::vector<Header>& headers, std::string_view name);

}  // namespace vesk::http
