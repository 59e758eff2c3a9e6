/*
 * Turns owed job reports into JSON text and back, and decides when the file on disk has to change.
 * Reading is lenient at its core: read_owed_reports keeps each item it can use and notes the first
 * problem, and the load functions and the strict owed_reports_from_text build on it. Saving merges
 * the in-flight and queued reports, renders them and compares the text with agent.owed_written,
 * the text last saved in this run. That member's lock also puts saves in sequence, and it is taken
 * before the locks of the two report lists.
 */
#include "agent/owed_reports.hpp"

#include <utility>

#include "agent/report_list.hpp"
#include "api/records.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "log/log.hpp"
#include "store/files.hpp"
#include "store/salvage.hpp"

namespace vesk::agent {
namespace {

// The index of the matching text is cast straight to the enum, so wire_texts has to list the texts
// in enumerator order, counting from 0. An unknown text gives none, which makes report_from refuse
// the whole report.
std::optional<api::JobStatus> status_from_text(std::string_view text) {
  const auto texts = wire_texts(api::JobStatus{});
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<api::JobStatus>(i);
  }
  return std::nullopt;
}

// A report needs a text id and a known status. The other three fields may be absent or null, which
// mean the same, but one of the wrong type rejects the report instead of being dropped.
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

// Completes the damage warning. For 1 kept report it reads "the 1 owed job report that could be
// read is kept", for 2 "the 2 owed job reports that could be read are kept".
std::string lost_text(std::size_t kept) {
  if (kept == 0) return "no owed job report in it could be read";
  return fmt::format("the {} owed job report{} that could be read {} kept, anything else in it is lost", kept,
                     kept == 1 ? "" : "s", kept == 1 ? "is" : "are");
}

}  // namespace

// The field names must stay those report_from looks up. save_owed_reports compares whole texts, so
// equal lists have to give equal text.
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
  // The writer appends to `out` as it goes, so the array must be closed before the text is
  // returned.
  a.close();
  return out;
}

OwedReportsRead read_owed_reports(std::string_view text) {
  auto salvaged = store::salvage_array(text);
  OwedReportsRead out;
  out.problem = std::move(salvaged.fault);
  for (std::size_t i = 0; i < salvaged.items.size(); ++i) {
    auto r = report_from(salvaged.items[i]);
    if (!r) {
      // A fault in the array itself, or an earlier bad item, keeps its place as the problem. With
      // a good, a bad and a good item, two reports come back and the problem is "item 2 isn't a
      // job report".
      if (!out.problem) out.problem = fmt::format("item {} isn't a job report", i + 1);
      continue;
    }
    out.reports.push_back(std::move(*r));
  }
  return out;
}

std::optional<std::vector<runner::JobReport>> owed_reports_from_text(std::string_view text) {
  auto read = read_owed_reports(text);
  // All or nothing: a single bad item discards the readable reports too.
  if (read.problem) return std::nullopt;
  return std::move(read.reports);
}

OwedReportsRead load_owed_reports_file(const std::filesystem::path& config_dir) {
  const auto path = config_dir / kOwedReportsFileName;
  auto read = store::read_state_file(path);
  // Nothing of it can be used; the next save keeps it aside.
  if (!read || read->folder_problem) {
    OwedReportsRead none{{}, read ? *read->folder_problem : read.error()};
    store::warn_damaged(path, *none.problem, lost_text(0));
    return none;
  }
  // No text and no problem means there is nothing to load, so nothing is warned about.
  if (!read->text) return {};
  auto owed = read_owed_reports(*read->text);
  if (owed.problem) store::warn_damaged(path, *owed.problem, lost_text(owed.reports.size()));
  return owed;
}

std::vector<runner::JobReport> load_owed_reports(const std::filesystem::path& config_dir) {
  return load_owed_reports_file(config_dir).reports;
}

void save_owed_reports(AgentShared& agent) {
  // Held across the write, so the file always ends up with the state after the last change.
  auto written = agent.owed_written.lock();
  std::vector<runner::JobReport> owed;
  {
    auto queued = agent.job_reports.lock();
    // The in-flight list is copied while the queue stays locked, and the queued reports are then
    // merged into the copy. Both locks are released before the file is touched, so queueing a
    // report never waits for the disk.
    owed = *agent.reports_in_flight.lock();
    upsert_job_reports(owed, *queued);
  }
  std::string text = owed_reports_to_text(owed);
  if (*written == text) return;
  // Nothing written yet in this run and nothing owed: a missing file says the same.
  const auto target = agent.paths.config_dir / kOwedReportsFileName;
  if (!*written && owed.empty() && !std::filesystem::exists(target)) {
    *written = std::move(text);
    return;
  }
  auto temp = target;
  // Only the last extension is replaced, so job-reports.json becomes job-reports.json.tmp in the
  // same folder.
  temp.replace_extension("json.tmp");
  // A damaged file is kept aside rather than overwritten; another process on this folder waits.
  auto lock = store::FileLock::acquire(store::lock_path_for(target));
  std::expected<void, std::string> saved;
  if (lock) {
    // The callback judges a text by the same test as loading, so both agree on what counts as
    // damaged.
    saved = store::save_state_file(
        target, temp, text, false, [](std::string_view t) { return read_owed_reports(t).problem; }, *lock);
  } else {
    saved = std::unexpected(lock.error());
  }
  if (!saved) {
    log::get(log::kAgent)->warn("couldn't save job reports: {}", saved.error());
    // `written` keeps its old value, so the next call sees a difference and tries again even if
    // the reports haven't changed.
    return;
  }
  *written = std::move(text);
}

}  // namespace vesk::agent
