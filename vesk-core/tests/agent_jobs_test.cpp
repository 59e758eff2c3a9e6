// Job claiming, the job task, the runner's environment and reporter, and the resume of watched
// prints, on an agent built by new_agent against the fake service and a fake Moonraker.

#include <gtest/gtest.h>

#include <fstream>

#include "agent/job_queue.hpp"
#include "agent/jobs.hpp"
#include "agent/printers.hpp"
#include "agent/unlink.hpp"
#include "agent_linked_fixture.hpp"
#include "fakes/fake_printers.hpp"
#include "runner/handoff.hpp"

using namespace vesk;
using namespace vesk::agent::testing;
using api::JobStatus;
using runner::JobReport;

namespace {

// Sets no host or port, unlike moonraker() below: it serves the tests that need a printer listed
// under an id, not one that answers.
api::PrinterConfig bambu(std::string id, std::string name = "X1") {
  api::PrinterConfig c;
  c.id = std::move(id);
  c.kind = api::PrinterKind::bambu_connect;
  c.name = std::move(name);
  c.serial = "SER1";
  return c;
}

// Host and port come from the running fake, so an adapter made from this config talks to that fake
// and to no real printer.
api::PrinterConfig moonraker(std::string id, const fakes::FakeMoonraker& printer, std::string name = "Voron") {
  api::PrinterConfig c;
  c.id = std::move(id);
  c.kind = api::PrinterKind::moonraker;
  c.name = std::move(name);
  c.host = printer.host();
  c.port = printer.port();
  return c;
}

// One print at two moments, told as Moonraker's printer objects: here half done, in kComplete
// finished. Both name benchy.gcode, the file of the watched job in the resume test, so that the
// two replies read as the same print moving on.
constexpr const char* kPrinting =
    R"({"webhooks":{"state":"ready"},"print_stats":{"state":"printing","filename":"benchy.gcode","print_duration":60.0,"message":""},"virtual_sdcard":{"progress":0.5}})";
constexpr const char* kComplete =
    R"({"webhooks":{"state":"ready"},"print_stats":{"state":"complete","filename":"benchy.gcode","print_duration":120.0,"message":""},"virtual_sdcard":{"progress":1.0}})";

// Binary mode keeps the bytes as they are on disk. A file that can't be opened reads as an empty
// string and raises nothing.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

// ---------------------------------------------------------------- claiming

TEST(ClaimJob, RunningAndFinishedAreRefusedAndTokensHangUnderTheSession) {
  LinkedAgent la;
  auto& agent = *la.agent;
  const auto session = la.begin_session();

  // A claim hands out two tokens: the session's own, and one for the job that hangs below it. The
  // job token is also stored in running_jobs under the id, which lets other code cancel the job by
  // its id.
  auto first = agent::claim_job(agent, "j1");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->session_token.same_as(session));
  // A refused claim must leave the map alone. Had it put in a new token, the job already running
  // would hold one that nobody could reach through the map any more.
  EXPECT_FALSE(agent::claim_job(agent, "j1")) << "a running id is refused";
  EXPECT_TRUE(first->job_token.same_as(agent.running_jobs.lock()->at("j1"))) << "the entry is unchanged";

  // Put in by hand, with no report and no claim before it, so the finished set alone is what
  // refuses j2.
  agent.finished_jobs.lock()->insert("j2");
  EXPECT_FALSE(agent::claim_job(agent, "j2")) << "a finished id is refused";
  EXPECT_FALSE(agent.running_jobs.lock()->contains("j2"));

  // Cancelling the session cancels the job, not the other way round.
  auto other = agent::claim_job(agent, "j3");
  ASSERT_TRUE(other);
  other->job_token.cancel();
  // j1 and j3 are siblings below one session token: cancelling j3 goes neither up to the session
  // nor across to j1.
  EXPECT_FALSE(session.is_cancelled());
  EXPECT_FALSE(first->job_token.is_cancelled());
  session.cancel();
  EXPECT_TRUE(first->job_token.is_cancelled());
}

