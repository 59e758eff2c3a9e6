// A whole job run against the fake service over loopback: the job fetch with its retries, the
// download into a real jobs folder, the link rules, and the hand-off that follows.

#include <gtest/gtest.h>

#include <spdlog/sinks/base_sink.h>

#include <fstream>
#include <iterator>
#include <mutex>

#include "adapters/factory.hpp"
#include "fakes/fake_printers.hpp"
#include "fakes/fake_service.hpp"
#include "log/log.hpp"
#include "runner/download.hpp"
#include "runner/handoff.hpp"
#include "runner/run.hpp"
#include "runner_support.hpp"

namespace vesk::runner {
namespace {

using namespace testing;
using api::JobStatus;
using fakes::FakeJob;
using fakes::ServiceReply;

// Keeps what the runner logs, as level and message.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Returns a copy made under the sink's mutex, so a test can walk the lines while another thread
  // is still logging.
  std::vector<std::pair<spdlog::level::level_enum, std::string>> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  // base_sink calls this with mutex_ already held, so it must not lock again. The payload is a
  // view into the logger's buffer that ends with the call, hence the copy into a string.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::pair<spdlog::level::level_enum, std::string>> lines_;
};

// The sink is created and installed once, on the first call. Each later call only empties it, so a
// test that counts lines must call this before its run, and once per case when it loops over
// cases.
std::shared_ptr<CaptureSink> capture_logs() {
  static auto sink = [] {
    auto s = std::make_shared<CaptureSink>();
    log::init(log::Filter::default_filter(), false, s);
    return s;
  }();
  sink->clear();
  return sink;
}

// Binary mode keeps every byte as written. A file that can't be opened reads as an empty string,
// so comparing with non-empty content also proves that the file exists.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// With the error code, a folder that isn't there gives an empty list instead of an exception. The
// names are sorted because directory order is unspecified.
std::vector<std::string> folder_entries(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(p, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

constexpr const char* kToken = "tok-123";
const std::string kPrusa = R"({"id":"p1","kind":"moonraker","name":"Voron","host":"127.0.0.1"})";

// The fake service, an ApiClient for it with a short stall limit, and a RunnerEnv whose
// hand-off opens files in a recorded slicer (so the downloaded file stays for inspection).
struct Service {
  fakes::FakeService svc;
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<ScriptedAdapter> adapter = std::make_shared<ScriptedAdapter>();
  rt::CancellationToken session;
  // A child of session, so session has to be declared above it. Cancelling this token stops one
  // job and leaves the session's own token alone.
  rt::CancellationToken job = session.child();
  TempDir dir;
  std::shared_ptr<RunnerEnv> env = std::make_shared<RunnerEnv>();

  // The short limits keep the failure tests quick: a transfer that goes quiet should end after
  // about 300 ms, well before the 5 s request limit. The same token goes to the client and to the
  // fake service, so an unscripted request is authorised.
  Service() {
    api::ApiLimits limits;
    limits.connect = 2s;
    limits.request = 5s;
    limits.stall = 300ms;
    api = *api::ApiClient::create(svc.base_url(), "0.1.0", limits);
    api->set_token(kToken);
    svc.set_token(kToken);
    // The folder lies two levels down and isn't created here. Tests rely on that: one checks that
    // it still doesn't exist after a run without a download, another puts a plain file in its
    // place.
    env->jobs_folder = dir.path() / "cache" / "jobs";
    env->poll_interval = 10ms;
    env->start_timeout = 200ms;
    env->api = api;
    env->opener = opener;
    env->adapters = std::make_shared<FixedFactory>(adapter);
    env->slicers = [] {
      return std::vector<launcher::FoundSlicer>{{launcher::Executable{"/opt/prusa-slicer"}, api::Slicer::prusaslicer}};
    };
    env->reporter = reporter;
    env->session_token = session;
    env->timings = short_timings();
  }

  // The body is 13 bytes long, a number the size checks below count on. Opening in a slicer needs
  // no printer, so the run ends at the hand-off.
  static FakeJob open_job(std::string id = "j1") {
    FakeJob j;
    j.id = std::move(id);
    j.action = "open";
    j.slicer = "prusaslicer";
    j.file_name = "benchy.3mf";
    j.file_bytes = "solid benchy\n";
    return j;
  }

  // Returns what run_job returns. The tests expect true when the service itself answered 401,
  // meaning this client is no longer linked, and false for the other endings.
  bool run(const std::string& id = "j1") { return run_job(env, id, job); }

  std::vector<JobStatus> statuses() const {
    std::vector<JobStatus> out;
    for (const auto& r : reporter->reports()) out.push_back(r.status);
    return out;
  }
  // Counts file requests on both of the fake's origins, since its request list holds those too and
  // marks them with other_origin.
  std::size_t file_requests() const {
    std::size_t n = 0;
    for (const auto& r : svc.requests())
      if (r.path.starts_with("/files/")) ++n;
    return n;
  }
};

// ---------------------------------------------------------------- fetch

TEST(FetchJob, RetriesAfterEachWaitThenGoesOn) {
  auto logs = capture_logs();
  Service s;
  s.svc.add_job(Service::open_job());
  // Three scripted failures are used up by the first three fetches. The fourth gets the real job
  // record, which makes four fetches with three waits between them.
  for (int i = 0; i < 3; ++i) s.svc.script("/api/vesk/jobs/j1", ServiceReply{500, "busy"});
  EXPECT_FALSE(s.run());
  const auto fetches = s.svc.requests_to("/api/vesk/jobs/j1");
  ASSERT_EQ(fetches.size(), 4u);
  const auto& waits = s.env->timings.job_fetch_retry;
  // Only the lower bound is checked, so a slow machine can stretch a gap without failing the test.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_GE(fetches[i + 1].at - fetches[i].at, waits[i]) << i;
  EXPECT_EQ(s.statuses(), (std::vector<JobStatus>{JobStatus::sending, JobStatus::handed_off}));
  std::vector<std::string> warns;
  for (const auto& [level, text] : logs->lines())
    if (level == spdlog::level::warn) warns.push_back(text);
  EXPECT_EQ(warns, std::vector<std::string>(3, "job j1: server answered 500: busy"));
}

// These runs end before anything was reported, so there is nothing to correct at the service: no
// report, no file request and no jobs folder. Only the 401 makes the run return true.
TEST(FetchJob, EndingsThatReportNothing) {
  struct Case {
    const char* name;
    std::vector<ServiceReply> replies;  // scripted answers to the job fetch
    std::optional<std::string> status;  // the job's status at the service
    bool unlinked;
    std::size_t fetches;
    std::size_t warns;
  };
  // Four 500s are one more than the retries can absorb: the first fetch and three retries all
  // fail, and each failure is warned about, the last one included. A 404, a 410 or a 401 is a
  // final answer, so one fetch and no warning. The same goes for a record whose status shows the
  // job is already past sending.
  const Case cases[] = {
      {"500 four times", std::vector<ServiceReply>(4, ServiceReply{500, ""}), std::nullopt, false, 4, 4},
      {"404", {ServiceReply{404, ""}}, std::nullopt, false, 1, 0},
      {"410", {ServiceReply{410, ""}}, std::nullopt, false, 1, 0},
      {"401", {ServiceReply{401, ""}}, std::nullopt, true, 1, 0},
      {"handed_off", {}, "handed_off", false, 1, 0},
      {"printing", {}, "printing", false, 1, 0},
      {"done", {}, "done", false, 1, 0},
      {"failed", {}, "failed", false, 1, 0},
      {"cancelled", {}, "cancelled", false, 1, 0},
      {"expired", {}, "expired", false, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto logs = capture_logs();
    Service s;
    FakeJob j = Service::open_job();
    if (c.status) j.status = *c.status;
    s.svc.add_job(j);
    for (const auto& r : c.replies) s.svc.script("/api/vesk/jobs/j1", r);
    EXPECT_EQ(s.run(), c.unlinked);
    EXPECT_EQ(s.svc.count("GET", "/api/vesk/jobs/j1"), c.fetches);
    EXPECT_TRUE(s.reporter->reports().empty());
    EXPECT_EQ(s.file_requests(), 0u);
    EXPECT_FALSE(std::filesystem::exists(s.env->jobs_folder));
    std::size_t warns = 0;
    for (const auto& [level, text] : logs->lines()) warns += level == spdlog::level::warn;
    EXPECT_EQ(warns, c.warns);
  }
}

// A record that doesn't read is the record's fault: it isn't asked for again, and the job is
// reported failed with the reader's complaint, on the first fetch as on the re-fetch after an
// expired link.
TEST(FetchJob, UnreadableRecordFailsTheJobWithoutARetry) {
  struct Case {
    const char* name;
    bool refetch;  // the first record reads; the one fetched again after an expired link doesn't
    std::vector<JobStatus> statuses;
  };
  const Case cases[] = {
      {"first fetch", false, {JobStatus::failed}},
      {"re-fetch", true, {JobStatus::sending, JobStatus::failed}},
  };
  // The reply is well-formed JSON. Its negative size is also the mark that a check below looks for
  // in the reported error, to show that the record is quoted there.
  const ServiceReply unreadable{
      200, R"({"id":"j1","action":"open","status":"queued","file":{"url":"x","name":"a","format":"gcode","size":-4}})"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto logs = capture_logs();
    Service s;
    FakeJob j = Service::open_job();
    j.expired_links = c.refetch ? 1 : 0;
    s.svc.add_job(j);
    if (c.refetch) {
      // The 100 ms delay holds the 410 back, which leaves time to script the unreadable record
      // before the runner asks for the job again.
      s.svc.script("/files/j1/0", ServiceReply{410, "", "text/plain", {}, 100ms});
      // Starts as true so that the check for false below can pass only if the run has really
      // finished and stored its result.
      bool unlinked = true;
      auto task = rt::spawn("run", [&] { unlinked = s.run(); });
      ASSERT_TRUE(s.svc.wait_for_requests("/files/j1/0", 1, 5s));
      // Set only after the file request has arrived. Any earlier, the first job fetch could get
      // the unreadable record and this case would turn into the other one.
      s.svc.script_always("/api/vesk/jobs/j1", unreadable);
      ASSERT_TRUE(task.wait_for(10s));
      EXPECT_FALSE(unlinked);
    } else {
      // Scripted for every fetch, so a wrongful retry would get the same record and show up in the
      // fetch count instead of succeeding quietly.
      s.svc.script_always("/api/vesk/jobs/j1", unreadable);
      EXPECT_FALSE(s.run());
    }
    EXPECT_EQ(s.statuses(), c.statuses);
    const auto error = s.reporter->reports().back().error;
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("the service's job record can't be read: ")) << *error;
    EXPECT_NE(error->find("\"size\":-4"), std::string::npos) << "the record is quoted: " << *error;
    EXPECT_EQ(s.svc.count("GET", "/api/vesk/jobs/j1"), c.refetch ? 2u : 1u);
    std::size_t warns = 0;
    for (const auto& [level, text] : logs->lines())
      warns += level == spdlog::level::warn && text.starts_with("job j1: ");
    EXPECT_EQ(warns, 1u);
  }
}

// ---------------------------------------------------------------- download

TEST(Download, WholeFileLandsUnderItsSafeNameWithTheBearer) {
  Service s;
  FakeJob j = Service::open_job("a/b");
  // The folder and file names are cleaned separately. In the file name the leading spaces and dots
  // go, and the colon and question mark become underscores, giving x_y_.gcode.3mf. In the job id
  // the slash becomes an underscore, so a/b can't make a nested folder.
  j.file_name = "  ..x:y?.gcode.3mf";
  j.file_bytes.clear();
  // Several MiB in chunks of mixed sizes, so gathered and direct writes both happen.
  for (int i = 0; i < 200000; ++i) j.file_bytes += fmt::format("G1 X{} Y{}\n", i, i);
  // The body comes to 3,577,780 bytes, so at 3000 bytes a chunk it takes over a thousand of them.
  // A lost, doubled or reordered write would show in the full comparison below.
  j.chunk_size = 3000;
  j.status = "sending";  // a job still being sent is taken up again
  s.svc.add_job(j);
  EXPECT_FALSE(s.run("a/b"));

  const auto folder = s.env->jobs_folder / "a_b";
  EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"x_y_.gcode.3mf"});
  EXPECT_EQ(read_file(folder / "x_y_.gcode.3mf"), j.file_bytes);
  EXPECT_EQ(s.reporter->reports(),
            (std::vector<JobReport>{{"a/b", JobStatus::sending}, {"a/b", JobStatus::handed_off}}));
  // The notice names the file as the service sent it, not the name on disk.
  EXPECT_EQ(s.reporter->notices(), (std::vector<Notice>{{"Opened in PrusaSlicer", "  ..x:y?.gcode.3mf"}}));
  ASSERT_EQ(s.opener->opened().size(), 1u);
  EXPECT_EQ(s.opener->opened()[0].first, folder / "x_y_.gcode.3mf");
  // The request path keeps the id's slash as it is. Only the name on disk is cleaned.
  const auto files = s.svc.requests_to("/files/a/b/0");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].header("Authorization"), std::string("Bearer ") + kToken);
}

