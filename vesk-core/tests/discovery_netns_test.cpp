// Real peers: two network namespaces joined by a veth pair. In the printer namespace a real
// avahi-daemon publishes services, small HTTP servers answer the probes and an SSDP
// responder of ours plays a Bambu Lab printer; in the other namespace the browse, the probes
// and the SSDP search run exactly as the scan runs them. Nothing touches the machine's own
// interfaces. Needs root, iproute2 and avahi-daemon; skips with a message otherwise.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "discovery/mdns.hpp"
#include "discovery/ssdp.hpp"

using namespace std::chrono_literals;
namespace d = vesk::discovery;
namespace fs = std::filesystem;
using vesk::api::DiscoveredPrinter;
using vesk::api::Needs;
using vesk::api::PrinterKind;

namespace {

// The two ends of the veth pair. The printer's address is also written out in the NOTIFY texts and
// in the expected results below, so a change has to be made there as well.
constexpr const char* kPrinterAddress = "10.231.0.1";
constexpr const char* kAgentAddress = "10.231.0.2";

// Returns the raw status of std::system, and 0 means success. The output is thrown away, so
// callers can report only that a command failed.
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A file that can't be opened yields an empty string, which suits polling a log that may not be
// there yet.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p);
  out << text;
}

// Runs `fn` on a new thread that first enters the named network namespace; sockets it makes
// live there.
std::thread in_netns(const std::string& ns, std::function<void()> fn) {
  // setns moves only the calling thread, so a new thread is used and the rest of the process stays
  // where it is. Threads started from fn inherit the namespace. If entering fails, the test is
  // marked as failed and fn does not run. ns and fn are held by value because the thread outlives
  // this call.
  return std::thread([ns, fn = std::move(fn)] {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "can't enter namespace " << ns;
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    fn();
  });
}

// Without host the service belongs to the daemon's own host name; with it, the SRV record points
// elsewhere. The values are put in as they are, so they must already be valid XML text.
std::string service_file(const std::string& name, const std::string& type, int port, const std::string& host = "") {
  return fmt::format(
      "<?xml version=\"1.0\" standalone='no'?>\n<service-group><name>{}</name><service><type>{}</type>"
      "<port>{}</port>{}</service></service-group>\n",
      name, type, port, host.empty() ? "" : fmt::format("<host-name>{}</host-name>", host));
}

