// One print job end to end on loopback: the fake service serves the job and its file, a fake
// Moonraker takes the upload. The runner (job fetch, download written whole and fsync'd, upload)
// against curl doing the same download and then the same upload, turn about, several rounds;
// every run is a process of its own and is measured by the system's accounting of it (user and
// system CPU, peak resident memory; wall from start to exit; curl's two processes summed). The
// runner's wall is also given from the start of the job to the end of the upload, as a resident
// agent runs it, without the start of a process. The fakes run in a process of their own, so
// their buffers and work count for neither side.
//   handoff_bench [--mib 256] [--rounds 5] [--dir PATH]

#include <signal.h>
#include <sys/prctl.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "adapters/factory.hpp"
#include "api/client.hpp"
#include "bench_util.hpp"
#include "fakes/fake_printers.hpp"
#include "fakes/fake_service.hpp"
#include "launcher.hpp"
#include "runner/run.hpp"

namespace {

using namespace vesk::bench;
namespace runner = vesk::runner;

// Serves the fakes until the parent goes away.
[[noreturn]] void serve(std::size_t bytes, int report) {
  auto printer = std::make_unique<vesk::fakes::FakeMoonraker>();
  auto service = std::make_unique<vesk::fakes::FakeService>();
  vesk::fakes::FakeJob job;
  job.id = "bench";
  job.printer_json =
      fmt::format(R"({{"id":"p1","kind":"moonraker","name":"Bench","host":"127.0.0.1","port":{}}})", printer->port());
  job.file_name = "bench.gcode";
  job.file_bytes.assign(bytes, ';');
  job.chunk_size = 256 * 1024;
  service->add_job(std::move(job));
  write_line(report, fmt::format("{} {}", service->port(), printer->port()));
  for (;;) ::pause();
}

class Reporter final : public runner::JobReporter {
 public:
  explicit Reporter(vesk::rt::CancellationToken session) : session_(std::move(session)) {}
  void update_job(runner::JobReport report) override {
    if (report.status == vesk::api::JobStatus::printing) {
      printed = true;
      session_.cancel();  // the upload is done; no watching
    }
    if (report.error) std::fprintf(stderr, "job error: %s\n", report.error->c_str());
  }
  void watch_job(vesk::store::WatchedJob) override {}
  void unwatch_job(const std::string&) override {}
  void send_notice(std::string, std::string) override {}
  void report_printer_status(const std::string&, const vesk::adapters::AdapterStatus&) override {}

  bool printed = false;

 private:
  vesk::rt::CancellationToken session_;
};

class NoOpener final : public vesk::launcher::Opener {
 public:
  std::expected<void, std::string> open_target(std::string_view) const override { return {}; }
  std::expected<void, std::string> open_in_slicer(const std::filesystem::path&,
                                                  const vesk::launcher::FoundSlicer&) const override {
    return {};
  }
};

// One run of the runner, in this (fresh) process.
int run_runner(const std::string& service_url, const std::filesystem::path& jobs) {
  auto opener = std::make_shared<NoOpener>();
  auto api = vesk::api::ApiClient::create(service_url, "0.1.0");
  if (!api) return 1;
  auto env = std::make_shared<runner::RunnerEnv>();
  vesk::rt::CancellationToken session;
  auto reporter = std::make_shared<Reporter>(session);
  env->jobs_folder = jobs;
  env->api = *api;
  env->opener = opener;
  env->adapters =
      std::make_shared<vesk::adapters::DefaultAdapterFactory>(jobs, vesk::adapters::make_printer_http_client(), opener);
  env->reporter = reporter;
  env->session_token = session;
  const auto start = Clock::now();
  runner::run_job(env, "bench", session.child());
  // The job's own time: a resident agent pays no process start per job, the curl tool does.
  std::printf("%.6f\n", seconds(Clock::now() - start));
  return reporter->printed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--run") == 0) return run_runner(argv[2], argv[3]);

  std::size_t mib = 256;
  int rounds = 5;
  std::filesystem::path dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
  }
  if (!have_program("curl")) {
    std::fprintf(stderr, "curl is needed as the anchor\n");
    return 1;
  }

