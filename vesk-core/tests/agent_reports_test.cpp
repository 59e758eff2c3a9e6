/*
 * Runs the agent's report loop against a fake service and checks the JSON it posts, the pauses
 * between posts and what becomes of items when a post fails. A test builds a LinkedAgent, fills
 * the agent's locked state and starts ReportLoop, which runs the loop on a task of its own. From
 * then on the test thread and the loop share that state, so results are read from the requests the
 * service recorded or by polling with eventually. The stored interval is mostly kept long, so a
 * prompt second report has to come from report_wake or the busy pace.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "agent/reports.hpp"
#include "agent/unlink.hpp"
#include "agent_linked_fixture.hpp"
#include "fakes/fake_service.hpp"
#include "rt/task.hpp"

using namespace std::chrono_literals;
using namespace vesk;
using vesk::agent::testing::eventually;
using vesk::agent::testing::LinkedAgent;
using vesk::agent::testing::LogCapture;

namespace {

constexpr const char* kReport = "/api/vesk/report";

// Short pauses; the service's reportIn keeps its real seconds unless a test shrinks them, so
// the idle wait is long and only a wake-up or the busy pace starts the next cycle.
rt::Timings report_timings() {
  auto t = vesk::agent::testing::short_timings();
  t.report_settle = 20ms;
  // Far shorter than the 300 ms quiet windows in the pace test, so a loop still on the busy pace
  // would post several times in one and be noticed.
  t.report_busy_interval = 50ms;
  return t;
}

// Leaves time left, job name and message unset; the p2 entry in the first body test shows them
// going out as null.
agent::KnownPrinter known(std::string id, api::PrinterState state) {
  agent::KnownPrinter p;
  p.config.id = id;
  p.config.name = "Printer " + id;
  p.config.kind = api::PrinterKind::moonraker;
  p.status.state = state;
  return p;
}

// The loop of one session, ended by the fixture (or by the test) through the session token.
struct ReportLoop {
  ReportLoop(LinkedAgent& t) : session(t.begin_session()) {
    // The task captures copies of the agent pointer and the token, not a reference to this struct.
    // Cancelling `session` from a test still reaches the loop, because copies of a token share one
    // state.
    handle = rt::spawn("reports", [agent = t.agent, s = session] { agent::run_reports(agent, s); });
  }
  rt::CancellationToken session;
  rt::TaskHandle handle;
};

// Bodies keep the order of requests_to, so the tests use the index as the cycle number: [0] is the
// first report.
std::vector<std::string> bodies(const fakes::FakeService& svc) {
  std::vector<std::string> out;
  for (const auto& r : svc.requests_to(kReport)) out.push_back(r.body);
  return out;
}

// `n` is the total since the service started, not a number of further reports. Returning means the
// request has arrived, not that the loop has handled the answer, so state that the answer changes
// still needs eventually.
bool wait_reports(const fakes::FakeService& svc, std::size_t n) { return svc.wait_for_requests(kReport, n, 10s); }

}  // namespace

// Compares the whole body as one string, which pins key order, nulls, number format and escaping
// together. All state is set before the loop starts, so the first report must carry it.
TEST(ReportBody, EveryKeyInOrderWithPrintersScanAndJobs) {
  LinkedAgent t(report_timings());
  ASSERT_TRUE(t.agent);
  auto& a = *t.agent;
  {
    auto env = a.environment.lock();
    env->bambu_connect = true;
    // Only the slicer's name is reported, not how it is launched: the entry for /opt/orca goes out
    // as "orcaslicer".
    env->slicers = {{launcher::Executable{"/opt/orca"}, api::Slicer::orcaslicer},
                    {launcher::Flatpak{"com.ultimaker.cura"}, api::Slicer::cura}};
  }
  {
    auto printers = a.known_printers.lock();
    auto busy = known("p1", api::PrinterState::printing);
    busy.status.progress = 0.25;
    busy.status.time_left = 120;
    // The quotes in the name check escaping: the body must hold \"v2\" with its backslashes.
    busy.status.job_name = "benchy \"v2\"";
    busy.status.message = "nozzle 215";
    printers->emplace("p1", busy);
    auto bare = known("p2", api::PrinterState::offline);
    // JSON has no NaN, so this progress must go out as null like an unset one.
    bare.status.progress = std::numeric_limits<double>::quiet_NaN();
    printers->emplace("p2", bare);
  }
  *a.last_scan.lock() = std::vector<api::DiscoveredPrinter>{{.key = "moonraker:10.0.0.7:7125",
                                                             .kind = api::PrinterKind::moonraker,
                                                             .name = "voron",
                                                             .host = "10.0.0.7",
                                                             .port = 7125,
                                                             .needs = api::Needs::nothing}};
  *a.job_reports.lock() = {{"j1", api::JobStatus::printing, 0.5, 300, std::nullopt},
                           {"j2", api::JobStatus::failed, std::nullopt, std::nullopt, "Printer said no"}};

  // Printers go out in the map's own order.
  std::string printers;
  {
    const auto known = a.known_printers.lock();  // held for the loop: a temporary guard would end first
    // Builds the expected text by walking the same map the loop will read. Nothing is inserted in
    // between, so the order stays the same whatever the container's ordering is.
    for (const auto& [id, p] : *known) {
      if (!printers.empty()) printers += ",";
      printers +=
          id == "p1"
              ? R"({"id":"p1","state":"printing","progress":0.25,"timeLeftSeconds":120,"jobName":"benchy \"v2\"","message":"nozzle 215"})"
              : R"({"id":"p2","state":"offline","progress":null,"timeLeftSeconds":null,"jobName":null,"message":null})";
    }
  }

  ReportLoop loop(t);
  ASSERT_TRUE(wait_reports(t.svc, 1));
  const auto req = t.svc.requests_to(kReport).at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.header("Authorization"), std::optional<std::string>("Bearer tok-123"));
  EXPECT_EQ(req.header("Content-Type"), std::optional<std::string>("application/json"));
  EXPECT_EQ(req.body,
            std::string(R"({"appVersion":"1.2.3","bambuConnect":true,"slicers":["orcaslicer","cura"],"printers":[)") +
                printers +
                R"(],"discovered":[{"key":"moonraker:10.0.0.7:7125","kind":"moonraker","vendor":null,"model":null,)"
                R"("name":"voron","host":"10.0.0.7","port":7125,"serial":null,"needs":"nothing"}],)"
                R"("jobs":[{"id":"j1","status":"printing","progress":0.5,"timeLeftSeconds":300,"error":null},)"
                R"({"id":"j2","status":"failed","progress":null,"timeLeftSeconds":null,"error":"Printer said no"}]})");
  // Delivered: nothing waits any more.
  EXPECT_TRUE(eventually([&] { return a.job_reports.lock()->empty() && !a.last_scan.get().has_value(); }));
}

// An unset last_scan leaves the "discovered" key out, while a scan that found nothing sends
// "discovered":[]. The three reports cover unset, empty, and unset again after delivery.
TEST(ReportBody, DiscoveredOnlyWhenAScanWaitedAndEmptyListsStayArrays) {
  LinkedAgent t(report_timings());
  ASSERT_TRUE(t.agent);
  ReportLoop loop(t);
  ASSERT_TRUE(wait_reports(t.svc, 1));
  *t.agent->last_scan.lock() = std::vector<api::DiscoveredPrinter>{};
  t.agent->report_wake.notify_one();
  ASSERT_TRUE(wait_reports(t.svc, 2));
  t.agent->report_wake.notify_one();
  ASSERT_TRUE(wait_reports(t.svc, 3));

  const auto b = bodies(t.svc);
  EXPECT_EQ(b[0], R"({"appVersion":"1.2.3","bambuConnect":false,"slicers":[],"printers":[],"jobs":[]})");
  EXPECT_EQ(b[1],
            R"({"appVersion":"1.2.3","bambuConnect":false,"slicers":[],"printers":[],"discovered":[],"jobs":[]})");
  EXPECT_EQ(b[2], b[0]);  // the scan went out once
}

TEST(ReportInterval, ReportInIsClampedToFiveUpToSixHundredSeconds) {
  // Default timings rather than the short ones, since the clamp takes its bounds from them.
  const rt::Timings t;
  struct Case {
    std::uint64_t in, stored;
  };
  // Values on both sides of each bound, plus the largest uint64. Converted to a signed type before
  // the clamp, that last one would become -1 and end at 5 instead of 600.
  for (auto [in, stored] : {Case{0, 5},
                            {4, 5},
                            {5, 5},
                            {77, 77},
                            {600, 600},
                            {601, 600},
                            {1000, 600},
                            {std::numeric_limits<std::uint64_t>::max(), 600}}) {
    EXPECT_EQ(agent::clamp_report_in(in, t), stored) << in;
  }
}

TEST(ReportInterval, TheAnswerSetsTheStoredIntervalAndAnAbsentOneKeepsIt) {
  LinkedAgent t(report_timings());
  ASSERT_TRUE(t.agent);
  // 77 is inside the allowed range and is not sent by an answer below, so finding it later shows
  // that answers without reportIn left it alone.
  t.agent->report_interval = 77;
  ReportLoop loop(t);
  // No reportIn in the first two answers: the second request can only follow the first answer.
  ASSERT_TRUE(wait_reports(t.svc, 1));
  t.agent->report_wake.notify_one();
  ASSERT_TRUE(wait_reports(t.svc, 2));
  EXPECT_EQ(t.agent->report_interval.load(), 77u);

  std::size_t n = 2;
  // Stored after clamping: 0 becomes 5, 1000 becomes 600 and 42 stays 42.
  for (auto [in, stored] : {std::pair<std::uint64_t, std::uint64_t>{0, 5}, {1000, 600}, {42, 42}}) {
    t.svc.set_report_in(in);
    t.agent->report_wake.notify_one();
    ASSERT_TRUE(wait_reports(t.svc, ++n));
    // Polled because the request is counted before its answer has been read and stored.
    EXPECT_TRUE(eventually([&] { return t.agent->report_interval.load() == stored; })) << in;
  }
}

TEST(ReportInterval, IdleCyclesFollowTheStoredIntervalWithoutAWakeUp) {
  auto timings = report_timings();
  timings.report_second = 20ms;  // reportIn 5 waits 100 ms
  LinkedAgent t(timings);
  ASSERT_TRUE(t.agent);
  // 0 is clamped to 5, and 5 of the 20 ms seconds make the 100 ms wait.
  t.svc.set_report_in(0);
  ReportLoop loop(t);
  ASSERT_TRUE(wait_reports(t.svc, 4));  // one, then three more on the short interval alone
  EXPECT_EQ(t.agent->report_interval.load(), 5u);

  t.svc.set_report_in(600);  // 12 s now
  // Once 600 is stored, the answer that carried it has been read, so the count taken next is not
  // raised by a cycle still on the short interval.
  ASSERT_TRUE(eventually([&] { return t.agent->report_interval.load() == 600; }));
  const auto settled = t.svc.count("POST", kReport);
  // Four of the old 100 ms waits, yet only a small part of the new 12 s one.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(t.svc.count("POST", kReport), settled);
}

TEST(ReportInterval, BusyPaceWhileAJobRunsOrAPrinterPrintsOrPauses) {
  LinkedAgent t(report_timings());
  ASSERT_TRUE(t.agent);
  auto& a = *t.agent;
  // Ten real minutes when idle, so repeated reports within a phase can't come from the idle
  // interval.
  a.report_interval = 600;
  ReportLoop loop(t);
  ASSERT_TRUE(wait_reports(t.svc, 1));

  struct Phase {
    const char* name;
    bool job_running;
    std::optional<api::PrinterState> printer;
    bool busy;
  };
  // The order matters: "printer finished" follows a busy phase, so it also checks that the loop
  // leaves the busy pace again.
  const Phase phases[] = {
      {"job running", true, std::nullopt, true},
      {"printer printing", false, api::PrinterState::printing, true},
      {"printer paused", false, api::PrinterState::paused, true},
      {"printer finished", false, api::PrinterState::finished, false},
      {"printer in error", false, api::PrinterState::error, false},
      {"nothing", false, std::nullopt, false},
  };
  for (const auto& p : phases) {
    SCOPED_TRACE(p.name);
    {
      auto jobs = a.running_jobs.lock();
      jobs->clear();
      // An entry in running_jobs is enough to make the loop busy, even with no printer known.
      if (p.job_running) jobs->emplace("j1", loop.session.child());
    }
    {
      auto printers = a.known_printers.lock();
      printers->clear();
      if (p.printer) printers->emplace("p1", known("p1", *p.printer));
    }
    // A wake-up starts a cycle under the new state, which chooses the next wait.
    a.report_wake.notify_one();
    if (p.busy) {
      const auto start = t.svc.count("POST", kReport);
      // The wake-up accounts for one of these three at most; the rest must come from the busy
      // pace.
      EXPECT_TRUE(wait_reports(t.svc, start + 3));  // they keep coming without a wake-up
    } else {
      // Let a cycle of the previous state and the wake-up's cycle end; then all is quiet.
      std::this_thread::sleep_for(300ms);
      const auto settled = t.svc.count("POST", kReport);
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(t.svc.count("POST", kReport), settled);
    }
  }
}

TEST(ReportFailure, FailedAnswersPutTheItemsBackAndTheNextCycleSendsThemAgain) {
  struct Case {
    const char* name;
    fakes::ServiceReply reply;
    // Empty for the answers whose log line is matched by its beginning only.
    std::string log_line;
  };
  // Status 200 alone doesn't count as delivered: an empty body, a null "ok" and an array are
  // handled as failures too.
  const Case cases[] = {
      {"500",
       {.status = 500, .body = "oops", .content_type = "text/plain"},
       "info vesk_core::agent: report: server answered 500: oops"},
      {"404", {.status = 404, .body = "{}"}, "info vesk_core::agent: report: not found"},
      {"empty 2xx", {.status = 200, .body = ""}, ""},
      {"null ok", {.status = 200, .body = R"({"ok":null})"}, ""},
      {"not an object", {.status = 200, .body = "[true,5,1]"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedAgent t(report_timings());
    ASSERT_TRUE(t.agent);
    // Created before the loop starts, so the line logged for the first answer is caught.
    LogCapture logs;
    *t.agent->job_reports.lock() = {{"j1", api::JobStatus::sending, std::nullopt, std::nullopt, std::nullopt}};
    *t.agent->last_scan.lock() = std::vector<api::DiscoveredPrinter>{};
    t.agent->report_interval = 42;
    t.svc.script(kReport, c.reply);
    ReportLoop loop(t);
    ASSERT_TRUE(wait_reports(t.svc, 1));
    // The items return only after the failed answer has been handled, hence the polling.
    ASSERT_TRUE(eventually([&] { return t.agent->job_reports.lock()->size() == 1; }));
    EXPECT_TRUE(t.agent->last_scan.lock()->has_value());
    t.agent->report_wake.notify_one();
    ASSERT_TRUE(wait_reports(t.svc, 2));
    const auto b = bodies(t.svc);
    // Equal bodies show that the items came back complete, once and in the same form.
    EXPECT_EQ(b[1], b[0]);
    EXPECT_NE(b[0].find(R"("discovered":[],"jobs":[{"id":"j1","status":"sending")"), std::string::npos) << b[0];
    EXPECT_EQ(t.agent->report_interval.load(), 42u);
    if (!c.log_line.empty()) {
      EXPECT_TRUE(logs.has(c.log_line));
    } else {
      bool logged = false;
      for (const auto& l : logs.lines()) logged |= l.starts_with("info vesk_core::agent: report: unexpected answer: ");
      EXPECT_TRUE(logged);
    }
    EXPECT_FALSE(t.snapshot().unlinked_by_server);
  }
}

TEST(ReportFailure, PutBackKeepsOlderChangesAheadAndANewerScanWins) {
  LinkedAgent t(report_timings());
  ASSERT_TRUE(t.agent);
  auto& a = *t.agent;
  // The name doubles as the key, so the posted body shows which scan was sent.
  auto scan = [](std::string name) {
    return std::vector<api::DiscoveredPrinter>{{.key = name, .name = name, .host = "10.0.0.1"}};
  };
  *a.job_reports.lock() = {{"j1", api::JobStatus::sending, std::nullopt, std::nullopt, std::nullopt},
                           {"j2", api::JobStatus::printing, 0.1, std::nullopt, std::nullopt}};
  *a.last_scan.lock() = scan("old");
  // The delay keeps the first report under way long enough for the changes below to land before
  // its failure is handled.
  t.svc.script(kReport, {.status = 500, .body = "oops", .delay = 300ms});
  ReportLoop loop(t);
  ASSERT_TRUE(wait_reports(t.svc, 1));
  // While the report is under way: the same job and status again, a new status, a newer scan.
  a.job_reports.lock()->push_back({"j1", api::JobStatus::sending, 0.0, std::nullopt, std::nullopt});
  a.job_reports.lock()->push_back({"j2", api::JobStatus::done, 1.0, std::nullopt, std::nullopt});
  *a.last_scan.lock() = scan("new");

  // Two old and two new entries become three: j1 has the same status in both, so they merge and
  // take the newer progress 0.0, while j2 printing and j2 done differ and both stay. Plain joining
  // would give four.
  ASSERT_TRUE(eventually([&] { return a.job_reports.lock()->size() == 3; }));
  const std::vector<runner::JobReport> expected{{"j1", api::JobStatus::sending, 0.0, std::nullopt, std::nullopt},
                                                {"j2", api::JobStatus::printing, 0.1, std::nullopt, std::nullopt},
                                                {"j2", api::JobStatus::done, 1.0, std::nullopt, std::nullopt}};
  // Older entries come first, so the service hears of j2 printing before j2 done.
  EXPECT_EQ(*a.job_reports.lock(), expected);
  EXPECT_EQ(*a.last_scan.lock(), std::optional(scan("new")));

  a.report_wake.notify_one();
  ASSERT_TRUE(wait_reports(t.svc, 2));
  const auto sent = bodies(t.svc)[1];
  EXPECT_NE(sent.find(R"("discovered":[{"key":"new")"), std::string::npos) << sent;
  EXPECT_NE(sent.find(R"("jobs":[{"id":"j1","status":"sending","progress":0.0,"timeLeftSeconds":null,"error":null},)"
                      R"({"id":"j2","status":"printing","progress":0.1,"timeLeftSeconds":null,"error":null},)"
                      R"({"id":"j2","status":"done","progress":1.0,"timeLeftSeconds":null,"error":null}])"),
            std::string::npos)
      << sent;
}

TEST(ReportFailure, A401UnlinksAndEndsTheLoop) {
  LinkedAgent t(report_timings());
  ASSERT_TRUE(t.agent);
  // Subscribed before the loop starts, so the notice can't be sent before someone listens.
  auto notices = t.agent->notices.subscribe();
  t.agent->job_reports.lock()->push_back({"j1", api::JobStatus::done, 1.0, std::nullopt, std::nullopt});
  t.svc.script(kReport, {.status = 401});
  ReportLoop loop(t);
  // The test doesn't cancel anything here; the loop has to end by itself on the 401.
  ASSERT_TRUE(loop.handle.wait_for(10s));
  EXPECT_TRUE(loop.session.is_cancelled());
  const auto snap = t.snapshot();
  EXPECT_EQ(snap.link, api::LinkState::unlinked);
  EXPECT_TRUE(snap.unlinked_by_server);
  // Unlike after a 500 or 404, the items are not put back, as they belong to a link that is gone.
  EXPECT_TRUE(t.agent->job_reports.lock()->empty());
  auto notice = notices.recv(rt::CancellationToken(), 1s);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->title, "This computer was unlinked");
  EXPECT_EQ(t.svc.count("POST", kReport), 1u);
}

TEST(ReportFailure, A401ToAReportUnderWayWhenTheUserUnlinkedIsNotTheServiceUnlinking) {
  LinkedAgent t(report_timings());
  ASSERT_TRUE(t.agent);
  auto notices = t.agent->notices.subscribe();
  t.agent->job_reports.lock()->push_back({"j1", api::JobStatus::done, 1.0, std::nullopt, std::nullopt});
  // Leaves 300 ms for the user's unlink to happen before the 401 arrives.
  t.svc.script(kReport, {.status = 401, .delay = 300ms});
  ReportLoop loop(t);
  ASSERT_TRUE(wait_reports(t.svc, 1));
  agent::forget_link(*t.agent, agent::UnlinkedBy::user);
  ASSERT_TRUE(loop.handle.wait_for(10s));
  EXPECT_FALSE(t.snapshot().unlinked_by_server);
  // The dropped report's items belong to the old link: nothing comes back.
  EXPECT_TRUE(t.agent->job_reports.lock()->empty());
  // A short wait is enough: the loop has already ended and can't send a notice any more.
  auto got = notices.recv(rt::CancellationToken(), 50ms);
  EXPECT_FALSE(got.has_value());
}

TEST(ReportWake, AWakeUpEndsTheWaitAndIsRememberedOnce) {
  LinkedAgent t(report_timings());
  ASSERT_TRUE(t.agent);
  auto& a = *t.agent;
  a.report_interval = 600;
  // Holds the first report open for 200 ms so that the wake-ups arrive during it and not during a
  // wait.
  t.svc.script(kReport, {.status = 200, .body = R"({"ok":true})", .delay = 200ms});
  ReportLoop loop(t);
  ASSERT_TRUE(wait_reports(t.svc, 1));
  // Three wake-ups while the first report is under way count as one.
  for (int i = 0; i < 3; ++i) a.report_wake.notify_one();
  ASSERT_TRUE(wait_reports(t.svc, 2));
  // With a 20 ms settle pause, a second remembered wake-up would have produced a third report by
  // now.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(t.svc.count("POST", kReport), 2u);

  // A wake-up while waiting starts the next cycle at once (after the settle pause).
  a.report_wake.notify_one();
  ASSERT_TRUE(wait_reports(t.svc, 3));
}

TEST(ReportWake, AJobReportQueuedDuringTheSettlePauseGoesOutInThatCycle) {
  auto timings = report_timings();
  // Long enough for the push after the loop's start to fall inside the pause. It passes only if
  // the loop collects the queued items after settling, not before.
  timings.report_settle = 300ms;
  LinkedAgent t(timings);
  ASSERT_TRUE(t.agent);
  ReportLoop loop(t);
  t.agent->job_reports.lock()->push_back({"j9", api::JobStatus::queued, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(wait_reports(t.svc, 1));
  EXPECT_NE(bodies(t.svc)[0].find(R"("jobs":[{"id":"j9","status":"queued")"), std::string::npos);
}

TEST(ReportLoop, EndsWhenTheSessionIsCancelledWhileWaiting) {
  LinkedAgent t(report_timings());
  ASSERT_TRUE(t.agent);
  t.agent->report_interval = 600;
  ReportLoop loop(t);
  ASSERT_TRUE(wait_reports(t.svc, 1));
  // Gives the loop time to read the answer and enter its 600 s wait, the place where the
  // cancellation is meant to find it.
  std::this_thread::sleep_for(50ms);
  loop.session.cancel();
  // Two seconds against a 600 s interval: only the cancellation can have ended the wait.
  EXPECT_TRUE(loop.handle.wait_for(2s));
  // Ending the session sends no last report.
  EXPECT_EQ(t.svc.count("POST", kReport), 1u);
}