// The last part of the file path counts the links given out. With one expired link, /files/j1/0
// fails, the record is fetched again and /files/j1/1 delivers. With two, the second link fails as
// well and the run gives up, so both cases make two job fetches and two downloads.
TEST(Download, ExpiredLinkIsFetchedAgainOnce) {
  struct Case {
    int expired;
    std::vector<JobStatus> statuses;
    std::optional<std::string> error;
    std::size_t downloads;
  };
  const Case cases[] = {
      {1, {JobStatus::sending, JobStatus::handed_off}, std::nullopt, 2},
      {2, {JobStatus::sending, JobStatus::failed}, "Couldn't download the file: the link ran out twice", 2},
  };
  for (const auto& c : cases) {
    Service s;
    FakeJob j = Service::open_job();
    j.expired_links = c.expired;
    s.svc.add_job(j);
    EXPECT_FALSE(s.run());
    EXPECT_EQ(s.statuses(), c.statuses);
    EXPECT_EQ(s.reporter->reports().back().error, c.error);
    EXPECT_EQ(s.svc.count("GET", "/api/vesk/jobs/j1"), 2u);
    EXPECT_EQ(s.file_requests(), c.downloads);
    // The second attempt used the re-fetched link.
    EXPECT_EQ(s.svc.requests_to("/files/j1/1").size(), 1u);
  }
}

