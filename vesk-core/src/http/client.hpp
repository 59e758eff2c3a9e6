#pragma once
// The one HTTP client of the program, over libcurl. Every transfer runs on the calling
// thread, so one Client serves any number of threads at once; its transfers share one pool of
// connections (one per host while it is kept alive), TLS sessions and name look-ups. A
// cancellation token ends a transfer at once (the wait is woken, not polled), and a
// streamed body is read chunk by chunk with a limit on each wait.
//
// Rules kept for every request: only http and https, redirects included; a header whose
// name is not a token or whose value holds a byte outside HTAB and 0x20-0x7E fails the
// request before anything is sent; Authorization is dropped by a redirect to another
// origin; header values and bodies are never logged.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/types.hpp"
#include "http/url.hpp"
#include "rt/cancel.hpp"

namespace vesk::http {

// A part of a multipart/form-data body. A file part is streamed from disk while sending.
struct FormPart {
  std::string name;
  std::string data;                           // the value when `file` is not set
  std::optional<std::filesystem::path> file;  // stream this file as the value
  std::optional<std::string> filename;        // the part's filename (file parts default to the file's name)
  std::optional<std::string> content_type;
};

struct Form {
  std::vector<FormPart> parts;

  Form& text(std::string name, std::string value);
  Form& file(std::string name, std::filesystem::path path, std::optional<std::string> filename = std::nullopt,
             std::optional<std::string> content_type = std::nullopt);
  Form& data(std::string name, std::string bytes, std::string filename,
             std::optional<std::string> content_type = std::nullopt);
};

// A request body streamed from a file; Content-Length is the file's size.
struct FileBody {
  std::filesystem::path path;
};

// No body, raw bytes, a file, or a multipart form.
using Body = std::variant<std::monostate, std::string, FileBody, Form>;

inline constexpr std::size_t kDefaultMaxBody = std::size_t{16} << 20;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  Body body;
  // Unset: the client's own limits.
  std::optional<Duration> connect_timeout;
  std::optional<Duration> total_timeout;
  // For `open`: the longest wait for the answer's headers (ErrorKind::stalled), so a peer that
  // takes the request and then says nothing can't hold an answer without a total limit.
  std::optional<Duration> header_stall;
  // Cap on a body that `send` buffers; a longer body fails with too_large.
  std::size_t max_body = kDefaultMaxBody;
  bool follow_redirects = true;
  // Set: the request's address and every address a redirect lands on must pass it, checked
  // before anything is sent there; a breach ends the request with ErrorKind::refused.
  std::optional<SchemeRule> scheme_rule;
  // False for a one-off exchange: it gets a connection of its own, closed afterwards.
  bool keep_connection = true;
  // Once the whole body has gone out, a cancellation no longer ends the transfer at once: the
  // peer has the body, and only its answer says what it did with it (an upload that starts a
  // print). With the client's answer wait set, that wait is bounded and a cancellation ends it,
  // both with ErrorKind::unanswered.
  bool finish_once_sent = false;
  // Set when the request was made invalid while being built (a bad header value): sending
  // it returns this error and sends nothing.
  std::optional<HttpError> failure;

  Request() = default;
  Request(std::string m, std::string u) : method(std::move(m)), url(std::move(u)) {}

  // Adds a header; an invalid name or value marks the request failed (see `failure`).
  Request& header(std::string name, std::string value, bool sensitive = false);
  // Raw body with its Content-Type.
  Request& body_bytes(std::string bytes, std::string content_type);
  // JSON body with Content-Type application/json.
  Request& json(std::string text);
  Request& form(Form f);
  Request& file_body(std::filesystem::path path, std::string content_type);
  Request& total(Duration d);
  Request& connect(Duration d);
};

// Header name rules (an RFC 9110 token) and value rules (HTAB, 0x20-0x7E).
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);

struct Response {
  std::uint16_t status = 0;
  std::vector<Header> headers;  // the final answer's headers, in order
  std::string body;
  std::string effective_url;  // after redirects

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

class Transfer;

// An answer whose headers have arrived and whose body is read on demand. Dropping it
// closes the connection at once.
class Stream {
 public:
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  std::uint16_t status() const;
  const std::vector<Header>& headers() const;
  std::optional<std::string> header(std::string_view name) const { return find_header(headers(), name); }
  const std::string& effective_url() const;

  // The next piece of the body (never empty), or nullopt once the body has ended. `stall`
  // bounds this one wait for data (unset: no bound): when it passes first the result is
  // ErrorKind::stalled and the stream stays usable. A cancelled token ends the wait at once
  // with ErrorKind::cancelled.
  std::expected<std::optional<std::string>, HttpError> read(std::optional<Duration> stall,
                                                            const rt::CancellationToken& token);

  // Hands each piece of the body to `sink` as it arrives, straight from the receive buffer,
  // until the body ends. `stall` bounds each wait for data, counted anew whenever bytes
  // arrive; cancellation as for `read`. A sink that returns false ends the transfer with
  // ErrorKind::io.
  std::expected<void, HttpError> read_each(const std::function<bool(std::string_view)>& sink,
                                           std::optional<Duration> stall, const rt::CancellationToken& token);

  // Reads until the body ends or `max_bytes` are held, whichever is first; the result may
  // hold a little more than `max_bytes`. Nothing past that is read.
  std::expected<std::string, HttpError> read_up_to(std::size_t max_bytes, const rt::CancellationToken& token);

  // Reads the whole rest of the body; more than `max_bytes` fails with too_large.
  std::expected<std::string, HttpError> read_all(std::size_t max_bytes, const rt::CancellationToken& token);

 private:
  friend class Client;
  explicit Stream(std::unique_ptr<Transfer> t);
  std::unique_ptr<Transfer> t_;
};

struct ClientOptions {
  std::string user_agent;
  Duration connect_timeout = std::chrono::seconds(10);
  std::optional<Duration> total_timeout;  // none: no overall limit
  long max_redirects = 10;
  // The longest a peer may take no bytes of a request body before the request ends as stalled;
  // waiting for the answer once the whole body is out does not count. Unset: no limit.
  std::optional<Duration> upload_stall;
  // For a request that finishes once sent: the longest wait for the answer once the whole body
  // is out (ErrorKind::unanswered). Unset: no limit, and a cancellation doesn't end that wait.
  std::optional<Duration> answer_wait;
  // For tests only: the certificates trusted in place of the system's (a test's own CA), and
  // fixed name look-ups ("host:port:address", curl's resolve form), so a test reaches its
  // loopback servers under names that aren't loopback ones.
  std::optional<std::filesystem::path> ca_file;
  std::vector<std::string> resolve;
};

class Pool;

class Client {
 public:
  explicit Client(ClientOptions options = {});
  // Copies share the pool.

  const ClientOptions& options() const { return options_; }

  // Sends the request and reads the whole body (at most `request.max_body` bytes). The
  // token is watched for the whole exchange.
  std::expected<Response, HttpError> send(Request request, const rt::CancellationToken& token = {}) const;

  // Sends the request and returns once the final answer's headers have arrived (redirects
  // followed), within `request.header_stall` when set; the body is then read through the
  // Stream. The token is watched until then.
  std::expected<Stream, HttpError> open(Request request, const rt::CancellationToken& token = {}) const;

 private:
  ClientOptions options_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace vesk::http
