// The hand-off and the print watcher against the fake OctoPrint and Moonraker over loopback,
// where the printers' own answers decide: an upload kept but not printed, a file that is
// loaded, a shut-down Klipper, a print over before the first look, a cancel that finds
// nothing to cancel, a progress past the end, a name that could make a folder, and a print's
// end on the printer itself (cancelled, finished, an error, a disconnect, a shutdown).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>

#include "adapters/factory.hpp"
#include "fakes/fake_printers.hpp"
#include "runner/handoff.hpp"
#include "runner_support.hpp"

namespace vesk::runner {
namespace {

using namespace testing;
using api::JobStatus;

// Besides naming the job's file, this is the name most fake status answers give for the running
// print, so it has to match what was uploaded for the answer to describe this job.
constexpr const char* kFile = "second_one.gcode";
// A name as a user may give it, and the one both printers keep as a single file in their root.
constexpr const char* kOddName = "sub/dir/../Say \"hi\".gcode";
// Each slash becomes an underscore and each double quote an apostrophe, while the dots and the
// space stay. The ".." is harmless as a folder step once no slash stands beside it.
constexpr const char* kOddNameSent = "sub_dir_.._Say 'hi'.gcode";

// completion and left go into the JSON without quotes, so a caller can pass a number or the word
// null. OctoPrint counts completion in percent: "50" here is the 0.5 in the expected reports. The
// name is not escaped, so a double quote in it would break the JSON; kOddNameSent fits because it
// has apostrophes, kOddName would not.
std::string octoprint_job(const std::string& state, const std::string& completion, const std::string& left,
                          const std::string& name) {
  return R"({"job":{"file":{"name":")" + name + R"("}},"progress":{"completion":)" + completion +
         R"(,"printTimeLeft":)" + left + R"(},"state":")" + state + R"("})";
}

// Here progress is a fraction, not a percentage. print_duration is fixed at 60 seconds, and the
// expected time left follows from it: at 0.5 the whole print would take 60 / 0.5 = 120 seconds,
// which leaves 60. The state_message is the same in every answer, also with klippy "ready", so it
// should reach the user just in the shutdown case. The texts are not escaped.
std::string moonraker_objects(const std::string& klippy, const std::string& print_state, const std::string& name,
                              double progress) {
  return R"({"webhooks":{"state":")" + klippy + R"(","state_message":"Emergency stop"},"print_stats":{"state":")" +
         print_state + R"(","filename":")" + name +
         R"(","print_duration":60.0,"message":""},"virtual_sdcard":{"progress":)" + std::to_string(progress) + "}}";
}

// One fake of each kind; a case drives the one its printer names.
struct Printers {
  // Both fakes are started for every case, whichever kind it names, and the loop makes a new pair
  // each time so that no answer set by one case is left for the next.
  fakes::FakeOctoPrint octoprint;
  fakes::FakeMoonraker moonraker;
};

// Rows fill this in by position, so the order of the members matters. Trailing members a row
// leaves out take their defaults; a row that sets the last one has to spell out both file names
// before it, even when they are kFile.
struct Case {
  const char* name;
  api::PrinterKind kind;
  // Runs before the hand-off starts. The loop calls it without testing it, so a row can't leave it
  // empty: calling an empty std::function throws.
  std::function<void(Printers&)> setup;
  // Run once the print is seen at progress 0.5; the job is cancelled right after. None: the
  // print goes its own way.
  std::function<void(Printers&)> then_cancel;
  // The full list in order, compared for equality, so a repeated or an extra report fails the case
  // as much as a missing one. A report's fields are the job id, the status, the progress, the
  // seconds left and the error; those left out are empty, which is not the same as 0.
  std::vector<JobReport> reports;
  std::vector<Notice> notices;
  // This is the name given in the job and shown in the notices. The file on disk is called kFile
  // in every case.
  const char* file = kFile;      // the job file's name
  const char* uploaded = kFile;  // the file name every upload carries
  // Run once the print is seen at progress 0.5, the job going on: the printer's own turn.
  std::function<void(Printers&)> then = {};
};

// The one line the user is shown of Klipper's hard-wrapped M112 text.
constexpr const char* kShutdownLine =
    "Shutdown due to M112 command Once the underlying issue is corrected, use the \"FIRMWARE_RESTART\" command to reset "
    "the firmware, reload the config, and restart the host software. Printer is shutdown";