// A 404 on the first fetch ends silently, but here the job has already been reported as sending,
// so its disappearance must be reported as failed or it would stay in that state. A 401 still adds
// no report, which leaves sending as the last one.
TEST(Download, RefetchAfterAnExpiredLink) {
  struct Case {
    const char* name;
    int refetch_status;
    bool unlinked;
    std::vector<JobStatus> statuses;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"job gone", 404, false, {JobStatus::sending, JobStatus::failed}, "the job is gone"},
      {"unlinked", 401, true, {JobStatus::sending}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    s.svc.add_job(Service::open_job());
    // 410 counts as an expired link too; the answer waits so the re-fetch can be scripted first.
    s.svc.script("/files/j1/0", ServiceReply{410, "", "text/plain", {}, 100ms});
    bool unlinked = false;
    auto task = rt::spawn("run", [&] { unlinked = s.run(); });
    ASSERT_TRUE(s.svc.wait_for_requests("/files/j1/0", 1, 5s));
    s.svc.script("/api/vesk/jobs/j1", ServiceReply{c.refetch_status, ""});
    ASSERT_TRUE(task.wait_for(10s));
    EXPECT_EQ(unlinked, c.unlinked);
    EXPECT_EQ(s.statuses(), c.statuses);
    EXPECT_EQ(s.reporter->reports().back().error, c.error);
    EXPECT_EQ(s.svc.count("GET", "/api/vesk/jobs/j1"), 2u);
  }
}

