// Probe decisions against small HTTP servers on loopback.
#include <gtest/gtest.h>

#include <httplib.h>

#include <map>
#include <mutex>
#include <thread>

#include "discovery/mdns.hpp"

using namespace std::chrono_literals;
namespace d = vesk::discovery;
using vesk::api::Needs;
using vesk::api::PrinterKind;

namespace {

// stop() before the server runs would be lost, so wait for it (at most 2 s).
void wait_running(httplib::Server& s) {
  for (int i = 0; i < 2000 && !s.is_running(); ++i) std::this_thread::sleep_for(1ms);
}

// The member order matters for the tables below: {401} sets only the status and leaves the body
// and headers empty.
struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Answers GETs from a table of paths; anything else is 404. Records the paths asked for.
class Server {
 public:
  // The handler is set before the port is bound, and the port is stored before the thread starts.
  // The constructor returns once the server runs, so port() can be used at once and the
  // destructor's stop() takes effect.
  explicit Server(std::map<std::string, Reply> routes) : routes_(std::move(routes)) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // Handlers run on the server's own threads while the test reads the list. Only paths_
        // needs the lock, because routes_ doesn't change after construction.
        std::lock_guard lock(mutex_);
        // Recorded before the lookup, so requests that end in 404 are listed too.
        paths_.push_back(req.path);
      }
      auto it = routes_.find(req.path);
      if (it == routes_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.status;
      for (const auto& [k, v] : it->second.headers) res.set_header(k, v);
      if (!it->second.body.empty()) res.set_content(it->second.body, "application/json");
    });
    server_.set_tcp_nodelay(true);
    port_ = static_cast<std::uint16_t>(server_.bind_to_any_port("127.0.0.1"));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    wait_running(server_);
  }
  ~Server() {
    // stop() makes listen_after_bind return, which lets the join finish. Both must happen before
    // the members are destroyed, since the handler uses them.
    server_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  std::map<std::string, Reply> routes_;
  httplib::Server server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> paths_;
};

// The address is loopback, so the probe reaches the Server whose port is passed in.
d::MdnsService service(std::string_view type, std::uint16_t port, std::string name = "box") {
  return {std::move(name), std::string(type), port, {127, 0, 0, 1}};
}

// A digest challenge whose realm says nothing about a printer. It counts as PrusaLink only when
// the service name contains Prusa in any case.
const Reply kDigestPlain{401, "", {{"WWW-Authenticate", "Digest realm=\"Other\", nonce=\"n\""}}};
// The realm alone identifies PrusaLink here. The upper-case scheme and the leading spaces check
// that the challenge is still recognised as digest.
const Reply kDigestPrinterApi{401, "", {{"WWW-Authenticate", "  DIGEST realm=\"Printer API\", nonce=\"n\""}}};

}  // namespace

