/*
 * Maps Moonraker's HTTP API onto the adapter's status, send and cancel. One objects query serves
 * both the status and the check before an upload, so both judge the printer by the same rules.
 * Requests go through a step that adds the key and sends, then one that turns the HTTP answer into
 * JSON or an error; an upload looks at the raw answer between the two. The base URL may hold an
 * error instead of an address, so each path tests it before building a request. The adapter's
 * fields are const, so calls leave nothing behind in it.
 */
#include "adapters/moonraker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "adapters/json_view.hpp"
#include "text/utf8.hpp"

namespace vesk::adapters {
namespace {

constexpr std::string_view kSoftware = "Moonraker";

// An answer without a webhooks state counts as "ready", so the reading then rests on print_stats
// alone. `objects` may be null, since the path lookup passes null through.
std::string klippy_state(const json::Value* objects) {
  return jv::string(jv::path(objects, "webhooks", "state")).value_or("ready");
}

}  // namespace

AdapterResult<json::Value> check_moonraker_response(const http::Response& answer) {
  if (answer.status >= 200 && answer.status <= 299) {
    auto body = read_json_body(answer);
    if (!body) return std::unexpected(classify_http_error(body.error()));
    return std::move(*body);
  }
  std::optional<std::string> message;
  if (answer.status == 401 || answer.status == 403) return std::unexpected(AdapterError::refused());
  // A body that isn't JSON, or has no text at error.message, leaves `message` empty and the raw
  // body is quoted instead. A 500 with {"error":{"message":"Bad"}} gives "Moonraker answered 500:
  // Bad".
  if (auto parsed = jv::parse(answer.body)) message = jv::string(jv::path(&*parsed, "error", "message"));
  const std::string detail = message ? text::one_line(*message, 200) : first_chars(answer.body, 200);
  return std::unexpected(AdapterError::answer(fmt::format("{} answered {}: {}", kSoftware, answer.status, detail)));
}

std::optional<std::uint64_t> moonraker_time_left(double progress, double duration) {
  // Written as negated comparisons so that a NaN argument is turned away too. With progress 0.25
  // after 600 seconds the estimate is 600 / 0.25 - 600 = 1800.
  if (!(progress > 0.01) || !(duration > 0)) return std::nullopt;
  double left = duration / progress - duration;
  // An infinite duration passes the check above and gives infinity minus infinity, which is NaN.
  if (std::isnan(left)) return std::nullopt;
  // Progress above 1 gives a negative result: 100 / 1.25 - 100 = -20, returned as 0. The upload
  // reader clamps progress first, but other callers may not.
  if (left < 0) left = 0;
  // 2^64 is exact as a double; anything at or past it saturates instead of overflowing.
  if (left >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  // The value is now within 0 and below 2^64, which the cast needs: converting a double outside
  // the target's range is undefined.
  return static_cast<std::uint64_t>(left);
}

AdapterStatus read_moonraker_objects(const json::Value& answer) {
  const json::Value* objects = jv::path(&answer, "result", "status");
  AdapterStatus s;
  const std::string klippy = klippy_state(objects);
  // Klipper's own state is judged before print_stats, so a shut-down Klipper reads as an error
  // even if print_stats still says "printing". These early returns carry no job name, progress or
  // outcome.
  if (klippy == "startup") {
    s.state = api::PrinterState::offline;
    s.message = "Klipper is starting";
    return s;
  }
  if (klippy == "shutdown" || klippy == "error") {
    s.state = api::PrinterState::error;
    // Klipper's shutdown text is hard-wrapped over several lines, ending in one.
    if (auto msg = jv::string(jv::path(objects, "webhooks", "state_message"))) s.message = text::one_line(*msg);
    return s;
  }
  std::string print_state = jv::string(jv::path(objects, "print_stats", "state")).value_or("standby");
  std::optional<double> progress = jv::number(jv::path(objects, "virtual_sdcard", "progress"));
  if (progress) progress = std::clamp(*progress, 0.0, 1.0);
  // A missing duration becomes 0, for which the time-left estimate gives none.
  double duration = jv::number(jv::path(objects, "print_stats", "print_duration")).value_or(0.0);
  // An empty filename is treated like a missing one and leaves the job name unset.
  if (auto name = jv::string(jv::path(objects, "print_stats", "filename")); name && !name->empty()) s.job_name = name;
  if (auto msg = jv::string(jv::path(objects, "print_stats", "message")); msg && !msg->empty()) {
    s.message = text::one_line(*msg);
  }

  if (print_state == "printing" || print_state == "paused") {
    s.state = print_state == "printing" ? api::PrinterState::printing : api::PrinterState::paused;
    s.progress = progress;
    if (progress) s.time_left = moonraker_time_left(*progress, duration);
  } else if (print_state == "complete") {
    s.state = api::PrinterState::finished;
    s.outcome = PrintOutcome::done;
    s.progress = progress;
  } else if (print_state == "error") {
    s.state = api::PrinterState::error;
    s.outcome = PrintOutcome::failed;
  } else if (print_state == "cancelled") {
    s.state = api::PrinterState::idle;
    s.outcome = PrintOutcome::cancelled;
  } else {
    // "standby", a missing state and unknown texts end here: idle, with no outcome to report for a
    // print.
    s.state = api::PrinterState::idle;
  }
  return s;
}

MoonrakerAdapter::MoonrakerAdapter(std::expected<std::string, AdapterError> base_url,
                                   std::optional<std::string> api_key, std::shared_ptr<const http::Client> http,
                                   PrinterTimings timings)
    : base_url(std::move(base_url)), api_key(std::move(api_key)), http(std::move(http)), timings(timings) {}

// Kept apart from `exchange` because an upload must see the HTTP status before a 403 is turned
// into a refusal.
AdapterResult<http::Response> MoonrakerAdapter::deliver(http::Request request, const rt::CancellationToken& token) {
  if (api_key) with_api_key(request, *api_key);
  return send_printer_request(*http, std::move(request), kSoftware, token);
}

AdapterResult<json::Value> MoonrakerAdapter::exchange(http::Request request, const rt::CancellationToken& token) {
  auto answer = deliver(std::move(request), token);
  if (!answer) return std::unexpected(answer.error());
  return check_moonraker_response(*answer);
}

AdapterResult<json::Value> MoonrakerAdapter::query_objects(const rt::CancellationToken& token) {
  if (!base_url) return std::unexpected(base_url.error());
  http::Request request("GET", *base_url + "/printer/objects/query?print_stats&virtual_sdcard&webhooks");
  request.total(timings.request);
  return exchange(std::move(request), token);
}

AdapterResult<AdapterStatus> MoonrakerAdapter::status(const rt::CancellationToken& token) {
  auto body = query_objects(token);
  if (!body) return std::unexpected(body.error());
  return read_moonraker_objects(*body);
}

AdapterResult<Handover> MoonrakerAdapter::send(const std::filesystem::path& path, const std::string& name,
                                               const rt::CancellationToken& token) {
  // This query also tests the base URL, so the upload below can dereference it without a check of
  // its own.
  auto body = query_objects(token);
  if (!body) return std::unexpected(body.error());
  const AdapterStatus now = read_moonraker_objects(*body);
  if (now.state == api::PrinterState::printing || now.state == api::PrinterState::paused) {
    return std::unexpected(AdapterError::busy());
  }
  // A shut-down Klipper takes the upload and then doesn't print it; its own message says why.
  const std::string klippy = klippy_state(jv::path(&*body, "result", "status"));
  if (klippy == "shutdown" || klippy == "error") {
    if (now.message && !now.message->empty()) return std::unexpected(AdapterError::other(*now.message));
    return std::unexpected(
        AdapterError::other(klippy == "shutdown" ? "Klipper is shut down" : "Klipper reported an error"));
  }
  auto file = read_print_file(path);
  if (!file) return std::unexpected(file.error());
  http::Form form;
  form_text(form, "root", "gcodes");
  form_text(form, "print", "true");
  form_file(form, *file, name);
  // No total limit is set here, so `timings.request` bounds the query before the upload but not
  // the upload itself.
  http::Request request("POST", *base_url + "/server/files/upload");
  request.form(std::move(form));
  auto raw = deliver(std::move(request), token);
  if (!raw) return std::unexpected(raw.error());
  // Moonraker answers a bad or missing key with 401; its 403 to an upload is the file being
  // printed ("Forbidden": the reason is only in its log), whatever began that print since the
  // check above.
  if (raw->status == 403) return std::unexpected(AdapterError::busy());
  auto answer = check_moonraker_response(*raw);
  if (!answer) return std::unexpected(answer.error());
  const json::Value* result = jv::at(&*answer, "result");
  // The flags are read from "result" when the answer has one, else from the top level, so both
  // shapes are understood.
  const json::Value* flags = result ? result : &*answer;
  if (jv::is_true(jv::at(flags, "print_started"))) return Handover::started;
  if (jv::is_true(jv::at(flags, "print_queued"))) return Handover::starting;
  // The file was accepted but the answer reports neither a started nor a queued print, which is
  // returned as busy.
  return std::unexpected(AdapterError::busy());
}

AdapterResult<void> MoonrakerAdapter::cancel(const rt::CancellationToken& token) {
  if (!base_url) return std::unexpected(base_url.error());
  http::Request request("POST", *base_url + "/printer/print/cancel");
  request.total(timings.request);
  // The body's content is ignored, but it must still parse: a 2xx answer that isn't JSON makes the
  // cancel fail.
  auto body = exchange(std::move(request), token);
  if (!body) return std::unexpected(body.error());
  return {};
}

}  // namespace vesk::adapters