TEST(Download, FailuresReportedToTheService) {
  struct Case {
    const char* name;
    std::function<void(FakeJob&, Service&)> setup;
    // Compared as a prefix, because some messages end in text from the system or the network
    // library. An empty string stands for the link that doesn't parse, whose message is checked up
    // to "file url: ".
    std::string error;
  };
  const Case cases[] = {
      {"plain http to a host that isn't loopback",
       [](FakeJob& j, Service&) { j.file_url = "http://files.example.com/benchy.3mf"; },
       "Couldn't download the file: unexpected answer: refusing to download over http"},
      {"a scheme other than http(s), even on loopback",
       [](FakeJob& j, Service&) { j.file_url = "ftp://127.0.0.1/benchy.3mf"; },
       "Couldn't download the file: unexpected answer: refusing to download over ftp"},
      {"a link that doesn't parse", [](FakeJob& j, Service&) { j.file_url = "benchy.3mf"; }, ""},
      {"a status error with its body",
       [](FakeJob&, Service& s) { s.svc.script("/files/j1/0", ServiceReply{503, "down for upkeep", "text/plain"}); },
       "Couldn't download the file: server answered 503: down for upkeep"},
      {"404 on the file", [](FakeJob&, Service& s) { s.svc.script("/files/j1/0", ServiceReply{404, ""}); },
       "Couldn't download the file: not found"},
      {"a body that stops coming", [](FakeJob& j, Service&) { j.stall_after = 5; },
       "Couldn't download the file: the download stalled"},
      {"an answer whose headers never come",
       [](FakeJob&, Service& s) { s.svc.script("/files/j1/0", ServiceReply{200, "x", "text/plain", {}, 5s}); },
       "Couldn't download the file: the download stalled"},
      {"a connection that breaks off",
       [](FakeJob&, Service& s) {
         ServiceReply r{200, "half a file", "application/octet-stream"};
         r.broken_body = true;
         s.svc.script("/files/j1/0", r);
       },
       "Couldn't download the file: can't reach the server: "},
      {"a file host that isn't the service refusing the download",
       [](FakeJob& j, Service&) {
         // A 401 from a host other than the service says nothing about the link to the service.
         // The run must report a failed job and return false, not end as unlinked.
         j.file_on_other_origin = true;
         j.file_refused_with = 401;
       },
       "Couldn't download the file: unexpected answer: the file host 127.0.0.1 refused the download (401)"},
      {"the service's link sent on to a file host that refuses it",
       [](FakeJob& j, Service&) {
         // Here the link itself points at the service and only the redirect leads elsewhere. What
         // counts is the host that gave the 401, not the host in the job's link.
         j.redirect_to_other_origin = true;
         j.file_refused_with = 401;
       },
       "Couldn't download the file: unexpected answer: the file host 127.0.0.1 refused the download (401)"},
      {"a body shorter than the job's size", [](FakeJob& j, Service&) { j.file_size = j.file_bytes.size() + 5; },
       "Couldn't download the file: unexpected answer: the file has 13 bytes instead of 18"},
      {"a body without a length, cut short of the job's size",
       [](FakeJob& j, Service&) {
         // Without an announced length the transfer itself ends normally, so only counting the
         // bytes against the job's size, 13 against 18, shows that the file is cut short.
         j.chunked = true;
         j.file_size = j.file_bytes.size() + 5;
       },
       "Couldn't download the file: unexpected answer: the file has 13 bytes instead of 18"},
      {"a body longer than the job's size",
       [](FakeJob& j, Service&) {
         // The size of 4 is passed while the 13 bytes are still arriving as chunks, with no length
         // in the headers to give it away beforehand.
         j.chunked = true;
         j.file_size = 4;
       },
       "Couldn't download the file: unexpected answer: the file is longer than its 4 bytes"},
      {"a body that never ends",
       [](FakeJob& j, Service& s) {
         // Such a body never goes quiet, so the stall limit can't end it. The byte ceiling does,
         // set here to 1 << 20, the 1048576 in the message.
         j.endless = true;
         s.env->timings.job_file_max_bytes = 1 << 20;
       },
       "Couldn't download the file: unexpected answer: the file is larger than 1048576 bytes"},
      {"an announced length past the ceiling",
       [](FakeJob& j, Service& s) {
         j.file_bytes = std::string(2048, 'x');
         s.env->timings.job_file_max_bytes = 1024;
       },
       "Couldn't download the file: unexpected answer: the file is larger than 1024 bytes"},
      {"a jobs folder that can't be made",
       [](FakeJob&, Service& s) {
         // The parent has to exist before the plain file can be written at the jobs folder's own
         // path. With that file there, no job folder can be made beneath it.
         std::filesystem::create_directories(s.env->jobs_folder.parent_path());
         std::ofstream(s.env->jobs_folder) << "a file in the way";
       },
       "Couldn't download the file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    FakeJob j = Service::open_job();
    // Runs before add_job, so that its changes to j are part of the job the service gets.
    c.setup(j, s);
    s.svc.add_job(j);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.run());
    // The bound lies below the 5 s by which one case delays its answer, so that case passes only
    // if the stall limit cut the wait short.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);  // no wait beyond the stall limit
    const auto reports = s.reporter->reports();
    // Sending is reported before the link is checked, so even a refused link gives two reports.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].status, JobStatus::sending);
    EXPECT_EQ(reports[1].status, JobStatus::failed);
    ASSERT_TRUE(reports[1].error.has_value());
    if (c.error.empty()) {
      EXPECT_TRUE(reports[1].error->starts_with("Couldn't download the file: unexpected answer: file url: "))
          << *reports[1].error;
    } else {
      EXPECT_TRUE(reports[1].error->starts_with(c.error)) << *reports[1].error;
    }
    EXPECT_TRUE(s.reporter->notices().empty());
    EXPECT_TRUE(s.opener->opened().empty());
    const auto folder = s.env->jobs_folder / "j1";
    EXPECT_FALSE(std::filesystem::exists(folder / "benchy.3mf"));
    EXPECT_FALSE(std::filesystem::exists(folder / "benchy.part")) << "every failure removes its temporary file";
  }
}

