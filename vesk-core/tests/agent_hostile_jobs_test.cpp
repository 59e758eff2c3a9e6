// Hostile job announcements over the fake service's event stream: a flood of job ids the
// service doesn't have, and job records the program can't read. The real job that follows
// still prints, the threads and the memory stay bounded while the flood waits, and every job
// is fetched and reported as often as it should be: once.

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent/events.hpp"
#include "agent/job_queue.hpp"
#include "agent/jobs.hpp"
#include "agent/lifecycle.hpp"
#include "agent_linked_fixture.hpp"
#include "fakes/fake_printers.hpp"
#include "rt/task.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own count (g++ ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace std::chrono_literals;
using namespace vesk;
using namespace vesk::agent::testing;
namespace fs = std::filesystem;

namespace {

std::size_t thread_count() {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// The bytes the program holds on its heap now (freed blocks kept in the sanitizer's
// quarantine don't count).
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// Samples the thread count and the heap until it ends; the peaks above what it first saw.
class Peaks {
 public:
  Peaks() : base_threads_(thread_count() + 1), base_heap_(heap_in_use()) {
    sampler_ = std::thread([this] {
      while (!stop_) {
        threads_ = std::max(threads_.load(), thread_count());
        heap_ = std::max(heap_.load(), heap_in_use());
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~Peaks() { end(); }
  void end() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
  }
  std::size_t extra_threads() const { return threads_ > base_threads_ ? threads_ - base_threads_ : 0; }
  std::size_t extra_heap() const { return heap_ > base_heap_ ? heap_ - base_heap_ : 0; }

 private:
  std::size_t base_threads_;
  std::size_t base_heap_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> threads_{0};
  std::atomic<std::size_t> heap_{0};
  std::thread sampler_;
};

rt::TaskHandle spawn_events(LinkedAgent& la, const rt::CancellationToken& session) {
  return rt::spawn("events", [a = la.agent, session] { agent::run_events(a, session); });
}

std::string moonraker_json(const fakes::FakeMoonraker& printer) {
  return fmt::format(R"({{"id":"p1","kind":"moonraker","name":"Voron","host":"127.0.0.1","port":{}}})", printer.port());
}

bool has_report_of(LinkedAgent& la, const std::string& id, api::JobStatus status) {
  for (const auto& r : la.job_reports())
    if (r.id == id && r.status == status) return true;
  return false;
}

// How often each job id was fetched.
std::map<std::string, std::size_t> job_fetches(const fakes::FakeService& svc) {
  std::map<std::string, std::size_t> n;
  constexpr std::string_view prefix = "/api/vesk/jobs/";
  for (const auto& r : svc.requests())
    if (r.method == "GET" && r.path.starts_with(prefix)) ++n[r.path.substr(prefix.size())];
  return n;
}

}  // namespace

TEST(JobFlood, TwentyThousandUnknownIdsWaitInLineAndTheRealJobStillPrints) {
  constexpr std::size_t kFlood = 20000;
  constexpr std::size_t kRunsAtOnce = 3;
  auto timings = short_timings();
  timings.job_runs_at_once = kRunsAtOnce;
  LinkedAgent la(timings);
  fakes::FakeMoonraker printer;
  printer.set_print_on_upload(true);
  const auto printer_json = moonraker_json(printer);
  la.svc.set_printers("[" + printer_json + "]");
  la.svc.add_job({.id = "real", .status = "printing", .printer_json = printer_json});  // not in the list's start
  const auto session = la.begin_session();
  auto task = spawn_events(la, session);
  ASSERT_TRUE(la.svc.wait_for_event_connections(1, 5s));
  ASSERT_TRUE(eventually([&] { return la.agent->known_printers.lock()->contains("p1"); }));
  ASSERT_TRUE(la.svc.wait_for_requests("/api/vesk/jobs", 1, 5s));
  la.svc.set_job_status("real", "queued");

  Peaks peaks;
  // The ids the service doesn't have (each fetch answers 404), in a few large writes.
  constexpr std::size_t kPerWrite = 1000;
  for (std::size_t i = 0; i < kFlood; i += kPerWrite) {
    std::string bytes;
    for (std::size_t j = i; j < i + kPerWrite; ++j)
      bytes += fmt::format("event: job\ndata: {{\"jobId\":\"f{}\"}}\n\n", j);
    la.svc.push_raw(std::move(bytes));
  }
  la.svc.push_event("job", R"({"jobId":"real"})");

  // The stream's reading never waited for a job: every id is claimed long before it runs.
  ASSERT_TRUE(eventually([&] { return la.job_running("real") || la.job_finished("real"); }, 60s));
  ASSERT_TRUE(printer.wait_for_uploads(1, 120s)) << "the real job wasn't printed";
  ASSERT_TRUE(eventually([&] { return has_report_of(la, "real", api::JobStatus::printing); }, 10s));
  ASSERT_TRUE(eventually([&] { return la.agent->running_jobs.lock()->size() <= 1; }, 60s));
  peaks.end();

  EXPECT_LE(peaks.extra_threads(), kRunsAtOnce + 4) << "threads grew with the flood";
  EXPECT_LT(peaks.extra_heap(), std::size_t{64} << 20) << "memory grew with the flood";
  const auto fetched = job_fetches(la.svc);
  EXPECT_EQ(fetched.size(), kFlood + 1);
  std::size_t twice = 0;
  for (const auto& [id, n] : fetched) twice += n != 1;
  EXPECT_EQ(twice, 0u) << "jobs fetched more than once";
  EXPECT_EQ(printer.prints_started(), 1u);

  session.cancel();
  ASSERT_TRUE(task.wait_for(5s));
}

// One runner, held by a job whose fetch the service answers only after a while (a fetch
// doesn't watch the job's token); the jobs behind it wait, claimed.
class OneRunner : public ::testing::Test {
 protected:
  static rt::Timings one_at_a_time() {
    auto t = short_timings();
    t.job_runs_at_once = 1;
    return t;
  }
  void SetUp() override {
    la.svc.script("/api/vesk/jobs/slow", fakes::ServiceReply{.status = 404, .delay = 2500ms});
    session = la.begin_session();
    task = spawn_events(la, session);
    ASSERT_TRUE(la.svc.wait_for_event_connections(1, 5s));
    for (const char* id : {"slow", "a", "b"}) la.svc.push_event("job", fmt::format(R"({{"jobId":"{}"}})", id));
    ASSERT_TRUE(la.svc.wait_for_requests("/api/vesk/jobs/slow", 1, 5s));
    ASSERT_TRUE(eventually([&] { return la.job_running("a") && la.job_running("b"); }));
  }
  void TearDown() override {
    session.cancel();
    EXPECT_TRUE(task.wait_for(5s));
  }
  std::size_t fetches(const std::string& id) const { return la.svc.count("GET", "/api/vesk/jobs/" + id); }
  std::vector<api::JobStatus> reported(const std::string& id) {
    std::vector<api::JobStatus> out;
    for (const auto& r : la.job_reports())
      if (r.id == id) out.push_back(r.status);
    return out;
  }

  LinkedAgent la{one_at_a_time()};
  rt::CancellationToken session;
  rt::TaskHandle task;
};

TEST_F(OneRunner, ACancelledWaitingJobEndsWithoutRunningAndTheNextRuns) {
  EXPECT_EQ(fetches("a"), 0u);
  la.svc.push_event("cancel", R"({"jobId":"a"})");
  // Ended while the runner is still busy with the slow fetch: it doesn't wait its turn.
  ASSERT_TRUE(eventually([&] { return !la.job_running("a"); }));
  EXPECT_EQ(reported("a"), std::vector<api::JobStatus>{api::JobStatus::cancelled});
  EXPECT_EQ(fetches("b"), 0u);
  ASSERT_TRUE(la.svc.wait_for_requests("/api/vesk/jobs/b", 1, 10s));
  ASSERT_TRUE(eventually([&] { return !la.job_running("a") && !la.job_running("b"); }));
  EXPECT_EQ(fetches("a"), 0u) << "the cancelled job ran";
  EXPECT_EQ(reported("a"), std::vector<api::JobStatus>{api::JobStatus::cancelled});
  EXPECT_TRUE(la.job_finished("a"));
  EXPECT_EQ(fetches("b"), 1u);
  EXPECT_TRUE(reported("b").empty());            // the service doesn't have it
  la.svc.push_event("job", R"({"jobId":"a"})");  // a repeat of the cancelled job is refused
  EXPECT_FALSE(la.job_running("a"));
}

TEST_F(OneRunner, AnEndedSessionLeavesItsWaitingJobsUnclaimedForTheNext) {
  // The session ends (as an unlink or a stop ends it) while the runner still waits for the
  // slow fetch: the waiting jobs are given back, not run and not reported.
  session.cancel();
  ASSERT_TRUE(task.wait_for(5s));
  const auto next = la.begin_session();
  agent::start_job(la.agent, "a");  // claimed at once by the next session, though the runner is busy
  EXPECT_TRUE(la.job_running("a"));
  EXPECT_FALSE(la.job_running("b"));
  ASSERT_TRUE(la.svc.wait_for_requests("/api/vesk/jobs/a", 1, 10s));
  ASSERT_TRUE(eventually([&] { return la.agent->running_jobs.lock()->empty(); }));
  EXPECT_EQ(fetches("a"), 1u);
  EXPECT_EQ(fetches("b"), 0u) << "a job of the ended session ran";
  EXPECT_TRUE(reported("b").empty());
  EXPECT_FALSE(la.job_finished("b"));
  next.cancel();
}

TEST_F(OneRunner, AStopRunsNoWaitingJobAndReportsNone) {
  agent::stop_agent(*la.agent);
  ASSERT_TRUE(eventually([&] { return la.agent->running_jobs.lock()->empty(); }));
  ASSERT_TRUE(eventually([&] { return la.agent->job_queue.lock()->runners == 0; }));
  EXPECT_EQ(fetches("a") + fetches("b"), 0u);
  EXPECT_TRUE(reported("a").empty());
  EXPECT_TRUE(reported("b").empty());
  EXPECT_FALSE(la.job_finished("a"));
}

// A job record the program can't read is the record's fault: asking again gets the same
// record. It is reported failed once, with the reader's complaint, and never fetched again,
// however often the stream reconnects and the job list names it.
TEST(UnreadableJobRecord, IsReportedFailedOnceAndNotFetchedAgain) {
  struct Case {
    const char* id;
    const char* size;  // the file's size as the record gives it
  };
  const std::vector<Case> cases = {{"neg", "-4"}, {"huge", "1e300"}, {"text", "\"12\""}};
  LinkedAgent la;
  LogCapture logs;
  for (const auto& c : cases) {
    la.svc.add_job({.id = c.id});
    la.svc.script_always(
        fmt::format("/api/vesk/jobs/{}", c.id),
        fakes::ServiceReply{
            .body = fmt::format(R"({{"id":"{}","action":"print","status":"queued","file":)"
                                R"({{"url":"{}/files/{}/0","name":"a.gcode","format":"gcode","size":{}}}}})",
                                c.id, la.svc.base_url(), c.id, c.size)});
  }
  // Listed last and fetched at every listing: once its fetch is seen, the others were taken up.
  la.svc.add_job({.id = "mark"});
  la.svc.script_always("/api/vesk/jobs/mark", fakes::ServiceReply{.status = 404});
  const auto session = la.begin_session();
  auto task = spawn_events(la, session);
  // Three connections, each listing the jobs again.
  for (std::size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(la.svc.wait_for_event_connections(n, 5s));
    ASSERT_TRUE(la.svc.wait_for_requests("/api/vesk/jobs/mark", n, 5s));
    ASSERT_TRUE(eventually([&] { return la.agent->running_jobs.lock()->empty(); }));
    if (n < 3) la.svc.drop_stream();
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(la.svc.count("GET", fmt::format("/api/vesk/jobs/{}", c.id)), 1u);
    EXPECT_TRUE(la.job_finished(c.id));
    std::vector<runner::JobReport> reports;
    for (const auto& r : la.job_reports())
      if (r.id == c.id) reports.push_back(r);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status, api::JobStatus::failed);
    ASSERT_TRUE(reports[0].error);
    EXPECT_TRUE(reports[0].error->starts_with("the service's job record can't be read: ")) << *reports[0].error;
    EXPECT_EQ(la.svc.count("GET", fmt::format("/files/{}/0", c.id)), 0u);
    std::size_t warned = 0;
    for (const auto& l : logs.lines())
      warned += l.starts_with(fmt::format("warning vesk_core::runner: job {}: ", c.id));
    EXPECT_EQ(warned, 1u);
  }
  session.cancel();
  ASSERT_TRUE(task.wait_for(5s));
}
