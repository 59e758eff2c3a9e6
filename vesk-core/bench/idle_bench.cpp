// An idle linked agent with three printers (PrusaLink, OctoPrint, Moonraker fakes) against
// `curl -N` holding the same kind of event stream open, both at once, each on a fake service of
// its own that sends the same keep-alive comment every 20 s. The fakes keep idle connections
// open past the check and report intervals, as the real printers' servers do. In windows of
// quiet time the agent's CPU and context switches (getrusage in its process: every thread,
// ended ones too; and /proc/{pid}/task/*/{schedstat,status}, the threads alive) are set against
// curl's (/proc/{pid}/task/*/{schedstat,status}). The agent's own timers (printer checks every
// 30 s, the report every 60 s) run as they do for a user.
//   idle_bench [--window 60] [--repeats 3] [--settle 5]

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

constexpr const char* kPrusaKey = "prusa-key";
constexpr const char* kOctoKey = "octo-key";

// The fakes, until the parent goes away.
[[noreturn]] void serve(int report) {
  auto prusa = std::make_unique<vesk::fakes::FakePrusaLink>();
  prusa->set_api_key(kPrusaKey);
  auto octo = std::make_unique<vesk::fakes::FakeOctoPrint>();
  octo->set_api_key(kOctoKey);
  auto voron = std::make_unique<vesk::fakes::FakeMoonraker>();
  auto for_agent = std::make_unique<vesk::fakes::FakeService>();
  auto for_curl = std::make_unique<vesk::fakes::FakeService>();
  for (auto* svc : {for_agent.get(), for_curl.get()}) {
    svc->set_token(std::string(kBenchToken));
    svc->set_keep_alive(90s);  // past the report interval
  }
  // Idle connections stay open past the check interval, as they do on the real printers.
  prusa->set_keep_alive(60s);
  octo->set_keep_alive(60s);
  voron->set_keep_alive(60s);
  for_agent->set_printers(
      fmt::format(R"([{{"id":"prusa","kind":"prusalink","name":"MK4","host":"127.0.0.1","port":{}}},)"
                  R"({{"id":"octo","kind":"octoprint","name":"Ender","host":"127.0.0.1","port":{}}},)"
                  R"({{"id":"voron","kind":"moonraker","name":"Voron","host":"127.0.0.1","port":{}}}])",
                  prusa->port(), octo->port(), voron->port()));
  write_line(report, fmt::format("{} {}", for_agent->port(), for_curl->port()));
  for (;;) {
    std::this_thread::sleep_for(20s);
    for_agent->push_comment("keep-alive");
    for_curl->push_comment("keep-alive");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--agent") == 0)
    return run_agent_child(std::vector<std::string>(argv + 2, argv + argc));

  int window = 60, repeats = 3, settle = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--window") == 0) window = std::max(5, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--repeats") == 0) repeats = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--settle") == 0) settle = std::max(0, std::atoi(argv[i + 1]));
  }
  if (!have_program("curl")) {
    std::fprintf(stderr, "curl is needed as the anchor\n");
    return 1;
  }

  int report[2];
  if (::pipe(report) != 0) return 1;
  const pid_t fakes = ::fork();
  if (fakes == 0) {
    ::close(report[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    serve(report[1]);
  }
  ::close(report[1]);
  auto ports = read_line(report[0], 30s);
  if (!ports) return 1;
  int agent_port = 0, curl_port = 0;
  std::sscanf(ports->c_str(), "%d %d", &agent_port, &curl_port);

  const auto home = scratch_dir("idle-bench");
  AgentChildOptions o;
  o.service_url = fmt::format("http://127.0.0.1:{}", agent_port);
  o.home = home;
  o.printers = 3;
  o.credentials["prusa"].api_key = kPrusaKey;
  o.credentials["octo"].api_key = kOctoKey;
  AgentProcess agent(self_exe(), "--agent", o);
  const Spawned curl =
      spawn({"curl", "-sN", "-o", "/dev/null", "-H", std::string("Authorization: Bearer ") + kBenchToken, "-H",
             "Accept: text/event-stream", "-H", "Cache-Control: no-cache",
             fmt::format("http://127.0.0.1:{}/api/vesk/events", curl_port)});
  if (!agent.wait_ready(120s) || curl.pid < 0) {
    std::fprintf(stderr, "the agent or curl didn't start\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(settle));

  std::printf("idle: linked agent with 3 printers vs curl -N on the same kind of stream, side by side\n");
  std::printf("%d windows of %d s of quiet (per minute and per 30 s scaled from the window)\n\n", repeats, window);
  std::vector<double> agent_cpu, agent_proc_cpu, curl_cpu, agent_sw, agent_proc_sw, curl_sw, agent_vol, curl_vol;
  for (int w = 0; w < repeats; ++w) {
    const auto a0 = agent.mark();
    const auto p0 = sample(agent.pid());
    const auto c0 = sample(curl.pid);
    std::this_thread::sleep_for(std::chrono::seconds(window));
    const auto a1 = agent.mark();
    const auto p1 = sample(agent.pid());
    const auto c1 = sample(curl.pid);
    if (!a0 || !a1) return 1;
    const double per_minute = 60.0 / window, per_30 = 30.0 / window;
    agent_cpu.push_back((a1->cpu - a0->cpu) * 1000 * per_minute);
    agent_proc_cpu.push_back((p1.run - p0.run) * 1000 * per_minute);
    curl_cpu.push_back((c1.run - c0.run) * 1000 * per_minute);
    agent_sw.push_back(static_cast<double>(a1->switches - a0->switches) * per_30);
    agent_vol.push_back(static_cast<double>(a1->voluntary - a0->voluntary) * per_30);
    agent_proc_sw.push_back(static_cast<double>(p1.switches - p0.switches) * per_30);
    curl_sw.push_back(static_cast<double>(c1.switches - c0.switches) * per_30);
    curl_vol.push_back(static_cast<double>(c1.voluntary - c0.voluntary) * per_30);
  }
  print_row("agent CPU per idle minute (getrusage)", agent_cpu, "ms", 2);
  print_row("agent CPU per idle minute (/proc schedstat)", agent_proc_cpu, "ms", 2);
  print_row("curl -N CPU per idle minute (/proc schedstat)", curl_cpu, "ms", 2);
  print_row("agent context switches per 30 s (getrusage)", agent_sw, "", 1);
  print_row("  of which voluntary", agent_vol, "", 1);
  print_row("agent context switches per 30 s (/proc tasks)", agent_proc_sw, "", 1);
  print_row("curl -N context switches per 30 s (/proc)", curl_sw, "", 1);
  print_row("  of which voluntary", curl_vol, "", 1);
  print_row("switches agent/curl, window by window", ratios(agent_sw, curl_sw), "", 2);
  print_row("CPU agent/curl, window by window (schedstat)", ratios(agent_proc_cpu, curl_cpu), "", 2);
  const auto last = sample(agent.pid());
  std::printf("  agent threads %ld, RSS %.1f MiB (peak %.1f MiB)\n", last.threads, last.rss_mib, last.peak_rss_mib);

  agent.quit();
  ::kill(curl.pid, SIGTERM);
  ::waitpid(curl.pid, nullptr, 0);
  ::kill(fakes, SIGTERM);
  ::waitpid(fakes, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
