// The search over loopback unicast: what is sent, what is kept, and a port that can't be bound.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>

#include "discovery/ssdp.hpp"
#include "log/log.hpp"

using namespace std::chrono_literals;
namespace d = vesk::discovery;

namespace {

// Binds a UDP socket on loopback. With port 0 the kernel picks a free port, which port_of reads
// back, so tests need no fixed port. The caller owns the returned descriptor and must close it.
int udp_socket(std::uint16_t port = 0) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Asks the kernel for the bound address, since a socket bound to port 0 has its real number only
// there; ntohs turns it back into host order.
std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Receives the search and answers it with `replies`, in order; a paced responder pauses after
// every few, so a long burst doesn't overrun the receiver's socket buffer.
class Responder {
 public:
  explicit Responder(std::vector<std::string> replies, bool paced = false)
      : replies_(std::move(replies)), fd_(udp_socket()) {
    thread_ = std::thread([this, paced] {
      char buf[4096];
      for (int i = 0; i < 300; ++i) {  // at most 3 s
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        {
          std::lock_guard lock(mutex_);
          received_.emplace_back(buf, static_cast<std::size_t>(n));
        }
        for (std::size_t k = 0; k < replies_.size(); ++k) {
          ::sendto(fd_, replies_[k].data(), replies_[k].size(), 0, reinterpret_cast<sockaddr*>(&from), len);
          if (paced && k % 16 == 15) std::this_thread::sleep_for(2ms);
        }
        return;
      }
    });
  }
  ~Responder() {
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_of(fd_); }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  std::vector<std::string> replies_;
  int fd_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> received_;
};

std::string answer(std::string usn, std::string location, std::string extra = "") {
  return "HTTP/1.1 200 OK\r\nST: urn:bambulab-com:device:3dprinter:1\r\nUSN: " + usn + "\r\nLocation: " + location +
         "\r\n" + extra + "\r\n";
}

// Keeps the search on this machine: an ephemeral local port, no multicast group, and the given
// loopback ports as the only destinations.
d::SsdpOptions loopback(std::vector<std::uint16_t> ports) {
  d::SsdpOptions o;
  o.bind_address = "127.0.0.1";
  o.bind_port = 0;
  o.join_group = false;
  o.destinations.clear();
  for (auto p : ports) o.destinations.emplace_back("127.0.0.1", p);
  return o;
}

}  // namespace

TEST(SsdpSearch, SendsToEachDestinationAndKeepsTheLatestPerPrinter) {
  Responder first({
      answer("S1", "192.168.1.50", "DevModel.bambu.com: C12\r\nDevName.bambu.com: Workshop\r\n"),
      "NOTIFY * HTTP/1.1\r\nNT: urn:bambulab-com:device:3dprinter:1\r\nUSN: S2\r\nLocation: 192.168.1.51\r\n\r\n",
      "NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\nUSN: S3\r\nLocation: 192.168.1.52\r\n\r\n",
      answer("S4", "http://192.168.1.53/"), std::string(3000, 'x'),
      answer("S2", "192.168.1.59"),  // the same printer again: the later datagram wins
  });
  Responder second({answer("S1", "192.168.1.60", "DevModel.bambu.com: Z\r\n")});
  auto found = d::discover_ssdp(600ms, loopback({first.port(), second.port()}));
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.key < b.key; });

  EXPECT_EQ(first.received(), std::vector<std::string>{std::string(d::kSsdpSearch)});
  EXPECT_EQ(second.received(), std::vector<std::string>{std::string(d::kSsdpSearch)});
  ASSERT_EQ(found.size(), 2u);
  // S1 came from both responders; whichever answered last wins, so accept either form.
  const auto& s1 = found[0];
  EXPECT_EQ(s1.key, "bambu:S1");
  EXPECT_EQ(s1.serial, "S1");
  EXPECT_EQ(s1.kind, vesk::api::PrinterKind::bambu_connect);
  EXPECT_EQ(s1.vendor, "BBL");
  EXPECT_FALSE(s1.port.has_value());
  if (s1.host == "192.168.1.50") {
    EXPECT_EQ(s1.name, "Workshop");
    EXPECT_EQ(s1.model, "Bambu Lab P1S");
  } else {
    EXPECT_EQ(s1.host, "192.168.1.60");
    EXPECT_EQ(s1.name, "Bambu Lab printer");
    EXPECT_FALSE(s1.model.has_value());
  }
  EXPECT_EQ(found[1].key, "bambu:S2");
  EXPECT_EQ(found[1].host, "192.168.1.59");
}

