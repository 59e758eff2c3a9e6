#pragma once
// The client of the Quillforge service: the base URL, one HTTP client with the program's
// user agent, and the bearer token. Every exchange with the service goes through it and
// every failure is an ApiError, whose display text is the only form in which it is shown.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "api/records.hpp"
#include "http/client.hpp"
#include "http/url.hpp"
#include "json/record.hpp"
#include "rt/cancel.hpp"
#include "rt/mutex.hpp"
#include "rt/timings.hpp"

namespace vesk::api {

struct ApiError {
  enum class Kind : std::uint8_t { unlinked, not_found, gone, http, network, unexpected, cancelled, io };

  Kind kind = Kind::network;
  std::uint16_t status = 0;  // http: the answer's status
  std::string body;          // http: the first 300 characters of the body
  std::string message;       // network: the HTTP client's error text; unexpected: the text; io: the I/O error text
  std::optional<http::ErrorKind> http_kind;  // network: what the HTTP client met
  std::error_code io_code;                   // io: the kind of the I/O error

  static ApiError unlinked() { return {Kind::unlinked}; }
  static ApiError not_found() { return {Kind::not_found}; }
  static ApiError gone() { return {Kind::gone}; }
  static ApiError http(std::uint16_t status, std::string body) { return {Kind::http, status, std::move(body)}; }
  static ApiError network(const http::HttpError& e) { return {Kind::network, 0, {}, e.message, e.kind}; }
  static ApiError unexpected(std::string text) { return {Kind::unexpected, 0, {}, std::move(text)}; }
  static ApiError cancelled() { return {Kind::cancelled}; }
  static ApiError io(std::error_code code, std::string text) {
    return {Kind::io, 0, {}, std::move(text), std::nullopt, code};
  }

  // "this computer was unlinked", "not found", "gone", "server answered {status}: {body}",
  // "can't reach the server: {error}", "unexpected answer: {text}", "cancelled", or the I/O
  // error's own text.
  std::string text() const;
};

struct ApiLimits {
  http::Duration connect = std::chrono::seconds(10);
  http::Duration request = std::chrono::seconds(30);  // whole exchange of the bounded endpoints
  http::Duration stall = std::chrono::seconds(60);    // one wait of a streamed answer
  std::size_t max_answer = std::size_t{8} << 20;      // largest JSON answer read whole

  static ApiLimits from(const rt::Timings& t) { return {t.api_connect, t.api_request, t.api_stall}; }
};

class ApiClient {
 public:
  // `base` must be an http or https URL; `version` goes into the user agent. `transport`: the
  // HTTP client's other options (tests give their own CA and name look-ups); its user agent and
  // connect limit are the service client's.
  ApiClient(http::Url base, std::string_view version, ApiLimits limits = {}, http::ClientOptions transport = {});

  // Parses the service URL; one that doesn't parse, or isn't http(s), is the unexpected
  // variant (every join to it would fail).
  static std::expected<std::shared_ptr<ApiClient>, ApiError> create(std::string_view base_url, std::string_view version,
                                                                    ApiLimits limits = {},
                                                                    http::ClientOptions transport = {});

  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  const http::Url& base() const { return base_; }
  http::SchemeRule scheme_rule() const { return http::SchemeRule{base_.origin()}; }
  const http::Client& http() const { return http_; }
  const ApiLimits& limits() const { return limits_; }
  static std::string user_agent(std::string_view version);

  // The base URL with `path` ("/api/vesk/report") in place of its own path, query and
  // fragment.
  std::string api_url(std::string_view path) const;
  // A request on the service client (its user agent and connect limit apply when sent). Its
  // address and every one a redirect leads to keep to the service's scheme rule: https, or
  // plain http on the service's own origin or a loopback host.
  http::Request api_request(std::string method, std::string url) const;
  // Adds "Authorization: Bearer {token}" when a token is set; a token that isn't a valid
  // header value makes the request fail (network variant) without sending anything.
  void authorize(http::Request& request) const;
  static void with_header(http::Request& request, std::string name, std::string value);

  void set_token(std::optional<std::string> token);
  bool has_token() const;

  // Sends and waits for the answer's headers. A send failure is the network variant (the
  // cancelled one when `token` ended it).
  std::expected<http::Stream, ApiError> send(http::Request request, const rt::CancellationToken& token = {}) const;

  // 2xx passes. 401, 404, 410 map to unlinked, not found, gone without reading the body;
  // any other status is http with the first 300 characters of the body (a body that can't
  // be read counts as empty).
  std::expected<void, ApiError> check_response(http::Stream& answer, const rt::CancellationToken& token = {}) const;

  // check_response, then the whole body (a failure is network) read as the record T; a body
  // that doesn't read is unexpected "{reader's message}: {first 200 characters}".
  template <class T>
  std::expected<T, ApiError> read_json_answer(http::Stream& answer, const rt::CancellationToken& token = {}) const {
    auto body = read_checked_body(answer, token);
    if (!body) return std::unexpected(body.error());
    auto value = json::from_json<T>(*body);
    if (!value) return std::unexpected(unexpected_body(value.error().text(), *body));
    return std::move(*value);
  }

  // One wait for the next chunk of a streamed answer, bounded by `limit` (the stall limit
  // when unset) and ended at once by the token: HttpError stalled or cancelled.
  std::expected<std::optional<std::string>, http::HttpError> stall_timeout(
      http::Stream& answer, const rt::CancellationToken& token,
      std::optional<http::Duration> limit = std::nullopt) const;

  // ---- Endpoints that the event stream, the runner and the report loop call. ----

  // GET /api/vesk/events with the bearer, Accept text/event-stream, Cache-Control no-cache,
  // no overall limit but the stall limit on the wait for the answer's headers; the answer has
  // passed check_response.
  std::expected<http::Stream, ApiError> open_events(const rt::CancellationToken& token = {}) const;
  std::expected<PrintersResponse, ApiError> get_printers() const;
  std::expected<JobsResponse, ApiError> get_jobs() const;
  // GET /api/vesk/jobs/{id}, the id percent-encoded as one path segment.
  std::expected<Job, ApiError> get_job(std::string_view id, const rt::CancellationToken& token = {}) const;
  // POST /api/vesk/report with the given JSON body.
  std::expected<ReportResponse, ApiError> post_report(std::string body_json) const;
  // POST /api/vesk/unlink without a body; only the status is looked at.
  std::expected<void, ApiError> post_unlink() const;

  // A bounded JSON exchange: bearer (when `bearer`), the 30-second limit, JSON body when
  // given, answer read as T. The building block of the endpoints above and of pairing.
  template <class T>
  std::expected<T, ApiError> json_exchange(std::string method, std::string_view path, std::optional<std::string> body,
                                           bool bearer, const rt::CancellationToken& token = {}) const {
    auto answer = send(bounded_request(std::move(method), path, std::move(body), bearer), token);
    if (!answer) return std::unexpected(answer.error());
    return read_json_answer<T>(*answer, token);
  }

  http::Request bounded_request(std::string method, std::string_view path, std::optional<std::string> body,
                                bool bearer) const;

 private:
  std::expected<std::string, ApiError> read_checked_body(http::Stream& answer,
                                                         const rt::CancellationToken& token) const;
  static ApiError unexpected_body(const std::string& error, std::string_view body);

  http::Url base_;
  ApiLimits limits_;
  http::Client http_;
  mutable rt::SharedMutex token_mutex_;
  std::optional<std::string> token_ VESK_GUARDED_BY(token_mutex_);
};

}  // namespace vesk::api