// Builds the two namespaces, the link and the daemon anew for each test. GoogleTest also calls
// TearDown after a skip or failure in SetUp, so the members must show at any point how far the
// setup got.
class RealPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root; real-peer discovery test skipped";
    if (sh("command -v ip") != 0 || sh("command -v avahi-daemon") != 0 || sh("command -v unshare") != 0) {
      GTEST_SKIP() << "ip, unshare or avahi-daemon missing (scripts/setup installs them); test skipped";
    }
    // The process id in the names keeps test processes that run side by side apart. Tests within
    // one process use the same names one after another, which works only because TearDown removes
    // them.
    const int pid = static_cast<int>(::getpid());
    printers_ = fmt::format("vkp{}", pid);
    agent_ = fmt::format("vka{}", pid);
    if (sh("ip netns add " + printers_) != 0) {
      // Clearing the name tells TearDown that there is nothing to delete. Otherwise it would kill
      // the processes in, and remove, a namespace that this run did not make.
      printers_.clear();
      GTEST_SKIP() << "can't make network namespaces here; real-peer discovery test skipped";
    }
    if (sh("ip netns add " + agent_) != 0) {
      agent_.clear();
      GTEST_SKIP() << "can't make network namespaces here; real-peer discovery test skipped";
    }
    const std::string p = "ip -n " + printers_, a = "ip -n " + agent_;
    for (const auto& cmd : {
             p + " link add vp type veth peer name va netns " + agent_,
             p + " addr add " + kPrinterAddress + "/24 dev vp",
             a + " addr add " + kAgentAddress + "/24 dev va",
             p + " link set lo up",
             a + " link set lo up",
             p + " link set vp up",
             a + " link set va up",
             p + " route add 224.0.0.0/4 dev vp",
             a + " route add 224.0.0.0/4 dev va",
             a + " route add default dev va",
         }) {
      if (sh(cmd) != 0) GTEST_SKIP() << "can't set up the veth pair (" << cmd << "); test skipped";
    }

    dir_ = fs::temp_directory_path() / fmt::format("vesk-netns-{}", pid);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "etc" / "services");
    // The daemon speaks only IPv4 but still publishes AAAA records there, which is how the
    // IPv6-only host below becomes visible to the browse.
    write_file(dir_ / "etc" / "avahi-daemon.conf",
               "[server]\nhost-name=fakeprinters\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=vp\nenable-dbus=no\n"
               "ratelimit-interval-usec=0\n[publish]\npublish-addresses=yes\npublish-workstation=no\n"
               "publish-aaaa-on-ipv4=yes\n");
    // Gives v6only.local an IPv6 address and nothing else. The service "Six" points at this name.
    write_file(dir_ / "etc" / "hosts", "fd00::5 v6only.local\n");
    // Six services, of which the browse should report four: "OctoPi web" shares port 5000 with the
    // OctoPrint entry and gives way to it, and "Six" has no IPv4 address.
    const std::vector<std::pair<std::string, std::string>> services{
        {"voron", service_file("Voron.2", "_moonraker._tcp", 7125)},
        {"octo", service_file("OctoPi", "_octoprint._tcp", 5000)},
        {"octo-web", service_file("OctoPi web", "_http._tcp", 5000)},
        {"prusa", service_file("Prusa MK4", "_http._tcp", 8080)},
        {"web", service_file("Just a web page", "_http._tcp", 8081)},
        {"six", service_file("Six", "_moonraker._tcp", 7126, "v6only.local")},
    };
    for (const auto& [file, xml] : services) write_file(dir_ / "etc" / "services" / (file + ".service"), xml);
    expected_services_ = services.size();

    const std::string etc = (dir_ / "etc").string();
    const std::string log = (dir_ / "avahi.log").string();
    // unshare -m gives the daemon its own mounts, so the test configuration and an empty run
    // directory cover the real paths for it alone. exec replaces the shell with the daemon.
    const std::string cmd = fmt::format(
        "ip netns exec {} unshare -m sh -c 'mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs /run/avahi-daemon && "
        "mount --bind {} /etc/avahi && exec avahi-daemon -f /etc/avahi/avahi-daemon.conf --no-drop-root --no-chroot "
        "--no-rlimits' >{} 2>&1 &",
        printers_, etc, log);
    // The command ends in &, so a status of 0 says only that the shell launched it. Whether the
    // daemon really works is decided by the log below.
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "can't start avahi-daemon; test skipped";
    bool ready = false;
    for (int i = 0; i < 100 && !ready; ++i) {  // at most 10 s
      const auto text = read_file(log);
      std::size_t n = 0;
      // Counts how often the message occurs in the log and waits until there are as many as
      // service files. Going on earlier could let a browse miss a service that is not yet
      // announced.
      for (std::size_t at = text.find("successfully established"); at != std::string::npos;
           at = text.find("successfully established", at + 1)) {
        ++n;
      }
      ready = n >= expected_services_;
      if (!ready) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(ready) << "avahi-daemon did not publish the services:\n" << read_file(log);
  }

  void TearDown() override {
    // The servers are stopped first, because their threads sit in listen_after_bind and could not
    // be joined before that.
    for (auto& s : servers_) s->stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    for (const auto& ns : {printers_, agent_}) {
      if (ns.empty()) continue;
      // Only processes inside our own namespaces: avahi-daemon and its shell.
      sh("for p in $(ip netns pids " + ns + "); do kill $p; done");
      // kill returns before the processes are gone. This waits up to 5 s until ip lists none,
      // since a process still inside would keep the namespace alive after its name is deleted.
      for (int i = 0; i < 50; ++i) {
        FILE* f = ::popen(("ip netns pids " + ns + " 2>/dev/null").c_str(), "r");
        char buf[64];
        const bool any = f && std::fgets(buf, sizeof buf, f) != nullptr;
        if (f) ::pclose(f);
        if (!any) break;
        std::this_thread::sleep_for(100ms);
      }
      sh("ip netns del " + ns);
    }
    // dir_ is still empty when SetUp was skipped before creating it.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // An HTTP server on 0.0.0.0:`port` in the printer namespace.
  void serve(int port, std::function<void(httplib::Server&)> routes) {
    auto server = std::make_shared<httplib::Server>();
    server->set_tcp_nodelay(true);
    // The routes are registered before the thread starts, so the first request already finds them.
    routes(*server);
    servers_.push_back(server);
    auto bound = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back(in_netns(printers_, [server, port, bound] {
      // Binding creates the socket, so it has to happen on this thread, inside the namespace.
      // bound is set even if it fails; listening starts only after success.
      const bool ok = server->bind_to_port("0.0.0.0", port);
      *bound = true;
      if (ok) server->listen_after_bind();
    }));
    // Waits up to 2 s for the server to accept requests, so that a probe can't come too early and
    // take a printer for absent.
    for (int i = 0; i < 200 && !(*bound && server->is_running()); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(server->is_running()) << "fake server on port " << port;
  }

  // An empty name means that the namespace was not made, or is not ours to delete.
  std::string printers_, agent_;
  fs::path dir_;
  std::size_t expected_services_ = 0;
  std::vector<std::shared_ptr<httplib::Server>> servers_;
  std::vector<std::thread> threads_;
};

// A Bambu Lab printer: answers the M-SEARCH on port 1990 and announces itself and one more
// printer with NOTIFYs to the group on port 2021.
void ssdp_printer(std::atomic<bool>& stop, std::atomic<int>& searches) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(1990);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  // One interface address serves twice: the group is joined on the veth end, and outgoing NOTIFYs
  // are sent from it.
  ip_mreq m{};
  ::inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
  ::inet_pton(AF_INET, kPrinterAddress, &m.imr_interface);
  ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &m.imr_interface, sizeof m.imr_interface);

  // Gives model C12 and a name of its own, so the result should be called "Garage" and have the
  // model "Bambu Lab P1S".
  const std::string answer = fmt::format(
      "HTTP/1.1 200 OK\r\nServer: Buildroot/2018.02-rc1 UPnP/1.0 ssdpd/1.8\r\nDate: today\r\nLocation: {}\r\n"
      "ST: urn:bambulab-com:device:3dprinter:1\r\nEXT:\r\nUSN: 01P00A000000001\r\nCache-Control: max-age=1800\r\n"
      "DevModel.bambu.com: C12\r\nDevName.bambu.com: Garage\r\nDevConnect.bambu.com: lan\r\n\r\n",
      kPrinterAddress);
  // Has no DevName header, so the search must fall back to the model: N1 gives "Bambu Lab A1
  // mini".
  const std::string notify =
      "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1990\r\nServer: UPnP/1.0\r\nLocation: 10.231.0.1\r\n"
      "NT: urn:bambulab-com:device:3dprinter:1\r\nNTS: ssdp:alive\r\nUSN: 00M00A000000002\r\n"
      "DevModel.bambu.com: N1\r\n\r\n";
  // An announcement from some other kind of device. It arrives on the same port and must not show
  // up among the printers.
  const std::string other =
      "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nLocation: 10.231.0.1\r\nNT: upnp:rootdevice\r\n"
      "USN: uuid:tv\r\n\r\n";
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(2021);
  ::inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);

  char buf[2048];
  for (int i = 0; i < 1000 && !stop; ++i) {  // at most 10 s
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const auto n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Only a datagram that equals the search text byte for byte counts, so any other request goes
    // unanswered and the test then finds no printers.
    if (n <= 0 || std::string_view(buf, static_cast<std::size_t>(n)) != d::kSsdpSearch) continue;
    ++searches;
    ::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    // The answer goes straight back to the sender, while these go to the group, so the search has
    // to listen in both places.
    for (const auto* dgram : {&notify, &other}) {
      ::sendto(fd, dgram->data(), dgram->size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    }
  }
  ::close(fd);
}

}  // namespace