TEST(ClaimJob, WithoutASessionTheJobGetsAStandAloneToken) {
  LinkedAgent la;
  auto& agent = *la.agent;
  // Precondition of the test: the session slot is empty, so claim_job has to make a session token
  // for this claim alone and hang the job token below it.
  ASSERT_FALSE(*agent.session_token.lock());
  auto claim = agent::claim_job(agent, "j1");
  ASSERT_TRUE(claim);
  EXPECT_FALSE(agent.session_token.lock()->has_value()) << "the stand-alone token is not stored";
  // The stand-alone token is no child of shutdown_token, so stopping the agent doesn't reach this
  // job. Whoever holds the claim has to cancel its session token.
  agent.shutdown_token.cancel();
  EXPECT_FALSE(claim->session_token.is_cancelled());
  EXPECT_FALSE(claim->job_token.is_cancelled());
  claim->session_token.cancel();
  EXPECT_TRUE(claim->job_token.is_cancelled());
}

// An id is held in two places: running_jobs while its task lives, and finished_jobs after a
// terminal report. Only the second outlasts the task, so a job that ended without a report can be
// claimed again.
TEST(StartJob, OncePerIdWhileRunningFreeAfterwardsRefusedAfterATerminalReport) {
  LinkedAgent la;
  auto& agent = *la.agent;
  la.begin_session();
  // The job's fetch is held up so the task is still running when the second start comes.
  la.svc.script("/api/vesk/jobs/j1", {.status = 404, .delay = 400ms});
  agent::start_job(la.agent, "j1");
  ASSERT_TRUE(la.job_running("j1"));
  EXPECT_EQ(la.snapshot().active_jobs, 1u);
  // The token serves as the identity of the claim: had the second start claimed j1 anew, the map
  // would hold a different one.
  const auto token = agent.running_jobs.lock()->at("j1");
  agent::start_job(la.agent, "j1");
  EXPECT_TRUE(token.same_as(agent.running_jobs.lock()->at("j1")));

  // The job isn't there: the task ends without a report, releases the id and wakes the report
  // loop.
  ASSERT_TRUE(eventually([&] { return !la.job_running("j1"); }));
  // Waited for and not read once, since the test may look between the release of the id and the
  // snapshot that shows it.
  EXPECT_TRUE(la.wait_snapshot([](const auto& s) { return s.active_jobs == 0; }));
  EXPECT_TRUE(agent.report_wake.has_permit());
  EXPECT_TRUE(la.job_reports().empty());
  EXPECT_TRUE(agent::claim_job(agent, "j1")) << "free again";

  // A terminal report keeps the id out for the rest of the run, an unlink included.
  auto env = agent::make_runner_env(la.agent, rt::CancellationToken());
  // j2 was never claimed here: the status in the report is enough to put the id among the finished
  // ones.
  env.reporter->update_job(JobReport{"j2", JobStatus::done});
  // The unlink and the new session give the agent a fresh link, so a refusal of j2 afterwards can
  // only come from the finished set, which forget_link leaves as it is.
  agent::forget_link(agent, agent::UnlinkedBy::user);
  la.begin_session();
  EXPECT_FALSE(agent::claim_job(agent, "j2"));
  agent::start_job(la.agent, "j2");
  EXPECT_FALSE(la.job_running("j2"));
  // No fetch at all: the id is refused before the service is asked about the job.
  EXPECT_EQ(la.svc.count("GET", "/api/vesk/jobs/j2"), 0u);
}

// An ending task releases its id only if the map still holds the token it was started with. Here
// the entry for j1 goes from the old token to none to the new one. Removing it by id alone would
// free j1 while the new job is under way, and a third claim would then start the same job twice.
TEST(JobTask, EndingTaskLeavesAnEntryClaimedAgainByAnotherTask) {
  LinkedAgent la;
  auto& agent = *la.agent;
  const auto session = la.begin_session();
  auto old_claim = agent::claim_job(agent, "j1");
  ASSERT_TRUE(old_claim);
  // An unlink empties the map; a new session claims the id again before the old task ends.
  old_claim->job_token.cancel();
  agent.running_jobs.lock()->clear();
  auto new_claim = agent::claim_job(agent, "j1");
  ASSERT_TRUE(new_claim);

  // Called directly, so the task runs on the test's thread and is over when the checks below look.
  agent::run_job_task("j1", la.agent, session, old_claim->job_token);  // 404: ends at once
  ASSERT_TRUE(la.job_running("j1"));
  EXPECT_TRUE(new_claim->job_token.same_as(agent.running_jobs.lock()->at("j1")));
  // The report loop is woken even though the entry wasn't this task's to remove.
  EXPECT_TRUE(agent.report_wake.has_permit());
}

