// Unlink, stop and a job's own cancel against the work under way: each interleaving forced by a
// held answer, a held lock, or a bounded stress loop where the window is small, on an agent built
// by new_agent against the fake service and a fake Moonraker.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <random>
#include <string>
#include <future>
#include <thread>
#include <vector>

#include "agent/events.hpp"
#include "agent/job_queue.hpp"
#include "agent/jobs.hpp"
#include "agent/lifecycle.hpp"
#include "agent/owed_reports.hpp"
#include "agent/printers.hpp"
#include "agent/scan.hpp"
#include "agent/unlink.hpp"
#include "agent_linked_fixture.hpp"
#include "fakes/fake_printers.hpp"

using namespace vesk;
using namespace vesk::agent::testing;
using api::JobStatus;
using runner::JobReport;

namespace {

constexpr const char* kPrinting =
    R"({"webhooks":{"state":"ready"},"print_stats":{"state":"printing","filename":"benchy.gcode","print_duration":60.0,"message":""},"virtual_sdcard":{"progress":0.5}})";
constexpr const char* kComplete =
    R"({"webhooks":{"state":"ready"},"print_stats":{"state":"complete","filename":"benchy.gcode","print_duration":120.0,"message":""},"virtual_sdcard":{"progress":1.0}})";
constexpr const char* kCancelPath = "/printer/print/cancel";

std::string voron_json(const fakes::FakeMoonraker& printer) {
  return fmt::format(R"({{"id":"p1","kind":"moonraker","name":"Voron","host":"127.0.0.1","port":{}}})", printer.port());
}

api::PrinterConfig voron(const fakes::FakeMoonraker& printer) {
  api::PrinterConfig c;
  c.id = "p1";
  c.kind = api::PrinterKind::moonraker;
  c.name = "Voron";
  c.host = printer.host();
  c.port = printer.port();
  return c;
}

std::size_t requests_to(const fakes::FakePrinter& printer, std::string_view path) {
  std::size_t n = 0;
  for (const auto& r : printer.requests()) n += r.path == path;
  return n;
}

// What job-reports.json holds for the next start.
std::vector<JobReport> owed_on_disk(LinkedAgent& la) { return agent::load_owed_reports(la.agent->paths.config_dir); }

std::vector<JobStatus> statuses(const std::vector<JobReport>& reports) {
  std::vector<JobStatus> out;
  for (const auto& r : reports) out.push_back(r.status);
  return out;
}

// The reports waiting to go out and those kept on disk are both `reported`.
void expect_reported(LinkedAgent& la, const std::vector<JobStatus>& reported) {
  EXPECT_EQ(statuses(la.job_reports()), reported);
  EXPECT_EQ(statuses(owed_on_disk(la)), reported);
}

}  // namespace

// ---------------------------------------------------------------- the resume of a watched print

// The unlink empties the slot while the resume has found its printer and not yet claimed: the
// claim must not carry on under a token of its own, which the unlink's sweep would then cancel
// (and the watcher would cancel the print on the printer) or leave watching for good.
TEST(Races, AResumeAgainstAnUnlinkNeverCancelsThePrint) {
  LinkedAgent la;
  auto& agent = *la.agent;
  fakes::FakeMoonraker printer;
  printer.set_objects_json(kPrinting);
  const store::WatchedJob watched{"j1", "p1", "benchy.gcode", 1700000000};
  std::mt19937 random(26);
  std::uniform_int_distribution<int> spin_us(0, 300);
  const auto until = std::chrono::steady_clock::now() + 20s;
  int rounds = 0;
  int left_running = 0;
  for (; rounds < 300 && std::chrono::steady_clock::now() < until; ++rounds) {
    const auto session = la.begin_session();
    agent::upsert_printer(la.agent, voron(printer), agent::Upsert::if_changed);
    agent::update_settings(agent, [&](store::Config& c) { c.watched_jobs = {watched}; });
    // As start_linked_tasks spawns it, with the session it belongs to.
    auto task =
        rt::spawn("resume", [a = la.agent, session, watched] { agent::resume_watched_job(a, session, watched); });
    std::this_thread::sleep_for(std::chrono::microseconds(spin_us(random)));
    agent::forget_link(agent, agent::UnlinkedBy::user);
    if (!task.wait_for(3s)) {
      ++left_running;
      break;  // a watch that outlives the unlink: the fault, no need to go on
    }
  }
  EXPECT_GE(rounds, 50);
  EXPECT_EQ(left_running, 0) << "a watch went on after the unlink";
  EXPECT_EQ(requests_to(printer, kCancelPath), 0u) << "the unlink cancelled the print on the printer";
  EXPECT_TRUE(la.job_reports().empty());
  EXPECT_TRUE(owed_on_disk(la).empty());
  EXPECT_TRUE(la.saved_config().watched_jobs.empty());
  EXPECT_TRUE(agent.running_jobs.lock()->empty());
}