// The print starts at progress 0.5 with 600 seconds left.
void octoprint_prints(Printers& p) {
  // The answer takes effect once the print is started, so the check before the upload still sees
  // the fake's earlier state. It is expected back as progress 0.5 with 600 seconds left.
  p.octoprint.set_job_json_after_start(octoprint_job("Printing", "50", "600", kFile));
}
// Moonraker's counterpart gives no time left. The expected 60 seconds are worked out from the 60
// already spent at half the print.
void moonraker_prints(Printers& p) {
  p.moonraker.set_objects_json_after_start(moonraker_objects("ready", "printing", kFile, 0.5));
}

// Each row scripts one printer and states exactly what the user is told. Rows that begin with a
// failed report are those where the print didn't start. The others begin with printing at 0.0,
// which is reported for the start itself and not read from the printer, as the rows whose print is
// already over show.
TEST(HandOffOnFakePrinters, ReportsAndNoticesAsThePrinterAnswers) {
  const std::string busy = "Bench is busy with another print.";
  const Notice started{"Started on Bench", kFile};
  // The same text is expected of both printers, although the Moonraker answers carry a
  // print_duration of 60 seconds.
  const Notice finished{"Finished on Bench", std::string(kFile) + " (under a minute)"};
  const Case cases[] = {
      {"OctoPrint keeps the upload while it prints another job",
       api::PrinterKind::octoprint,
       [](Printers& p) { p.octoprint.set_job_json(octoprint_job("Printing", "40", "900", "first_one.gcode")); },
       {},
       {{"j1", JobStatus::failed, std::nullopt, std::nullopt, busy}},
       {{"Couldn't print on Bench", busy}}},
      {"OctoPrint keeps the upload with no printer connected",
       api::PrinterKind::octoprint,
       [](Printers& p) { p.octoprint.set_job_json(octoprint_job("Offline", "null", "null", "")); },
       {},
       {{"j1", JobStatus::failed, std::nullopt, std::nullopt, "OctoPrint isn't ready to print (Offline)"}},
       {{"Couldn't print on Bench", "OctoPrint isn't ready to print (Offline)"}}},
      {"OctoPrint's print is over before the first look",
       api::PrinterKind::octoprint,
       [](Printers& p) { p.octoprint.set_job_json_after_start(octoprint_job("Operational", "100", "0", kFile)); },
       {},
       {{"j1", JobStatus::printing, 0.0}, {"j1", JobStatus::done, 1.0}},
       {started, finished}},
      {"OctoPrint had nothing to cancel: the print had just finished",
       api::PrinterKind::octoprint,
       [](Printers& p) { p.octoprint.set_job_json_after_start(octoprint_job("Printing", "50", "600", kFile)); },
       [](Printers& p) { p.octoprint.set_job_json(octoprint_job("Operational", "100", "0", kFile)); },
       {{"j1", JobStatus::printing, 0.0}, {"j1", JobStatus::printing, 0.5, 600}, {"j1", JobStatus::done, 1.0}},
       {started, finished}},
      {"OctoPrint had nothing to cancel: idle after the print started",
       api::PrinterKind::octoprint,
       [](Printers& p) { p.octoprint.set_job_json_after_start(octoprint_job("Printing", "50", "600", kFile)); },
       [](Printers& p) { p.octoprint.set_job_json(octoprint_job("Operational", "null", "null", kFile)); },
       {{"j1", JobStatus::printing, 0.0}, {"j1", JobStatus::printing, 0.5, 600}, {"j1", JobStatus::cancelled, 0.5}},
       {started, {"Cancelled on Bench", kFile}}},
      {"Moonraker refuses the upload of the file it is printing",
       api::PrinterKind::moonraker,
       [](Printers& p) {
         // The lasting answer says printing, and the single pushed answer below is used up by the
         // first query. So the check sees standby and lets the upload go, and the refusal has to
         // come from the upload itself. Without the pushed answer the check alone would find the
         // printer busy, and the refusal would go untested.
         p.moonraker.set_objects_json(moonraker_objects("ready", "printing", kFile, 0.3));
         // The print began between the check and the upload.
         p.moonraker.push_answer("GET", "/printer/objects/query",
                                 {200, R"({"result":{"status":{"print_stats":{"state":"standby"}}}})"});
       },
       {},
       {{"j1", JobStatus::failed, std::nullopt, std::nullopt, busy}},
       {{"Couldn't print on Bench", busy}}},
      {"Klipper is shut down",
       api::PrinterKind::moonraker,
       [](Printers& p) { p.moonraker.set_objects_json(moonraker_objects("shutdown", "standby", "", 0.0)); },
       {},
       {{"j1", JobStatus::failed, std::nullopt, std::nullopt, "Emergency stop"}},
       {{"Couldn't print on Bench", "Emergency stop"}}},
      {"Moonraker's print is over before the first look",
       api::PrinterKind::moonraker,
       [](Printers& p) {
         // The print is complete as soon as it has started, so no answer shows it printing. The
         // job must still end as done and not wait for a printing state that won't come.
         p.moonraker.set_objects_json_after_start(moonraker_objects("ready", "complete", kFile, 1.0));
       },
       {},
       {{"j1", JobStatus::printing, 0.0}, {"j1", JobStatus::done, 1.0}},
       {started, finished}},
      {"Moonraker's progress past the end is reported as the whole print",
       api::PrinterKind::moonraker,
       [](Printers& p) {
         // Taken as it is, 5.5 would be reported as 550%, and the time left would be negative: 60
         // / 5.5 - 60 is about -49 seconds. The expected report has 1.0 and 0 instead, and the job
         // still counts as printing until Moonraker says complete.
         p.moonraker.set_objects_json_after_start(moonraker_objects("ready", "printing", kFile, 5.5));
         // The print completes after the first look at it.
         auto uploaded = std::make_shared<std::atomic<bool>>(false);
         // The flag is shared because the hook outlives this setup call, and atomic because
         // requests are answered while other threads run. It keeps the check before the upload
         // from completing a print that hasn't begun. The row relies on the query that triggers
         // the change still being answered with 5.5, since the report at 1.0 with 0 left comes
         // from that answer.
         p.moonraker.set_request_hook([&m = p.moonraker, uploaded](const fakes::RecordedRequest& r) {
           if (r.path == "/server/files/upload") {
             *uploaded = true;
           } else if (*uploaded && r.path == "/printer/objects/query") {
             m.set_objects_json(moonraker_objects("ready", "complete", kFile, 1.0));
           }
         });
       },
       {},
       {{"j1", JobStatus::printing, 0.0}, {"j1", JobStatus::printing, 1.0, 0}, {"j1", JobStatus::done, 1.0}},
       {started, finished}},
      {"OctoPrint gets a name that makes no folder; the notices keep the user's",
       api::PrinterKind::octoprint,
       [](Printers& p) {
         // The printer's answers name the file as it was stored, not as the user wrote it, so
         // following the print has to work with the mapped name while the notices keep the
         // original.
         p.octoprint.set_job_json_after_start(octoprint_job("Operational", "100", "0", kOddNameSent));
       },
       {},
       {{"j1", JobStatus::printing, 0.0}, {"j1", JobStatus::done, 1.0}},
       {{"Started on Bench", kOddName}, {"Finished on Bench", std::string(kOddName) + " (under a minute)"}},
       kOddName,
       kOddNameSent},
      {"Moonraker gets a name that makes no folder; the notices keep the user's",
       api::PrinterKind::moonraker,
       [](Printers& p) {
         p.moonraker.set_objects_json_after_start(moonraker_objects("ready", "complete", kOddNameSent, 1.0));
       },
       {},
       {{"j1", JobStatus::printing, 0.0}, {"j1", JobStatus::done, 1.0}},
       {{"Started on Bench", kOddName}, {"Finished on Bench", std::string(kOddName) + " (under a minute)"}},
       kOddName,
       kOddNameSent},
      // The printer's own ends of a print seen printing, as OctoPrint 1.10.3 and Moonraker leave them.
      {"OctoPrint: cancelled on OctoPrint itself",
       api::PrinterKind::octoprint,
       octoprint_prints,
       {},
       {{"j1", JobStatus::printing, 0.0}, {"j1", JobStatus::printing, 0.5, 600}, {"j1", JobStatus::cancelled, 0.5}},
       {started, {"Cancelled on Bench", kFile}},
       kFile,
       kFile,
       [](Printers& p) { p.octoprint.cancel_on_printer(); }},
      {"OctoPrint: cancelled on OctoPrint, the poll missing Cancelling",
       api::PrinterKind::octoprint,
       [](Printers& p) {
         octoprint_prints(p);
         // With no answer showing Cancelling, the watcher goes from printing straight to what
         // OctoPrint shows afterwards. It must still tell the cancel from a finish or a failure,
         // and report the last progress it saw, 0.5.
         p.octoprint.set_cancelling_answers(0);
       },
       {},
       {{"j1", JobStatus::printing, 0.0}, {"j1", JobStatus::printing, 0.5, 600}, {"j1", JobStatus::cancelled, 0.5}},
       {started, {"Cancelled on Bench", kFile}},
       kFile,
       kFile,
       [](Printers& p) { p.octoprint.cancel_on_printer(); }},
      {"OctoPrint: finished, completion left at 100",
       api::PrinterKind::octoprint,
       octoprint_prints,
       {},
       {{"j1", JobStatus::printing, 0.0}, {"j1", JobStatus::printing, 0.5, 600}, {"j1", JobStatus::done, 1.0}},
       {started, finished},
       kFile,
       kFile,
       [](Printers& p) { p.octoprint.set_job_json(octoprint_job("Operational", "100", "0", kFile)); }},
      {"OctoPrint: a printer error",
       api::PrinterKind::octoprint,
       octoprint_prints,
       {},
       {{"j1", JobStatus::printing, 0.0},
        {"j1", JobStatus::printing, 0.5, 600},
        {"j1", JobStatus::failed, 0.5, std::nullopt, "Offline after error"}},
       {started, {"Print failed on Bench", "Offline after error"}},
       kFile,
       kFile,
       [](Printers& p) { p.octoprint.set_job_json(octoprint_job("Offline after error", "50", "600", kFile)); }},
      {"OctoPrint: disconnected, the file cleared, then back",
       api::PrinterKind::octoprint,
       octoprint_prints,
       {},
       {{"j1", JobStatus::printing, 0.0},
        {"j1", JobStatus::printing, 0.5, 600},
        {"j1", JobStatus::failed, 0.5, std::nullopt, "Bench stopped the print"}},
       {started, {"Print failed on Bench", "Bench stopped the print"}},
       kFile,
       kFile,
       [](Printers& p) {
         // File name, completion and time left are all null, so nothing in the answer ties it to
         // this job or tells how the print ended. The expected report therefore keeps the 0.5 seen
         // before and gives a general error text.
         const std::string offline =
             R"({"job":{"file":{"name":null}},"progress":{"completion":null,"printTimeLeft":null},"state":"Offline"})";
         // The watcher is polling while this runs. The two pushed answers are queued before the
         // lasting one is changed, so it meets Offline first; in the other order a poll in between
         // could see Operational too early.
         p.octoprint.push_answer("GET", "/api/job", {200, offline});
         p.octoprint.push_answer("GET", "/api/job", {200, offline});
         p.octoprint.set_job_json(
             R"({"job":{"file":{"name":null}},"progress":{"completion":null,"printTimeLeft":null},"state":"Operational"})");
       }},
      {"Moonraker: cancelled on the printer",
       api::PrinterKind::moonraker,
       moonraker_prints,
       {},
       {{"j1", JobStatus::printing, 0.0}, {"j1", JobStatus::printing, 0.5, 60}, {"j1", JobStatus::cancelled, 0.5}},
       {started, {"Cancelled on Bench", kFile}},
       kFile,
       kFile,
       [](Printers& p) { p.moonraker.set_objects_json(moonraker_objects("ready", "cancelled", kFile, 0.5)); }},
      {"Moonraker: Klipper shut down mid-print",
       api::PrinterKind::moonraker,
       moonraker_prints,
       {},
       {{"j1", JobStatus::printing, 0.0},
        {"j1", JobStatus::printing, 0.5, 60},
        {"j1", JobStatus::failed, 0.5, std::nullopt, kShutdownLine}},
       {started, {"Print failed on Bench", kShutdownLine}},
       kFile,
       kFile,
       [](Printers& p) { p.moonraker.emergency_stop(); }},
      {"Moonraker: Klipper shut down before the upload",
       api::PrinterKind::moonraker,
       [](Printers& p) { p.moonraker.emergency_stop(); },
       {},
       {{"j1", JobStatus::failed, std::nullopt, std::nullopt, kShutdownLine}},
       {{"Couldn't print on Bench", kShutdownLine}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Printers printers;
    // This is the key the credentials callback below hands out. The fake Moonraker is given none.
    printers.octoprint.set_api_key("octo-key");
    c.setup(printers);

    TempDir dir;
    auto reporter = std::make_shared<RecordingReporter>();
    RunnerEnv env;
    env.jobs_folder = dir.path() / "jobs";
    // Quick first looks; once started, a long wait that only the cancel cuts short.
    env.poll_interval = c.then ? 50ms : 2s;
    // Both start_timeout and the longer of the two poll intervals must fit in the 10 seconds the
    // test waits for the task, or a slow but correct ending would count as a hang.
    env.start_timeout = 1s;  // well inside the wait for the hand-off below
    env.timings = short_timings();
    // This has to follow the line above, which replaces all the timings at once and would undo it.
    env.timings.job_status_bound = 5s;
    env.reporter = reporter;
    env.opener = std::make_shared<RecordingOpener>();
    env.adapters = std::make_shared<adapters::DefaultAdapterFactory>(env.jobs_folder,
                                                                     adapters::make_printer_http_client(), env.opener);
    env.credentials = [](const std::string&) { return api::Credentials{"octo-key", std::nullopt, std::nullopt}; };
    rt::CancellationToken session;
    env.session_token = session;
    // The job's token is a child of the session's, so cancelling it ends this one job and leaves
    // the session going, as when a user cancels a single print.
    rt::CancellationToken job_token = session.child();

    api::PrinterConfig printer;
    printer.id = "p1";
    printer.kind = c.kind;
    printer.name = "Bench";
    printer.host = "127.0.0.1";
    printer.port = c.kind == api::PrinterKind::octoprint ? printers.octoprint.port() : printers.moonraker.port();
    api::Job job;
    job.id = "j1";
    job.action = api::JobAction::print;
    job.printer = printer;
    // The address is made from kFile and the name from the row, so a name with slashes or quotes
    // can't disturb the address.
    job.file = {"https://files.example/" + std::string(kFile), c.file, "gcode", std::nullopt};
    std::filesystem::create_directories(env.jobs_folder / "j1");
    const auto file = env.jobs_folder / "j1" / kFile;
    // The stream is a temporary that is closed at the end of this statement, so the content is on
    // disk before the hand-off opens the file.
    std::ofstream(file) << "G28\nG1 Z5\n";

    // The hand-off runs as a task of its own because this thread has to change the printer's
    // answers while the print is being watched. It uses the locals by reference, so they have to
    // stay alive until it has ended.
    auto task = rt::spawn("hand-off", [&] { hand_off(env, job, file, job_token); });
    if (c.then_cancel || c.then) {
      // Acting before this report would make the outcome a matter of timing: the print could end
      // before it was seen, and the report at 0.5 would be missing. Comparing with == is exact
      // here, as 0.5 has an exact binary form, and a report with no progress doesn't match.
      ASSERT_TRUE(reporter->wait([](const RecordingReporter& r) {
        for (const auto& rep : r.reports())
          if (rep.progress == 0.5) return true;
        return false;
      }));
    }
    if (c.then) c.then(printers);
    if (c.then_cancel) {
      // The printer's answer is changed first and the token cancelled second, so the cancel meets
      // a printer that is already idle. The poll interval of 2 seconds in these rows leaves no
      // poll likely to notice the change before the cancel does.
      c.then_cancel(printers);
      job_token.cancel();
    }
    ASSERT_TRUE(task.wait_for(10s));
    EXPECT_EQ(reporter->reports(), c.reports);
    EXPECT_EQ(reporter->notices(), c.notices);
    // A watched job ends unwatched; one that never started was never watched.
    const bool watched = c.reports.front().status == JobStatus::printing;
    // The first expected report tells the two kinds of row apart: printing means the job was given
    // to the watcher once, failed means not at all.
    EXPECT_EQ(reporter->watched().size(), watched ? 1u : 0u);
    EXPECT_EQ(reporter->unwatched(), watched ? std::vector<std::string>{"j1"} : std::vector<std::string>{});
    // Every upload carried the name the printer keeps as one file in its root.
    const auto reqs =
        c.kind == api::PrinterKind::octoprint ? printers.octoprint.requests() : printers.moonraker.requests();
    // Other requests are passed over. A row whose hand-off ends before an upload, such as a
    // Klipper already shut down, has nothing to compare here.
    for (const auto& r : reqs) {
      const bool upload = r.path == "/api/files/local" || r.path == "/server/files/upload";
      if (r.method != "POST" || !upload) continue;
      // The file is the third part of both printers' forms. The count is asserted first because
      // indexing a shorter list would be undefined.
      ASSERT_EQ(r.parts.size(), 3u);
      EXPECT_EQ(r.parts[2].filename, c.uploaded);
    }
  }
}

// A printer that answers its checks but stops taking the file part-way: past the stall limit
// the hand-off ends as the printer unreachable, with nothing left waiting.
TEST(HandOffOnFakePrinters, AnUploadThePrinterStopsTakingFailsAtTheStallLimit) {
  const std::string unreachable = "Couldn't reach Bench. Check that it's on and on the same network as this computer.";
  fakes::FakePrusaLink prusalink;
  fakes::FakeOctoPrint octoprint;
  fakes::FakeMoonraker moonraker;
  prusalink.set_api_key("prusa-key");
  octoprint.set_api_key("octo-key");
  // The reference is to the common base type, so one loop can drive three different fakes. They
  // are declared before the table and outlive it.
  struct Stuck {
    const char* name;
    const char* id;
    api::PrinterKind kind;
    fakes::FakePrinter& fake;
  };
  const Stuck cases[] = {{"PrusaLink, the file as the body", "prusa", api::PrinterKind::prusalink, prusalink},
                         {"OctoPrint, a multipart form", "octo", api::PrinterKind::octoprint, octoprint},
                         {"Moonraker, a multipart form", "voron", api::PrinterKind::moonraker, moonraker}};
  TempDir dir;
  // Far more than the socket buffers on both sides hold, so the sender really has to wait.
  const auto file = dir.path() / kFile;
  {
    const int fd = ::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Growing the empty file gives it a length of 67,108,864 bytes that read as zeros, without
    // writing them.
    ASSERT_EQ(::ftruncate(fd, 64l * 1024 * 1024), 0);
    ::close(fd);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The printer takes 64 KiB, 1/1024 of the file, and then leaves the connection open without
    // reading. The sender gets no error, so a time limit has to end the upload.
    c.fake.stop_reading_bodies_after(64 * 1024);
    auto reporter = std::make_shared<RecordingReporter>();
    RunnerEnv env;
    env.jobs_folder = dir.path() / "jobs";
    env.timings = short_timings();
    env.reporter = reporter;
    env.opener = std::make_shared<RecordingOpener>();
    adapters::PrinterTimings timings;
    // It is far shorter than the 10 seconds waited below, so an ending within that wait can be put
    // down to this limit. The same timings go to both the HTTP client and the factory.
    timings.upload_stall = 300ms;
    env.adapters =
        std::make_shared<adapters::DefaultAdapterFactory>(env.jobs_folder, adapters::make_printer_http_client(timings),
                                                          env.opener, timings);
    // The printer's id chooses the key, because the fakes expect different ones. Moonraker gets
    // the OctoPrint key, though its fake has none set.
    env.credentials = [](const std::string& id) {
      return api::Credentials{id == "prusa" ? "prusa-key" : "octo-key", std::nullopt, std::nullopt};
    };
    rt::CancellationToken session;
    env.session_token = session;

    api::PrinterConfig printer;
    printer.id = c.id;
    printer.kind = c.kind;
    printer.name = "Bench";
    printer.host = "127.0.0.1";
    printer.port = c.fake.port();
    api::Job job;
    job.id = "j1";
    job.action = api::JobAction::print;
    job.printer = printer;
    job.file = {"https://files.example/" + std::string(kFile), kFile, "gcode", std::nullopt};

    // The token is a child of the session's, which is what lets the session.cancel() below end a
    // hand-off that hangs.
    auto task = rt::spawn("hand-off", [&] { hand_off(env, job, file, session.child()); });
    const bool ended = task.wait_for(10s);
    session.cancel();  // a hand-off the limit failed to end is not left behind
    // Whether the task ended by itself is recorded before the cancel. This line makes sure it is
    // over before its reports are read; the next one fails the case if it took the cancel to get
    // there.
    ASSERT_TRUE(ended || task.wait_for(10s));
    ASSERT_TRUE(ended) << "the upload was not ended by its stall limit";
    EXPECT_EQ(reporter->reports(),
              (std::vector<JobReport>{{"j1", JobStatus::failed, std::nullopt, std::nullopt, unreachable}}));
    EXPECT_EQ(reporter->notices(), (std::vector<Notice>{{"Couldn't print on Bench", unreachable}}));
    // The upload didn't complete, so there was no print to watch.
    EXPECT_TRUE(reporter->watched().empty());
  }
}

}  // namespace
}  // namespace vesk::runner
