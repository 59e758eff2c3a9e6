// The demo of scripts/run, headless: the fake printers and the fake service run as the programs
// the demo starts, and the agent is built as the desktop program builds it (scans use stubs).
// The fake printers answer as a Moonraker and as an OctoPrint; the pairing and the OctoPrint
// key are approved by the requests their pages send; a job sent with the demo's command prints
// on the fake Moonraker and ends done; both programs end on Ctrl+C's signal with status 0.

#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/construct.hpp"
#include "agent/lifecycle.hpp"
#include "agent/pairing.hpp"
#include "agent_linked_fixture.hpp"
#include "agent_scan_stub.hpp"
#include "discovery/mdns.hpp"
#include "http/client.hpp"
#include "platform/registry_memory.hpp"
#include "rt/task.hpp"

extern char** environ;

using namespace std::chrono_literals;
using namespace vesk;
using vesk::agent::testing::eventually;
namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One of the demo's programs, its output in a file of its own; ended (and reaped) at the latest
// when this goes, or when the test program itself dies.
class Program {
 public:
  Program(const fs::path& dir, const std::string& name, std::vector<std::string> args) : log_(dir / (name + ".log")) {
    // Everything is made before the fork: the child only calls what is safe there.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execve(argv[0], argv.data(), environ);
      ::_exit(127);
    }
    ::close(out);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The groups of the first match of `pattern` in its output ([0] the whole match); waits a while.
  std::optional<std::vector<std::string>> line(const std::regex& pattern, std::chrono::milliseconds timeout = 10s) {
    std::optional<std::vector<std::string>> found;
    eventually(
        [&] {
          const std::string text = read_all(log_);
          std::smatch m;
          if (!std::regex_search(text, m, pattern)) return false;
          found.emplace(m.begin(), m.end());
          return true;
        },
        timeout);
    return found;
  }

  // The exit status once it ends within `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s) {
    eventually(
        [&] {
          int status = 0;
          if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
          return status_.has_value();
        },
        timeout);
    if (!status_) return std::nullopt;
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  }

  void signal(int sig) const { ::kill(pid_, sig); }
  std::string output() const { return read_all(log_); }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class DemoTest : public ::testing::Test {
 protected:
  DemoTest() : dir_(fs::temp_directory_path() / fmt::format("vesk-demo-{}", ::getpid())) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~DemoTest() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts the fake printers; the Moonraker's and the OctoPrint's base URLs come back.
  void start_printers(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{VESK_FAKE_PRINTERS};
    args.insert(args.end(), extra.begin(), extra.end());
    printers_.emplace(dir_, "printers", std::move(args));
    auto octoprint = printers_->line(std::regex("fake OctoPrint at (http://127\\.0\\.0\\.1:([0-9]+))"));
    auto moonraker = printers_->line(std::regex("fake Moonraker at (http://127\\.0\\.0\\.1:([0-9]+))"));
    ASSERT_TRUE(octoprint && moonraker) << printers_->output();
    octoprint_url_ = (*octoprint)[1];
    moonraker_url_ = (*moonraker)[1];
    octoprint_port_ = static_cast<std::uint16_t>(std::stoi((*octoprint)[2]));
    moonraker_port_ = static_cast<std::uint16_t>(std::stoi((*moonraker)[2]));
  }

  fs::path dir_;
  std::optional<Program> printers_;
  std::string moonraker_url_, octoprint_url_;
  std::uint16_t moonraker_port_ = 0, octoprint_port_ = 0;
};

// The answer's body, or a text that says what went wrong.
std::string get(const std::string& base, const std::string& path) {
  httplib::Client c(base);
  auto r = c.Get(path);
  return r ? r->body : "no answer: " + httplib::to_string(r.error());
}

int post_form(const std::string& base, const std::string& path, const std::string& body) {
  httplib::Client c(base);
  auto r = c.Post(path, body, "application/x-www-form-urlencoded");
  return r ? r->status : 0;
}

std::optional<agent::PrinterStatus> printer(const agent::AgentShared& a, const std::string& id) {
  for (const auto& p : agent::current_snapshot(a).printers)
    if (p.id == id) return p;
  return std::nullopt;
}

TEST_F(DemoTest, FakePrintersAnswerAsTheirKinds) {
  ASSERT_NO_FATAL_FAILURE(start_printers());
  // As the program's scan asks each service it finds.
  struct Case {
    std::string_view service_type;
    std::uint16_t port;
    api::PrinterKind kind;
    api::Needs needs;
  } cases[] = {
      {discovery::kMoonrakerType, moonraker_port_, api::PrinterKind::moonraker, api::Needs::nothing},
      {discovery::kOctoprintType, octoprint_port_, api::PrinterKind::octoprint, api::Needs::approval},
  };
  http::Client client;
  for (const auto& c : cases) {
    discovery::MdnsService service{"demo", std::string(c.service_type), c.port, {127, 0, 0, 1}};
    auto found = discovery::probe_service(client, service);
    ASSERT_TRUE(found) << c.service_type;
    EXPECT_EQ(found->kind, c.kind) << c.service_type;
    EXPECT_EQ(found->needs, c.needs) << c.service_type;
  }
  // The Moonraker is ready and idle; the OctoPrint wants a key, and nobody asks it for one yet.
  EXPECT_NE(get(moonraker_url_, "/printer/objects/query").find(R"("print_stats":{"state":"standby")"),
            std::string::npos);
  EXPECT_NE(get(octoprint_url_, "/api/job").find("permission"), std::string::npos);
  EXPECT_NE(get(octoprint_url_, "/").find("No application is asking"), std::string::npos);

  printers_->signal(SIGINT);
  EXPECT_EQ(printers_->wait_exit(), std::optional<int>(0)) << printers_->output();
}

