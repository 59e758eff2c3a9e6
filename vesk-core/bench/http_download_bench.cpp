// Downloads a large body from a loopback server through the streaming reader into a file and
// prints the rate and the peak resident memory; then, when curl is installed, times `curl -o`
// on the same server for comparison.
//   bench_http_download [--mib N]   (default 256)

#include <httplib.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "http/client.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Runs curl with an argument vector (no shell); true when it exited 0.
bool run_curl(const std::string& url, const std::string& out) {
  std::vector<std::string> args{"curl", "-s", "-o", out, url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 256;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoul(argv[i + 1], nullptr, 10);
  const std::size_t total = mib * 1024 * 1024;

  // The body is generated piece by piece, so the server holds no copy of it.
  static const std::string block(64 * 1024, 'v');
  httplib::Server server;
  server.Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(total, "application/octet-stream",
                             [](std::size_t, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(block.data(), std::min(length, block.size()));
                             });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/file";

  auto dir = std::filesystem::temp_directory_path() / ("vesk-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto target = dir / "body.bin";

  const long rss_before = peak_rss_kib();
  vesk::http::Client client;
  vesk::rt::CancellationToken token;
  auto start = Clock::now();
  auto stream = client.open(vesk::http::Request("GET", url), token);
  if (!stream) {
    std::fprintf(stderr, "open: %s\n", stream.error().message.c_str());
    return 1;
  }
  std::FILE* f = std::fopen(target.c_str(), "wb");
  std::size_t got = 0;
  for (;;) {
    auto chunk = stream->read(std::chrono::seconds(60), token);
    if (!chunk) {
      std::fprintf(stderr, "read: %s\n", chunk.error().message.c_str());
      return 1;
    }
    if (!*chunk) break;
    std::fwrite((*chunk)->data(), 1, (*chunk)->size(), f);
    got += (*chunk)->size();
  }
  std::fflush(f);
  std::fclose(f);
  const double ours = seconds_since(start);
  const long rss_after = peak_rss_kib();
  if (got != total) {
    std::fprintf(stderr, "got %zu bytes of %zu\n", got, total);
    return 1;
  }
  std::printf("streaming reader: %zu MiB in %.2f s = %.0f MiB/s; peak RSS %ld KiB (before the download %ld KiB)\n", mib,
              ours, static_cast<double>(mib) / ours, rss_after, rss_before);

  start = Clock::now();
  if (run_curl(url, (dir / "curl.bin").string())) {
    const double theirs = seconds_since(start);
    std::printf("curl -o:          %zu MiB in %.2f s = %.0f MiB/s (ours takes %.2fx its time)\n", mib, theirs,
                static_cast<double>(mib) / theirs, ours / theirs);
  } else {
    std::printf("curl -o: not available\n");
  }
  std::filesystem::remove_all(dir);
  server.stop();
  listener.join();
  return 0;
}
