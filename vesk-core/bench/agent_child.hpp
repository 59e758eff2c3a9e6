#pragma once
// A linked agent in a benchmark's helper process: built by new_agent in a home folder of its
// own, linked to the given service (config.json and the token in a file secret store), its
// printers' keys saved, scans answered from a fixed list of mDNS finds (never the machine's
// network), started as the program starts it. It talks to the benchmark on stdin and stdout:
//   -> "ready {figures}" once online with its printers checked (and the finds probed)
//   <- "mark"  -> "{figures}"      (bench_util's SelfFigures line)
//   <- "quit"  -> the agent stops and the process ends

#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/construct.hpp"
#include "agent/lifecycle.hpp"
#include "agent/printers.hpp"
#include "agent/scan.hpp"
#include "bench_util.hpp"
#include "discovery/mdns.hpp"
#include "platform/registry_memory.hpp"
#include "store/config.hpp"
#include "store/secrets.hpp"

namespace vesk::bench {

inline constexpr const char* kBenchToken = "bench-token";

struct AgentChildOptions {
  std::string service_url;
  std::filesystem::path home;
  std::size_t printers = 0;                             // how many known printers to wait for
  std::map<std::string, api::Credentials> credentials;  // by printer id
  std::vector<std::uint16_t> found_ports;               // Moonraker mDNS finds on 127.0.0.1
};

inline std::string to_arg(const std::map<std::string, api::Credentials>& credentials) {
  std::string out;
  for (const auto& [id, c] : credentials) out += (out.empty() ? "" : ",") + id + "=" + c.api_key.value_or("");
  return out.empty() ? "-" : out;
}

inline std::string to_arg(const std::vector<std::uint16_t>& ports) {
  std::string out;
  for (auto p : ports) out += (out.empty() ? "" : ",") + std::to_string(p);
  return out.empty() ? "-" : out;
}

// The arguments after the program's own child flag.
inline std::vector<std::string> agent_child_args(const AgentChildOptions& o) {
  return {o.service_url, o.home.string(), std::to_string(o.printers), to_arg(o.credentials), to_arg(o.found_ports)};
}

inline std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, by))
    if (!item.empty()) out.push_back(item);
  return out;
}

// The helper process's main; `args` as agent_child_args made them.
inline int run_agent_child(const std::vector<std::string>& args) {
  if (args.size() != 5) return 2;
  AgentChildOptions o;
  o.service_url = args[0];
  o.home = args[1];
  o.printers = std::stoul(args[2]);
  if (args[3] != "-")
    for (const auto& pair : split(args[3], ',')) {
      const auto eq = pair.find('=');
      api::Credentials c;
      c.api_key = pair.substr(eq + 1);
      o.credentials[pair.substr(0, eq)] = c;
    }
  if (args[4] != "-")
    for (const auto& p : split(args[4], ',')) o.found_ports.push_back(static_cast<std::uint16_t>(std::stoul(p)));

  // The agent logs to stdout: the talk with the benchmark moves to a descriptor of its own.
  const int talk = ::dup(1);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, 1);
  ::close(null);

  // Linked before the start, as a paired computer is.
  const auto key = agent::server_key(o.service_url);
  auto secrets = std::make_shared<store::FileStore>(o.home / "secrets.json");
  store::Config config;
  config.agent_id = "bench-agent";
  config.account = api::Account{"Bench"};
  std::filesystem::create_directories(o.home / "config" / key);
  if (!store::save_config(config, o.home / "config" / key / store::kConfigFileName)) return 3;
  if (!secrets->set(store::token_key(key), kBenchToken)) return 3;
  for (const auto& [id, c] : o.credentials)
    if (!agent::save_printer_credentials(*secrets, key, id, c)) return 3;

  agent::AgentOptions options;
  options.server = o.service_url;
  options.version = "0.1.2";
  options.device_name = "bench";
  options.secrets = secrets;
  options.env = platform::env_from({{"QUILLFORGE_VESK_HOME", o.home.string()}});
  options.environment_sources = {std::make_shared<platform::MemoryRegistry>(), platform::env_from({})};
  auto made = agent::new_agent(std::move(options));
  if (!made) {
    std::fprintf(stderr, "agent: %s\n", made.error().c_str());
    return 3;
  }
  auto shared = *made;
  auto sources = std::make_shared<agent::ScanSources>();
  sources->ssdp = [](std::chrono::milliseconds, const rt::CancellationToken&) {
    return std::vector<api::DiscoveredPrinter>{};
  };
  sources->browse = [ports = o.found_ports](std::chrono::milliseconds, const rt::CancellationToken&) {
    std::vector<discovery::MdnsService> found;
    for (auto p : ports)
      found.push_back({fmt::format("Found {}", p), std::string(discovery::kMoonrakerType), p, {127, 0, 0, 1}});
    return found;
  };
  sources->probe = [](const http::Client& c, const discovery::MdnsService& s, const rt::CancellationToken& t) {
    return discovery::probe_service(c, s, {}, t);
  };
  shared->scan_sources = sources;

  agent::start_agent(shared);
  auto rx = shared->state_tx.subscribe();
  const rt::CancellationToken never;
  for (int i = 0; i < 1200; ++i) {
    const auto s = rx.borrow_and_update();
    bool checked = s.printers.size() == o.printers;
    for (const auto& p : s.printers) checked = checked && !(p.message && *p.message == "Checking");
    if (s.connection == api::ConnectionState::online && checked && s.discovered.size() == o.found_ports.size() &&
        !s.scanning)
      break;
    rx.changed(never, std::chrono::milliseconds(100));
  }
  write_line(talk, "ready " + to_line(self_figures()));

  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "mark") write_line(talk, to_line(self_figures()));
    if (command == "quit") break;
  }
  agent::stop_agent(*shared);
  std::_Exit(0);
}

// The benchmark's side of one helper.
class AgentProcess {
 public:
  AgentProcess(const std::string& self, const std::string& flag, const AgentChildOptions& o) {
    std::vector<std::string> args{self, flag};
    for (auto& a : agent_child_args(o)) args.push_back(a);
    started_ = Clock::now();
    child_ = spawn(args, true);
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  ~AgentProcess() { quit(); }

  pid_t pid() const { return child_.pid; }
  // The figures at the moment it was ready; nullopt when it didn't get there in time.
  std::optional<SelfFigures> wait_ready(std::chrono::seconds timeout) {
    auto line = read_line(child_.from_child, timeout);
    if (!line || !line->starts_with("ready ")) return std::nullopt;
    ready_after_ = seconds(Clock::now() - started_);
    return from_line(line->substr(6));
  }
  double ready_after() const { return ready_after_; }
  std::optional<SelfFigures> mark() {
    if (!write_line(child_.to_child, "mark")) return std::nullopt;
    auto line = read_line(child_.from_child, std::chrono::seconds(10));
    if (!line) return std::nullopt;
    return from_line(*line);
  }
  void quit() {
    if (child_.pid < 0) return;
    write_line(child_.to_child, "quit");
    ::close(child_.to_child);
    ::close(child_.from_child);
    ::waitpid(child_.pid, nullptr, 0);
    child_.pid = -1;
  }

 private:
  Spawned child_;
  Clock::time_point started_;
  double ready_after_ = 0;
};

}  // namespace vesk::bench