TEST_F(DemoTest, JobSentWithThePrintedCommandPrintsOnTheFakeMoonraker) {
  ASSERT_NO_FATAL_FAILURE(start_printers({"--print-seconds", "2"}));
  Program service(dir_, "service",
                  {VESK_FAKE_SERVICE, "--printers", "2", "--printer-ports",
                   fmt::format("{},{}", moonraker_port_, octoprint_port_), "--jobs", "0"});
  auto started = service.line(std::regex("fake Quillforge service at (http://127\\.0\\.0\\.1:[0-9]+)"));
  ASSERT_TRUE(started) << service.output();
  const std::string url = (*started)[1];

  // The agent as the desktop program builds it, in a fresh home with the file secret store.
  agent::AgentOptions o;
  o.server = url;
  o.version = "0.1.2";
  o.device_name = "workshop-pc";
  o.env = platform::env_from({{"QUILLFORGE_VESK_HOME", (dir_ / "home").string()}, {"QUILLFORGE_VESK_SECRETS", "file"}});
  o.environment_sources = {std::make_shared<platform::MemoryRegistry>(), platform::env_from({})};
  o.timings = agent::testing::short_timings();
  o.timings.event_stall = 60s;  // the fake's keep-alive comes every 20 seconds
  o.timings.pairing_second = 20ms;
  o.timings.approval_poll = 50ms;
  o.timings.job_poll_interval = 200ms;
  auto made = agent::new_agent(std::move(o));
  ASSERT_TRUE(made) << made.error();
  std::shared_ptr<agent::AgentShared> a = *made;
  a->scan_sources = agent::testing::stub_scan_sources();
  agent::start_agent(a);
  auto notices = agent::subscribe_notices(*a);

  // Link to Quillforge, then Link on the approval page the program opens.
  auto pairing = agent::begin_pairing(a);
  ASSERT_TRUE(pairing) << pairing.error();
  ASSERT_TRUE(pairing->verification_url.starts_with(url + "/pair/approve")) << pairing->verification_url;
  EXPECT_NE(get(url, "/pair/approve").find("<button>Link</button>"), std::string::npos);
  EXPECT_EQ(post_form(url, "/pair/approve", "decision=approve"), 200);
  ASSERT_TRUE(eventually([&] { return agent::current_snapshot(*a).link == api::LinkState::linked; }));

  // Printer 1 is ready; Printer 2 waits for Allow in OctoPrint, which its page offers.
  const std::string allow_text = "Press Allow in OctoPrint (" + octoprint_url_ + ")";
  ASSERT_TRUE(eventually([&] {
    auto p1 = printer(*a, "printer-1");
    auto p2 = printer(*a, "printer-2");
    return p1 && p1->state == api::PrinterState::idle && p2 && p2->state == api::PrinterState::needs_approval &&
           p2->message == allow_text;
  })) << agent::write_state_snapshot(agent::current_snapshot(*a));
  ASSERT_TRUE(eventually([&] { return get(octoprint_url_, "/").find("<button>Allow</button>") != std::string::npos; }));
  EXPECT_EQ(post_form(octoprint_url_, "/plugin/appkeys/decision/app-token-1", "decision=true"), 200);
  ASSERT_TRUE(eventually([&] {
    auto p2 = printer(*a, "printer-2");
    return p2 && p2->state == api::PrinterState::idle && !p2->message;
  })) << agent::write_state_snapshot(agent::current_snapshot(*a));

  // The command the demo prints sends a job to Printer 1, which prints it to the end.
  Program send(dir_, "send-job", {VESK_FAKE_SERVICE, "send-job", url});
  EXPECT_EQ(send.wait_exit(), std::optional<int>(0)) << send.output();
  EXPECT_EQ(send.output(), "sent job-1 (cube-1.gcode) to Printer 1\n");
  std::vector<std::string> titles;
  for (int i = 0; i < 10; ++i) {
    auto n = notices.recv(rt::CancellationToken{}, 10s);
    if (!n) break;
    titles.push_back(n->title);
    if (n->title.starts_with("Finished")) break;
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Started on Printer 1", "Finished on Printer 1"}));
  const auto objects = get(moonraker_url_, "/printer/objects/query");
  EXPECT_NE(objects.find(R"("print_stats":{"state":"complete","filename":"cube-1.gcode")"), std::string::npos)
      << objects;
  EXPECT_TRUE(eventually([&] { return agent::current_snapshot(*a).active_jobs == 0; }));

  agent::stop_agent(*a);
  a.reset();
  EXPECT_TRUE(rt::wait_for_no_tasks(15s)) << "tasks still running: " << rt::live_tasks();

  // Ctrl+C reaches every program of the demo; each ends cleanly.
  service.signal(SIGINT);
  printers_->signal(SIGINT);
  EXPECT_EQ(service.wait_exit(), std::optional<int>(0)) << service.output();
  EXPECT_EQ(printers_->wait_exit(), std::optional<int>(0)) << printers_->output();
}

}  // namespace
