#include "adapters/prusalink.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "adapters/digest.hpp"
#include "adapters/json_view.hpp"

namespace vesk::adapters {
namespace {

constexpr std::string_view kSoftware = "PrusaLink";
constexpr const char* kStatusPath = "/api/v1/status";

bool visible_ascii_or_tab(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return c == '\t' || (u >= 0x20 && u <= 0x7e);
  });
}

}  // namespace

std::optional<std::string> find_digest_challenge(const http::Response& answer) {
  for (const auto& h : answer.headers) {
    std::string name = h.name;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name != "www-authenticate" || !visible_ascii_or_tab(h.value) || h.value.size() < 6) continue;
    std::string head = h.value.substr(0, 6);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    if (head == "digest") return h.value;
  }
  return std::nullopt;
}

AdapterResult<http::Response> check_prusalink_response(http::Response answer) {
  return check_printer_answer(std::move(answer), kSoftware);
}

std::pair<AdapterStatus, std::optional<std::uint64_t>> read_prusalink_status(const json::Value& answer) {
  const json::Value* root = &answer;
  std::optional<std::uint64_t> job_id = jv::non_negative_integer(jv::path(root, "job", "id"));
  std::string state = jv::string(jv::path(root, "printer", "state")).value_or("IDLE");
  std::optional<double> progress;
  if (auto p = jv::number(jv::path(root, "job", "progress"))) progress = std::clamp(*p / 100.0, 0.0, 1.0);
  std::optional<std::uint64_t> time_left = jv::non_negative_integer(jv::path(root, "job", "time_remaining"));

  AdapterStatus s;
  if (state == "PRINTING" || state == "PAUSED" || state == "ATTENTION") {
    s.state = state == "PRINTING" ? api::PrinterState::printing : api::PrinterState::paused;
    s.progress = progress;
    s.time_left = time_left;
    if (state == "ATTENTION") s.message = "The printer needs you (check its screen)";
  } else if (state == "FINISHED") {
    s.state = api::PrinterState::finished;
    s.outcome = PrintOutcome::done;
    s.progress = progress;
  } else if (state == "ERROR") {
    s.state = api::PrinterState::error;
    s.outcome = PrintOutcome::failed;
  } else if (state == "STOPPED") {
    s.state = api::PrinterState::idle;
    s.outcome = PrintOutcome::cancelled;
  } else {
    s.state = api::PrinterState::idle;
  }
  return {s, job_id};
}

PrusaLinkAdapter::PrusaLinkAdapter(std::expected<std::string, AdapterError> base_url, std::string username,
                                   std::optional<std::string> api_key, std::optional<std::string> password,
                                   std::shared_ptr<const http::Client> http, PrinterTimings timings)
    : base_url(std::move(base_url)),
      username(std::move(username)),
      api_key(std::move(api_key)),
      password(std::move(password)),
      http(std::move(http)),
      timings(timings) {}

std::optional<std::uint64_t> PrusaLinkAdapter::last_job_id() const {
  rt::MutexLock lock(job_mutex_);
  return last_job_id_;
}

AdapterResult<std::string> PrusaLinkAdapter::answer_digest_challenge(const std::string& challenge,
                                                                     const std::string& method,
                                                                     const std::string& path) const {
  if (!password) return std::unexpected(AdapterError::refused());
  auto parsed = parse_digest_challenge(challenge);
  if (!parsed) return std::unexpected(AdapterError::refused());
  auto value = digest_authorization(*parsed, {username, *password, method, path, {}, 1});
  if (!value) return std::unexpected(AdapterError::refused());
  return std::move(*value);
}

