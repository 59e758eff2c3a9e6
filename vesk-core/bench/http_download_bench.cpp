// Downloads one file from a loopback server into a file, by the HTTP client's streaming reader
// and by `curl -s -o`, turn about, several rounds per size, each run a process of its own so
// both are measured alike (the system's accounting of the finished process: user and system
// CPU, peak resident memory; wall time from start to exit). The kernel splits a process's CPU
// time into user and system by clock ticks (4 ms here), so for small files the split is coarse
// and their runs are repeated three times as often; the sum is exact. The server runs in a
// process of its own and generates the body piece by piece, so it holds no copy of it.
//   http_download_bench [--mib 16,256,1024] [--rounds 5] [--dir PATH]

#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "http/client.hpp"

namespace {

using namespace vesk::bench;

// The fetch of one run: the body goes to the file piece by piece, straight from the client.
int fetch(const std::string& url, const std::string& out) {
  vesk::http::Client client;
  vesk::rt::CancellationToken token;
  auto stream = client.open(vesk::http::Request("GET", url), token);
  if (!stream || stream->status() != 200) return 1;
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  bool written = true;
  auto r = stream->read_each(
      [&](std::string_view piece) {
        while (!piece.empty()) {
          const ssize_t n = ::write(fd, piece.data(), piece.size());
          if (n <= 0) return written = false;
          piece.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
      },
      std::chrono::seconds(60), token);
  ::close(fd);
  return r && written ? 0 : 1;
}

// Serves GET /file/{bytes} until the parent goes away.
[[noreturn]] void serve(int report) {
  static const std::string block(256 * 1024, 'v');
  httplib::Server server;
  server.set_tcp_nodelay(true);
  server.Get(R"(/file/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const std::size_t total = std::stoull(req.matches[1]);
    res.set_content_provider(total, "application/octet-stream",
                             [](std::size_t, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(block.data(), std::min(length, block.size()));
                             });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  write_line(report, std::to_string(port));
  server.listen_after_bind();
  std::_Exit(0);
}

std::vector<std::size_t> parse_sizes(const char* text) {
  std::vector<std::size_t> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) out.push_back(std::strtoul(item.c_str(), nullptr, 10));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--fetch") == 0) return fetch(argv[2], argv[3]);

  std::vector<std::size_t> sizes{16, 256, 1024};
  int rounds = 5;
  std::filesystem::path dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mib") == 0) sizes = parse_sizes(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
  }
  if (!have_program("curl")) {
    std::fprintf(stderr, "curl is needed as the anchor\n");
    return 1;
  }

  // The server is forked before any thread exists.
  int report[2];
  if (::pipe(report) != 0) return 1;
  const pid_t server = ::fork();
  if (server == 0) {
    ::close(report[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    serve(report[1]);
  }
  ::close(report[1]);
  auto port = read_line(report[0], std::chrono::seconds(10));
  if (!port) return 1;
  if (dir.empty()) dir = scratch_dir("download-bench");
  std::filesystem::create_directories(dir);
  const std::string self = self_exe();

  std::printf("download: HTTP client streaming reader vs curl -s -o, same server, same folder (%s)\n", dir.c_str());
  std::printf("each run a fresh process, the order of the two alternating\n\n");
  std::vector<double> rss_by_size;
  int failures = 0;
  for (const std::size_t mib : sizes) {
    const std::string url = fmt::format("http://127.0.0.1:{}/file/{}", *port, mib * 1024 * 1024);
    const auto ours_file = (dir / "ours.bin").string();
    const auto curl_file = (dir / "curl.bin").string();
    std::vector<Run> ours, curl;
    const int repeats = mib <= 64 ? 3 * rounds : rounds;
    for (int r = 0; r < repeats; ++r) {
      auto one = [&](bool mine) {
        Run run_one = mine ? run({self, "--fetch", url, ours_file}) : run({"curl", "-s", "-o", curl_file, url});
        std::error_code ec;
        const auto size = std::filesystem::file_size(mine ? ours_file : curl_file, ec);
        if (!run_one.ok || ec || size != mib * 1024 * 1024) {
          run_one.ok = false;
          ++failures;
        }
        std::filesystem::remove(mine ? ours_file : curl_file, ec);
        (mine ? ours : curl).push_back(run_one);
      };
      if (r % 2 == 0) {
        one(true);
        one(false);
      } else {
        one(false);
        one(true);
      }
    }
    auto column = [](const std::vector<Run>& runs, double Run::* field) {
      std::vector<double> v;
      for (const auto& r : runs) v.push_back(r.*field);
      return v;
    };
    std::printf("%zu MiB, %d rounds\n", mib, repeats);
    print_row("ours user CPU", column(ours, &Run::user), "s");
    print_row("curl user CPU", column(curl, &Run::user), "s");
    print_row("ours system CPU", column(ours, &Run::sys), "s");
    print_row("curl system CPU", column(curl, &Run::sys), "s");
    auto cpu = [](const std::vector<Run>& runs) {
      std::vector<double> v;
      for (const auto& r : runs) v.push_back(r.user + r.sys);
      return v;
    };
    print_row("ours CPU, user + system", cpu(ours), "s");
    print_row("curl CPU, user + system", cpu(curl), "s");
    print_row("ours wall", column(ours, &Run::wall), "s");
    print_row("curl wall", column(curl, &Run::wall), "s");
    print_row("ours peak RSS", column(ours, &Run::peak_rss_mib), "MiB", 1);
    print_row("curl peak RSS", column(curl, &Run::peak_rss_mib), "MiB", 1);
    print_row("user CPU ours/curl, pair by pair", ratios(column(ours, &Run::user), column(curl, &Run::user)));
    print_row("CPU ours/curl, pair by pair", ratios(cpu(ours), cpu(curl)));
    print_row("wall ours/curl, pair by pair", ratios(column(ours, &Run::wall), column(curl, &Run::wall)));
    std::printf("\n");
    rss_by_size.push_back(summarize(column(ours, &Run::peak_rss_mib)).median);
  }
  std::printf("ours peak RSS by size (median):");
  for (std::size_t i = 0; i < sizes.size(); ++i) std::printf("  %zu MiB: %.1f MiB", sizes[i], rss_by_size[i]);
  std::printf("\n");
  if (failures > 0) std::printf("%d runs failed or fetched the wrong size\n", failures);

  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return failures == 0 ? 0 : 1;
}
