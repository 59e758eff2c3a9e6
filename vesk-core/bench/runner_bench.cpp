// One print job end to end on loopback: the fake service serves a large file, a fake Moonraker
// takes the upload. Measures the time from the start of the run to the end of the upload and
// the runner process's peak resident memory, beside curl doing the same download and upload
// one after the other.
//
// The fakes run in a child process so their buffers don't count towards the measured memory.
// Usage: runner_bench [size in MiB, default 256]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "adapters/factory.hpp"
#include "api/client.hpp"
#include "fakes/fake_printers.hpp"
#include "fakes/fake_service.hpp"
#include "launcher.hpp"
#include "runner/download.hpp"
#include "runner/run.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace runner = vesk::runner;

// Crosses the pipe as raw bytes. That works because both ends are the same program after a fork,
// so the layout matches.
struct Ports {
  int service = 0;
  int printer = 0;
};

// Runs the fakes until the parent closes `control`.
[[noreturn]] void serve(std::size_t bytes, int report, int control) {
  // The printer is built before the job, whose JSON needs the port it listens on. The doubled
  // braces in that format string come out as single JSON braces.
  auto printer = std::make_unique<vesk::fakes::FakeMoonraker>();
  auto service = std::make_unique<vesk::fakes::FakeService>();
  vesk::fakes::FakeJob job;
  job.id = "bench";
  job.printer_json = fmt::format(R"({{"id":"p1","kind":"moonraker","name":"Bench","host":"127.0.0.1","port":{}}})",
                                 printer->port());
  job.file_name = "bench.gcode";
  job.file_bytes.assign(bytes, ';');
  job.chunk_size = 256 * 1024;
  service->add_job(std::move(job));
  const Ports ports{service->port(), printer->port()};
  // Reporting comes after both fakes exist, so a parent that has read the ports can connect at
  // once.
  if (::write(report, &ports, sizeof ports) != sizeof ports) std::_Exit(2);
  char c;
  // Blocks until the parent closes its end and read returns 0. The child closed its own copy of
  // the write end before this call; with that copy open, the end would never come.
  while (::read(control, &c, 1) > 0) {
  }
  // Leaves without running destructors or flushing stdio buffers copied from the parent.
  std::_Exit(0);
}

class Reporter final : public runner::JobReporter {
 public:
  explicit Reporter(vesk::rt::CancellationToken session) : session_(std::move(session)) {}
  void update_job(runner::JobReport report) override {
    // The first report with status printing fixes the end of the measured time; later ones leave
    // it alone.
    if (report.status == vesk::api::JobStatus::printing && !sent_at) {
      sent_at = Clock::now();
      session_.cancel();  // the upload is done; stop watching
    }
    if (report.error) std::fprintf(stderr, "job error: %s\n", report.error->c_str());
  }
  void watch_job(vesk::store::WatchedJob) override {}
  void unwatch_job(const std::string&) override {}
  void send_notice(std::string, std::string) override {}
  void report_printer_status(const std::string&, const vesk::adapters::AdapterStatus&) override {}

  std::optional<Clock::time_point> sent_at;

 private:
  vesk::rt::CancellationToken session_;
};

// Reports success without launching anything, so the factory and the runner have an opener and the
// benchmark opens no window.
class NoOpener final : public vesk::launcher::Opener {
 public:
  std::expected<void, std::string> open_target(std::string_view) const override { return {}; }
  std::expected<void, std::string> open_in_slicer(const std::filesystem::path&,
                                                  const vesk::launcher::FoundSlicer&) const override {
    return {};
  }
};

long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // VmHWM is the highest resident size so far, in KiB. The prefix is six characters long, and
    // strtol skips the blanks after it and stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  // The file could not be read or has no such line.
  return -1;
}