  // The fakes are forked before any thread exists.
  int report[2];
  if (::pipe(report) != 0) return 1;
  const pid_t fakes = ::fork();
  if (fakes == 0) {
    ::close(report[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    serve(mib * 1024 * 1024, report[1]);
  }
  ::close(report[1]);
  auto ports = read_line(report[0], std::chrono::seconds(60));
  if (!ports) return 1;
  int service_port = 0, printer_port = 0;
  std::sscanf(ports->c_str(), "%d %d", &service_port, &printer_port);
  const std::string service_url = fmt::format("http://127.0.0.1:{}", service_port);
  const std::string printer_url = fmt::format("http://127.0.0.1:{}", printer_port);
  if (dir.empty()) dir = scratch_dir("handoff-bench");
  std::filesystem::create_directories(dir);
  const std::string self = self_exe();

  std::printf("hand-off: %zu MiB job, the runner (fetch, download fsync'd, upload to a fake Moonraker) vs\n", mib);
  std::printf("curl -o then curl -F to the same fakes; files in %s; %d rounds, order alternating\n\n", dir.c_str(),
              rounds);
  std::vector<Run> ours, curl;
  std::vector<double> job_wall;
  int failures = 0;
  for (int r = 0; r < rounds; ++r) {
    auto mine = [&] {
      std::string job_time;
      Run one = run({self, "--run", service_url, (dir / "jobs").string()}, job_time);
      if (!one.ok) ++failures;
      ours.push_back(one);
      job_wall.push_back(std::strtod(job_time.c_str(), nullptr));
      std::error_code ec;
      std::filesystem::remove_all(dir / "jobs", ec);
    };
    auto theirs = [&] {
      const auto file = (dir / "curl.gcode").string();
      Run got = run({"curl", "-sS", "-f", "-o", file, service_url + "/files/bench/1"});
      Run put = run({"curl", "-sS", "-f", "-o", "/dev/null", "-F", "root=gcodes", "-F", "print=true", "-F",
                     "file=@" + file + ";filename=bench.gcode", printer_url + "/server/files/upload"});
      Run both;
      both.ok = got.ok && put.ok;
      both.user = got.user + put.user;
      both.sys = got.sys + put.sys;
      both.wall = got.wall + put.wall;
      both.peak_rss_mib = std::max(got.peak_rss_mib, put.peak_rss_mib);
      if (!both.ok) ++failures;
      curl.push_back(both);
      std::error_code ec;
      std::filesystem::remove(file, ec);
    };
    if (r % 2 == 0) {
      mine();
      theirs();
    } else {
      theirs();
      mine();
    }
  }
  auto column = [](const std::vector<Run>& runs, double Run::* field) {
    std::vector<double> v;
    for (const auto& one : runs) v.push_back(one.*field);
    return v;
  };
  print_row("runner user CPU", column(ours, &Run::user), "s");
  print_row("curl user CPU (download + upload)", column(curl, &Run::user), "s");
  print_row("runner system CPU", column(ours, &Run::sys), "s");
  print_row("curl system CPU", column(curl, &Run::sys), "s");
  print_row("runner wall, the job (in its process)", job_wall, "s");
  print_row("runner wall, the whole process", column(ours, &Run::wall), "s");
  print_row("curl wall (both processes)", column(curl, &Run::wall), "s");
  print_row("runner peak RSS", column(ours, &Run::peak_rss_mib), "MiB", 1);
  print_row("curl peak RSS (larger of the two)", column(curl, &Run::peak_rss_mib), "MiB", 1);
  print_row("user CPU runner/curl, pair by pair", ratios(column(ours, &Run::user), column(curl, &Run::user)));
  print_row("wall runner job/curl, pair by pair", ratios(job_wall, column(curl, &Run::wall)));
  print_row("wall runner process/curl, pair by pair", ratios(column(ours, &Run::wall), column(curl, &Run::wall)));
  if (failures > 0) std::printf("%d runs failed\n", failures);

  ::kill(fakes, SIGTERM);
  ::waitpid(fakes, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return failures == 0 ? 0 : 1;
}