AdapterResult<http::Response> PrusaLinkAdapter::build_and_send(const std::string& method, const std::string& path,
                                                               const std::optional<std::string>& authorization,
                                                               const Headers& extra_headers,
                                                               const std::optional<std::filesystem::path>& file,
                                                               const rt::CancellationToken& token) {
  http::Request request(method, *base_url + path);
  if (api_key) with_api_key(request, *api_key);
  if (authorization) request.header("Authorization", *authorization, true);
  for (const auto& [name, value] : extra_headers) request.header(name, value);
  if (file) {
    auto checked = read_print_file(*file);
    if (!checked) return std::unexpected(checked.error());
    // Streamed from disk; no time limit for an upload.
    request.file_body(checked->path, "application/octet-stream");
  } else {
    request.total(timings.request);
  }
  return send_printer_request(*http, std::move(request), kSoftware, token);
}

AdapterResult<http::Response> PrusaLinkAdapter::prusalink_request(const std::string& method, const std::string& path,
                                                                  const Headers& extra_headers,
                                                                  const std::optional<std::filesystem::path>& file,
                                                                  const rt::CancellationToken& token) {
  if (!base_url) return std::unexpected(base_url.error());
  std::optional<std::string> authorization;
  if (file && !api_key) {
    // Learn the challenge first so the upload body goes out once.
    http::Request preflight("GET", *base_url + kStatusPath);
    preflight.total(timings.request);
    auto pre = send_printer_request(*http, std::move(preflight), kSoftware, token);
    if (!pre) return std::unexpected(pre.error());
    if (auto challenge = find_digest_challenge(*pre)) {
      auto value = answer_digest_challenge(*challenge, method, path);
      if (!value) return std::unexpected(value.error());
      authorization = std::move(*value);
    }
  }
  auto answer = build_and_send(method, path, authorization, extra_headers, file, token);
  if (!answer) return answer;
  if (answer->status == 401 && !api_key) {
    auto challenge = find_digest_challenge(*answer);
    if (!challenge) return std::unexpected(AdapterError::refused());
    auto value = answer_digest_challenge(*challenge, method, path);
    if (!value) return std::unexpected(value.error());
    auto second = build_and_send(method, path, *value, extra_headers, file, token);
    if (!second) return second;
    if (second->status == 401) return std::unexpected(AdapterError::refused());
    return second;
  }
  return answer;
}

AdapterResult<AdapterStatus> PrusaLinkAdapter::status(const rt::CancellationToken& token) {
  auto answer = prusalink_request("GET", kStatusPath, {}, std::nullopt, token);
  if (!answer) return std::unexpected(answer.error());
  auto ok = check_prusalink_response(std::move(*answer));
  if (!ok) return std::unexpected(ok.error());
  auto body = read_json_body(*ok);
  if (!body) return std::unexpected(classify_http_error(body.error()));
  auto [status, job_id] = read_prusalink_status(*body);
  if (job_id) {
    rt::MutexLock lock(job_mutex_);
    last_job_id_ = job_id;
  }
  return status;
}

AdapterResult<Handover> PrusaLinkAdapter::send(const std::filesystem::path& path, const std::string& name,
                                               const rt::CancellationToken& token) {
  std::string target = "/api/v1/files/usb/" + encode_path_segment(name);
  auto answer = prusalink_request("PUT", target, {{"Print-After-Upload", "?1"}, {"Overwrite", "?1"}}, path, token);
  if (!answer) return std::unexpected(answer.error());
  auto ok = check_prusalink_response(std::move(*answer));
  if (!ok) return std::unexpected(ok.error());
  // Print-After-Upload: the printer starts the print once it has the file; the answer says
  // nothing of the start itself.
  return Handover::starting;
}

AdapterResult<void> PrusaLinkAdapter::cancel(const rt::CancellationToken& token) {
  auto id = last_job_id();
  if (!id) {
    auto s = status(token);
    if (!s) return std::unexpected(s.error());
    id = last_job_id();
    if (!id) return std::unexpected(AdapterError::answer("no print to cancel"));
  }
  auto answer = prusalink_request("DELETE", fmt::format("/api/v1/job/{}", *id), {}, std::nullopt, token);
  if (!answer) return std::unexpected(answer.error());
  auto ok = check_prusalink_response(std::move(*answer));
  if (!ok) return std::unexpected(ok.error());
  return {};
}

}  // namespace vesk::adapters