// A 401 speaks only for the session the job was claimed under. If that is still the current one,
// the link is dropped and the user told. If a new pairing has taken its place, the refusal
// concerns the old token, and acting on it would throw away a good new link.
TEST(JobTask, UnauthorisedFetchForgetsTheLinkOnlyForTheCurrentSession) {
  struct Case {
    const char* what;
    bool stale;  // the session ended (a new pairing) while the fetch was under way
  };
  for (const auto c : {Case{"current session", false}, Case{"stale session", true}}) {
    SCOPED_TRACE(c.what);
    LinkedAgent la;
    auto& agent = *la.agent;
    // Subscribed before the task runs, because a notice sent while nobody listens is dropped.
    auto notices = agent.notices.subscribe();
    const auto session = la.begin_session();
    auto claim = agent::claim_job(agent, "j1");
    ASSERT_TRUE(claim);
    if (c.stale) {
      // Cancelling the session cancels the claim's job token too, as its child. begin_session then
      // fills the slot with another session, so claim->session_token is no longer the agent's
      // current one when the 401 comes.
      session.cancel();
      la.begin_session();
    }
    la.svc.script("/api/vesk/jobs/j1", {.status = 401});
    agent::run_job_task("j1", la.agent, claim->session_token, claim->job_token);
    const auto snap = la.snapshot();
    if (c.stale) {
      EXPECT_EQ(snap.link, api::LinkState::linked);
      EXPECT_FALSE(snap.unlinked_by_server);
      EXPECT_TRUE(agent.api->has_token());
      // Absence can only be shown within a time: 50 ms without a notice counts as none, while the
      // other case allows up to 1 s for one to arrive.
      EXPECT_FALSE(notices.recv(rt::CancellationToken(), 50ms));
    } else {
      EXPECT_EQ(snap.link, api::LinkState::unlinked);
      EXPECT_TRUE(snap.unlinked_by_server);
      EXPECT_FALSE(agent.api->has_token());
      auto notice = notices.recv(rt::CancellationToken(), 1s);
      ASSERT_TRUE(notice);
      EXPECT_EQ(notice->title, "This computer was unlinked");
    }
    // The id is released in both cases; otherwise the job could not be claimed under the new
    // session.
    EXPECT_FALSE(la.job_running("j1"));
  }
}

// ---------------------------------------------------------------- pending reports

