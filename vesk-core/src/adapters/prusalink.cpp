/*
 * Turns a PrusaLink printer's HTTP answers into adapter states, and sends and cancels prints on
 * it. Status, send and cancel go through one request method, which handles authentication and
 * hands back the answer whatever its status, so each caller judges the status itself. Reading the
 * status also records the job id and progress under a mutex; cancel takes its id from there, and
 * send notes that job before it starts a print. Later status reads compare against that note, so
 * the old job's progress isn't shown as the new print's.
 */
#include "adapters/prusalink.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "adapters/digest.hpp"
#include "adapters/json_view.hpp"
#include "text/ascii.hpp"

namespace vesk::adapters {
namespace {

constexpr std::string_view kSoftware = "PrusaLink";
constexpr const char* kStatusPath = "/api/v1/status";
constexpr std::string_view kGcodeType = "text/x.gcode";

// FINISHED or STOPPED: PrusaLink won't start another print for some seconds.
bool just_ended(const AdapterStatus& s) {
  // A stopped print is told from a plain idle printer only by its outcome: `read_prusalink_status`
  // gives both the idle state, but sets `cancelled` for STOPPED alone.
  return s.state == api::PrinterState::finished ||
         (s.state == api::PrinterState::idle && s.outcome == PrintOutcome::cancelled);
}

// job.progress as a fraction, whatever the state says of it.
std::optional<double> job_progress(const json::Value& answer) {
  // The printer counts in percent: 42 gives 0.42, and anything outside 0 to 100 is clamped. No
  // number gives none rather than 0, so callers can tell "unknown" from "just started".
  if (auto p = jv::number(jv::path(&answer, "job", "progress"))) return std::clamp(*p / 100.0, 0.0, 1.0);
  return std::nullopt;
}

bool visible_ascii_or_tab(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return c == '\t' || (u >= 0x20 && u <= 0x7e);
  });
}

}  // namespace

// A printer may offer several schemes in separate headers; those that don't start with "digest"
// are passed over. Case is ignored only for matching: the value is returned as received, because
// the parser needs its quoted parts unchanged.
std::optional<std::string> find_digest_challenge(const http::Response& answer) {
  for (const auto& h : answer.headers) {
    const std::string name = text::ascii_lower(h.name);
    if (name != "www-authenticate" || !visible_ascii_or_tab(h.value) || h.value.size() < 6) continue;
    const std::string head = text::ascii_lower(std::string_view(h.value).substr(0, 6));
    if (head == "digest") return h.value;
  }
  return std::nullopt;
}

AdapterResult<http::Response> check_prusalink_response(http::Response answer) {
  return check_printer_answer(std::move(answer), kSoftware);
}