bool run_command(std::vector<std::string> args) {
  // The pointers refer into args, which lives until this function returns, and the list must end
  // in a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  // Success is a normal exit with code 0; a child ended by a signal counts as a failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const std::size_t bytes = mib * 1024 * 1024;

  int report[2], control[2];
  if (::pipe(report) != 0 || ::pipe(control) != 0) return 1;
  // The fork comes before the client and the adapters are created, so the child inherits none of
  // their state.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    ::close(control[1]);
    serve(bytes, report[1], control[0]);
  }
  ::close(report[1]);
  ::close(control[0]);
  Ports ports;
  // Waits until the fakes are up. If the child dies first, the read returns 0, because the parent
  // has already closed its own write end, and the run stops here.
  if (::read(report[0], &ports, sizeof ports) != sizeof ports) return 1;
  const std::string service_url = fmt::format("http://127.0.0.1:{}", ports.service);
  const std::string printer_url = fmt::format("http://127.0.0.1:{}", ports.printer);

  const auto dir = std::filesystem::temp_directory_path() / fmt::format("vesk-runner-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);

  auto opener = std::make_shared<NoOpener>();
  auto api = *vesk::api::ApiClient::create(service_url, "0.1.0");
  auto factory = std::make_shared<vesk::adapters::DefaultAdapterFactory>(
      dir / "jobs", vesk::adapters::make_printer_http_client(), opener);
  // Taken after the setup and before the first round, as a baseline for the peak printed at the
  // end.
  const long rss_before = peak_rss_kib();

  // Rounds of the runner and of curl, one after the other, so both see the same machine.
  constexpr int kRounds = 3;
  std::vector<double> ours, theirs, download_only;
  for (int round = 0; round < kRounds; ++round) {
    // Each round needs a fresh token, since the reporter cancels it once the upload is done.
    vesk::rt::CancellationToken session;
    auto reporter = std::make_shared<Reporter>(session);
    auto env = std::make_shared<runner::RunnerEnv>();
    env->jobs_folder = dir / "jobs";
    env->api = api;
    env->opener = opener;
    env->adapters = factory;
    env->reporter = reporter;
    env->session_token = session;
    const auto t0 = Clock::now();
    runner::run_job(env, "bench", session.child());
    if (!reporter->sent_at) {
      std::fprintf(stderr, "the job did not reach the printer\n");
      return 1;
    }
    // Ends at the reporter's time stamp and not at run_job's return, so winding down after the
    // upload is left out.
    ours.push_back(seconds(*reporter->sent_at - t0));

    const auto d0 = Clock::now();
    const auto target = dir / "alone" / "bench.gcode";
    if (!runner::download_job_file(*api, service_url + "/files/bench/1", target, {})) return 1;
    download_only.push_back(seconds(Clock::now() - d0));

    // curl: the same download, then the same upload.
    const auto file = dir / "curl.gcode";
    const auto c0 = Clock::now();
    // With -f curl exits with an error on an HTTP failure, so an error page can't pass for the
    // file.
    const bool got = run_command({"curl", "-sS", "-f", "-o", file.string(), service_url + "/files/bench/1"});
    const bool put = run_command({"curl", "-sS", "-f", "-o", "/dev/null", "-F", "root=gcodes", "-F", "print=true",
                                  "-F", "file=@" + file.string() + ";filename=bench.gcode",
                                  printer_url + "/server/files/upload"});
    if (!got || !put) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    theirs.push_back(seconds(Clock::now() - c0));
  }
  // A high-water mark covers all rounds together, including the separate downloads. curl runs in
  // processes of its own and adds nothing to it.
  const long rss_peak = peak_rss_kib();

  std::error_code ec;
  // The error_code overload doesn't throw on a file system error, so a failed cleanup can't lose
  // the figures.
  std::filesystem::remove_all(dir, ec);
  ::close(control[1]);
  ::waitpid(child, nullptr, 0);

  auto best = [](std::vector<double> v) { return *std::min_element(v.begin(), v.end()); };
  // Sorts a copy, so the rounds keep their order. With three rounds, index 3 / 2 = 1 is the middle
  // value.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  // 256 MiB counts as 512 MiB moved; a best time of 2 s then gives 256 MiB/s.
  const double total_mib = 2.0 * static_cast<double>(mib);  // down and up
  std::printf("file: %zu MiB, %d rounds\n", mib, kRounds);
  std::printf("runner: best %.3f s, median %.3f s from the run's start to the upload's end (best %.1f MiB/s down+up)\n",
              best(ours), median(ours), total_mib / best(ours));
  std::printf("runner download alone (written whole, fsync'd): best %.3f s\n", best(download_only));
  std::printf("curl download then upload: best %.3f s, median %.3f s (best %.1f MiB/s down+up)\n", best(theirs),
              median(theirs), total_mib / best(theirs));
  // Above 1 means the runner was faster: curl at 3 s against the runner at 2 s gives 1.50.
  std::printf("throughput ratio runner/curl: best %.2f, median %.2f\n", best(theirs) / best(ours),
              median(theirs) / median(ours));
  std::printf("runner process peak RSS: %ld KiB (%ld KiB before the runs)\n", rss_peak, rss_before);
  return 0;
}