TEST(UpsertJobReport, SameStatusReplacesTheNewestEntryOtherwiseAppends) {
  // upsert_job_report looks for the newest entry with the report's id. If its status is the same,
  // the report takes its place in the list; otherwise the report goes to the end. The list is thus
  // a history of status changes, with the latest progress for each.
  const auto A = [](JobStatus s, std::optional<double> p = std::nullopt) { return JobReport{"A", s, p}; };
  const auto B = [](JobStatus s, std::optional<double> p = std::nullopt) { return JobReport{"B", s, p}; };
  struct Case {
    const char* what;
    std::vector<JobReport> list;
    JobReport report;
    std::vector<JobReport> expected;
  };
  // In the fourth case the newest A is failed, so printing 0.5 is appended although an older
  // printing entry exists. Overwriting that older one would move a late report ahead of failed and
  // change the order in which things happened. The third case shows the opposite: B comes later in
  // the list but has another id, so A is still replaced at index 0.
  const std::vector<Case> cases = {
      {"progress of one status keeps the latest",
       {A(JobStatus::sending), A(JobStatus::printing, 0.1)},
       A(JobStatus::printing, 0.2),
       {A(JobStatus::sending), A(JobStatus::printing, 0.2)}},
      {"a change of status is a new entry",
       {A(JobStatus::sending), A(JobStatus::printing, 0.1)},
       A(JobStatus::done),
       {A(JobStatus::sending), A(JobStatus::printing, 0.1), A(JobStatus::done)}},
      {"replaced in place ahead of other jobs",
       {A(JobStatus::printing), B(JobStatus::printing)},
       A(JobStatus::printing, 0.3),
       {A(JobStatus::printing, 0.3), B(JobStatus::printing)}},
      {"only the newest entry of the id is looked at",
       {A(JobStatus::printing, 0.1), A(JobStatus::failed)},
       A(JobStatus::printing, 0.5),
       {A(JobStatus::printing, 0.1), A(JobStatus::failed), A(JobStatus::printing, 0.5)}},
      {"an empty list", {}, B(JobStatus::queued), {B(JobStatus::queued)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The list is changed in place and the cases are const, so each round works on a copy.
    auto list = c.list;
    agent::upsert_job_report(list, c.report);
    EXPECT_EQ(list, c.expected);
  }
}

// ---------------------------------------------------------------- the runner's side

TEST(RunnerEnv, FilledFromTheAgent) {
  LinkedAgent la;
  auto& agent = *la.agent;
  // Only the kind is set: the test counts slicers and starts none.
  launcher::FoundSlicer slicer;
  slicer.slicer = api::Slicer::prusaslicer;
  agent.environment.lock()->slicers = {slicer};
  ASSERT_TRUE(agent::save_printer_credentials(*agent.secrets, agent.paths.server_key, "p1",
                                              api::Credentials{"key-1", std::nullopt, std::nullopt}));
  const auto session = la.begin_session();

  const auto env = agent::make_runner_env(la.agent, session);
  EXPECT_EQ(env.jobs_folder, agent.paths.cache_dir / "jobs");
  EXPECT_EQ(env.poll_interval, agent.timings.job_poll_interval);
  EXPECT_EQ(env.start_timeout, agent.timings.job_start_timeout);
  // Compared as a pointer: the runner shares the agent's client, so a token set or dropped on the
  // agent holds for the runner as well.
  EXPECT_EQ(env.api, agent.api);
  EXPECT_EQ(env.adapters, agent.adapters);
  EXPECT_TRUE(env.session_token.same_as(session));
  EXPECT_EQ(env.credentials("p1"), (api::Credentials{"key-1", std::nullopt, std::nullopt}));
  EXPECT_EQ(env.credentials("p2"), std::nullopt);
  // Text that isn't JSON, stored directly under a printer's key: the server key, then /printer/,
  // then the id. A secret that can't be parsed gives the same answer as one that isn't there.
  ASSERT_TRUE(agent.secrets->set(agent.paths.server_key + "/printer/p3", "not json"));
  EXPECT_EQ(env.credentials("p3"), std::nullopt);
  // Each call reads the environment as it is now.
  EXPECT_EQ(env.slicers().size(), 1u);
  agent.environment.lock()->slicers.clear();
  EXPECT_TRUE(env.slicers().empty());
  EXPECT_EQ(env.timings.job_fetch_retry, agent.timings.job_fetch_retry);
}

TEST(Reporter, UpdateJobMarksTerminalStatusesQueuesAndWakes) {
  LinkedAgent la;
  auto& agent = *la.agent;
  // The environment is a temporary that dies on this line; the reporter is shared and goes on
  // working without it.
  auto reporter = agent::make_runner_env(la.agent, rt::CancellationToken()).reporter;
  // The flag says whether the status ends the job for the agent. handed_off counts as an end
  // alongside done, failed, cancelled and expired, so a job in any of these isn't claimed again
  // during this run.
  const std::vector<std::pair<JobStatus, bool>> statuses = {
      {JobStatus::queued, false},    {JobStatus::sending, false}, {JobStatus::printing, false},
      {JobStatus::handed_off, true}, {JobStatus::done, true},     {JobStatus::failed, true},
      {JobStatus::cancelled, true},  {JobStatus::expired, true},
  };
  for (const auto& [status, terminal] : statuses) {
    // One id per status: with a shared id, the mark left by an earlier terminal status would hide
    // a missing one later.
    const std::string id = fmt::format("job-{}", api::to_wire(status));
    (void)agent.report_wake.notified(rt::CancellationToken(), 0ms);  // use up an earlier permit
    reporter->update_job(JobReport{id, status, 0.5});
    EXPECT_EQ(la.job_finished(id), terminal) << api::to_wire(status);
    EXPECT_TRUE(agent.report_wake.has_permit()) << api::to_wire(status);
    ASSERT_FALSE(la.job_reports().empty());
    EXPECT_EQ(la.job_reports().back(), (JobReport{id, status, 0.5}));
  }
  // The same job and status again replaces; the list keeps one entry per status change.
  reporter->update_job(JobReport{"job-queued", JobStatus::queued, 0.9});
  // The loop queued eight entries, one per status. The newest entry of job-queued has the status
  // queued, so 0.9 replaces its 0.5 at the front and the size stays at eight.
  EXPECT_EQ(la.job_reports().size(), statuses.size());
  EXPECT_EQ(la.job_reports().front().progress, 0.9);
}

TEST(Reporter, WatchedJobsAreKeptInTheSettingsFile) {
  LinkedAgent la;
  auto& agent = *la.agent;
  auto reporter = agent::make_runner_env(la.agent, rt::CancellationToken()).reporter;
  const store::WatchedJob a{"ja", "p1", "a.gcode", 100};
  const store::WatchedJob b1{"jb", "p1", "b.gcode", 200};
  const store::WatchedJob b2{"jb", "p2", "b2.gcode", 300};
  reporter->watch_job(a);
  reporter->watch_job(b1);
  reporter->watch_job(b2);
  // There is one entry per job id, whatever the printer or file: b2 shares the id jb with b1 and
  // pushes it out, leaving a and b2. Watching a again takes it from the front and adds it at the
  // end, which gives b2, a.
  EXPECT_EQ(la.saved_config().watched_jobs, (std::vector<store::WatchedJob>{a, b2}));
  reporter->watch_job(a);
  EXPECT_EQ(la.saved_config().watched_jobs, (std::vector<store::WatchedJob>{b2, a})) << "the newer one goes last";
  // Saving the watched list rewrites the whole settings file, so the rest of the settings has to
  // survive it.
  EXPECT_EQ(la.saved_config().account, (api::Account{"Ada"}));

  reporter->unwatch_job("jb");
  EXPECT_EQ(la.saved_config().watched_jobs, (std::vector<store::WatchedJob>{a}));
  // Unwatching an id that isn't watched still writes the file.
  fs::remove(la.config_file());
  reporter->unwatch_job("nope");
  EXPECT_TRUE(fs::exists(la.config_file()));
  EXPECT_EQ(la.saved_config().watched_jobs, (std::vector<store::WatchedJob>{a}));
  // The settings in memory hold the same list as the file; the two are changed together.
  EXPECT_EQ(agent.config.lock()->watched_jobs, (std::vector<store::WatchedJob>{a}));
}

TEST(Reporter, NoticesAndPrinterStatuses) {
  LinkedAgent la;
  auto& agent = *la.agent;
  auto reporter = agent::make_runner_env(la.agent, rt::CancellationToken()).reporter;
  reporter->send_notice("nobody listens", "dropped");  // no receiver: dropped quietly
  auto notices = agent.notices.subscribe();
  reporter->send_notice("Started on X1", "benchy.gcode");
  auto got = notices.recv(rt::CancellationToken(), 1s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (agent::Notice{"Started on X1", "benchy.gcode"}));

  la.begin_session();  // printers belong to a session
  agent::upsert_printer(la.agent, bambu("p1"), agent::Upsert::if_changed);
  adapters::AdapterStatus printing;
  printing.state = api::PrinterState::printing;
  printing.progress = 0.25;
  reporter->report_printer_status("p1", printing);
  reporter->report_printer_status("unknown", printing);  // dropped
  // Progress 0.25 shows that the status of p1 has arrived; the size of 1 shows that the status for
  // the unknown id made no printer of its own.
  ASSERT_TRUE(la.wait_snapshot([](const auto& s) { return s.printers.size() == 1 && s.printers[0].progress == 0.25; }));
  EXPECT_EQ(la.snapshot().printers[0].state, api::PrinterState::printing);
}

TEST(Reporter, DoesNothingOnceTheAgentIsGone) {
  LinkedAgent la;
  const auto config_before = read_file(la.config_file());
  std::shared_ptr<runner::JobReporter> reporter;
  {
    // The inner block destroys the environment before the agent is let go, so that the reporter
    // alone is left and the expiry check below speaks for it and nothing else.
    auto env = agent::make_runner_env(la.agent, rt::CancellationToken());
    reporter = env.reporter;
  }
  // la.agent has to be the last strong reference for this to expire. A reporter with a shared_ptr
  // of its own would keep the agent alive for as long as some job held the reporter.
  std::weak_ptr<agent::AgentShared> weak = la.agent;
  // Taken while the agent is still there, as after the reset the fixture has none to ask.
  const auto config_file = la.config_file();
  la.agent.reset();
  ASSERT_TRUE(weak.expired()) << "the reporter must not keep the agent alive";
  reporter->update_job(JobReport{"j1", JobStatus::done});
  reporter->watch_job(store::WatchedJob{"j1", "p1", "f.gcode", 1});
  reporter->unwatch_job("j1");
  reporter->send_notice("t", "b");
  reporter->report_printer_status("p1", adapters::AdapterStatus{});
  EXPECT_EQ(read_file(config_file), config_before);
}

// ---------------------------------------------------------------- resuming watched prints

TEST(ResumeWatchedJob, KnownPrinterIsWatchedToTheEnd) {
  LinkedAgent la;
  auto& agent = *la.agent;
  fakes::FakeMoonraker printer;
  // The fake is already printing when the printer is added, so the first thing the resumed watch
  // can see is an unfinished print.
  printer.set_objects_json(kPrinting);
  la.begin_session();
  agent::upsert_printer(la.agent, moonraker("p1", printer), agent::Upsert::if_changed);
  const store::WatchedJob watched{"j7", "p1", "benchy.gcode", 1700000000};
  // Stored as an earlier run would have left it. The resume is handed its own copy and has to
  // remove this entry once the print has ended.
  agent::update_settings(agent, [&](store::Config& c) { c.watched_jobs = {watched}; });

  // resume_watched_job blocks until the print is over or given up, so it gets a task of its own,
  // with its own reference to the agent and its own copy of the entry.
  auto task = rt::spawn("resume", [a = la.agent, watched] { agent::resume_watched_job(a, watched); });
  // A printing report proves that the watch is under way before the fake is switched to complete;
  // otherwise the task might see the finished state only.
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : la.job_reports())
      if (r.id == "j7" && r.status == JobStatus::printing) return true;
    return false;
  }));
  EXPECT_TRUE(la.job_running("j7"));
  printer.set_objects_json(kComplete);
  ASSERT_TRUE(task.wait_for(10s));
  EXPECT_FALSE(la.job_running("j7"));
  EXPECT_TRUE(la.job_finished("j7"));
  EXPECT_EQ(la.job_reports().back().status, JobStatus::done);
  EXPECT_TRUE(la.saved_config().watched_jobs.empty());
  EXPECT_TRUE(la.wait_snapshot([](const auto& s) { return s.active_jobs == 0; }));
}