TEST(Download, OtherOriginsGetNoBearer) {
  Service s;
  FakeJob j = Service::open_job();
  j.file_on_other_origin = true;  // loopback, another port
  s.svc.add_job(j);
  EXPECT_FALSE(s.run());
  EXPECT_EQ(s.statuses(), (std::vector<JobStatus>{JobStatus::sending, JobStatus::handed_off}));
  // Counts the requests that the loop looked at. Without it the test would also pass if no file
  // had been requested at all.
  std::size_t seen = 0;
  for (const auto& r : s.svc.requests()) {
    if (!r.path.starts_with("/files/")) continue;
    ++seen;
    EXPECT_TRUE(r.other_origin);
    EXPECT_FALSE(r.header("Authorization").has_value());
  }
  EXPECT_EQ(seen, 1u);
}

TEST(Download, RedirectsKeepTheBearerHomeAndStayOnTheWeb) {
  struct Case {
    const char* name;
    // A function rather than a string, because the other origin's address is known only once the
    // case's Service is running.
    std::function<std::string(const Service&)> location;
    JobStatus status;
    bool reaches_other;
  };
  const Case cases[] = {
      {"to another origin", [](const Service& s) { return s.svc.other_origin_url() + "/files/j1/0"; },
       JobStatus::handed_off, true},
      {"to a scheme other than http(s)", [](const Service&) { return std::string("ftp://127.0.0.1/files/j1/0"); },
       JobStatus::failed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    s.svc.add_job(Service::open_job());
    s.svc.script("/files/j1/0", ServiceReply{302, "", "text/plain", {{"Location", c.location(s)}}});
    EXPECT_FALSE(s.run());
    EXPECT_EQ(s.statuses(), (std::vector<JobStatus>{JobStatus::sending, c.status}));
    // The first request goes to the service and must carry the bearer. The redirected one must
    // not, or the other host would learn the token. The ftp target ends the download, so nothing
    // arrives there.
    std::size_t home = 0, away = 0;
    for (const auto& r : s.svc.requests()) {
      if (!r.path.starts_with("/files/")) continue;
      if (r.other_origin) {
        ++away;
        EXPECT_FALSE(r.header("Authorization").has_value());
      } else {
        ++home;
        EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
      }
    }
    EXPECT_EQ(home, 1u);
    EXPECT_EQ(away, c.reaches_other ? 1u : 0u);
  }
}

// The counterpart of a 401 from a foreign file host: this one comes from the service, so the run
// returns true and sends no failed report after sending.
TEST(Download, UnlinkedOnTheFileEndsTheRunSilently) {
  Service s;
  s.svc.add_job(Service::open_job());
  s.svc.script("/files/j1/0", ServiceReply{401, "who are you"});
  EXPECT_TRUE(s.run());
  EXPECT_EQ(s.statuses(), std::vector<JobStatus>{JobStatus::sending});
}

TEST(Download, CancelMidBodyRemovesTheTemporaryFile) {
  auto logs = capture_logs();
  Service s;
  FakeJob j = Service::open_job();
  j.file_bytes = std::string(64 * 1024, 'x');
  j.chunk_size = 1024;
  // 64 chunks at 100 ms each make a body of about 6.4 s, long enough to cancel in the middle. Each
  // pause stays below the 300 ms stall limit, so the download doesn't fail by itself first.
  j.chunk_delay = 100ms;
  s.svc.add_job(j);
  auto task = rt::spawn("run", [&] { s.run(); });
  const auto part = s.env->jobs_folder / "j1" / "benchy.part";
  // The temporary file exists once the answer's headers are in; the body then takes seconds.
  bool seen = false;
  for (int i = 0; i < 500 && !seen; ++i) {
    seen = std::filesystem::exists(part);
    if (!seen) std::this_thread::sleep_for(10ms);
  }
  // The task refers to s, so it is cancelled and waited for before FAIL leaves the test and
  // destroys s.
  if (!seen) {
    s.job.cancel();
    task.wait_for(10s);
    FAIL() << "the download never started";
  }
  const auto t0 = std::chrono::steady_clock::now();
  s.job.cancel();
  ASSERT_TRUE(task.wait_for(10s));
  // Several seconds of body are still to come at this point, so ending within 1 s shows that the
  // cancel breaks into the transfer instead of waiting for its end.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE(std::filesystem::exists(part));
  EXPECT_FALSE(std::filesystem::exists(s.env->jobs_folder / "j1" / "benchy.3mf"));
  EXPECT_EQ(s.reporter->reports(), (std::vector<JobReport>{{"j1", JobStatus::sending}, {"j1", JobStatus::cancelled}}));
  bool logged = false;
  for (const auto& [level, text] : logs->lines()) logged |= level == spdlog::level::info && text == "job j1: cancelled";
  EXPECT_TRUE(logged);
}

TEST(Download, FileNamedLikeTheTemporaryFileIsStillWrittenWhole) {
  Service s;
  FakeJob j = Service::open_job();
  // The temporary file swaps the extension for .part, as benchy.part does for benchy.3mf. For this
  // name the two would be the same path, and removing or renaming one must not lose the other.
  j.file_name = "model.part";
  j.file_bytes = "payload";
  s.svc.add_job(j);
  EXPECT_FALSE(s.run());
  const auto folder = s.env->jobs_folder / "j1";
  EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"model.part"});
  EXPECT_EQ(read_file(folder / "model.part"), "payload");
}

