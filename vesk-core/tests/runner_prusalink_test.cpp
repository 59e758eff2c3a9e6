// Whole jobs on the fake PrusaLink over loopback, as the firmware's PrusaLink answers and as
// PrusaLink 0.8.1 beside an MK3S does: the final report, the notices, what the printer stored,
// and that no file already on the printer was lost.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "adapters/factory.hpp"
#include "fakes/fake_prusalink.hpp"
#include "runner/handoff.hpp"
#include "runner_support.hpp"

namespace vesk::runner {
namespace {

using namespace testing;
using api::JobStatus;
using fakes::FakePrusaLink;
using Flavor = FakePrusaLink::Flavor;
using Files = std::map<std::string, std::string>;

constexpr const char* kFile = "second_one.gcode";
// The stored files are compared with this text, so a cut or altered upload shows up as well as a
// missing one.
constexpr const char* kContent = "G28\nG1 Z5\n";
// A file of the user's that was on the printer before the job; it must still be there after.
constexpr const char* kKept = "keep.gcode";
constexpr const char* kKeptContent = "G28 ; kept\n";

// Rows fill this in by position, with the defaults covering the members left out at the end.
struct Case {
  const char* name;
  Flavor flavor;
  // It may be left empty, as the loop tests it before the call. It runs after the loop's own
  // settings and can override them.
  std::function<void(FakePrusaLink&)> setup;
  std::vector<JobReport> reports;
  std::vector<Notice> notices;
  // Keys are paths with their storage in front, "usb/" for the firmware and "local/" for 0.8.1, so
  // a file put in the wrong storage fails the comparison too.
  Files stored;                 // every file on the printer at the end
  const char* file = kFile;     // the job file's name
  bool cancel_at_half = false;  // cancel the job once it is seen at progress 0.5
  // Each status call can bring a new report, so this also sets how much time a case has to act
  // between two of them.
  rt::Duration poll = 20ms;     // between status calls once started
};

// Reports as text, so that a failure reads.
std::string text(const JobReport& r) {
  std::ostringstream os;
  // The status picks the table of texts and its numeric value is the index, which relies on the
  // table being in the order of the enum.
  os << "{" << r.id << " " << api::wire_texts(r.status)[static_cast<std::size_t>(r.status)] << " progress=";
  // An absent value is written as "-", which keeps "no progress known" apart from a progress of 0.
  // Numbers are written with the stream's default of six significant digits, so reports differing
  // beyond that compare as equal.
  if (r.progress) {
    os << *r.progress;
  } else {
    os << "-";
  }
  os << " left=";
  if (r.time_left_seconds) {
    os << *r.time_left_seconds;
  } else {
    os << "-";
  }
  os << " error=" << r.error.value_or("-") << "}";
  return os.str();
}

std::vector<std::string> texts(const std::vector<JobReport>& reports) {
  std::vector<std::string> out;
  for (const auto& r : reports) out.push_back(text(r));
  return out;
}

std::string usb(const std::string& name) { return "usb/" + name; }
std::string local(const std::string& name) { return "local/" + name; }

// A runner environment whose adapters talk to the fake printers with `timings`.
RunnerEnv printer_env(const TempDir& dir, std::shared_ptr<RecordingReporter> reporter,
                      const adapters::PrinterTimings& timings) {
  // The credentials, the session token and the polling times are left for the caller to set. The
  // folder and the opener are filled in before the factory, which is given both.
  RunnerEnv env;
  env.jobs_folder = dir.path() / "jobs";
  env.timings = short_timings();
  env.reporter = std::move(reporter);
  env.opener = std::make_shared<RecordingOpener>();
  env.adapters =
      std::make_shared<adapters::DefaultAdapterFactory>(env.jobs_folder, adapters::make_printer_http_client(timings),
                                                        env.opener, timings);
  return env;
}

// Job j1: print `name` on the PrusaLink at `port` on 127.0.0.1.
api::Job print_job(std::uint16_t port, std::string name) {
  api::PrinterConfig config;
  config.id = "p1";
  config.kind = api::PrinterKind::prusalink;
  config.name = "Bench";
  config.host = "127.0.0.1";
  config.port = port;
  api::Job job;
  job.id = "j1";
  job.action = api::JobAction::print;
  job.printer = config;
  // The address always uses kFile; a name with spaces, quotes or a percent sign goes into the name
  // field alone.
  job.file = {"https://files.example/" + std::string(kFile), std::move(name), "gcode", std::nullopt};
  return job;
}

// Both flavours must give the same pattern: printing at 0.0 for the start, one report with no
// progress for the first status, then the printer's own figures. The figure in the first status is
// held back because it may still belong to the print before.
TEST(PrusaLinkJobs, ReportsNoticesAndFilesAsEachPrusaLinkAnswers) {
  const std::string busy = "Bench is busy with another print.";
  const Notice started{"Started on Bench", kFile};
  const Notice finished{"Finished on Bench", std::string(kFile) + " (under a minute)"};
  const JobReport handed{"j1", JobStatus::printing, 0.0};
  const JobReport done{"j1", JobStatus::done, 1.0};
  const std::string odd = "Say \"hi\" #2 at 100% 5\xC2\xB0.gcode";
  // The double quotes become apostrophes, and "#" and "%" become underscores. The degree sign is
  // two bytes in UTF-8 but gives a single underscore, so the mapping goes by character and not by
  // byte.
  const std::string odd_stored = "Say 'hi' _2 at 100_ 5_.gcode";
  auto firmware_print = [](FakePrusaLink& p) {
    // The 40 and the 600 seconds of the first answer don't appear in the expected reports, where
    // that look is a bare printing. The second gives 0.6 and 500, and FINISHED gives done.
    p.set_statuses_after_start(
        {R"({"printer":{"state":"PRINTING"},"job":{"id":3,"progress":40,"time_remaining":600}})",
         R"({"printer":{"state":"PRINTING"},"job":{"id":3,"progress":60,"time_remaining":500}})",
         R"({"printer":{"state":"FINISHED"},"job":{"id":3,"progress":100,"time_remaining":0}})"});
  };
  const Case cases[] = {
      {"firmware: a G-code file to its usb storage",
       Flavor::firmware,
       firmware_print,
       {handed, {"j1", JobStatus::printing}, {"j1", JobStatus::printing, 0.6, 500}, done},
       {started, finished},
       {{usb(kKept), kKeptContent}, {usb(kFile), kContent}}},
      {"firmware: a name PrusaLink forbids is mapped; the notices keep the user's",
       Flavor::firmware,
       firmware_print,
       {handed, {"j1", JobStatus::printing}, {"j1", JobStatus::printing, 0.6, 500}, done},
       {{"Started on Bench", odd}, {"Finished on Bench", odd + " (under a minute)"}},
       {{usb(kKept), kKeptContent}, {usb(odd_stored), kContent}},
       odd.c_str()},
      {"firmware: printing another job is busy at once, with no wait",
       Flavor::firmware,
       [](FakePrusaLink& p) {
         // Both the status and the upload's 409 say that the printer is taken. The job fails as
         // busy and no new file is stored.
         p.set_status_json(R"({"printer":{"state":"PRINTING"},"job":{"id":2,"progress":30}})");
         p.set_upload_status(409);
       },
       {{"j1", JobStatus::failed, std::nullopt, std::nullopt, busy}},
       {{"Couldn't print on Bench", busy}},
       {{usb(kKept), kKeptContent}}},
      {"0.8.1: an idle printer takes the file in its local storage; 0 left is no estimate",
       Flavor::prusalink_0_8,
       {},
       {handed, {"j1", JobStatus::printing}, {"j1", JobStatus::printing, 0.5}, done},
       {started, finished},
       {{local(kKept), kKeptContent}, {local(kFile), kContent}}},
      {"0.8.1: the file of the same name is replaced, not deleted",
       Flavor::prusalink_0_8,
       [](FakePrusaLink& p) { p.add_file(local(kFile), "G28 ; the old one\n"); },
       {handed, {"j1", JobStatus::printing}, {"j1", JobStatus::printing, 0.5}, done},
       {started, finished},
       {{local(kKept), kKeptContent}, {local(kFile), kContent}}},
      {"0.8.1: just after a finished print the job waits, then the old 100% isn't this job's",
       Flavor::prusalink_0_8,
       [](FakePrusaLink& p) { p.set_previous_print(7, 100, FakePrusaLink::Ended::finished); },
       {handed, {"j1", JobStatus::printing}, {"j1", JobStatus::printing, 0.5}, done},
       {started, finished},
       {{local(kKept), kKeptContent}, {local(kFile), kContent}}},
      {"0.8.1: just after a print cancelled at 17% the old 17% isn't this job's",
       Flavor::prusalink_0_8,
       [](FakePrusaLink& p) { p.set_previous_print(7, 17, FakePrusaLink::Ended::stopped); },
       {handed, {"j1", JobStatus::printing}, {"j1", JobStatus::printing, 0.5}, done},
       {started, finished},
       {{local(kKept), kKeptContent}, {local(kFile), kContent}}},
      {"0.8.1: a while after a finished print the old 100% isn't this job's either",
       Flavor::prusalink_0_8,
       [](FakePrusaLink& p) { p.set_previous_print(7, 100, FakePrusaLink::Ended::finished, 1h); },
       {handed, {"j1", JobStatus::printing}, {"j1", JobStatus::printing, 0.5}, done},
       {started, finished},
       {{local(kKept), kKeptContent}, {local(kFile), kContent}}},
      {"0.8.1: still ended when the wait is over: busy, the file kept",
       Flavor::prusalink_0_8,
       [](FakePrusaLink& p) {
         // The old print stays on show for 60 seconds while the job waits 1 second, so the wait
         // must run out. The upload comes before that wait, which is why the new file is among
         // those stored although nothing was printed.
         p.set_end_window(60s);
         p.set_previous_print(7, 100, FakePrusaLink::Ended::finished);
       },
       {{"j1", JobStatus::failed, std::nullopt, std::nullopt, busy}},
       {{"Couldn't print on Bench", busy}},
       {{local(kKept), kKeptContent}, {local(kFile), kContent}}},
      {"0.8.1: a name PrusaLink forbids is mapped; the notices keep the user's",
       Flavor::prusalink_0_8,
       {},
       {handed, {"j1", JobStatus::printing}, {"j1", JobStatus::printing, 0.5}, done},
       {{"Started on Bench", odd}, {"Finished on Bench", odd + " (under a minute)"}},
       {{local(kKept), kKeptContent}, {local(odd_stored), kContent}},
       odd.c_str()},
      {"0.8.1: a cancel stops the job the printer runs",
       Flavor::prusalink_0_8,
       [](FakePrusaLink& p) { p.set_progress_step(25); },
       {handed,
        {"j1", JobStatus::printing},
        {"j1", JobStatus::printing, 0.25},
        {"j1", JobStatus::printing, 0.5},
        {"j1", JobStatus::cancelled, 0.5}},
       {started, {"Cancelled on Bench", kFile}},
       {{local(kKept), kKeptContent}, {local(kFile), kContent}},
       kFile,
       true,
       500ms},  // long enough for the cancel to come first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrusaLink printer;
    printer.set_api_key("prusa-key");
    printer.set_flavor(c.flavor);
    // The wait for an ended print below is 1 second, so with this window the printer is free again
    // in time, and the rows with a previous print go on to start.
    printer.set_end_window(300ms);
    printer.add_file(c.flavor == Flavor::firmware ? usb(kKept) : local(kKept), kKeptContent);
    if (c.setup) c.setup(printer);
    // Taken after the setup, so it includes a file of the same name that the row itself put on the
    // printer.
    const Files before = printer.files();

    TempDir dir;
    auto reporter = std::make_shared<RecordingReporter>();
    adapters::PrinterTimings timings;
    timings.ended_wait = 1s;  // past the printer's window of 300 ms
    timings.ended_poll = 20ms;
    RunnerEnv env = printer_env(dir, reporter, timings);
    env.poll_interval = c.poll;
    env.start_timeout = 5s;
    env.timings.job_status_bound = 5s;
    env.credentials = [](const std::string&) { return api::Credentials{"prusa-key", std::nullopt, std::nullopt}; };
    rt::CancellationToken session;
    env.session_token = session;
    rt::CancellationToken job_token = session.child();
    const api::Job job = print_job(printer.port(), c.file);
    std::filesystem::create_directories(env.jobs_folder / "j1");
    const auto file = env.jobs_folder / "j1" / kFile;
    std::ofstream(file) << kContent;

    auto task = rt::spawn("hand-off", [&] { hand_off(env, job, file, job_token); });
    if (c.cancel_at_half) {
      // The cancel has to come after the half-way report and before the next status. With steps of
      // 25 that status would show 75%, and the 500 ms between calls leave time for the cancel.
      ASSERT_TRUE(reporter->wait([](const RecordingReporter& r) {
        for (const auto& rep : r.reports())
          if (rep.progress == 0.5) return true;
        return false;
      }));
      job_token.cancel();
    }
    const bool ended = task.wait_for(20s);
    // This comes after the result is recorded, so a job that hangs is ended and still counted as a
    // failure below.
    session.cancel();
    ASSERT_TRUE(ended || task.wait_for(10s));
    ASSERT_TRUE(ended);
    // Comparing the texts makes a mismatch show the reports' fields in the failure message.
    EXPECT_EQ(texts(reporter->reports()), texts(c.reports));
    EXPECT_EQ(reporter->notices(), c.notices);
    const Files after = printer.files();
    EXPECT_EQ(after, c.stored);
    // Just the paths are checked, as a file of the same name rightly has new content afterwards.
    // The names lost are printed one by one, which the comparison of the whole map doesn't do.
    for (const auto& [path, content] : before) EXPECT_TRUE(after.contains(path)) << path << " was lost";
  }
}

// A job cancelled while the printer still shows the print before it ends in the wait, as
// cancelled, with nothing started: the printer keeps the file it was sent.
TEST(PrusaLinkJobs, ACancelDuringTheWaitForAnEndedPrintStartsNothing) {
  FakePrusaLink printer;
  printer.set_flavor(Flavor::prusalink_0_8);
  // The window and the job's wait are both 60 seconds, far beyond the 10 seconds the test allows,
  // so a hand-off that ends in time was ended by the cancel.
  printer.set_end_window(60s);
  printer.set_previous_print(7, 100, FakePrusaLink::Ended::finished);

  TempDir dir;
  auto reporter = std::make_shared<RecordingReporter>();
  adapters::PrinterTimings timings;
  timings.ended_wait = 60s;
  timings.ended_poll = 20ms;
  RunnerEnv env = printer_env(dir, reporter, timings);
  rt::CancellationToken session;
  env.session_token = session;
  rt::CancellationToken job_token = session.child();
  const api::Job job = print_job(printer.port(), kFile);
  const auto file = dir.path() / kFile;
  std::ofstream(file) << kContent;

  auto task = rt::spawn("hand-off", [&] { hand_off(env, job, file, job_token); });
  // The count stands for how far the hand-off has got. Cancelling earlier could stop it before the
  // file was stored, and the check of the printer's files would fail.
  ASSERT_TRUE(printer.wait_for_requests(5, 10s));  // past the upload, it looks at the ended print
  job_token.cancel();
  const bool ended = task.wait_for(10s);
  session.cancel();
  ASSERT_TRUE(ended || task.wait_for(10s));
  ASSERT_TRUE(ended);
  // The report has no progress because no print was started, and for the same reason there is no
  // notice of a start or a cancel.
  EXPECT_EQ(texts(reporter->reports()), texts({{"j1", JobStatus::cancelled}}));
  EXPECT_TRUE(reporter->notices().empty());
  EXPECT_EQ(printer.files(), (Files{{local(kFile), kContent}}));
  EXPECT_EQ(printer.prints_started(), 0);
  // The upload is among these requests and passes, so it is not sent as a POST; a POST here would
  // mean the printer had been asked for something more.
  for (const auto& r : printer.requests()) EXPECT_NE(r.method, "POST");
}

}  // namespace
}  // namespace vesk::runner