// A missing or unknown state reads as idle without an outcome. The job id is returned beside the
// status whatever the state, so the caller can remember a job that has already ended.
std::pair<AdapterStatus, std::optional<std::uint64_t>> read_prusalink_status(const json::Value& answer) {
  const json::Value* root = &answer;
  std::optional<std::uint64_t> job_id = jv::non_negative_integer(jv::path(root, "job", "id"));
  std::string state = jv::string(jv::path(root, "printer", "state")).value_or("IDLE");
  std::optional<double> progress = job_progress(answer);
  // With progress at 0.42, a time left of 0 is dropped; at 1.0 it stays. Missing progress counts
  // as 0.0 here, so a 0 is dropped then too.
  std::optional<std::uint64_t> time_left = jv::non_negative_integer(jv::path(root, "job", "time_remaining"));
  // PrusaLink sends 0 while it has no estimate; only at the end is nothing left.
  if (time_left == 0u && progress.value_or(0.0) < 1.0) time_left.reset();

  AdapterStatus s;
  if (state == "PRINTING" || state == "PAUSED" || state == "ATTENTION") {
    // ATTENTION becomes paused, with a message to tell it apart. `status` counts paused as a
    // running print when it compares jobs.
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

std::optional<std::string> read_prusalink_storage(const json::Value& answer) {
  const json::Value* list = jv::at(&answer, "storage_list");
  if (list == nullptr || list->array() == nullptr) return std::nullopt;
  for (const json::Value& storage : *list->array()) {
    // `available` has to be true for a storage to count, while `read_only` rules one out only when
    // it is true. The first storage in the printer's order that passes wins.
    if (!jv::is_true(jv::at(&storage, "available")) || jv::is_true(jv::at(&storage, "read_only"))) continue;
    std::string path = jv::string(jv::at(&storage, "path")).value_or("");
    // "/local", "/usb/": the name between the slashes; a path deeper than one name is no storage
    // an upload path can name.
    const auto first = path.find_first_not_of('/');
    const auto last = path.find_last_not_of('/');
    // An empty path or one of slashes alone has no name. This check has to come before the
    // substring, which needs both positions valid: "/usb/" gives first 1 and last 3, so 3
    // characters, "usb".
    if (first == std::string::npos) continue;
    std::string name = path.substr(first, last - first + 1);
    if (name.find('/') != std::string::npos) continue;
    return name;
  }
  return std::nullopt;
}

// Works on the bytes `printer_file_name` returns, so quotes and slashes are already mapped.
// "50%°.gcode" becomes "50__.gcode": one underscore for each refused character, however many bytes
// it has.
std::string prusalink_file_name(std::string_view name) {
  std::string mapped = printer_file_name(name);
  std::string out;
  out.reserve(mapped.size());
  for (std::size_t i = 0; i < mapped.size(); ++i) {
    const std::string_view rest = std::string_view(mapped).substr(i);
    // These three characters are two bytes each in UTF-8, and the extra step below skips the
    // second byte, which would otherwise be left as a broken sequence. Their first bytes are lead
    // bytes, so in valid UTF-8 a match can't begin inside another character.
    if (rest.starts_with("\xC2\xAF") || rest.starts_with("\xC2\xB0") || rest.starts_with("\xCB\x87")) {  // ¯ ° ˇ
      out.push_back('_');
      ++i;
    } else if (mapped[i] == '?' || mapped[i] == '%' || mapped[i] == '#') {
      out.push_back('_');
    } else {
      out.push_back(mapped[i]);
    }
  }
  return out;
}

// Only the part after the last dot counts: "part.GCO" is G-code, "part.gcode.bin" is not. The
// results are literals, so the returned view stays valid after `name` is gone.
std::string_view prusalink_content_type(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = text::ascii_lower(name.substr(dot + 1));
  if (ext == "gcode" || ext == "gco" || ext == "gc" || ext == "g") return kGcodeType;
  return "application/octet-stream";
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

// A digest covers the method and path, so both must be those of the request that will carry the
// value, not of the one that brought the challenge. A missing password, an unreadable challenge
// and a failed computation all come out as `refused`.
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

// Sends exactly one request and never retries. `base_url` must hold a value here;
// `prusalink_request` checks that before it calls.
AdapterResult<http::Response> PrusaLinkAdapter::build_and_send(const std::string& method, const std::string& path,
                                                               const std::optional<std::string>& authorization,
                                                               const Headers& extra_headers,
                                                               const std::optional<std::filesystem::path>& file,
                                                               const rt::CancellationToken& token,
                                                               std::string_view content_type) {
  http::Request request(method, *base_url + path);
  if (api_key) with_api_key(request, *api_key);
  // Filled in only when there is no API key, so a request never carries both kinds of credentials.
  if (authorization) request.header("Authorization", *authorization, true);
  for (const auto& [name, value] : extra_headers) request.header(name, value);
  if (file) {
    // Checked on each send, so a retry after a 401 opens the file anew, and a file that has gone
    // since fails before that request is sent.
    auto checked = read_print_file(*file);
    if (!checked) return std::unexpected(checked.error());
    // Streamed from disk; no time limit for an upload.
    request.file_body(checked->path, std::string(content_type));
  } else {
    request.total(timings.request);
  }
  return send_printer_request(*http, std::move(request), kSoftware, token);
}

// With an API key there is one request, and a 401 goes back to the caller as it is. Without one, a
// 401 that carries a challenge is answered once and the request repeated; an upload also has a
// status request ahead of it, so it takes at most three.
AdapterResult<http::Response> PrusaLinkAdapter::prusalink_request(const std::string& method, const std::string& path,
                                                                  const Headers& extra_headers,
                                                                  const std::optional<std::filesystem::path>& file,
                                                                  const rt::CancellationToken& token,
                                                                  std::string_view content_type) {
  if (!base_url) return std::unexpected(base_url.error());
  std::optional<std::string> authorization;
  if (file && !api_key) {
    // Learn the challenge first so the upload body goes out once.
    http::Request preflight("GET", *base_url + kStatusPath);
    preflight.total(timings.request);
    auto pre = send_printer_request(*http, std::move(preflight), kSoftware, token);
    if (!pre) return std::unexpected(pre.error());
    // Only the header matters here, not the status. The value is computed for the upload's own
    // method and path. Without a challenge the upload goes out with no Authorization, and a 401 to
    // it is handled below.
    if (auto challenge = find_digest_challenge(*pre)) {
      auto value = answer_digest_challenge(*challenge, method, path);
      if (!value) return std::unexpected(value.error());
      authorization = std::move(*value);
    }
  }
  auto answer = build_and_send(method, path, authorization, extra_headers, file, token, content_type);
  if (!answer) return answer;
  // An upload can get here too, when the printer no longer accepts the nonce from the first
  // request; the new challenge is answered and the whole file is sent again.
  if (answer->status == 401 && !api_key) {
    auto challenge = find_digest_challenge(*answer);
    if (!challenge) return std::unexpected(AdapterError::refused());
    auto value = answer_digest_challenge(*challenge, method, path);
    if (!value) return std::unexpected(value.error());
    auto second = build_and_send(method, path, *value, extra_headers, file, token, content_type);
    if (!second) return second;
    // A second 401 means the credentials themselves were turned down, so there is no further try.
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
  // An answer without a job id leaves the remembered job as it was; `last_job_id_` is never
  // cleared once set.
  if (job_id) {
    rt::MutexLock lock(job_mutex_);
    last_job_id_ = job_id;
    // Kept as the printer sent it: a STOPPED answer shows the progress the job ended at, and a
    // new print may show it again.
    const std::optional<double> progress = job_progress(*body);
    last_job_progress_ = progress;
    const bool printing = status.state == api::PrinterState::printing || status.state == api::PrinterState::paused;
    // For example, job 3 first seen at 0.0 becomes its own baseline, so the comparison below hides
    // that reading; at 0.01 the baseline is dropped and progress shows.
    if (printing && first_print_unseen_) {
      // No job was seen before the upload, so whose reading this is can't be told yet: it is the
      // new print's once it moves or another job shows.
      first_print_unseen_ = false;
      job_before_upload_ = SeenJob{*job_id, progress};
    }
    if (job_before_upload_ && printing) {
      // Say job 7 stood at 1.0 before the upload: answers with 7 at 1.0 lose their progress, and
      // the first with job 8 ends the comparison. Exact equality works because both values come
      // from the same computation in `job_progress`; two missing values are equal as well.
      if (*job_id == job_before_upload_->id && progress == job_before_upload_->progress) {
        // The new print's first answers still show the job before it.
        status.progress.reset();
        status.time_left.reset();
      } else {
        // Another job, or this one moving: what the printer shows is the print's own now.
        job_before_upload_.reset();
      }
    }
  }
  return status;
}

AdapterResult<std::string> PrusaLinkAdapter::upload_storage(const rt::CancellationToken& token) {
  auto answer = prusalink_request("GET", "/api/v1/storage", {}, std::nullopt, token);
  if (!answer) return std::unexpected(answer.error());
  // Has to come before the fallback below, or wrong credentials would pass for a printer without a
  // storage list.
  if (answer->status == 401 || answer->status == 403) return std::unexpected(AdapterError::refused());
  // The firmware's PrusaLink has no list, and its one storage is "usb".
  if (answer->status < 200 || answer->status > 299) return std::string("usb");
  auto body = read_json_body(*answer);
  if (!body) return std::string("usb");
  return read_prusalink_storage(*body).value_or("usb");
}

// Relies on a `status` call just before it to have refreshed the remembered job, and must run
// before the request that starts the print, or the new job could be noted as the old one.
void PrusaLinkAdapter::remember_job_before_upload() {
  rt::MutexLock lock(job_mutex_);
  first_print_unseen_ = !last_job_id_;
  if (last_job_id_) job_before_upload_ = SeenJob{*last_job_id_, last_job_progress_};
}

AdapterResult<Handover> PrusaLinkAdapter::send(const std::filesystem::path& path, const std::string& name,
                                               const rt::CancellationToken& token) {
  // The state before: the job the printer shows now is not the one this upload starts. A
  // printer that can't be reached or refuses us fails here already.
  auto before = status(token);
  // Other failures, such as an answer that can't be read, don't stop the upload; but then nothing
  // is known of the state before, so a 409 is reported as busy without waiting.
  if (!before &&
      (before.error().kind == AdapterError::Kind::unreachable || before.error().kind == AdapterError::Kind::refused)) {
    return std::unexpected(before.error());
  }
  auto storage = upload_storage(token);
  if (!storage) return std::unexpected(storage.error());
  remember_job_before_upload();

  // The name is mapped first and encoded after: "a b.gcode" on usb gives
  // "/api/v1/files/usb/a%20b.gcode".
  const std::string target =
      "/api/v1/files/" + encode_path_segment(*storage) + "/" + encode_path_segment(prusalink_file_name(name));
  auto answer = prusalink_request("PUT", target, {{"Print-After-Upload", "?1"}, {"Overwrite", "?1"}}, path, token,
                                  prusalink_content_type(name));
  if (!answer) return std::unexpected(answer.error());
  // A 409 while a print is still running skips the wait and ends as `busy` in the check below.
  if (answer->status == 409 && before && just_ended(*before)) {
    // PrusaLink keeps the file but won't print for some seconds after a print ended: wait,
    // within bounds, until it shows no ended print, then start the file it holds.
    const auto deadline = std::chrono::steady_clock::now() + timings.ended_wait;
    auto now = before;
    // A failed status read also ends the loop. In each case but cancellation the start is still
    // tried, and the printer's answer to it decides the result.
    while (now && just_ended(*now) && std::chrono::steady_clock::now() < deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The shorter of the two keeps the last wait within the limit: with 400 ms left and a pace
      // of 1000 ms, it waits 400.
      if (token.wait_for(std::min(left, timings.ended_poll))) return std::unexpected(AdapterError::other("cancelled"));
      now = status(token);
    }
    // The status reads in the loop may have changed the remembered job, so the note is taken again
    // right before the start. The POST carries no file, as the printer already holds it.
    remember_job_before_upload();
    answer = prusalink_request("POST", target, {}, std::nullopt, token);
    if (!answer) return std::unexpected(answer.error());
  }
  auto ok = check_prusalink_response(std::move(*answer));
  if (!ok) return std::unexpected(ok.error());
  // The printer starts the print once it has the file; the answer says nothing of the start
  // itself.
  return Handover::starting;
}

AdapterResult<void> PrusaLinkAdapter::cancel(const rt::CancellationToken& token) {
  // A remembered id saves a status request. Without one, `status` is called for its side effect of
  // storing the id, which is then read again; if the printer names no job, there is nothing to
  // cancel.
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
