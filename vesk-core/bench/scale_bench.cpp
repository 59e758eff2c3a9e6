// A linked agent with many printers: n known printers and m printers found by a scan, every one
// a fake Moonraker on loopback (in a process of their own). For each size the agent's costs:
// the first connection (printer list synced, every printer checked, the finds probed), a
// reconnect with the list unchanged and one with every printer renamed (time from the events
// request to the job-list request, which follows the sync, and the agent's CPU over it), idle
// CPU and context switches, resident memory and threads against the status calls made. The
// small size is the anchor: the per-printer costs of the large one are set against it.
//   scale_bench [--sizes 20:5,200:50] [--reconnects 3] [--window 30] [--windows 2]

#include <signal.h>
#include <sys/prctl.h>

#include <cstring>
#include <memory>
#include <thread>

#include "agent_child.hpp"
#include "fakes/fake_printers.hpp"
#include "fakes/fake_service.hpp"

namespace {

using namespace vesk::bench;
using namespace std::chrono_literals;
using vesk::fakes::FakeMoonraker;
using vesk::fakes::FakeService;

// Ids and ports stay the same from one generation to the next and just the names change, so a new
// generation reads as a rename of the same printers. Printer 3 in generation 1 is called "Printer
// 3 (1)".
std::string printer_list(const std::vector<std::unique_ptr<FakeMoonraker>>& known, int generation) {
  std::string list = "[";
  for (std::size_t i = 0; i < known.size(); ++i) {
    if (i > 0) list += ",";
    // The raw string needs its x delimiter because the name ends in a parenthesis followed by a
    // quote, which would close a plain raw string early.
    list += fmt::format(R"x({{"id":"p{}","kind":"moonraker","name":"Printer {} ({})","host":"127.0.0.1","port":{}}})x",
                        i, i, generation, known[i]->port());
  }
  return list + "]";
}

// The time from the newest events request to the job-list request after it, once there is one.
std::optional<double> last_sync_ms(const FakeService& svc, std::size_t events_seen) {
  // 3000 tries with 10 ms pauses give up after roughly 30 s, inside the 60 s that ask waits by
  // default, so the caller gets the "-" answer.
  for (int i = 0; i < 3000; ++i) {
    const auto requests = svc.requests();
    std::optional<std::chrono::steady_clock::time_point> opened;
    std::size_t events = 0;
    for (const auto& r : requests) {
      // Each events request moves the start time forward. With events_seen = 1 and the requests
      // events, jobs, events, jobs, the first job-list request is passed over because one events
      // request has been counted, and the second is measured from the second events request.
      if (r.path == "/api/vesk/events") {
        opened = r.at;
        ++events;
      } else if (r.path == "/api/vesk/jobs" && opened && events > events_seen) {
        return std::chrono::duration<double, std::milli>(r.at - *opened).count();
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// The fakes of one size, answering the benchmark's commands until it goes away:
//   "sync N"   -> the sync time of the first connection after the N-th events request
//   "drop"     -> the event stream breaks off
//   "rename G" -> every known printer gets a new name (generation G)
//   "calls"    -> how many status queries the known printers have answered
[[noreturn]] void serve(std::size_t known_count, std::size_t found_count, int in, int out) {
  // The printers come before the service's list, which needs their ports. The found ones are left
  // out of that list; their ports go to the parent in the first line.
  std::vector<std::unique_ptr<FakeMoonraker>> known, found;
  for (std::size_t i = 0; i < known_count; ++i) known.push_back(std::make_unique<FakeMoonraker>());
  for (std::size_t i = 0; i < found_count; ++i) found.push_back(std::make_unique<FakeMoonraker>());
  auto svc = std::make_unique<FakeService>();
  svc->set_token(std::string(kBenchToken));
  svc->set_printers(printer_list(known, 0));
  std::string ports;
  for (const auto& f : found) ports += (ports.empty() ? "" : ",") + std::to_string(f->port());
  // The greeting is the service port, a blank and the found ports, such as "8080 5001,5002". A "-"
  // stands for no found printers, so the second field is never empty.
  write_line(out, fmt::format("{} {}", svc->port(), ports.empty() ? "-" : ports));
  for (;;) {
    auto line = read_line(in, 24h);
    // No further line means the parent is gone or silent for a day, and the process ends.
    if (!line) std::_Exit(0);
    if (line->starts_with("sync ")) {
      auto ms = last_sync_ms(*svc, std::stoul(line->substr(5)));
      write_line(out, ms ? fmt::format("{:.3f}", *ms) : "-");
    } else if (*line == "drop") {
      // The "ok" goes out after the call has returned, so the parent goes on with the change
      // already made. The rename command works the same way.
      svc->drop_stream();
      write_line(out, "ok");
    } else if (line->starts_with("rename ")) {
      svc->set_printers(printer_list(known, std::stoi(line->substr(7))));
      write_line(out, "ok");
    } else if (*line == "calls") {
      std::size_t calls = 0;
      for (const auto& k : known) calls += k->request_count();
      write_line(out, std::to_string(calls));
    }
  }
}

// The parent's handle on the fakes' process: its pid and the pipe ends for commands and answers.
// Commands go out one at a time, and each must have its answer read before the next, or answers
// would be matched to the wrong command.
struct Fakes {
  pid_t pid = -1;
  int to = -1, from = -1;
  std::string ask(const std::string& command, std::chrono::seconds timeout = 60s) {
    write_line(to, command);
    // A timeout gives "-", the same text the fakes send when they saw no sync. Callers that want a
    // number pass it to strtod, which reads it as 0.
    return read_line(from, timeout).value_or("-");
  }
};

Fakes start_fakes(std::size_t known, std::size_t found) {
  // Commands go down, answers come up. Each side closes the two ends it doesn't use; if the child
  // kept down[1], it would hold its own command pipe open and never see the end of input.
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Does not return, so the child never reaches the parent's code below. The death signal set
    // just before ends it even if the parent crashes.
    serve(known, found, down[0], up[1]);
  }
  ::close(down[0]);
  ::close(up[1]);
  return {pid, down[1], up[0]};
}

// The vectors hold one value per reconnect or per idle window. CPU is in seconds in ready_cpu and
// in milliseconds in the vectors.
struct SizeResult {
  std::size_t known = 0, found = 0;
  double ready_s = 0, ready_cpu = 0, first_sync_ms = 0;
  std::vector<double> sync_same_ms, sync_renamed_ms, cpu_same, cpu_renamed;
  std::vector<double> idle_cpu_ms_per_min, switches_per_30s;
  double rss_mib = 0, peak_rss_mib = 0;
  long threads_before = 0, threads_after = 0;
  double status_calls = 0;
};

std::optional<SizeResult> measure(std::size_t known, std::size_t found, int reconnects, int window, int windows) {
  SizeResult r;
  r.known = known;
  r.found = found;
  Fakes fakes = start_fakes(known, found);
  auto hello = read_line(fakes.from, 120s);
  if (!hello) return std::nullopt;
  const auto space = hello->find(' ');
  const std::string service_port = hello->substr(0, space);
  const std::string found_ports = hello->substr(space + 1);

  const auto home = scratch_dir(fmt::format("scale-bench-{}", known));
  AgentChildOptions o;
  o.service_url = "http://127.0.0.1:" + service_port;
  o.home = home;
  o.printers = known;
  if (found_ports != "-")
    for (const auto& p : split(found_ports, ',')) o.found_ports.push_back(static_cast<std::uint16_t>(std::stoul(p)));
  // Starts this same executable again; main sees --agent as the first argument and runs the agent
  // instead of the benchmark.
  auto agent = std::make_unique<AgentProcess>(self_exe(), "--agent", o);
  const auto ready = agent->wait_ready(300s);
  if (!ready) return std::nullopt;
  r.ready_s = agent->ready_after();
  r.ready_cpu = ready->cpu;
  r.first_sync_ms = std::strtod(fakes.ask("sync 0").c_str(), nullptr);

  // The first connection has made one events request, so the next sync to wait for is the one
  // after request 2.
  std::size_t events = 1;
  for (int i = 0; i < 2 * reconnects; ++i) {
    // Even turns keep the list, odd turns rename. With 3 reconnects of each kind, i runs from 0 to
    // 5 and the renames use generations 1, 3 and 5, so no name equals an earlier one.
    const bool renamed = i % 2 == 1;
    if (renamed) fakes.ask(fmt::format("rename {}", i));
    // Taken after the rename and before the drop, so the CPU figure covers the reconnect, the sync
    // and the pause that follows.
    const auto before = agent->mark();
    fakes.ask("drop");
    const double ms = std::strtod(fakes.ask(fmt::format("sync {}", events)).c_str(), nullptr);
    ++events;
    // Let the renamed printers' new checks have their first answers.
    std::this_thread::sleep_for(renamed ? 3s : 500ms);
    const auto after = agent->mark();
    if (!before || !after) return std::nullopt;
    (renamed ? r.sync_renamed_ms : r.sync_same_ms).push_back(ms);
    (renamed ? r.cpu_renamed : r.cpu_same).push_back((after->cpu - before->cpu) * 1000);
  }

  // Read just before the idle windows, so the later difference leaves out the calls made during
  // the start and the reconnects.
  const auto calls_before = std::strtod(fakes.ask("calls").c_str(), nullptr);
  std::optional<SelfFigures> first;
  std::optional<SelfFigures> last;
  for (int w = 0; w < windows; ++w) {
    const auto a0 = agent->mark();
    std::this_thread::sleep_for(std::chrono::seconds(window));
    const auto a1 = agent->mark();
    if (!a0 || !a1) return std::nullopt;
    // The first window's opening figures and the last window's closing ones are kept, to show
    // thread growth over the whole idle time. At least one window must run, which main ensures, or
    // neither would be set.
    if (!first) first = a0;
    last = a1;
    // Scales the window to a minute: 0.010 s of CPU in a 30 s window is 10 ms, so 20 ms per
    // minute.
    r.idle_cpu_ms_per_min.push_back((a1->cpu - a0->cpu) * 1000 * 60.0 / window);
    r.switches_per_30s.push_back(static_cast<double>(a1->switches - a0->switches) * 30.0 / window);
  }
  r.status_calls = std::strtod(fakes.ask("calls").c_str(), nullptr) - calls_before;
  r.threads_before = first->threads;
  r.threads_after = last->threads;
  r.rss_mib = last->rss_mib;
  r.peak_rss_mib = last->peak_rss_mib;

  // The agent goes before its service and printers are stopped and before its home folder is
  // removed.
  agent.reset();
  ::close(fakes.to);
  ::close(fakes.from);
  ::kill(fakes.pid, SIGTERM);
  ::waitpid(fakes.pid, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return r;
}

void print(const SizeResult& r) {
  std::printf("%zu known printers, %zu found by the scan\n", r.known, r.found);
  std::printf("  %-48s %10.2f s, agent CPU %.3f s, sync %.1f ms\n", "start to ready (synced, checked, probed)",
              r.ready_s, r.ready_cpu, r.first_sync_ms);
  print_row("reconnect, list unchanged: sync", r.sync_same_ms, "ms", 2);
  print_row("reconnect, list unchanged: agent CPU", r.cpu_same, "ms", 2);
  print_row("reconnect, every printer renamed: sync", r.sync_renamed_ms, "ms", 2);
  print_row("reconnect, every printer renamed: agent CPU", r.cpu_renamed, "ms", 2);
  print_row("idle CPU per minute", r.idle_cpu_ms_per_min, "ms", 2);
  print_row("idle context switches per 30 s", r.switches_per_30s, "", 1);
  std::printf("  %-48s %10.1f MiB (peak %.1f MiB)\n", "resident memory", r.rss_mib, r.peak_rss_mib);
  std::printf("  %-48s %10ld -> %ld over %.0f status calls\n", "threads", r.threads_before, r.threads_after,
              r.status_calls);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--agent") == 0)
    return run_agent_child(std::vector<std::string>(argv + 2, argv + argc));

  std::vector<std::pair<std::size_t, std::size_t>> sizes{{20, 5}, {200, 50}};
  int reconnects = 3, window = 30, windows = 2;
  // Options come in name and value pairs; a last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--sizes") == 0) {
      sizes.clear();
      for (const auto& pair : split(argv[i + 1], ',')) {
        const auto colon = pair.find(':');
        // "200:50" gives 200 known and 50 found printers, and a bare "200" gives 200 and 0.
        sizes.emplace_back(std::stoul(pair.substr(0, colon)),
                           colon == std::string::npos ? 0 : std::stoul(pair.substr(colon + 1)));
      }
    }
    // The lower bounds keep at least one sample of each kind. atoi gives 0 for text that isn't a
    // number, which is raised to the minimum too.
    if (std::strcmp(argv[i], "--reconnects") == 0) reconnects = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--window") == 0) window = std::max(5, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--windows") == 0) windows = std::max(1, std::atoi(argv[i + 1]));
  }

  std::printf("scale: a linked agent with many fake Moonraker printers on loopback\n");
  std::printf("%d reconnects of each kind, %d idle windows of %d s per size\n\n", reconnects, windows, window);
  std::vector<SizeResult> results;
  for (const auto& [known, found] : sizes) {
    auto r = measure(known, found, reconnects, window, windows);
    if (!r) {
      std::fprintf(stderr, "the run with %zu printers failed\n", known);
      return 1;
    }
    // Printed as soon as it is measured, so a failure at a later size doesn't lose it.
    print(*r);
    results.push_back(std::move(*r));
  }
  if (results.size() >= 2) {
    // Compares the first size given with the last; sizes between them are printed above but not
    // set against each other.
    const auto& a = results.front();
    const auto& b = results.back();
    const double scale = static_cast<double>(b.known) / static_cast<double>(a.known);
    // Divides the growth in cost by the growth in printers. From 20 to 200 printers the scale is
    // 10, so a sync going from 5 ms to 30 ms gives 6 / 10 = 0.60. A zero small figure gives 0
    // instead of a division by zero.
    auto per = [&](double big, double small) { return small > 0 ? big / small / scale : 0; };
    std::printf("per-printer cost, %zu printers against %zu (1.00 = linear; below: cheaper per printer)\n", b.known,
                a.known);
    std::printf("  %-48s %10.2f\n", "first sync time", per(b.first_sync_ms, a.first_sync_ms));
    std::printf("  %-48s %10.2f\n", "reconnect sync, list unchanged (median)",
                per(summarize(b.sync_same_ms).median, summarize(a.sync_same_ms).median));
    std::printf("  %-48s %10.2f\n", "reconnect sync, every printer renamed (median)",
                per(summarize(b.sync_renamed_ms).median, summarize(a.sync_renamed_ms).median));
    std::printf("  %-48s %10.2f\n", "reconnect CPU, every printer renamed (median)",
                per(summarize(b.cpu_renamed).median, summarize(a.cpu_renamed).median));
    std::printf("  %-48s %10.2f\n", "idle CPU per minute (median)",
                per(summarize(b.idle_cpu_ms_per_min).median, summarize(a.idle_cpu_ms_per_min).median));
    std::printf("  %-48s %10.2f\n", "idle context switches (median)",
                per(summarize(b.switches_per_30s).median, summarize(a.switches_per_30s).median));
  }
  return 0;
}