TEST_F(RealPeers, BrowseProbeAndSearchFindExactlyThePrinters) {
  serve(7125, [](httplib::Server& s) {
    s.Get("/server/info", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(R"({"result":{"klippy_state":"ready"}})", "application/json");
    });
  });
  // The version request is refused with 403, but the appkeys probe answers 204. Together they must
  // give an OctoPrint that needs approval.
  serve(5000, [](httplib::Server& s) {
    s.Get("/api/version", [](const httplib::Request&, httplib::Response& r) {
      r.status = 403;
      r.set_content(R"({"error":"You don't have the permission"})", "application/json");
    });
    s.Get("/plugin/appkeys/probe", [](const httplib::Request&, httplib::Response& r) { r.status = 204; });
  });
  serve(8080, [](httplib::Server& s) {
    s.Get("/api/version", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(R"({"api":"2.0.0","server":"2.1.2","text":"PrusaLink","hostname":"mk4"})", "application/json");
    });
  });
  // Answers the same path as a printer would, but with plain text, so the probe must come back
  // empty.
  serve(8081, [](httplib::Server& s) {
    s.Get("/api/version", [](const httplib::Request&, httplib::Response& r) { r.set_content("hello", "text/plain"); });
  });
  std::atomic<bool> stop{false};
  std::atomic<int> searches{0};
  threads_.push_back(in_netns(printers_, [&] { ssdp_printer(stop, searches); }));
  std::this_thread::sleep_for(100ms);  // let the responder join the group

  std::vector<d::MdnsService> services;
  std::vector<DiscoveredPrinter> bambu;
  std::vector<d::ResolvedService> six;
  // The results are written on other threads and read here only after the joins, so they need no
  // lock.
  auto browse = in_netns(agent_, [&] { services = d::browse_mdns(3s); });
  auto search = in_netns(agent_, [&] {
    // The querier of our own, watched directly, to see that the IPv6-only host was resolved
    // and then left out by the browse.
    auto browser = d::MdnsBrowser::create();
    ASSERT_TRUE(browser.has_value()) << browser.error();
    auto rx = (*browser)->browse(d::kMoonrakerType).value();
    // Takes about 2 s. Meanwhile the querier collects in the background, and its results wait in
    // rx for the loop below.
    bambu = d::discover_ssdp(2s);
    for (int i = 0; i < 100 && six.empty(); ++i) {
      while (auto s = rx->try_recv()) {
        if (s->fullname.starts_with("Six.")) six.push_back(*s);
      }
      if (six.empty()) std::this_thread::sleep_for(20ms);
    }
    (*browser)->shutdown();
  });
  browse.join();
  search.join();
  // Set only after both joins, so the responder keeps answering for as long as the search runs.
  stop = true;

  // The ports differ, so this gives one fixed order, which the probe results below keep as well.
  std::sort(services.begin(), services.end(), [](const auto& a, const auto& b) { return a.port < b.port; });
  const d::Ipv4 printer{10, 231, 0, 1};
  const std::vector<d::MdnsService> want_services{
      {"OctoPi", std::string(d::kOctoprintType), 5000, printer},
      {"Voron.2", std::string(d::kMoonrakerType), 7125, printer},
      {"Prusa MK4", std::string(d::kHttpType), 8080, printer},
      {"Just a web page", std::string(d::kHttpType), 8081, printer},
  };
  EXPECT_EQ(services, want_services);
  ASSERT_EQ(six.size(), 1u) << "the IPv6-only service was never resolved";
  EXPECT_TRUE(six[0].ipv4.empty());
  EXPECT_EQ(six[0].ipv6.size(), 1u);

  // The probes, all at once as the scan runs them, from the agent's namespace.
  std::vector<std::optional<DiscoveredPrinter>> probed(services.size());
  {
    auto client = std::make_shared<vesk::http::Client>();
    std::vector<std::thread> probes;
    // Each thread writes only its own element of a vector that was sized beforehand, so no lock is
    // needed. i is captured by value because the loop changes it while threads are starting.
    for (std::size_t i = 0; i < services.size(); ++i) {
      probes.push_back(in_netns(agent_, [&, i] { probed[i] = d::probe_service(*client, services[i]); }));
    }
    // Joined inside the block, as the threads use client and services by reference.
    for (auto& t : probes) t.join();
  }
  std::vector<std::string> keys;
  for (const auto& p : probed) {
    if (p) keys.push_back(fmt::format("{} {} {}", p->key, vesk::api::to_wire(p->kind), vesk::api::to_wire(p->needs)));
  }
  // Three keys for four services, in port order: the plain web page on 8081 gave no printer.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "octoprint:10.231.0.1:5000 octoprint approval",
                      "moonraker:10.231.0.1:7125 moonraker nothing",
                      "prusalink:10.231.0.1:8080 prusalink nothing",
                  }));

  // A single search message has to be enough. A second one would also make the responder announce
  // everything again.
  EXPECT_EQ(searches.load(), 1);
  std::sort(bambu.begin(), bambu.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  ASSERT_EQ(bambu.size(), 2u);
  EXPECT_EQ(bambu[0].key, "bambu:00M00A000000002");
  EXPECT_EQ(bambu[0].name, "Bambu Lab A1 mini");
  EXPECT_EQ(bambu[1].key, "bambu:01P00A000000001");
  EXPECT_EQ(bambu[1].name, "Garage");
  EXPECT_EQ(bambu[1].model, "Bambu Lab P1S");
  EXPECT_EQ(bambu[1].host, kPrinterAddress);
  EXPECT_EQ(bambu[1].serial, "01P00A000000001");
  EXPECT_EQ(bambu[1].vendor, "BBL");
}