TEST(SsdpSearch, NamesFallBackToTheModelThenToAPlainName) {
  struct Case {
    d::SsdpFind find;
    const char* name;
  } cases[] = {
      {{"S", "1.2.3.4", "Bambu Lab P1S", "Workshop"}, "Workshop"},
      {{"S", "1.2.3.4", "Bambu Lab P1S", std::nullopt}, "Bambu Lab P1S"},
      {{"S", "1.2.3.4", std::nullopt, std::nullopt}, "Bambu Lab printer"},
  };
  for (const auto& c : cases) {
    // The third case has neither name nor model: the plain name is used, and the model must stay
    // empty rather than take that text.
    const auto p = d::discovered_from_ssdp(c.find);
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.model, c.find.model);
    EXPECT_EQ(p.needs, vesk::api::Needs::nothing);
  }
}

TEST(SsdpSearch, BusyPortWarnsNamingThePortAndFindsNothing) {
  // A socket without address reuse holds the port, so ours can't bind it.
  const int holder = udp_socket();
  const auto port = port_of(holder);
  std::ostringstream out;
  // Sends the log into a string that the test can search.
  vesk::log::init(vesk::log::Filter::default_filter(), false, std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  auto o = loopback({});
  o.bind_port = port;
  EXPECT_TRUE(d::discover_ssdp(50ms, o).empty());
  EXPECT_NE(out.str().find(fmt::format("vesk_core::discovery::ssdp: can't listen for Bambu Lab printers on UDP {}: "
                                       "Address already in use",
                                       port)),
            std::string::npos)
      << out.str();
  // Replaces the sink before `out` goes out of scope, because the sink keeps a reference to that
  // stream.
  vesk::log::init(vesk::log::Filter::default_filter(), false);
  ::close(holder);
}

TEST(SsdpSearch, FailedSendIsLoggedAndListeningGoesOn) {
  std::ostringstream out;
  vesk::log::init(vesk::log::parse_filter("debug").value(), false,
                  std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  Responder r({answer("S9", "10.0.0.9")});
  auto o = loopback({r.port()});
  o.destinations.insert(o.destinations.begin(), {"not-an-address", 1990});
  const auto found = d::discover_ssdp(400ms, o);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].key, "bambu:S9");
  EXPECT_NE(out.str().find("M-SEARCH to not-an-address:1990: "), std::string::npos) << out.str();
  vesk::log::init(vesk::log::Filter::default_filter(), false);
}

TEST(SsdpSearch, KeepsAtMostTheCapOfPrintersAndStillUpdatesThoseKept) {
  std::vector<std::string> flood;
  for (std::size_t i = 0; i < d::kMaxSsdpFinds + 100; ++i) flood.push_back(answer(fmt::format("F{}", i), "10.0.0.1"));
  flood.push_back(answer("F0", "10.0.0.2"));  // a printer kept before the cap was reached
  Responder r(flood, true);
  const auto found = d::discover_ssdp(600ms, loopback({r.port()}));
  ASSERT_EQ(found.size(), d::kMaxSsdpFinds);
  for (const auto& p : found) {
    if (p.key == "bambu:F0") {
      EXPECT_EQ(p.host, "10.0.0.2");
    }
    EXPECT_LT(std::stoul(p.key.substr(7)), d::kMaxSsdpFinds) << p.key;  // the first ones, in arrival order
  }
}

TEST(SsdpSearch, TheTokenEndsTheListeningWithTheFindsSoFar) {
  Responder r({answer("S1", "10.0.0.1")});
  vesk::rt::CancellationToken token;
  std::thread cancel([&] {
    std::this_thread::sleep_for(300ms);
    token.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  const auto found = d::discover_ssdp(60s, loopback({r.port()}), token);
  const auto took = std::chrono::steady_clock::now() - started;
  cancel.join();
  EXPECT_LT(took, 10s) << "the listening went on after the cancel";
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].key, "bambu:S1");
}