TEST(Probe, Decisions) {
  struct Case {
    const char* what;
    std::string_view type;
    std::string name;
    std::map<std::string, Reply> routes;
    std::optional<std::pair<PrinterKind, Needs>> want;
    std::vector<std::string> paths;
  };
  const std::string big(1024 * 1024 + 10, 'a');
  const std::vector<Case> cases{
      {"moonraker 200",
       d::kMoonrakerType,
       "k",
       {{"/server/info", {200, "{}"}}},
       std::pair{PrinterKind::moonraker, Needs::nothing},
       {"/server/info"}},
      {"moonraker 401",
       d::kMoonrakerType,
       "k",
       {{"/server/info", {401}}},
       std::pair{PrinterKind::moonraker, Needs::api_key},
       {"/server/info"}},
      {"moonraker 403",
       d::kMoonrakerType,
       "k",
       {{"/server/info", {403}}},
       std::pair{PrinterKind::moonraker, Needs::api_key},
       {"/server/info"}},
      {"moonraker 404", d::kMoonrakerType, "k", {}, std::nullopt, {"/server/info"}},
      {"moonraker 500", d::kMoonrakerType, "k", {{"/server/info", {500}}}, std::nullopt, {"/server/info"}},
      {"generic, name has Prusa, plain digest",
       d::kHttpType,
       "My PRUSA mk4",
       {{"/api/version", kDigestPlain}},
       std::pair{PrinterKind::prusalink, Needs::password},
       {"/api/version"}},
      {"generic, other name, plain digest",
       d::kHttpType,
       "workshop",
       {{"/api/version", kDigestPlain}},
       std::nullopt,
       {"/api/version"}},
      {"generic, other name, Printer API digest",
       d::kHttpType,
       "workshop",
       {{"/api/version", kDigestPrinterApi}},
       std::pair{PrinterKind::prusalink, Needs::password},
       {"/api/version"}},
      {"basic challenge is not digest",
       d::kHttpType,
       "prusa",
       {{"/api/version", {401, "", {{"WWW-Authenticate", "Basic realm=\"Printer API\""}}}}},
       std::nullopt,
       {"/api/version"}},
      {"generic 200 with PrusaLink",
       d::kHttpType,
       "x",
       {{"/api/version", {200, R"({"server":"2.1","text":"PrusaLink"})"}}},
       std::pair{PrinterKind::prusalink, Needs::nothing},
       {"/api/version"}},
      {"generic 200, word in other case",
       d::kHttpType,
       "x",
       {{"/api/version", {200, R"({"text":"prusalink"})"}}},
       std::nullopt,
       {"/api/version"}},
      {"generic 200 PrusaLink at the start of a huge body",
       d::kHttpType,
       "x",
       {{"/api/version", {200, "PrusaLink" + big}}},
       std::pair{PrinterKind::prusalink, Needs::nothing},
       {"/api/version"}},
      {"generic 200 PrusaLink only past 1 MiB",
       d::kHttpType,
       "x",
       {{"/api/version", {200, big + "PrusaLink"}}},
       std::nullopt,
       {"/api/version"}},
      {"octoprint, 200 then 204",
       d::kOctoprintType,
       "o",
       {{"/api/version", {200, R"({"server":"1.9"})"}}, {"/plugin/appkeys/probe", {204}}},
       std::pair{PrinterKind::octoprint, Needs::approval},
       {"/api/version", "/plugin/appkeys/probe"}},
      {"octoprint, version 403 still probes appkeys",
       d::kOctoprintType,
       "o",
       {{"/api/version", {403}}, {"/plugin/appkeys/probe", {204}}},
       std::pair{PrinterKind::octoprint, Needs::approval},
       {"/api/version", "/plugin/appkeys/probe"}},
      {"octoprint, appkeys 404",
       d::kOctoprintType,
       "o",
       {{"/api/version", {200, "{}"}}},
       std::nullopt,
       {"/api/version", "/plugin/appkeys/probe"}},
      {"octoprint, appkeys 200 is not 204",
       d::kOctoprintType,
       "o",
       {{"/api/version", {200, "{}"}}, {"/plugin/appkeys/probe", {200, "{}"}}},
       std::nullopt,
       {"/api/version", "/plugin/appkeys/probe"}},
      {"octoprint type that is PrusaLink",
       d::kOctoprintType,
       "o",
       {{"/api/version", {200, "PrusaLink"}}, {"/plugin/appkeys/probe", {204}}},
       std::pair{PrinterKind::prusalink, Needs::nothing},
       {"/api/version"}},
  };
  auto client = std::make_shared<vesk::http::Client>();
  for (const auto& c : cases) {
    Server server(c.routes);
    const auto svc = service(c.type, server.port(), c.name);
    const auto got = d::probe_service(*client, svc);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.what;
      EXPECT_EQ(*got, d::discovered_from_service(svc, c.want->first, c.want->second)) << c.what;
    } else {
      EXPECT_FALSE(got.has_value()) << c.what;
    }
    EXPECT_EQ(server.paths(), c.paths) << c.what;
  }
}

TEST(Probe, NoAnswerDropsTheService) {
  vesk::http::Client client;
  // A port nobody listens on.
  std::uint16_t closed;
  {
    // The server binds a free port and is destroyed at the end of the block, which leaves a port
    // number with no listener behind it.
    Server s({});
    closed = s.port();
  }
  EXPECT_FALSE(d::probe_service(client, service(d::kOctoprintType, closed)).has_value());

  // A server slower than the limit.
  httplib::Server slow;
  slow.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    // Four times the 150 ms limit set below, so the probe must give up before the reply comes.
    std::this_thread::sleep_for(600ms);
    res.status = 204;
  });
  const auto port = static_cast<std::uint16_t>(slow.bind_to_any_port("127.0.0.1"));
  std::thread t([&] { slow.listen_after_bind(); });
  wait_running(slow);
  d::ProbeOptions o;
  o.request_limit = 150ms;
  EXPECT_FALSE(d::probe_service(client, service(d::kMoonrakerType, port), o).has_value());
  // The thread has to end before t goes out of scope, as destroying a joinable std::thread
  // terminates the program.
  slow.stop();
  t.join();
}

TEST(Probe, DiscoveredFromServiceAndBaseUrl) {
  const d::MdnsService s{"Voron.2", std::string(d::kMoonrakerType), 7125, {192, 168, 1, 20}};
  const auto p = d::discovered_from_service(s, PrinterKind::moonraker, Needs::api_key);
  EXPECT_EQ(p.key, "moonraker:192.168.1.20:7125");
  EXPECT_EQ(p.kind, PrinterKind::moonraker);
  EXPECT_EQ(p.name, "Voron.2");
  EXPECT_EQ(p.host, "192.168.1.20");
  EXPECT_EQ(p.port, 7125);
  EXPECT_FALSE(p.vendor || p.model || p.serial);
  EXPECT_EQ(p.needs, Needs::api_key);
  // The same service under another kind gets another key, because the kind is the key's first
  // part.
  EXPECT_EQ(d::discovered_from_service(s, PrinterKind::octoprint, Needs::approval).key, "octoprint:192.168.1.20:7125");
  // Port 80 is the default for http and is left out of the URL; 8080 has to be written.
  EXPECT_EQ(d::service_base_url({"", "", 80, {10, 0, 0, 1}}), "http://10.0.0.1");
  EXPECT_EQ(d::service_base_url({"", "", 8080, {10, 0, 0, 1}}), "http://10.0.0.1:8080");
}