// A scan's token ends the mDNS browse and the SSDP search long before their time is up.
TEST_F(RealPeers, TheTokenEndsTheBrowseAndTheSearchEarly) {
  vesk::rt::CancellationToken token;
  using Clock = std::chrono::steady_clock;
  // The end times cross threads as plain tick counts in atomics and are turned back into time
  // points for the comparison.
  std::atomic<Clock::rep> browse_end{0}, search_end{0};
  auto browse = in_netns(agent_, [&] {
    (void)d::browse_mdns(60s, {}, token);
    // Taken on the thread itself right after the return, so the order of the joins below does not
    // affect it.
    browse_end = Clock::now().time_since_epoch().count();
  });
  auto search = in_netns(agent_, [&] {
    (void)d::discover_ssdp(60s, {}, token);
    search_end = Clock::now().time_since_epoch().count();
  });
  // Gives both calls time to get going, so the token interrupts a wait in progress instead of
  // being set before it starts.
  std::this_thread::sleep_for(300ms);
  const auto cancelled = Clock::now();
  token.cancel();
  browse.join();
  search.join();
  // A bound on waits that must end, not a measure of speed: without the token they last a minute.
  EXPECT_LT(Clock::time_point(Clock::duration(browse_end.load())) - cancelled, 10s);
  EXPECT_LT(Clock::time_point(Clock::duration(search_end.load())) - cancelled, 10s);
}