// A print whose end was reported just before a Quit (the report owed in job-reports.json) but
// which was still among the watched jobs: the next start forgets the entry instead of keeping it
// for good, refused at every start.
TEST(Races, AWatchedJobWhoseEndIsOwedIsForgotten) {
  LinkedAgent la;
  auto& agent = *la.agent;
  la.begin_session();
  agent::upsert_printer(la.agent, {"p1", api::PrinterKind::bambu_connect, "X1"}, agent::Upsert::if_changed);
  const store::WatchedJob watched{"j1", "p1", "benchy.gcode", 1};
  agent::update_settings(agent, [&](store::Config& c) { c.watched_jobs = {watched}; });
  agent.finished_jobs.lock()->insert("j1");  // what new_agent makes of the owed "done"
  agent::resume_watched_job(la.agent, watched);
  EXPECT_TRUE(la.saved_config().watched_jobs.empty());
  EXPECT_FALSE(la.job_running("j1"));
  EXPECT_TRUE(la.job_reports().empty()) << "its end is owed already";
}

// ---------------------------------------------------------------- the printer list

// The list answer is held while the session ends: the old account's printers are not added,
// shown or polled, and no check task is left with a token nothing cancels.
TEST(Races, APrinterListArrivingAfterTheSessionEndedAddsNothing) {
  struct Case {
    const char* name;
    void (*end)(agent::AgentShared&);
  };
  const Case cases[] = {
      {"unlink", [](agent::AgentShared& a) { agent::forget_link(a, agent::UnlinkedBy::user); }},
      {"stop", [](agent::AgentShared& a) { agent::stop_agent(a); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedAgent la;
    fakes::FakeMoonraker printer;
    la.svc.script("/api/vesk/printers", {.body = "{\"printers\":[" + voron_json(printer) + "]}", .delay = 600ms});
    const auto session = la.begin_session();
    auto task = rt::spawn("events", [a = la.agent, session] { agent::run_events(a, session); });
    ASSERT_TRUE(la.svc.wait_for_requests("/api/vesk/printers", 1, 5s));
    c.end(*la.agent);
    ASSERT_TRUE(task.wait_for(5s));
    // Several poll periods of the status check.
    std::this_thread::sleep_for(3 * la.agent->timings.printer_poll_idle);
    EXPECT_TRUE(la.agent->known_printers.lock()->empty());
    EXPECT_TRUE(la.snapshot().printers.empty());
    EXPECT_EQ(printer.request_count(), 0u) << "the printer was polled";
    EXPECT_TRUE(rt::wait_for_no_tasks(5s)) << "tasks still running: " << rt::live_tasks();
  }
}

// ---------------------------------------------------------------- a job's download

// Only the job's own cancel (the user's or the service's) is "cancelled". A stop leaves the job
// as the service last heard of it, so the next start takes it up; an unlink leaves nothing.
TEST(Races, AStopOrUnlinkDuringADownloadIsNoCancel) {
  struct Case {
    const char* name;
    void (*end)(LinkedAgent&, const rt::CancellationToken& session);
    std::vector<JobStatus> reported;  // in the queue and in job-reports.json
    bool finished;
  };
  const Case cases[] = {
      {"stop",
       [](LinkedAgent& la, const rt::CancellationToken&) { agent::stop_agent(*la.agent); },
       {JobStatus::sending},
       false},
      {"unlink",
       [](LinkedAgent& la, const rt::CancellationToken&) { agent::forget_link(*la.agent, agent::UnlinkedBy::user); },
       {},
       false},
      {"the service's cancel",
       [](LinkedAgent& la, const rt::CancellationToken& session) {
         agent::dispatch_event(la.agent, session, {"cancel", R"({"jobId":"j1"})"});
       },
       {JobStatus::sending, JobStatus::cancelled},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedAgent la;
    fakes::FakeMoonraker printer;
    const auto session = la.begin_session();
    // A slow file: 200 chunks 50 ms apart.
    la.svc.add_job({.id = "j1",
                    .printer_json = voron_json(printer),
                    .file_bytes = std::string(200000, ';'),
                    .chunk_size = 1000,
                    .chunk_delay = 50ms});
    agent::start_job(la.agent, "j1");
    ASSERT_TRUE(eventually([&] {
      for (const auto& r : la.svc.requests())
        if (r.path.starts_with("/files/")) return true;
      return false;
    }));
    c.end(la, session);
    ASSERT_TRUE(eventually([&] { return !la.job_running("j1"); }, 5s));
    EXPECT_TRUE(rt::wait_for_no_tasks(5s));
    expect_reported(la, c.reported);
    EXPECT_EQ(la.job_finished("j1"), c.finished);
    EXPECT_EQ(printer.request_count(), 0u) << "nothing reached the printer";
  }
}

// ---------------------------------------------------------------- the printer's answer to an upload

// The printer takes the whole upload and holds its answer: past the answer wait (or on a cancel
// or a stop meanwhile) its status says whether the print started, which is then watched, and
// otherwise the job fails with a clear error. A stop never cancels the print.
TEST(Races, AnUploadWithoutAnAnswerIsSettledByThePrintersStatus) {
  enum class Then { nothing, service_cancel, stop };
  struct Case {
    const char* name;
    bool prints;  // the printer shows the file printing once it has it
    Then then;
    std::vector<JobStatus> reported;
    std::size_t cancels;  // on the printer
    bool watched;         // still saved for the next start
  };
  const Case cases[] = {
      {"the printer prints it",
       true,
       Then::nothing,
       {JobStatus::sending, JobStatus::printing, JobStatus::done},
       0,
       false},
      {"the printer doesn't print it", false, Then::nothing, {JobStatus::sending, JobStatus::failed}, 0, false},
      {"the service's cancel",
       true,
       Then::service_cancel,
       {JobStatus::sending, JobStatus::printing, JobStatus::cancelled},
       1,
       false},
      {"a stop", false, Then::stop, {JobStatus::sending}, 0, false},
      {"a stop, the printer prints it", true, Then::stop, {JobStatus::sending, JobStatus::printing}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto timings = short_timings();
    timings.printer_answer_wait = 300ms;
    LinkedAgent la(timings);
    fakes::FakeMoonraker printer;
    printer.set_upload_delay(20s);  // ended when the fake stops
    const auto session = la.begin_session();
    la.svc.add_job({.id = "j1", .printer_json = voron_json(printer)});
    agent::start_job(la.agent, "j1");
    ASSERT_TRUE(printer.wait_for_uploads(1, 5s));
    if (c.prints) printer.set_objects_json(kPrinting);
    if (c.then == Then::service_cancel) agent::dispatch_event(la.agent, session, {"cancel", R"({"jobId":"j1"})"});
    if (c.then == Then::stop) agent::stop_agent(*la.agent);
    if (c.then == Then::nothing && c.prints) {
      ASSERT_TRUE(eventually([&] {
        for (const auto& r : la.job_reports())
          if (r.status == JobStatus::printing) return true;
        return false;
      }));
      printer.set_objects_json(kComplete);
    }
    EXPECT_TRUE(eventually([&] { return !la.job_running("j1"); }, 5s)) << "the job waits for the answer";
    expect_reported(la, c.reported);
    if (!c.prints && c.then == Then::nothing && !la.job_reports().empty()) {
      EXPECT_EQ(la.job_reports().back().error,
                std::optional<std::string>("Voron took the file but didn't answer in time, and isn't printing it."));
    }
    EXPECT_FALSE(printer.wait_for_uploads(2, 0ms)) << "the file went to the printer once";
    EXPECT_EQ(requests_to(printer, kCancelPath), c.cancels);
    EXPECT_EQ(la.saved_config().watched_jobs.size(), c.watched ? 1u : 0u);
    printer.stop();
  }
}

// ---------------------------------------------------------------- the job fetch

// The fetch's request and its retry waits end with the job's token: a cancelled job doesn't
// linger for the service's answer or the next attempt.
TEST(Races, AJobFetchEndsWithTheJobToken) {
  struct Case {
    const char* name;
    fakes::ServiceReply reply;
  };
  const Case cases[] = {
      {"a held answer", {.status = 404, .delay = 4s}},
      {"a retry wait", {.status = 500, .body = R"({"error":"busy"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto timings = short_timings();
    timings.job_fetch_retry = {4s, 4s, 4s};
    LinkedAgent la(timings);
    const auto session = la.begin_session();
    la.svc.script_always("/api/vesk/jobs/j1", c.reply);
    agent::start_job(la.agent, "j1");
    ASSERT_TRUE(la.svc.wait_for_requests("/api/vesk/jobs/j1", 1, 5s));
    std::this_thread::sleep_for(50ms);  // into the held answer or the first wait
    agent::dispatch_event(la.agent, session, {"cancel", R"({"jobId":"j1"})"});
    EXPECT_TRUE(eventually([&] { return !la.job_running("j1"); }, 2s)) << "the job lingered";
    EXPECT_EQ(la.svc.count("GET", "/api/vesk/jobs/j1"), 1u);
    EXPECT_TRUE(eventually([&] { return !la.job_reports().empty(); }, 5s));
    if (!la.job_reports().empty()) {
      EXPECT_EQ(la.job_reports().back().status, JobStatus::cancelled);
    }
    la.svc.stop();  // ends the held answer
  }
}

// ---------------------------------------------------------------- reports and watched prints

// A print's last report, held between the reporter's test of its session and its write while
// the whole unlink runs: it must not land in the list the unlink has cleared, nor on disk.
TEST(Races, AReportAddedAsTheUnlinkRunsIsDropped) {
  LinkedAgent la;
  auto& agent = *la.agent;
  const auto session = la.begin_session();
  auto reporter = agent::make_runner_env(la.agent, session).reporter;
  // The finished ids are held, where a terminal report stops after its test. Another thread
  // holds them: the unlink takes locks that come before them.
  std::promise<void> held;
  std::promise<void> release;
  std::thread holder([&] {
    auto finished = agent.finished_jobs.lock();
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  std::thread writer([&] { reporter->update_job(JobReport{"j1", JobStatus::done, 1.0}); });
  std::this_thread::sleep_for(50ms);
  agent::forget_link(agent, agent::UnlinkedBy::user);
  release.set_value();
  holder.join();
  writer.join();
  EXPECT_TRUE(la.job_reports().empty());
  EXPECT_TRUE(owed_on_disk(la).empty());
}

// A started print's watch that has made its test of the session and waits for the settings
// while the unlink takes the session out and clears the watched prints: the clearing is never
// undone. Then the same with the real unlink, in a bounded loop (the window is small there).
TEST(Races, AWatchAddedAsTheUnlinkRunsIsDropped) {
  LinkedAgent la;
  auto& agent = *la.agent;
  const store::WatchedJob watched{"j1", "p1", "benchy.gcode", 1};
  {
    const auto session = la.begin_session();
    auto reporter = agent::make_runner_env(la.agent, session).reporter;
    std::thread writer;
    {
      auto config = agent.config.lock();
      writer = std::thread([&] { reporter->watch_job(watched); });
      std::this_thread::sleep_for(50ms);
      // What forget_link does to these two, in its order.
      std::optional<rt::CancellationToken> old = std::exchange(*agent.session_token.lock(), std::nullopt);
      old->cancel();
      config->watched_jobs.clear();
    }
    writer.join();
    EXPECT_TRUE(agent.config.lock()->watched_jobs.empty()) << "a watched print of the ended link stays";
  }

  std::mt19937 random(7);
  std::uniform_int_distribution<int> spin_us(0, 200);
  for (int round = 0; round < 100; ++round) {
    const auto session = la.begin_session();
    auto reporter = agent::make_runner_env(la.agent, session).reporter;
    std::thread writer([&] { reporter->watch_job(watched); });
    std::this_thread::sleep_for(std::chrono::microseconds(spin_us(random)));
    agent::forget_link(agent, agent::UnlinkedBy::user);
    writer.join();
    if (!agent.config.lock()->watched_jobs.empty()) {
      ADD_FAILURE() << "round " << round << ": a watched print of the ended link stays";
      break;
    }
  }
  EXPECT_TRUE(la.saved_config().watched_jobs.empty());
}

// ---------------------------------------------------------------- a scan's result

// The scan has shown its result and waits to keep it for the next report while the unlink (or
// an unlink and a new pairing) resets what is waiting: the result of the ended session is not
// stored after the reset.
TEST(Races, AScanResultKeptAsTheUnlinkRunsIsDropped) {
  for (const bool relink : {false, true}) {
    SCOPED_TRACE(relink ? "unlinked and paired again" : "unlinked");
    auto a = std::make_shared<agent::AgentShared>();
    a->discovery_time = 10ms;
    a->http = std::make_shared<http::Client>();
    a->status.lock()->link = api::LinkState::linked;
    *a->session_token.lock() = a->shutdown_token.child();
    api::DiscoveredPrinter find;
    find.key = "bambu:S1";
    find.name = "P1S";
    find.kind = api::PrinterKind::bambu_connect;
    find.host = "10.0.0.9";
    find.serial = "S1";
    const agent::ScanSources sources{[find](auto, const auto&) { return std::vector{find}; },
                                     [](auto, const auto&) { return std::vector<discovery::MdnsService>{}; },
                                     [](const auto&, const auto&, const auto&) {
                                       return std::optional<api::DiscoveredPrinter>{};
                                     }};
    std::thread scan;
    {
      auto waiting = a->last_scan.lock();
      scan = std::thread([&] { agent::scan_printers(*a, sources); });
      EXPECT_TRUE(eventually([&] { return a->status.lock()->scanned_once; }, 5s));
      std::this_thread::sleep_for(20ms);  // on its way to the held result
      // What forget_link does to these fields, in its order.
      std::optional<rt::CancellationToken> old = std::exchange(*a->session_token.lock(), std::nullopt);
      old->cancel();
      {
        auto status = a->status.lock();
        status->link = api::LinkState::unlinked;
        status->discovered.clear();
        status->scanned_once = false;
      }
      waiting->reset();
      if (relink) {
        *a->session_token.lock() = a->shutdown_token.child();
        a->status.lock()->link = api::LinkState::linked;
      }
    }
    scan.join();
    EXPECT_FALSE(a->last_scan.get().has_value()) << "a result of the ended session waits for the next report";
    EXPECT_TRUE(a->status.lock()->discovered.empty());
  }
}
