/*
 * Drives a printer through OctoPrint's job and file endpoints. The job answer's state text and
 * progress are mapped to a status by one reader, used for polling and again to explain an upload
 * that was stored but not printed. HTTP errors are sorted in a shared check, except where a call
 * gives a status code its own meaning first. Without an API key, status reports that approval is
 * needed, while send and cancel are refused before anything goes out.
 */
#include "adapters/octoprint.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "adapters/json_view.hpp"
#include "text/utf8.hpp"
#include "text/unicode_case.hpp"

namespace vesk::adapters {
namespace {

constexpr std::string_view kSoftware = "OctoPrint";

}  // namespace

// A 409 comes back as busy, which suits an upload but not a cancel; `cancel` therefore looks at
// the status before calling this.
AdapterResult<http::Response> check_octoprint_response(http::Response answer) {
  return check_printer_answer(std::move(answer), kSoftware);
}

AdapterStatus read_octoprint_job(const json::Value& answer) {
  const json::Value* root = &answer;
  std::string state_text = jv::string(jv::at(root, "state")).value_or("Offline");
  std::optional<double> completion = jv::number(jv::path(root, "progress", "completion"));
  std::optional<double> progress;
  // OctoPrint gives a percentage: 42.5 becomes 0.425, and values outside 0 to 100 are clamped.
  if (completion) progress = std::clamp(*completion / 100.0, 0.0, 1.0);
  // A missing completion counts as below 100, so an operational printer without one isn't taken as
  // finished.
  bool below_100 = !completion || *completion < 100.0;
  const json::Value* completion_value = jv::path(root, "progress", "completion");
  // The number read above is absent both for a null and for a missing member; only an explicit
  // null counts as cleared.
  const bool cleared = completion_value != nullptr && completion_value->is_null();
  std::optional<std::uint64_t> time_left = jv::non_negative_integer(jv::path(root, "progress", "printTimeLeft"));

  AdapterStatus s;
  s.job_name = jv::string(jv::path(root, "job", "file", "name"));
  // Matching uses the lower-cased copy, while messages keep the original spelling from
  // `state_text`.
  const std::string st = text::unicode_lower(state_text);
  auto as_read = [&] {
    s.progress = progress;
    s.time_left = time_left;
  };
  // The order of these branches matters, as some match a prefix or a fragment. "Printing from SD"
  // is caught here by its prefix, and "Offline after error" reaches the error branch before the
  // offline one.
  if (st.starts_with("printing") || st == "starting" || st == "finishing") {
    s.state = api::PrinterState::printing;
    as_read();
  } else if (st.starts_with("paus") || st == "resuming") {
    s.state = api::PrinterState::paused;
    as_read();
  } else if (st == "cancelling") {
    // A print being cancelled still counts as printing, with its progress kept, though the outcome
    // is already set.
    s.state = api::PrinterState::printing;
    s.outcome = PrintOutcome::cancelled;
    s.message = "Cancelling";
    as_read();
  } else if (st.find("error") != std::string::npos) {
    s.state = api::PrinterState::error;
    s.outcome = PrintOutcome::failed;
    s.message = text::one_line(state_text);
  } else if (st.starts_with("offline") || st.starts_with("closed") || st.find("connecting") != std::string::npos ||
             st.find("opening") != std::string::npos) {
    s.state = api::PrinterState::offline;
    s.message = text::one_line(state_text);
  } else if (st == "operational" && !below_100) {
    s.state = api::PrinterState::finished;
    s.outcome = PrintOutcome::done;
    s.progress = progress;
  } else if (st == "operational" && cleared && s.job_name && !s.job_name->empty()) {
    // What a cancel leaves (1.10.3): every progress field cleared, the file still selected. A
    // finished print keeps its 100, a failed one shows an error state, a disconnect clears the
    // file. (A file just selected looks the same; it has no print to judge yet.)
    s.state = api::PrinterState::idle;
    s.outcome = PrintOutcome::cancelled;
  } else {
    // Reached by an operational printer with no finished or cleared job, and by unknown state
    // texts; no outcome is claimed.
    s.state = api::PrinterState::idle;
  }
  return s;
}

OctoPrintAdapter::OctoPrintAdapter(std::expected<std::string, AdapterError> base_url,
                                   std::optional<std::string> api_key, std::shared_ptr<const http::Client> http,
                                   PrinterTimings timings)
    : base_url(std::move(base_url)), api_key(std::move(api_key)), http(std::move(http)), timings(timings) {}

AdapterResult<void> OctoPrintAdapter::authorize_octoprint(http::Request& request) const {
  if (!api_key) return std::unexpected(AdapterError::refused());
  with_api_key(request, *api_key);
  return {};
}

AdapterResult<AdapterStatus> OctoPrintAdapter::status(const rt::CancellationToken& token) {
  // A missing key is a normal status, not an error, and is tested before the address, so a bad
  // address shows up only once there is a key.
  if (!api_key) {
    AdapterStatus s;
    s.state = api::PrinterState::needs_approval;
    s.message = "Press Allow in OctoPrint";
    return s;
  }
  if (!base_url) return std::unexpected(base_url.error());
  http::Request request("GET", *base_url + "/api/job");
  with_api_key(request, *api_key);
  request.total(timings.request);
  auto answer = send_printer_request(*http, std::move(request), kSoftware, token);
  if (!answer) return std::unexpected(answer.error());
  auto ok = check_octoprint_response(std::move(*answer));
  if (!ok) return std::unexpected(ok.error());
  auto body = read_json_body(*ok);
  if (!body) return std::unexpected(classify_http_error(body.error()));
  return read_octoprint_job(*body);
}

AdapterResult<Handover> OctoPrintAdapter::send(const std::filesystem::path& path, const std::string& name,
                                               const rt::CancellationToken& token) {
  // The file is looked at before the address and the key, so an unreadable file is the error
  // reported when several things are wrong.
  auto file = read_print_file(path);
  if (!file) return std::unexpected(file.error());
  http::Form form;
  form_text(form, "select", "true");
  form_text(form, "print", "true");
  form_file(form, *file, name);
  if (!base_url) return std::unexpected(base_url.error());
  http::Request request("POST", *base_url + "/api/files/local");
  if (auto auth = authorize_octoprint(request); !auth) return std::unexpected(auth.error());
  // Unlike status and cancel, the upload sets no total limit, so `timings.request` doesn't cut off
  // a large file.
  request.form(std::move(form));
  auto answer = send_printer_request(*http, std::move(request), kSoftware, token);
  if (!answer) return std::unexpected(answer.error());
  auto ok = check_octoprint_response(std::move(*answer));
  if (!ok) return std::unexpected(ok.error());
  // OctoPrint keeps a file it can't print now (printing, paused, no printer connected) and
  // says so only in effectivePrint.
  auto body = jv::parse(ok->body);
  const json::Value* effective = body ? jv::at(&*body, "effectivePrint") : nullptr;
  // The upload itself succeeded, so an answer that isn't JSON or lacks a boolean effectivePrint is
  // reported as starting rather than as a failure.
  if (effective == nullptr || !effective->is_bool()) return Handover::starting;
  if (jv::is_true(effective)) return Handover::started;
  return std::unexpected(why_not_started(token));
}

AdapterError OctoPrintAdapter::why_not_started(const rt::CancellationToken& token) {
  // This sends a second request, so it sees the printer slightly after the upload was answered. If
  // that request fails, the result is busy, as for a printer in any state other than offline or
  // error.
  auto now = status(token);
  if (now && (now->state == api::PrinterState::offline || now->state == api::PrinterState::error)) {
    return AdapterError::other(fmt::format("OctoPrint isn't ready to print ({})", now->message.value_or("Offline")));
  }
  // Printing or paused, or a print that has just ended: another print held the printer.
  return AdapterError::busy();
}

AdapterResult<void> OctoPrintAdapter::cancel(const rt::CancellationToken& token) {
  if (!base_url) return std::unexpected(base_url.error());
  http::Request request("POST", *base_url + "/api/job");
  // The key is tested before the request is sent, so a cancel without one is refused locally.
  if (auto auth = authorize_octoprint(request); !auth) return std::unexpected(auth.error());
  request.json(R"({"command":"cancel"})");
  request.total(timings.request);
  auto answer = send_printer_request(*http, std::move(request), kSoftware, token);
  if (!answer) return std::unexpected(answer.error());
  // A 409 to a cancel: nothing is printing or paused ("Printer is neither printing nor paused").
  if (answer->status == 409) return std::unexpected(AdapterError::no_print());
  auto ok = check_octoprint_response(std::move(*answer));
  if (!ok) return std::unexpected(ok.error());
  return {};
}

}  // namespace vesk::adapters