TEST(Download, NamesLongInBytesStillFitTheFileSystem) {
  const auto cjk = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "\xe4\xb8\x80";  // three bytes each
    return s;
  };
  struct Case {
    std::string id, name;
    std::string folder, file;
  };
  // Two limits show in these rows, one in bytes and one in characters. 100 three-byte characters
  // with .3mf make 304 bytes and are cut to 82, which is 246 + 4 = 250 bytes with the extension
  // kept. Without an extension 83 fit, at 249 bytes. The last name is plain ASCII, so its 132
  // characters are cut to 120 instead. Cuts fall between characters, never inside one.
  const Case cases[] = {
      {"j1", cjk(100) + ".3mf", "j1", cjk(82) + ".3mf"},
      {cjk(120), "benchy.3mf", cjk(83), "benchy.3mf"},
      {"j2", cjk(120), "j2", cjk(83)},
      {"j3", "a." + std::string(130, 'e'), "j3", "a." + std::string(118, 'e')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Service s;
    FakeJob j = Service::open_job(c.id);
    j.file_name = c.name;
    s.svc.add_job(j);
    EXPECT_FALSE(s.run(c.id));
    const auto folder = s.env->jobs_folder / c.folder;
    EXPECT_EQ(folder_entries(folder), std::vector<std::string>{c.file});
    EXPECT_EQ(read_file(folder / c.file), j.file_bytes);
    EXPECT_EQ(s.statuses(), (std::vector<JobStatus>{JobStatus::sending, JobStatus::handed_off}));
  }
}

