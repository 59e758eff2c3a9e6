/*
 * Runs agent::scan_printers against fake scan sources and checks what it leaves in the shared
 * agent state: the status, the last scan, the report wake and the published state. Two table-style
 * tests cover the helpers that drop known printers and sort by name. Most scan tests start from
 * linked_agent() and hand in lambdas for the SSDP search, the mDNS browse and the probe. Gate
 * holds a scan in its browse step while a test changes the session or starts a second scan. The
 * last test uses the real SSDP listener and the real probe against a slow loopback server, to see
 * that a stop ends them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/lifecycle.hpp"
#include "agent/scan.hpp"
#include "discovery/ssdp.hpp"
#include "rt/task.hpp"

using namespace std::chrono_literals;
using namespace vesk;
using api::DiscoveredPrinter;
using api::PrinterConfig;
using api::PrinterKind;

namespace {

// The default host and port match the address svc() gives its services, so an SSDP find and an
// mDNS find can be made to describe one printer.
DiscoveredPrinter find(std::string key, std::string name, PrinterKind kind = PrinterKind::moonraker,
                       std::string host = "192.168.1.20", std::optional<std::uint16_t> port = 7125,
                       std::optional<std::string> serial = std::nullopt) {
  DiscoveredPrinter p;
  p.key = std::move(key);
  p.name = std::move(name);
  p.kind = kind;
  p.host = std::move(host);
  p.port = port;
  p.serial = std::move(serial);
  return p;
}

// Leaving out host, port or serial gives a config that lacks it, which the filter table uses to
// tell "not set" from "different".
PrinterConfig known(PrinterKind kind, std::optional<std::string> host, std::optional<std::uint16_t> port = std::nullopt,
                    std::optional<std::string> serial = std::nullopt) {
  PrinterConfig c;
  c.id = "k";
  c.name = "known";
  c.kind = kind;
  c.host = std::move(host);
  c.port = port;
  c.serial = std::move(serial);
  return c;
}

// Sets up the two things a scan's session consists of here: the linked state and a fresh,
// uncancelled token. Tests for refused or dropped scans start from this and then change one or
// both.
std::shared_ptr<agent::AgentShared> linked_agent() {
  auto a = std::make_shared<agent::AgentShared>();
  a->server = "https://q.example";
  // Kept short because scan_printers passes a search time to its sources; the one test that needs
  // a long listening phase overrides it.
  a->discovery_time = 10ms;
  a->http = std::make_shared<http::Client>();
  a->status.lock()->link = api::LinkState::linked;
  *a->session_token.lock() = rt::CancellationToken();
  return a;
}

// A gate the fake browse waits at, so a test can act while a scan runs.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  // Both flags only ever go from false to true, so a gate serves one scan; once open, it lets
  // later callers straight through.
  bool entered = false, open = false;
  void enter_and_wait() {
    std::unique_lock l(m);
    entered = true;
    cv.notify_all();
    // The predicate makes a release() that came before this wait count. The result is ignored:
    // after 5 seconds the browse goes on anyway, so a failed test cannot hang here for ever.
    cv.wait_for(l, 5s, [&] { return open; });
  }
  bool wait_entered() {
    std::unique_lock l(m);
    // False means no scan reached the browse within 5 seconds, so callers assert on it before they
    // touch the state of a running scan.
    return cv.wait_for(l, 5s, [&] { return entered; });
  }
  void release() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
};

// Every service gets the same address, so within a test the port alone tells one printer from
// another.
discovery::MdnsService svc(std::string name, std::uint16_t port) {
  return {std::move(name), std::string(discovery::kMoonrakerType), port, {192, 168, 1, 20}};
}

}  // namespace

TEST(FilterKnown, Table) {
  // m1 and m2 share a host and differ in port. A known Moonraker printer at that host without a
  // port therefore hides both, while one with port 7125 hides m1 and keeps m2.
  const auto m20 = find("m1", "a", PrinterKind::moonraker, "192.168.1.20", 7125);
  const auto m20b = find("m2", "b", PrinterKind::moonraker, "192.168.1.20", 80);
  const auto bambu = find("bambu:S1", "c", PrinterKind::bambu_connect, "192.168.1.30", std::nullopt, "S1");
  const auto octo = find("o1", "d", PrinterKind::octoprint, "192.168.1.40", 5000);
  const std::vector<DiscoveredPrinter> all{m20, m20b, bambu, octo};
  // Each case filters the same four finds against a single known printer; kept lists the surviving
  // keys.
  struct Case {
    const char* what;
    PrinterConfig known;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases{
      {"moonraker without port hides every port", known(PrinterKind::moonraker, "192.168.1.20"), {"bambu:S1", "o1"}},
      {"moonraker with port hides only that port",
       known(PrinterKind::moonraker, "192.168.1.20", 7125),
       {"m2", "bambu:S1", "o1"}},
      {"host name is not resolved", known(PrinterKind::moonraker, "printer.local"), {"m1", "m2", "bambu:S1", "o1"}},
      {"no host never matches", known(PrinterKind::moonraker, std::nullopt), {"m1", "m2", "bambu:S1", "o1"}},
      {"bambu by serial whatever the host",
       known(PrinterKind::bambu_connect, "10.9.9.9", std::nullopt, "S1"),
       {"m1", "m2", "o1"}},
      {"bambu without serial hides nothing",
       known(PrinterKind::bambu_connect, "192.168.1.30"),
       {"m1", "m2", "bambu:S1", "o1"}},
      {"prusalink never hides octoprint",
       known(PrinterKind::prusalink, "192.168.1.40", 5000),
       {"m1", "m2", "bambu:S1", "o1"}},
      {"octoprint at the same host and port",
       known(PrinterKind::octoprint, "192.168.1.40", 5000),
       {"m1", "m2", "bambu:S1"}},
      {"serial on another kind doesn't hide a bambu find",
       known(PrinterKind::moonraker, "192.168.1.30", std::nullopt, "S1"),
       {"m1", "m2", "bambu:S1", "o1"}},
      {"host case matters", known(PrinterKind::octoprint, "192.168.1.40 "), {"m1", "m2", "bambu:S1", "o1"}},
  };
  for (const auto& c : cases) {
    const std::vector<PrinterConfig> k{c.known};
    std::vector<std::string> kept;
    for (const auto& p : agent::filter_known_printers(all, k)) kept.push_back(p.key);
    // Comparing whole vectors also checks that the filter keeps the finds in their input order.
    EXPECT_EQ(kept, c.kept) << c.what;
  }
}

// Comparing raw bytes would put "Zeta" before "alpha", as capitals come first in ASCII. "alpha"
// comes before "alpha 2" because it is a prefix of it, and the first UTF-8 byte of "Ä" lies above
// every ASCII letter.
TEST(ScanSort, FullLowerCaseThenBytes) {
  std::vector<DiscoveredPrinter> v{find("1", "beta"),  find("2", "Alpha"), find("3", "alpha 2"),
                                   find("4", "Ärger"), find("5", "Zeta"),  find("6", "alpha")};
  agent::sort_by_name(v);
  std::vector<std::string> names;
  for (const auto& p : v) names.push_back(p.name);
  // "Alpha" and "alpha" lower-case alike and keep their order; Ä (U+00E4) sorts after z.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "alpha 2", "beta", "Zeta", "Ärger"}));
}

TEST(Scan, MergesSortsFiltersAndStores) {
  auto a = linked_agent();
  // Matches the service on port 7127 alone, so "hidden" is probed successfully and must then be
  // filtered out, while its neighbours on 7125 and 7128 stay.
  a->known_printers.lock()->emplace("k", agent::KnownPrinter{{}, known(PrinterKind::moonraker, "192.168.1.20", 7127)});
  // Atomic so that the count holds even if probes run side by side.
  std::atomic<int> probes{0};
  agent::ScanSources s;
  s.ssdp = [](auto, const auto&) {
    // The second entry carries the key that the service on port 7125 gets once probed. The scan
    // has to merge the two, and the name "from ssdp" must not survive.
    return std::vector{find("bambu:S1", "beta", PrinterKind::bambu_connect, "192.168.1.30", std::nullopt, "S1"),
                       find("moonraker:192.168.1.20:7125", "from ssdp")};
  };
  s.browse = [](auto, const auto&) {
    return std::vector{svc("Alpha", 7125), svc("nothing", 7126), svc("hidden", 7127), svc("alpha 2", 7128)};
  };
  s.probe = [&](const http::Client&, const discovery::MdnsService& m,
                const rt::CancellationToken&) -> std::optional<DiscoveredPrinter> {
    ++probes;
    // A service that answers the probe with nothing is no printer and must leave no entry behind.
    if (m.name == "nothing") return std::nullopt;
    return discovery::discovered_from_service(m, PrinterKind::moonraker, api::Needs::nothing);
  };
  // Subscribed before the scan, so the has_changed check below reflects what the scan published.
  auto rx = a->state_tx.subscribe();
  agent::scan_printers(*a, s);

  // All four services are probed, the known printer's too: filtering comes after the probe, not
  // instead of it.
  EXPECT_EQ(probes.load(), 4);
  const auto status = a->status.get();
  std::vector<std::string> names;
  names.reserve(status.discovered.size());
  for (const auto& p : status.discovered) names.push_back(p.name);
  // The mDNS find replaced the SSDP entry of the same key; the known printer's find is gone.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha 2", "beta"}));
  EXPECT_FALSE(status.scanning);
  EXPECT_TRUE(status.scanned_once);
  // last_scan is an optional, so this also fails if the scan never set it.
  EXPECT_EQ(a->last_scan.get(), status.discovered);
  // Nobody waits on the wake in this test, so a notification from the scan stays behind as a
  // permit.
  EXPECT_TRUE(a->report_wake.has_permit());
  EXPECT_TRUE(rx.has_changed());
  EXPECT_FALSE(a->state_tx.borrow().scanning);
}

TEST(Scan, NothingFoundStillStoresAnEmptyList) {
  auto a = linked_agent();
  // An old find is put in first, so an empty list afterwards proves that the scan replaced it
  // rather than skipped the store.
  a->status.lock()->discovered = {find("old", "old")};
  agent::ScanSources s{[](auto, const auto&) { return std::vector<DiscoveredPrinter>{}; },
                       [](auto, const auto&) { return std::vector<discovery::MdnsService>{}; },
                       [](const auto&, const auto&, const auto&) { return std::optional<DiscoveredPrinter>{}; }};
  agent::scan_printers(*a, s);
  EXPECT_TRUE(a->status.get().discovered.empty());
  EXPECT_TRUE(a->status.get().scanned_once);
  // An empty list and no list differ: the first means a scan finished and found nothing, the
  // second that no result was stored. The assert also guards the dereference on the next line.
  ASSERT_TRUE(a->last_scan.get().has_value());
  EXPECT_TRUE(a->last_scan.get()->empty());
}

// An exception from one source must neither escape scan_printers nor cost the finds of the other
// source.
TEST(Scan, BrowseThatFailsLeavesTheSsdpFinds) {
  auto a = linked_agent();
  agent::ScanSources s{[](auto, const auto&) {
                         return std::vector{find("bambu:S1", "P1S", PrinterKind::bambu_connect)};
                       },
                       [](auto, const auto&) -> std::vector<discovery::MdnsService> {
                         throw std::runtime_error("browser died");
                       },
                       [](const auto&, const auto&, const auto&) { return std::optional<DiscoveredPrinter>{}; }};
  agent::scan_printers(*a, s);
  ASSERT_EQ(a->status.get().discovered.size(), 1u);
  EXPECT_EQ(a->last_scan.get()->at(0).key, "bambu:S1");
}

TEST(Scan, RefusedWhenNotLinkedOrAlreadyScanning) {
  // Three reasons to refuse: not linked, still pairing, and linked but with a scan already marked
  // as running.
  for (auto [link, scanning] : {std::pair{api::LinkState::unlinked, false}, std::pair{api::LinkState::pairing, false},
                                std::pair{api::LinkState::linked, true}}) {
    auto a = linked_agent();
    {
      // The inner block gives the lock back before scan_printers runs, as the scan needs the
      // status itself.
      auto st = a->status.lock();
      st->link = link;
      st->scanning = scanning;
    }
    // Comparing versions catches any publish, even one that sends an unchanged state.
    const auto version = a->state_tx.version();
    bool called = false;
    agent::ScanSources s{[&](auto, const auto&) {
                           called = true;
                           return std::vector<DiscoveredPrinter>{};
                         },
                         [&](auto, const auto&) {
                           called = true;
                           return std::vector<discovery::MdnsService>{};
                         },
                         [](const auto&, const auto&, const auto&) { return std::optional<DiscoveredPrinter>{}; }};
    agent::scan_printers(*a, s);
    EXPECT_FALSE(called);
    EXPECT_EQ(a->state_tx.version(), version);
    // In the third case the flag belongs to the other scan, so a refused call must leave it set.
    EXPECT_EQ(a->status.get().scanning, scanning);
    EXPECT_FALSE(a->status.get().scanned_once);
    EXPECT_FALSE(a->last_scan.get().has_value());
  }
}

TEST(Scan, SecondScanWhileOneRunsReturnsAtOnceAndResultIsStoredOnce) {
  auto a = linked_agent();
  Gate gate;
  std::atomic<int> ssdp_calls{0};
  agent::ScanSources s{[&](auto, const auto&) {
                         ++ssdp_calls;
                         return std::vector{find("bambu:S1", "P1S", PrinterKind::bambu_connect)};
                       },
                       [&](auto, const auto&) {
                         gate.enter_and_wait();
                         return std::vector<discovery::MdnsService>{};
                       },
                       [](const auto&, const auto&, const auto&) { return std::optional<DiscoveredPrinter>{}; }};
  std::thread first([&] { agent::scan_printers(*a, s); });
  // From here the first scan is held in its browse, which makes the overlap certain instead of a
  // matter of timing.
  ASSERT_TRUE(gate.wait_entered());
  EXPECT_TRUE(a->state_tx.borrow().scanning);
  const auto version = a->state_tx.version();
  agent::scan_printers(*a, s);  // returns at once
  EXPECT_EQ(a->state_tx.version(), version);
  EXPECT_TRUE(a->status.get().scanning);
  gate.release();
  first.join();
  // A second scan that was let through would have searched again and made this 2.
  EXPECT_EQ(ssdp_calls.load(), 1);
  EXPECT_FALSE(a->status.get().scanning);
  EXPECT_EQ(a->status.get().discovered.size(), 1u);
}

// The fake browse ignores its token, so its result still comes back once the gate opens. The scan
// itself has to notice that its session is over and drop the finds.
TEST(Scan, ResultArrivingAfterUnlinkOrNewSessionIsDropped) {
  // With relink the agent is still linked but holds another token, so checking the link state
  // alone would store the old session's finds in the new one.
  for (bool relink : {false, true}) {
    auto a = linked_agent();
    a->status.lock()->discovered = {};
    Gate gate;
    agent::ScanSources s{[](auto, const auto&) {
                           return std::vector{find("bambu:S1", "P1S", PrinterKind::bambu_connect)};
                         },
                         [&](auto, const auto&) {
                           gate.enter_and_wait();
                           return std::vector<discovery::MdnsService>{};
                         },
                         [](const auto&, const auto&, const auto&) { return std::optional<DiscoveredPrinter>{}; }};
    std::thread scan([&] { agent::scan_printers(*a, s); });
    ASSERT_TRUE(gate.wait_entered());
    // Unlinked, or unlinked and paired again: a new session either way.
    std::optional<rt::CancellationToken> old = a->session_token.get();
    // The session is changed completely before the gate opens, so the scan cannot finish while the
    // old one still stands.
    old->cancel();
    *a->session_token.lock() = relink ? std::optional{rt::CancellationToken()} : std::nullopt;
    if (!relink) a->status.lock()->link = api::LinkState::unlinked;
    gate.release();
    scan.join();
    const auto st = a->status.get();
    EXPECT_FALSE(st.scanning) << relink;
    EXPECT_FALSE(st.scanned_once) << relink;
    EXPECT_TRUE(st.discovered.empty()) << relink;
    EXPECT_FALSE(a->last_scan.get().has_value()) << relink;
    // Dropping the result must still take down the scanning flag, in the published state as well
    // as in the status, or the scan would seem to run on.
    EXPECT_FALSE(a->state_tx.borrow().scanning) << relink;
  }
}

namespace {

bool eventually_true(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts; with a zero timeout this is the only check.
  return pred();
}

// A web server on loopback that takes every connection and answers one byte a second, for at
// most a minute: a LAN of services that never quite answer.
class TrickleServer {
 public:
  // Non-blocking, so the accept loop in serve() ends when no connection is waiting instead of
  // getting stuck there.
  TrickleServer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 512), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    // Binding to port 0 lets the system choose a free port, which is read back here. This happens
    // before the thread starts, so port_ is never written while serve() runs.
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TrickleServer() {
    // serve() polls for at most 10 ms at a time, so it sees the flag soon. The listener is closed
    // after the join, so the thread never uses a closed descriptor.
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // A running total over the server's life, which is why a caller takes the difference between two
  // readings.
  std::size_t accepted() const { return accepted_; }

 private:
  void serve() {
    std::vector<int> open;
    auto next_byte = std::chrono::steady_clock::now();
    const auto end = next_byte + 60s;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      pollfd p{listener_, POLLIN, 0};
      ::poll(&p, 1, 10);
      // Takes every waiting connection in one pass; accept4 returns -1 when the queue is empty.
      for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
        open.push_back(fd);
        ++accepted_;
      }
      if (std::chrono::steady_clock::now() >= next_byte) {
        next_byte += 1s;
        // A client may have hung up already. MSG_NOSIGNAL turns that into a failed send, which is
        // ignored, instead of a SIGPIPE that would end the test process. The repeated "H" never
        // adds up to an HTTP status line.
        for (int fd : open) (void)::send(fd, "H", 1, MSG_NOSIGNAL);
      }
    }
    for (int fd : open) ::close(fd);
  }

  int listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> accepted_{0};
  std::thread thread_;
};

}  // namespace

// A quit (or an unlink) while a scan is under way ends the scan soon, wherever it is: in the
// listening, or probing ten thousand services that answer a byte a second. Nothing is stored.
TEST(Scan, EndsSoonWhenTheSessionEndsWhereverItIs) {
  // Shared by both cases, so its connection count carries over from the first to the second.
  TrickleServer slow;
  struct Case {
    const char* name;
    std::chrono::milliseconds discovery_time;
    bool probing;  // else stopped while the SSDP search listens
  };
  // 10 ms gets the first case past the search and into the probes quickly. 60 s in the second is
  // far longer than the 10 s allowed below, so only the stop can end the listening in time.
  const Case cases[] = {{"probing", 10ms, true}, {"listening", 60s, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = linked_agent();
    a->discovery_time = c.discovery_time;
    std::atomic<bool> listening{false};
    agent::ScanSources s;
    s.ssdp = [&](std::chrono::milliseconds d, const rt::CancellationToken& token) {
      discovery::SsdpOptions o;
      // Binds to loopback on a free port, joins no multicast group and has no destinations, so the
      // real listener runs without searching the local network.
      o.bind_address = "127.0.0.1";
      o.bind_port = 0;
      o.join_group = false;
      o.destinations.clear();
      listening = true;
      return discovery::discover_ssdp(d, o, token);
    };
    s.browse = [&](std::chrono::milliseconds, const rt::CancellationToken&) {
      std::vector<discovery::MdnsService> found;
      // In the listening case the browse comes back empty at once, leaving the SSDP search as the
      // only thing to wait for.
      if (!c.probing) return found;
      for (int i = 0; i < 10000; ++i)
        found.push_back(
            {fmt::format("slow {}", i), std::string(discovery::kMoonrakerType), slow.port(), {127, 0, 0, 1}});
      return found;
    };
    s.probe = [](const http::Client& client, const discovery::MdnsService& m, const rt::CancellationToken& token) {
      return discovery::probe_service(client, m, {}, token);
    };
    const auto before = slow.accepted();
    // The task holds its own reference to the agent and its own copy of the sources while this
    // thread calls the stop.
    auto scan = rt::spawn("scan", [a, s] { agent::scan_printers(*a, s); });
    if (c.probing) {
      // A new connection at the server proves that the scan has reached its probes before it is
      // stopped.
      ASSERT_TRUE(eventually_true([&] { return slow.accepted() > before; }, 10s));
    } else {
      ASSERT_TRUE(eventually_true([&] { return listening.load(); }, 10s));
      // The flag is set just before discover_ssdp is called, so this pause gives the search time
      // to start listening.
      std::this_thread::sleep_for(100ms);
    }
    agent::stop_agent(*a);
    // Not a measure of speed: a bound on a wait that must end; unmended, it takes minutes.
    ASSERT_TRUE(scan.wait_for(10s)) << "the scan went on after the stop";
    // With 10000 services on offer, fewer than 1000 connections shows that the remaining probes
    // were given up. The listening case offers no services, so it should add none.
    EXPECT_LT(slow.accepted() - before, 1000u) << "probes went on after the stop";
    const auto st = a->status.get();
    EXPECT_FALSE(st.scanning);
    EXPECT_FALSE(st.scanned_once);
    EXPECT_FALSE(a->last_scan.get().has_value());
  }
}
