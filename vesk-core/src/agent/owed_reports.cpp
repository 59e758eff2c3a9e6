/*
 * Turns the list of unacknowledged job reports into JSON text and back, and keeps that text on
 * disk. Saving merges the reports in flight with the queued ones and writes when the text differs
 * from the last one written in this run; loading parses strictly and yields an empty list when the
 * file doesn't read. Saving takes its locks in the order owed_written, job_reports,
 * reports_in_flight.
 */
#include "agent/owed_reports.hpp"

#include <utility>

#include "agent/jobs.hpp"
#include "api/records.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "log/log.hpp"
#include "store/files.hpp"

namespace vesk::agent {
namespace {

// The position in wire_texts is cast straight to the enum, so the texts must stand in the
// enumerators' order, counted from 0: the text at index 2 becomes the value 2.
std::optional<api::JobStatus> status_from_text(std::string_view text) {
  const auto texts = wire_texts(api::JobStatus{});
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<api::JobStatus>(i);
  }
  return std::nullopt;
}

// id and status are required strings. The other three may be absent or null, which leaves them
// unset, but a value of the wrong type rejects the report instead of being dropped.
std::optional<runner::JobReport> report_from(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  const json::Value* id = v.find("id");
  const json::Value* status = v.find("status");
  if (!id || !id->as_string() || !status || !status->as_string()) return std::nullopt;
  runner::JobReport r;
  r.id = std::string(*id->as_string());
  auto s = status_from_text(*status->as_string());
  if (!s) return std::nullopt;
  r.status = *s;
  if (const json::Value* p = v.find("progress"); p && !p->is_null()) {
    if (!p->as_double()) return std::nullopt;
    r.progress = p->as_double();
  }
  if (const json::Value* t = v.find("timeLeftSeconds"); t && !t->is_null()) {
    if (!t->as_u64()) return std::nullopt;
    r.time_left_seconds = t->as_u64();
  }
  if (const json::Value* e = v.find("error"); e && !e->is_null()) {
    if (!e->as_string()) return std::nullopt;
    r.error = std::string(*e->as_string());
  }
  return r;
}

}  // namespace

std::string owed_reports_to_text(const std::vector<runner::JobReport>& reports) {
  std::string out;
  json::ArrayWriter a(out);
  for (const auto& r : reports) {
    auto o = a.object();
    json::write_text_field(o, "id", r.id);
    api::write_enum_field(o, "status", r.status);
    json::write_optional_number_field(o, "progress", r.progress);
    json::write_optional_integer_field(o, "timeLeftSeconds", r.time_left_seconds);
    json::write_optional_text_field(o, "error", r.error);
  }
  a.close();
  return out;
}

std::optional<std::vector<runner::JobReport>> owed_reports_from_text(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<runner::JobReport> out;
  out.reserve(value->array()->size());
  for (const auto& item : *value->array()) {
    auto r = report_from(item);
    if (!r) return std::nullopt;
    out.push_back(std::move(*r));
  }
  return out;
}

std::vector<runner::JobReport> load_owed_reports(const std::filesystem::path& config_dir) {
  auto bytes = store::read_whole_file(config_dir / kOwedReportsFileName);
  if (!bytes || !*bytes) return {};
  return owed_reports_from_text(**bytes).value_or(std::vector<runner::JobReport>{});
}

void save_owed_reports(AgentShared& agent) {
  // Held across the write, so the file always ends up with the state after the last change.
  auto written = agent.owed_written.lock();
  std::vector<runner::JobReport> owed;
  {
    auto queued = agent.job_reports.lock();
    owed = *agent.reports_in_flight.lock();
    upsert_job_reports(owed, *queued);
  }
  std::string text = owed_reports_to_text(owed);
  // written is empty until the first save of this run, and an empty optional equals no text, so
  // the first call gets past this test.
  if (*written == text) return;
  // Nothing written yet in this run and nothing owed: a missing file says the same.
  const auto target = agent.paths.config_dir / kOwedReportsFileName;
  // When a file from an earlier run exists, this test fails and the empty list is written over it,
  // so old reports don't come back at the next start.
  if (!*written && owed.empty() && !std::filesystem::exists(target)) {
    *written = std::move(text);
    return;
  }
  auto temp = target;
  temp.replace_extension("json.tmp");
  // A failure leaves written as it was, so the next call with the same reports tries the write
  // again.
  if (auto saved = store::write_file_atomically(target, temp, text, false); !saved) {
    log::get(log::kAgent)->warn("couldn't save job reports: {}", saved.error());
    return;
  }
  *written = std::move(text);
}

}  // namespace vesk::agent