TEST(FileLink, WhichLinksMayBeFetched) {
  const auto service = *http::Url::parse("http://127.0.0.1:8080/portal");
  struct Case {
    const char* link;
    bool allowed;
  };
  const Case cases[] = {
      {"https://cdn.example.com/f.3mf", true},
      {"HTTPS://CDN.example.com/f.3mf", true},
      {"http://127.0.0.1:8080/files/1", true},  // the service's own origin
      {"http://localhost:9/f", true},           // loopback, any port
      {"http://[::1]:9/f", true},
      {"http://127.0.0.1/f", true},
      {"http://cdn.example.com/f.3mf", false},
      {"http://10.0.0.5/f.3mf", false},
      {"ftp://localhost/f", false},
      {"file://localhost/etc/passwd", false},
  };
  for (const auto& c : cases) {
    // A link that doesn't parse as a web address is never fetched either.
    auto url = http::Url::parse(c.link);
    // The test for a value comes first, so a link that didn't parse is never dereferenced and
    // simply counts as not allowed.
    EXPECT_EQ(url.has_value() && check_file_link(*url, service).has_value(), c.allowed) << c.link;
  }
}

// ---------------------------------------------------------------- the whole road

TEST(RunJob, PrintsOnAFakeMoonrakerAndWatchesToTheEnd) {
  Service s;
  // Longer than the fixture's 200 ms, because the printer's state changes only after this thread
  // has seen the first printing report, which can take a while on a busy machine.
  s.env->start_timeout = 10s;
  fakes::FakeMoonraker printer;  // ready and idle: it takes the upload
  auto http_client = adapters::make_printer_http_client();
  // Replaces the scripted adapter with the real factory, so the upload and the status polls go
  // over HTTP to the fake printer. It has to be in place before the run starts.
  s.env->adapters = std::make_shared<adapters::DefaultAdapterFactory>(s.env->jobs_folder, http_client, s.opener);
  FakeJob j;
  j.id = "j9";
  j.printer_json =
      fmt::format(R"({{"id":"p1","kind":"moonraker","name":"Voron","host":"127.0.0.1","port":{}}})", printer.port());
  j.file_name = "benchy.gcode";
  j.file_bytes = std::string(300 * 1024, ';');
  s.svc.add_job(j);

  // Waits for a report with exactly this status and progress. Comparing doubles with == works here
  // because 0.0 and 0.5 have exact binary forms.
  auto reported = [&](JobStatus status, double progress) {
    return s.reporter->wait([=](const RecordingReporter& r) {
      for (const auto& rep : r.reports())
        if (rep.status == status && rep.progress == progress) return true;
      return false;
    });
  };
  auto task = rt::spawn("run", [&] { s.run("j9"); });
  // Each new printer state is set only after the report on the one before has been seen. Set
  // faster, the job could be complete before a poll noticed 0.5, and that report would never come.
  ASSERT_TRUE(reported(JobStatus::printing, 0.0));
  printer.set_objects_json(
      R"({"webhooks":{"state":"ready"},"print_stats":{"state":"printing","filename":"benchy.gcode","print_duration":60.0,"message":""},"virtual_sdcard":{"progress":0.5}})");
  ASSERT_TRUE(reported(JobStatus::printing, 0.5));
  printer.set_objects_json(
      R"({"webhooks":{"state":"ready"},"print_stats":{"state":"complete","filename":"benchy.gcode","print_duration":120.0,"message":""},"virtual_sdcard":{"progress":1.0}})");
  ASSERT_TRUE(task.wait_for(10s));

  const auto reports = s.reporter->reports();
  // At least four: sending, printing at 0.0, printing at 0.5 and done. The number of progress
  // reports in between isn't fixed, so the end is checked through back().
  ASSERT_GE(reports.size(), 4u);
  EXPECT_EQ(reports[0], (JobReport{"j9", JobStatus::sending}));
  EXPECT_EQ(reports[1], (JobReport{"j9", JobStatus::printing, 0.0}));
  EXPECT_EQ(reports.back().status, JobStatus::done);
  EXPECT_EQ(reports.back().progress, 1.0);
  const auto notices = s.reporter->notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0], (Notice{"Started on Voron", "benchy.gcode"}));
  EXPECT_EQ(notices[1].title, "Finished on Voron");
  EXPECT_EQ(s.reporter->unwatched(), std::vector<std::string>{"j9"});
  // The printer got the whole file; the job's folder is gone after the watch.
  std::uint64_t uploaded = 0;
  // Looks through the parts of every request for the one named file and keeps its size, which must
  // match the 307,200 bytes of the job.
  for (const auto& r : printer.requests())
    for (const auto& part : r.parts)
      if (part.name == "file") uploaded = part.size;
  EXPECT_EQ(uploaded, j.file_bytes.size());
  // Unlike a file opened in a slicer, which stays on disk after the hand-off, a printed file is no
  // longer needed once the printer has it and the watch is over.
  EXPECT_FALSE(std::filesystem::exists(s.env->jobs_folder / "j9"));
}

}  // namespace
}  // namespace vesk::runner
