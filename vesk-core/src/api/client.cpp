#include "api/client.hpp"

#include <mutex>

#include "text/utf8.hpp"

namespace vesk::api {

namespace {

// Both limits count characters, not bytes, hence the separate byte bound for reading.
constexpr std::size_t kHttpExcerpt = 300;
constexpr std::size_t kUnexpectedExcerpt = 200;
// Enough bytes for 300 characters of four bytes each.
constexpr std::size_t kHttpExcerptBytes = kHttpExcerpt * 4;

}  // namespace

std::string ApiError::text() const {
  switch (kind) {
    case Kind::unlinked: return "this computer was unlinked";
    case Kind::not_found: return "not found";
    case Kind::gone: return "gone";
    case Kind::http: return fmt::format("server answered {}: {}", status, body);
    case Kind::network: return fmt::format("can't reach the server: {}", message);
    case Kind::unexpected: return fmt::format("unexpected answer: {}", message);
    case Kind::cancelled: return "cancelled";
    case Kind::io: return message;
  }
  return message;
}

std::string ApiClient::user_agent(std::string_view version) {
  return fmt::format("Quillforge-Vesk/{} (linux)", version);
}

namespace {

http::ClientOptions service_options(http::ClientOptions transport, std::string agent, http::Duration connect) {
  transport.user_agent = std::move(agent);
  transport.connect_timeout = connect;
  return transport;
}

}  // namespace

ApiClient::ApiClient(http::Url base, std::string_view version, ApiLimits limits, http::ClientOptions transport)
    : base_(std::move(base)),
      limits_(limits),
      http_(service_options(std::move(transport), user_agent(version), limits.connect)) {}

std::expected<std::shared_ptr<ApiClient>, ApiError> ApiClient::create(std::string_view base_url,
                                                                      std::string_view version, ApiLimits limits,
                                                                      http::ClientOptions transport) {
  auto url = http::Url::parse(base_url);
  if (!url) return std::unexpected(ApiError::unexpected(fmt::format("service URL: {}", url.error())));
  if (!url->is_web())
    return std::unexpected(ApiError::unexpected(fmt::format("service URL: unsupported scheme {}", url->scheme())));
  return std::make_shared<ApiClient>(std::move(*url), version, limits, std::move(transport));
}

std::string ApiClient::api_url(std::string_view path) const { return base_.with_path(path).to_string(); }

http::Request ApiClient::api_request(std::string method, std::string url) const {
  http::Request request(std::move(method), std::move(url));
  request.scheme_rule = scheme_rule();
  return request;
}

void ApiClient::authorize(http::Request& request) const {
  std::optional<std::string> token;
  {
    rt::SharedLock lock(token_mutex_);
    token = token_;
  }
  if (token) request.header("Authorization", "Bearer " + *token, true);
}

void ApiClient::with_header(http::Request& request, std::string name, std::string value) {
  request.header(std::move(name), std::move(value));
}

void ApiClient::set_token(std::optional<std::string> token) {
  rt::MutexLock lock(token_mutex_);
  token_ = std::move(token);
}

bool ApiClient::has_token() const {
  rt::SharedLock lock(token_mutex_);
  return token_.has_value();
}

// Cancellation is kept apart from network failures so that a caller can tell its own stop from an
// unreachable service. Any status counts as success here; judging it is left to check_response.
std::expected<http::Stream, ApiError> ApiClient::send(http::Request request, const rt::CancellationToken& token) const {
  auto answer = http_.open(std::move(request), token);
  if (!answer) {
    if (answer.error().kind == http::ErrorKind::cancelled) return std::unexpected(ApiError::cancelled());
    return std::unexpected(ApiError::network(answer.error()));
  }
  return std::move(*answer);
}

std::expected<void, ApiError> ApiClient::check_response(http::Stream& answer,
                                                        const rt::CancellationToken& token) const {
  const auto status = answer.status();
  if (status >= 200 && status <= 299) return {};
  if (status == 401) return std::unexpected(ApiError::unlinked());
  if (status == 404) return std::unexpected(ApiError::not_found());
  if (status == 410) return std::unexpected(ApiError::gone());
  // Each read is bounded, so a body that stops short of its end can't hold the caller.
  std::string bytes;
  bool readable = true;
  while (bytes.size() < kHttpExcerptBytes) {
    auto chunk = answer.read(limits_.stall, token);
    if (!chunk) {
      readable = false;
      break;
    }
    if (!*chunk) break;
    bytes += **chunk;
  }
  std::string excerpt = readable ? text::excerpt(bytes, kHttpExcerpt) : std::string();
  return std::unexpected(ApiError::http(status, std::move(excerpt)));
}

std::expected<std::string, ApiError> ApiClient::read_checked_body(http::Stream& answer,
                                                                  const rt::CancellationToken& token) const {
  if (auto ok = check_response(answer, token); !ok) return std::unexpected(ok.error());
  auto body = answer.read_all(limits_.max_answer, token);
  if (!body) {
    if (body.error().kind == http::ErrorKind::cancelled) return std::unexpected(ApiError::cancelled());
    return std::unexpected(ApiError::network(body.error()));
  }
  return std::move(*body);
}

// Only the start of the body is quoted, since a body may be as large as max_answer.
ApiError ApiClient::unexpected_body(const std::string& error, std::string_view body) {
  return ApiError::unexpected(fmt::format("{}: {}", error, text::excerpt(body, kUnexpectedExcerpt)));
}

// Gives the HTTP client's own error rather than an ApiError, so the caller can tell a stall from a
// cancellation.
std::expected<std::optional<std::string>, http::HttpError> ApiClient::stall_timeout(
    http::Stream& answer, const rt::CancellationToken& token, std::optional<http::Duration> limit) const {
  return answer.read(limit.value_or(limits_.stall), token);
}

// The token is read at this moment, not when the request is sent. The total limit covers the whole
// exchange, including the reading of the answer.
http::Request ApiClient::bounded_request(std::string method, std::string_view path, std::optional<std::string> body,
                                         bool bearer) const {
  auto request = api_request(std::move(method), api_url(path));
  if (bearer) authorize(request);
  if (body) request.json(std::move(*body));
  request.total(limits_.request);
  return request;
}

std::expected<http::Stream, ApiError> ApiClient::open_events(const rt::CancellationToken& token) const {
  auto request = api_request("GET", api_url("/api/vesk/events"));
  authorize(request);
  with_header(request, "Accept", "text/event-stream");
  with_header(request, "Cache-Control", "no-cache");
  // No total limit, but a service that takes the request and never answers counts as a stall.
  request.header_stall = limits_.stall;
  auto answer = send(std::move(request), token);
  if (!answer) return std::unexpected(answer.error());
  if (auto ok = check_response(*answer, token); !ok) return std::unexpected(ok.error());
  // Handed over with its body unread; the caller must keep reading it, and each wait needs its own
  // limit because the request has no total one.
  return std::move(*answer);
}

std::expected<PrintersResponse, ApiError> ApiClient::get_printers() const {
  return json_exchange<PrintersResponse>("GET", "/api/vesk/printers", std::nullopt, true);
}

std::expected<JobsResponse, ApiError> ApiClient::get_jobs() const {
  return json_exchange<JobsResponse>("GET", "/api/vesk/jobs", std::nullopt, true);
}

std::expected<Job, ApiError> ApiClient::get_job(std::string_view id, const rt::CancellationToken& token) const {
  return json_exchange<Job>("GET", "/api/vesk/jobs/" + http::encode_path_segment(id), std::nullopt, true, token);
}

std::expected<ReportResponse, ApiError> ApiClient::post_report(std::string body_json) const {
  return json_exchange<ReportResponse>("POST", "/api/vesk/report", std::move(body_json), true);
}

std::expected<void, ApiError> ApiClient::post_unlink() const {
  // Sent without a cancellation token, so only the client's time limits end the wait. A 401 comes
  // back as the unlinked error like from any other endpoint.
  auto answer = send(bounded_request("POST", "/api/vesk/unlink", std::nullopt, true));
  if (!answer) return std::unexpected(answer.error());
  return check_response(*answer);
}

}  // namespace vesk::api
