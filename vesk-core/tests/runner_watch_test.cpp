// The print watcher and the hand-off, against a scripted adapter, a recording reporter and a
// recording opener, with short timings.

#include <gtest/gtest.h>

#include <fstream>

#include "runner/handoff.hpp"
#include "runner/names.hpp"
#include "runner_support.hpp"

namespace vesk::runner {
namespace {

using namespace testing;
using adapters::AdapterError;
using adapters::PrintOutcome;
using api::JobStatus;
using api::PrinterState;

// voron() uses it as the printer's name too, so the watch and the hand-off tests expect the same
// texts.
constexpr const char* kPrinter = "Voron";

// Everything one watch or hand-off needs, wired together. A test may still change `env` or the
// adapter's script after construction, as long as it does so before the run.
struct Rig {
  std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<ScriptedAdapter> adapter;
  std::shared_ptr<FixedFactory> factory;
  rt::CancellationToken session;
  // Initialised from `session`, so it has to be declared after it. The job's token is a child of
  // the session's, yet ending the session must not be handled as a cancel of the job.
  rt::CancellationToken job = session.child();
  RunnerEnv env;
  TempDir dir;

  explicit Rig(std::vector<StatusStep> steps = {}) {
    adapter = std::make_shared<ScriptedAdapter>(std::move(steps));
    // Holds the same adapter as the rig, so what the hand-off sends through the factory can be
    // read from rig.adapter.
    factory = std::make_shared<FixedFactory>(adapter);
    env.jobs_folder = dir.path() / "jobs";
    env.poll_interval = 10ms;
    // Room for several polls at 10 ms, yet short enough that the cases which wait for the start
    // time-out end quickly.
    env.start_timeout = 60ms;
    env.opener = opener;
    env.adapters = factory;
    env.reporter = reporter;
    // Tests cancel rig.session and expect code that was given `env` to stop, so both must stand
    // for the same session.
    env.session_token = session;
    env.timings = short_timings();
  }

  // The default start time is read at each call, so a print that ends within the test counts as
  // "under a minute" in its notice.
  store::WatchedJob watched(std::uint64_t started = unix_now()) const { return {"j1", "p1", "benchy.3mf", started}; }

  // Blocks until the watch is over; a test that has to act in the middle runs it on a task. If
  // both flags are set, `resumed` wins.
  void watch(bool resumed, bool start_confirmed = false) {
    watch_print(env, adapter, kPrinter, watched(), job,
                resumed           ? WatchStart::resumed
                : start_confirmed ? WatchStart::confirmed
                                  : WatchStart::handed_over);
  }

  // The reports after the hand-off's "printing 0.0", the final one last.
  JobReport last_report() const {
    // With no report at all this gives a default one, so the caller's comparison fails instead of
    // reading past an empty list.
    auto r = reporter->reports();
    return r.empty() ? JobReport{} : r.back();
  }
};

TEST(WatchPrint, StartedThenFinishedEndsDone) {
  // The idle read makes no report, the printing one makes the first, and finished makes the last,
  // which shows 1.0 and no time left.
  Rig rig({st(PrinterState::idle), st(PrinterState::printing, 0.5, 600), st(PrinterState::finished)});
  rig.watch(false);
  const auto reports = rig.reporter->reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], (JobReport{"j1", JobStatus::printing, 0.5, 600, std::nullopt}));
  EXPECT_EQ(reports[1], (JobReport{"j1", JobStatus::done, 1.0, std::nullopt, std::nullopt}));
  EXPECT_EQ(rig.reporter->unwatched(), std::vector<std::string>{"j1"});
  EXPECT_EQ(rig.reporter->notices(), (std::vector<Notice>{{"Finished on Voron", "benchy.3mf (under a minute)"}}));
  // Every status went to the agent as the printer's live state.
  const auto live = rig.reporter->printer_statuses();
  // One for each scripted step, the idle one included although it led to no report. A fourth would
  // mean that polling went on after the end, since the last step repeats.
  ASSERT_EQ(live.size(), 3u);
  EXPECT_EQ(live[1].first, "p1");
  EXPECT_EQ(live[1].second.state, PrinterState::printing);
}