TEST(ResumeWatchedJob, UnknownPrinterIsGivenUpOnlyAfterThePrinterListArrived) {
  auto clock = std::make_shared<rt::ManualClock>();
  LinkedAgent la;
  // Replaced before the resume starts, because the give-up time is measured on the agent's clock.
  la.agent->clock = clock;
  auto& agent = *la.agent;
  const store::WatchedJob watched{"j8", "gone", "f.gcode", 1};
  agent::update_settings(agent, [&](store::Config& c) { c.watched_jobs = {watched}; });

  auto task = rt::spawn("resume", [a = la.agent, watched] { agent::resume_watched_job(a, watched); });
  // No printer list yet (the network isn't up): however long that takes, the entry stays.
  clock->advance(1h);
  EXPECT_FALSE(task.wait_for(100ms));
  EXPECT_EQ(la.saved_config().watched_jobs.size(), 1u);

  // The first list starts the count: the deadline is this moment plus resume_give_up, and the hour
  // that passed before it doesn't count.
  agent::note_printer_list_fetched(la.agent);
  clock->advance(agent.timings.resume_give_up);
  // The resume waits for a printer change or its deadline on the real clock; a further list
  // wakes it to look at the moved one.
  agent::note_printer_list_fetched(la.agent);
  EXPECT_FALSE(task.wait_for(100ms)) << "exactly the give-up time is not past it";
  EXPECT_EQ(la.saved_config().watched_jobs.size(), 1u);
  // The entry stays at exactly list time plus resume_give_up and goes 1 ms later. The later lists
  // only wake the task; they don't start the count again, or this step would not be enough.
  clock->advance(1ms);
  agent::note_printer_list_fetched(la.agent);
  ASSERT_TRUE(task.wait_for(5s));
  EXPECT_TRUE(la.saved_config().watched_jobs.empty());
  EXPECT_FALSE(la.job_running("j8"));
  // Nobody can tell how it ended: the service hears so, and the id is not taken up again.
  ASSERT_FALSE(la.job_reports().empty());
  EXPECT_EQ(la.job_reports().back(),
            (JobReport{"j8", JobStatus::failed, std::nullopt, std::nullopt, std::string(runner::kRestartedText)}));
  EXPECT_TRUE(la.job_finished("j8"));
}

// With no printer list the resume waits without a deadline, and the stop is what ends it. The
// entry has to outlast the stop, since the next start can only take the print up again from the
// settings.
TEST(ResumeWatchedJob, StopBeforeAnyPrinterListKeepsTheEntry) {
  LinkedAgent la;
  const store::WatchedJob watched{"j9", "gone", "f.gcode", 1};
  agent::update_settings(*la.agent, [&](store::Config& c) { c.watched_jobs = {watched}; });
  auto task = rt::spawn("resume", [a = la.agent, watched] { agent::resume_watched_job(a, watched); });
  EXPECT_FALSE(task.wait_for(100ms));
  la.agent->shutdown_token.cancel();
  ASSERT_TRUE(task.wait_for(5s));
  EXPECT_EQ(la.saved_config().watched_jobs, std::vector<store::WatchedJob>{watched});
}

TEST(ResumeWatchedJob, AnUnlinkWhileThePrinterIsUnknownEndsTheResume) {
  LinkedAgent la;
  auto& agent = *la.agent;
  la.begin_session();
  const store::WatchedJob watched{"j11", "p1", "f.gcode", 1};
  agent::update_settings(agent, [&](store::Config& c) { c.watched_jobs = {watched}; });
  auto task = rt::spawn("resume", [a = la.agent, watched] { agent::resume_watched_job(a, watched); });
  EXPECT_FALSE(task.wait_for(100ms));

  // Unlinked, then linked again with a printer of the same id: the old print stays dropped.
  agent::forget_link(agent, agent::UnlinkedBy::user);
  la.begin_session();
  // The printer the resume was waiting for now exists. A resume that looked only for p1 would take
  // up j11 under the new link, so it must also notice that the session it began under is over.
  agent::upsert_printer(la.agent, bambu("p1"), agent::Upsert::if_changed);
  ASSERT_TRUE(task.wait_for(5s));
  EXPECT_FALSE(la.job_running("j11"));
  // Unlike a give-up, this end isn't reported: the job belonged to the link that is gone.
  EXPECT_TRUE(la.job_reports().empty());
  EXPECT_TRUE(la.saved_config().watched_jobs.empty());
}

TEST(ResumeWatchedJob, AlreadyRunningJobEndsWithoutTouchingTheSettings) {
  LinkedAgent la;
  auto& agent = *la.agent;
  la.begin_session();
  // The printer is known, so it is the claim that turns the resume away and not a missing printer.
  agent::upsert_printer(la.agent, bambu("p1"), agent::Upsert::if_changed);
  const store::WatchedJob watched{"j10", "p1", "f.gcode", 1};
  agent::update_settings(agent, [&](store::Config& c) { c.watched_jobs = {watched}; });
  // Takes the id without running a task, which to the resume looks like a job already under way.
  ASSERT_TRUE(agent::claim_job(agent, "j10"));
  // With the file gone, any save would bring it back, even one that changes nothing, so its
  // absence afterwards proves that there was no write.
  fs::remove(la.config_file());
  agent::resume_watched_job(la.agent, watched);
  EXPECT_FALSE(fs::exists(la.config_file()));
  EXPECT_EQ(agent.config.lock()->watched_jobs, std::vector<store::WatchedJob>{watched});
  // The resume got no claim, so it has none to release; the entry still belongs to the first
  // claimant.
  EXPECT_TRUE(la.job_running("j10"));
}