// How each ending is judged: the script of statuses, the resumed flag, and the end it gives.
TEST(WatchPrint, Endings) {
  // The same rules as in the transition table, but through real polls and clocks, down to the
  // report and the notice. The last step repeats, so a script of a single idle status is polled
  // until the 60 ms start time-out has passed.
  struct Case {
    const char* name;
    bool resumed;
    std::vector<StatusStep> steps;
    JobStatus status;
    // A done job shows 1.0 whatever was seen last; the others keep the last progress seen, such as
    // 0.98, or have none if the print was never seen.
    std::optional<double> progress;
    std::optional<std::string> error;
    // A failure shows its error text as the body, or the file name when there is none, as in the
    // resumed case that failed without a message.
    Notice notice;
    bool start_confirmed = false;  // the printer answered the upload with a started print
  };
  const std::string restarted = "Quillforge Vesk restarted during the print and couldn't tell how it ended";
  // Two cases read a finished printer without having seen the print, and they end in opposite
  // ways: without a confirmed start the job fails once the time-out passes, with one it is done at
  // the first read.
  const Case cases[] = {
      {"error at once, with its message",
       false,
       {st(PrinterState::error, std::nullopt, std::nullopt, std::nullopt, "Nozzle clog")},
       JobStatus::failed,
       std::nullopt,
       "Nozzle clog",
       {"Print failed on Voron", "Nozzle clog"}},
      {"error without a message",
       false,
       {st(PrinterState::printing, 0.3), st(PrinterState::error)},
       JobStatus::failed,
       0.3,
       "Voron reported an error",
       {"Print failed on Voron", "Voron reported an error"}},
      {"idle past the start time-out",
       false,
       {st(PrinterState::idle)},
       JobStatus::failed,
       std::nullopt,
       "Voron didn't start the print",
       {"Print failed on Voron", "Voron didn't start the print"}},
      {"finished before it was seen started",
       false,
       {st(PrinterState::finished)},
       JobStatus::failed,
       std::nullopt,
       "Voron didn't start the print",
       {"Print failed on Voron", "Voron didn't start the print"}},
      {"idle at 0.995 without an outcome",
       false,
       {st(PrinterState::printing, 0.995), st(PrinterState::idle)},
       JobStatus::done,
       1.0,
       std::nullopt,
       {"Finished on Voron", "benchy.3mf (under a minute)"}},
      {"idle at 0.98 without an outcome",
       false,
       {st(PrinterState::printing, 0.98), st(PrinterState::idle)},
       JobStatus::failed,
       0.98,
       "Voron stopped the print",
       {"Print failed on Voron", "Voron stopped the print"}},
      {"idle with the outcome failed",
       false,
       {st(PrinterState::paused, 0.4),
        st(PrinterState::idle, std::nullopt, std::nullopt, PrintOutcome::failed, "Thermal runaway")},
       JobStatus::failed,
       0.4,
       "Thermal runaway",
       {"Print failed on Voron", "Thermal runaway"}},
      {"idle with the outcome cancelled",
       false,
       {st(PrinterState::printing, 0.2), st(PrinterState::idle, std::nullopt, std::nullopt, PrintOutcome::cancelled)},
       JobStatus::cancelled,
       0.2,
       std::nullopt,
       {"Cancelled on Voron", "benchy.3mf"}},
      {"idle with the outcome done",
       false,
       {st(PrinterState::printing, 0.5), st(PrinterState::idle, std::nullopt, std::nullopt, PrintOutcome::done)},
       JobStatus::done,
       1.0,
       std::nullopt,
       {"Finished on Voron", "benchy.3mf (under a minute)"}},
      {"resumed, idle without an outcome",
       true,
       {st(PrinterState::idle)},
       JobStatus::failed,
       std::nullopt,
       restarted,
       {"Print failed on Voron", restarted}},
      {"resumed, idle failed without a message",
       true,
       {st(PrinterState::idle, std::nullopt, std::nullopt, PrintOutcome::failed)},
       JobStatus::failed,
       std::nullopt,
       std::nullopt,
       {"Print failed on Voron", "benchy.3mf"}},
      {"resumed, finished",
       true,
       {st(PrinterState::finished)},
       JobStatus::done,
       1.0,
       std::nullopt,
       {"Finished on Voron", "benchy.3mf (under a minute)"}},
      {"started print over before the first status",
       false,
       {st(PrinterState::finished, 1.0, std::nullopt, PrintOutcome::done)},
       JobStatus::done,
       1.0,
       std::nullopt,
       {"Finished on Voron", "benchy.3mf (under a minute)"},
       true},
      {"started print still idle past the start time-out",
       false,
       {st(PrinterState::idle)},
       JobStatus::failed,
       std::nullopt,
       "Voron didn't start the print",
       {"Print failed on Voron", "Voron didn't start the print"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case, so no report, script position or start time carries over.
    Rig rig(c.steps);
    rig.watch(c.resumed, c.start_confirmed);
    const JobReport last = rig.last_report();
    EXPECT_EQ(last.status, c.status);
    EXPECT_EQ(last.progress, c.progress);
    EXPECT_EQ(last.error, c.error);
    // No end, good or bad, may leave a time left in the final report.
    EXPECT_EQ(last.time_left_seconds, std::nullopt);
    // Comparing the whole list also rules out a second notice, and the next check does the same
    // for the unwatch.
    EXPECT_EQ(rig.reporter->notices(), std::vector<Notice>{c.notice});
    EXPECT_EQ(rig.reporter->unwatched(), std::vector<std::string>{"j1"});
    // A print that ends by itself must not make the watcher send a cancel to the printer.
    EXPECT_EQ(rig.adapter->cancel_calls(), 0);
  }
}

TEST(WatchPrint, OfflineFailedAndSilentCallsNeverTripTheStartTimeOut) {
  std::vector<StatusStep> steps;
  // Twelve polls at an offline printer add to the time spent without seeing the print, and none of
  // them may count as a failed start.
  for (int i = 0; i < 12; ++i) steps.push_back(st(PrinterState::offline));
  steps.push_back(AdapterError::unreachable("connection refused"));
  // This call ends when the caller's time limit cancels its token; the bound of 150 ms alone is
  // five times the start time-out set below.
  steps.push_back(Hang{});
  steps.push_back(st(PrinterState::needs_approval));
  steps.push_back(st(PrinterState::printing, 0.1));
  steps.push_back(st(PrinterState::finished));
  Rig rig(steps);
  rig.env.start_timeout = 30ms;  // well below the time the calls above take
  const auto t0 = std::chrono::steady_clock::now();
  rig.watch(false);
  // Shows that the time-out really passed during the run; otherwise the good end would prove
  // nothing.
  EXPECT_GT(std::chrono::steady_clock::now() - t0, rig.env.start_timeout);
  EXPECT_EQ(rig.last_report().status, JobStatus::done);
  // The failed call and the silent one reached nobody; the rest did.
  EXPECT_EQ(rig.reporter->printer_statuses().size(), 15u);
}

TEST(WatchPrint, ReportsAreThinnedByProgressAndTimeLeft) {
  // Each status is measured against the last one reported, not the last one read. After 0.10 the
  // steps to 0.102 and 0.104 are too small; 0.106 is 0.006 away and goes out, though it is just
  // 0.002 from its neighbour. Then 940 is 60 s from 1000 and is sent, while 900 is 40 s from 940
  // and isn't. Values that disappear count as a change.
  Rig rig({st(PrinterState::printing, 0.10, 1000), st(PrinterState::printing, 0.102, 1000),
           st(PrinterState::printing, 0.104, 1000), st(PrinterState::printing, 0.106, 1000),
           st(PrinterState::paused, 0.106, 940), st(PrinterState::printing, 0.106, 900),
           st(PrinterState::printing, std::nullopt, std::nullopt), st(PrinterState::finished)});
  rig.watch(false);
  std::vector<std::pair<std::optional<double>, std::optional<std::uint64_t>>> got;
  for (const auto& r : rig.reporter->reports()) {
    // Leaves out the final report, which is sent whatever the step size.
    if (r.status == JobStatus::printing) got.emplace_back(r.progress, r.time_left_seconds);
  }
  const std::vector<std::pair<std::optional<double>, std::optional<std::uint64_t>>> want{{0.10, 1000},
                                                                                         {0.106, 1000},
                                                                                         {0.106, 940},
                                                                                         {std::nullopt, std::nullopt}};
  EXPECT_EQ(got, want);
  // The last progress seen is kept although the last status had none.
  EXPECT_EQ(rig.last_report().status, JobStatus::done);
}

TEST(WatchPrint, FirstPollsAreQuickUntilThePrintIsSeen) {
  Rig rig({st(PrinterState::idle), st(PrinterState::idle), st(PrinterState::idle), st(PrinterState::printing, 0.1),
           st(PrinterState::finished)});
  // Far longer than the quick polls, which short_timings holds to 5 ms, so the elapsed time tells
  // which kind of wait was used.
  rig.env.poll_interval = 300ms;
  // Long enough that the three idle reads can't end the job as not started.
  rig.env.start_timeout = 10s;
  const auto t0 = std::chrono::steady_clock::now();
  rig.watch(false);
  const auto took = std::chrono::steady_clock::now() - t0;
  // Four short waits before the print is seen, then one poll interval (five would be 1.5 s).
  EXPECT_GE(took, 300ms);
  // Leaves a slow machine some slack over the 300 ms expected, and still lies below the 1.5 s of
  // five full intervals.
  EXPECT_LT(took, 1000ms);
  EXPECT_EQ(rig.last_report().status, JobStatus::done);
}

// The user's cancel while the print is watched; a printer with nothing to cancel has its state
// read once more, and that state says how the job ended.
TEST(WatchPrint, JobCancelCancelsThePrint) {
  struct Case {
    const char* name;
    // What the printer answers to the cancel: success, a refusal, or no print to cancel.
    adapters::AdapterResult<void> cancel;
    std::vector<StatusStep> after;  // the printer's statuses from the cancel on
    JobStatus status;
    // The progress from before the cancel: the read after it may say 0.3, but the report keeps
    // 0.25. The finished case shows 1.0, as a done job does.
    std::optional<double> progress;
    std::optional<std::string> error;
    Notice notice;
  };
  // Shared by the rows where the printer has no print; what their `after` status says is then all
  // that decides the end.
  const auto nothing = std::unexpected(AdapterError::no_print());
  const Case cases[] = {
      {"cancelled", {}, {}, JobStatus::cancelled, 0.25, std::nullopt, {"Cancelled on Voron", "benchy.3mf"}},
      {"cancel refused",
       std::unexpected(AdapterError::busy()),
       {},
       JobStatus::failed,
       0.25,
       "Couldn't cancel: Voron is busy with another print.",
       {"Print failed on Voron", "Couldn't cancel: Voron is busy with another print."}},
      {"nothing to cancel: it had finished",
       nothing,
       {st(PrinterState::finished, 1.0, std::nullopt, PrintOutcome::done)},
       JobStatus::done,
       1.0,
       std::nullopt,
       {"Finished on Voron", "benchy.3mf (under a minute)"}},
      {"nothing to cancel: idle",
       nothing,
       {st(PrinterState::idle)},
       JobStatus::cancelled,
       0.25,
       std::nullopt,
       {"Cancelled on Voron", "benchy.3mf"}},
      {"nothing to cancel: cancelling already",
       nothing,
       {st(PrinterState::printing, 0.3, std::nullopt, PrintOutcome::cancelled, "Cancelling")},
       JobStatus::cancelled,
       0.25,
       std::nullopt,
       {"Cancelled on Voron", "benchy.3mf"}},
      {"nothing to cancel: the state unreadable",
       nothing,
       {AdapterError::unreachable("timed out")},
       JobStatus::cancelled,
       0.25,
       std::nullopt,
       {"Cancelled on Voron", "benchy.3mf"}},
      {"nothing to cancel: in error",
       nothing,
       {st(PrinterState::error, std::nullopt, std::nullopt, PrintOutcome::failed, "Thermal runaway")},
       JobStatus::failed,
       0.25,
       "Thermal runaway",
       {"Print failed on Voron", "Thermal runaway"}},
      {"nothing to cancel, yet printing",
       nothing,
       {st(PrinterState::printing, 0.3)},
       JobStatus::failed,
       0.25,
       "Couldn't cancel: Voron has no print to cancel.",
       {"Print failed on Voron", "Couldn't cancel: Voron has no print to cancel."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The single printing step repeats, so the watch would go on without end if the cancel didn't
    // stop it.
    Rig rig({st(PrinterState::printing, 0.25)});
    // Both setters must come before the task starts, because they write without a lock.
    rig.adapter->set_cancel_result(c.cancel);
    rig.adapter->set_steps_after_cancel(c.after);
    // On a task of its own, because the watch blocks and the cancel has to come from this thread.
    // The lambda uses the rig by reference, so the task has to be over before the rig goes away.
    auto task = rt::spawn("watch", [&] { rig.watch(false); });
    // Cancelling before the first report could leave the watch without the 0.25 that the cases
    // expect.
    ASSERT_TRUE(rig.reporter->wait([](const RecordingReporter& r) { return !r.reports().empty(); }));
    // A regular poll can still slip in between this reading and the cancel. The limits below are
    // therefore one higher than the calls the cancel itself causes: 1 instead of 0, and 2 instead
    // of 1.
    const int calls_before = rig.adapter->status_calls();
    // Cancels the job's token alone; the session goes on, which is what makes this a cancel and
    // not a shutdown.
    rig.job.cancel();
    ASSERT_TRUE(task.wait_for(10s));
    // Sent exactly once, so a refused cancel isn't tried again.
    EXPECT_EQ(rig.adapter->cancel_calls(), 1);
    // One more status call after a cancel with nothing to cancel; none after the others.
    EXPECT_LE(rig.adapter->status_calls() - calls_before, c.after.empty() ? 1 : 2);
    const JobReport last = rig.last_report();
    EXPECT_EQ(last.status, c.status);
    EXPECT_EQ(last.progress, c.progress);
    EXPECT_EQ(last.error, c.error);
    EXPECT_EQ(rig.reporter->notices(), std::vector<Notice>{c.notice});
    EXPECT_EQ(rig.reporter->unwatched(), std::vector<std::string>{"j1"});
  }
}

TEST(WatchPrint, SessionEndLeavesThePrintAndTheWatchedJob) {
  Rig rig({st(PrinterState::printing, 0.25)});
  auto task = rt::spawn("watch", [&] { rig.watch(false); });
  ASSERT_TRUE(rig.reporter->wait([](const RecordingReporter& r) { return !r.reports().empty(); }));
  // Ends the session while the print is running. The watch has to return without telling the
  // printer anything.
  rig.session.cancel();
  ASSERT_TRUE(task.wait_for(10s));
  EXPECT_EQ(rig.adapter->cancel_calls(), 0);
  // Just the first report: the repeated status is thinned out, and leaving the print makes no
  // final report.
  EXPECT_EQ(rig.reporter->reports().size(), 1u);
  // The job stays watched because the print goes on; a later watch can take it up as resumed.
  EXPECT_TRUE(rig.reporter->unwatched().empty());
  EXPECT_TRUE(rig.reporter->notices().empty());
}

TEST(FinishJob, DoneNoticeSaysHowLongThePrintTook) {
  struct Case {
    std::uint64_t ago;
    const char* body;
  };
  // 12300 s is 3 h (10800) and 1500 s, which is 25 min. 7230 s is 2 h and 30 s: the seconds are
  // dropped and zero minutes aren't shown. 59 s is less than a full minute.
  const Case cases[] = {{12300, "benchy.3mf (3 h 25 min)"},
                        {7230, "benchy.3mf (2 h)"},
                        {59, "benchy.3mf (under a minute)"}};
  for (const auto& c : cases) {
    RecordingReporter reporter;
    // The last progress is given as 0.7, yet a done job must be reported as 1.0.
    finish_job(reporter, {"j1", "p1", "benchy.3mf", unix_now() - c.ago}, kPrinter, JobStatus::done, std::nullopt, 0.7);
    EXPECT_EQ(reporter.notices(), (std::vector<Notice>{{"Finished on Voron", c.body}}));
    EXPECT_EQ(reporter.reports().at(0).progress, 1.0);
  }
  // A start time in the future counts as no time at all.
  RecordingReporter reporter;
  // The times are unsigned seconds, so a plain "now minus start" would wrap round to a huge
  // duration. No known progress is passed either.
  finish_job(reporter, {"j1", "p1", "b.3mf", unix_now() + 5000}, kPrinter, JobStatus::done, std::nullopt, std::nullopt);
  EXPECT_EQ(reporter.notices().at(0).body, "b.3mf (under a minute)");
}

TEST(AdapterErrorText, EachVariant) {
  // The detail given to the error, "connection refused", doesn't appear in the text; the user gets
  // the general advice instead.
  EXPECT_EQ(adapter_error_text(AdapterError::unreachable("connection refused"), kPrinter),
            "Couldn't reach Voron. Check that it's on and on the same network as this computer.");
  EXPECT_EQ(adapter_error_text(AdapterError::refused(), kPrinter),
            "Voron refused the password or API key. Update it on quillforge.app.");
  EXPECT_EQ(adapter_error_text(AdapterError::busy(), kPrinter), "Voron is busy with another print.");
  // The texts of `answer` and `other` pass through unchanged, without the printer's name. The
  // remaining kinds build a sentence round the name.
  EXPECT_EQ(adapter_error_text(AdapterError::answer("Moonraker answered 500: boom"), kPrinter),
            "Moonraker answered 500: boom");
  EXPECT_EQ(adapter_error_text(AdapterError::other("disk full"), kPrinter), "disk full");
  EXPECT_EQ(adapter_error_text(AdapterError::no_print(), kPrinter), "Voron has no print to cancel.");
}

// ---------------------------------------------------------------- hand-off

api::Job print_job(std::optional<api::PrinterConfig> printer) {
  // A queued print job with the id "j1", which is also the name of the folder put_file makes. The
  // printer can be left out, for the case without one and for the jobs that open a slicer.
  api::Job job;
  job.id = "j1";
  job.action = api::JobAction::print;
  job.status = JobStatus::queued;
  job.printer = std::move(printer);
  job.file = {"https://files.example/benchy.3mf", "benchy.3mf", "3mf", std::nullopt};
  return job;
}

api::PrinterConfig voron() {
  api::PrinterConfig p;
  // The id by which credentials are looked up and the watched job is recorded; texts for the user
  // show the name instead.
  p.id = "p1";
  p.kind = api::PrinterKind::moonraker;
  p.name = kPrinter;
  p.host = "127.0.0.1";
  return p;
}

// Lays the file out as <jobs folder>/j1/benchy.3mf, a folder for the job alone, so removing it
// touches no other job.
std::filesystem::path put_file(const Rig& rig) {
  const auto folder = rig.env.jobs_folder / "j1";
  std::filesystem::create_directories(folder);
  const auto file = folder / "benchy.3mf";
  // The unnamed stream is closed at the end of this statement, so the contents are on file before
  // the path is returned.
  std::ofstream(file) << "G28\n";
  return file;
}

TEST(HandOffPrint, StartedPrintIsWatchedAndItsFolderRemoved) {
  Rig rig({st(PrinterState::printing, 0.5), st(PrinterState::finished)});
  api::Credentials creds;
  creds.api_key = "k";
  std::vector<std::string> looked_up;
  // Captures local variables by reference, which works because hand_off runs on this thread and
  // returns before they go away.
  rig.env.credentials = [&](const std::string& id) -> std::optional<api::Credentials> {
    looked_up.push_back(id);
    return creds;
  };
  const auto file = put_file(rig);
  const auto before = unix_now();
  // Runs the whole way: credentials, adapter, send, the first report and notice, then the watch.
  // It returns once the print has ended.
  hand_off(rig.env, print_job(voron()), file, rig.job);

  // Looked up exactly once, by the printer's id.
  EXPECT_EQ(looked_up, std::vector<std::string>{"p1"});
  ASSERT_EQ(rig.factory->calls().size(), 1u);
  EXPECT_EQ(rig.factory->calls()[0].first, voron());
  // The credentials found must reach the factory as they are, next to the printer's full
  // configuration.
  EXPECT_EQ(rig.factory->calls()[0].second, creds);
  EXPECT_EQ(rig.adapter->sent(), (std::vector<std::pair<std::filesystem::path, std::string>>{{file, "benchy.3mf"}}));

  const auto reports = rig.reporter->reports();
  // At least the hand-off's own report and the final one; the watcher's report at 0.5 comes
  // between them.
  ASSERT_GE(reports.size(), 2u);
  // Sent by the hand-off itself before any status is known, hence a progress of 0.0 where the
  // watcher's first report would show 0.5.
  EXPECT_EQ(reports.front(), (JobReport{"j1", JobStatus::printing, 0.0, std::nullopt, std::nullopt}));
  EXPECT_EQ(reports.back().status, JobStatus::done);
  const auto notices = rig.reporter->notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0], (Notice{"Started on Voron", "benchy.3mf"}));
  EXPECT_EQ(notices[1].title, "Finished on Voron");
  const auto watched = rig.reporter->watched();
  ASSERT_EQ(watched.size(), 1u);
  EXPECT_EQ(watched[0].job_id, "j1");
  EXPECT_EQ(watched[0].printer_id, "p1");
  EXPECT_EQ(watched[0].file_name, "benchy.3mf");
  // The exact second isn't known, so the start time is held between a reading taken before the
  // hand-off and one taken now.
  EXPECT_GE(watched[0].started_at_unix, before);
  EXPECT_LE(watched[0].started_at_unix, unix_now());
  // The job's own folder goes, but the jobs folder above it has to stay for other jobs.
  EXPECT_FALSE(std::filesystem::exists(file.parent_path()));
  EXPECT_TRUE(std::filesystem::exists(rig.env.jobs_folder));
}

TEST(HandOffPrint, EndsWithoutWatching) {
  // The ways a print job can end at the hand-off: one report, no watched job and no status call.
  struct Case {
    const char* name;
    bool has_printer;
    std::optional<adapters::AdapterResult<adapters::Handover>> send;  // none: the send waits for the job token
    JobStatus status;
    std::optional<std::string> error;
    // Empty for a job without a printer and for one the user cancelled; a failed send and a
    // hand-over to another program each give one notice.
    std::vector<Notice> notices;
  };
  const std::string unreachable = "Couldn't reach Voron. Check that it's on and on the same network as this computer.";
  // The row without a printer is set up with a send that would succeed, so its failure can't come
  // from the send.
  const Case cases[] = {
      {"no printer", false, adapters::Handover::started, JobStatus::failed, "The job has no printer", {}},
      {"send refused",
       true,
       adapters::AdapterResult<adapters::Handover>(std::unexpected(AdapterError::refused())),
       JobStatus::failed,
       "Voron refused the password or API key. Update it on quillforge.app.",
       {{"Couldn't print on Voron", "Voron refused the password or API key. Update it on quillforge.app."}}},
      {"printer unreachable",
       true,
       adapters::AdapterResult<adapters::Handover>(std::unexpected(AdapterError::unreachable("x"))),
       JobStatus::failed,
       unreachable,
       {{"Couldn't print on Voron", unreachable}}},
      {"handed to another program",
       true,
       adapters::Handover::elsewhere,
       JobStatus::handed_off,
       std::nullopt,
       {{"Sent to Bambu Connect", "benchy.3mf: check the plate and filament in Bambu Connect, then press Print."}}},
      {"cancelled during the send", true, std::nullopt, JobStatus::cancelled, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // A row without a result makes the send block until the job's token is cancelled, or for 10 s
    // at most.
    if (c.send) {
      rig.adapter->set_send_result(*c.send);
    } else {
      rig.adapter->set_send_blocks();
    }
    const auto file = put_file(rig);
    // Needs its own task for the blocking row, where this thread must stay free to cancel.
    auto task = rt::spawn("hand-off", [&] {
      hand_off(rig.env, print_job(c.has_printer ? std::optional(voron()) : std::nullopt), file, rig.job);
    });
    // The cancel may come before hand_off has reached the send; the row expects the same end
    // either way.
    if (!c.send) rig.job.cancel();  // the send waits for it
    ASSERT_TRUE(task.wait_for(10s));
    // The whole list is compared, so a "printing 0.0" report sent before the send succeeded would
    // fail here.
    EXPECT_EQ(rig.reporter->reports(), (std::vector<JobReport>{{"j1", c.status, std::nullopt, std::nullopt, c.error}}));
    EXPECT_EQ(rig.reporter->notices(), c.notices);
    EXPECT_TRUE(rig.reporter->watched().empty());
    // A send that failed, was cancelled or went elsewhere leaves nothing to poll.
    EXPECT_EQ(rig.adapter->status_calls(), 0);
    // The file stays where it is (another program may read it from there).
    EXPECT_TRUE(std::filesystem::exists(file));
  }
}

// Reuses the print job without a printer, so these cases also show that opening a file needs none.
api::Job open_job(std::optional<api::Slicer> slicer) {
  api::Job job = print_job(std::nullopt);
  job.action = api::JobAction::open;
  job.slicer = slicer;
  return job;
}

TEST(HandOffOpen, Table) {
  // Two installs of the same slicer that differ just in their path, so a check can tell which one
  // was picked.
  const launcher::FoundSlicer prusa{launcher::Executable{"/opt/prusa/prusa-slicer"}, api::Slicer::prusaslicer};
  const launcher::FoundSlicer prusa2{launcher::Executable{"/opt/other/prusa-slicer"}, api::Slicer::prusaslicer};
  struct Case {
    const char* name;
    std::optional<api::Slicer> slicer;
    std::optional<std::string> opener_error;
    JobStatus status;
    std::optional<std::string> error;
    std::vector<Notice> notices;
  };
  // A failed open gives a report with the error but no notice, unlike a failed send to a printer.
  // The opener's own error text is passed on word for word.
  const Case cases[] = {
      {"no slicer chosen", std::nullopt, std::nullopt, JobStatus::failed, "No slicer was chosen", {}},
      {"slicer not installed",
       api::Slicer::orcaslicer,
       std::nullopt,
       JobStatus::failed,
       "OrcaSlicer isn't installed on this computer",
       {}},
      {"opener fails",
       api::Slicer::prusaslicer,
       "couldn't open PrusaSlicer: No such file or directory",
       JobStatus::failed,
       "couldn't open PrusaSlicer: No such file or directory",
       {}},
      {"opened",
       api::Slicer::prusaslicer,
       std::nullopt,
       JobStatus::handed_off,
       std::nullopt,
       {{"Opened in PrusaSlicer", "benchy.3mf"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    int listed = 0;
    // Lists just the two PrusaSlicer installs, so the row that asks for OrcaSlicer finds no match
    // and fails as not installed.
    rig.env.slicers = [&] {
      ++listed;
      return std::vector<launcher::FoundSlicer>{prusa, prusa2};
    };
    // The opener goes on failing once this is set, and it must be set before hand_off runs.
    if (c.opener_error) rig.opener->fail_with(*c.opener_error);
    const auto file = put_file(rig);
    // No task is needed here, since the recording opener returns at once.
    hand_off(rig.env, open_job(c.slicer), file, rig.job);
    EXPECT_EQ(rig.reporter->reports(), (std::vector<JobReport>{{"j1", c.status, std::nullopt, std::nullopt, c.error}}));
    EXPECT_EQ(rig.reporter->notices(), c.notices);
    const auto opened = rig.opener->opened();
    if (c.slicer == api::Slicer::prusaslicer) {
      // Holds for the failing opener too: after the error the second install isn't tried.
      ASSERT_EQ(opened.size(), 1u);
      EXPECT_EQ(opened[0].first, file);
      EXPECT_EQ(opened[0].second, prusa);  // the first one found
    } else {
      // Without a chosen or an installed slicer the opener must not be called at all.
      EXPECT_TRUE(opened.empty());
    }
    // The folder is kept in every row, also after a successful open, because the slicer reads the
    // file from there.
    EXPECT_TRUE(std::filesystem::exists(file));
  }
}

}  // namespace
}  // namespace vesk::runner
