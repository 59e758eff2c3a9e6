// The querier and the browse against a scripted responder over loopback unicast.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>

#include "discovery/dns.hpp"
#include "discovery/mdns.hpp"
#include "log/log.hpp"

using namespace std::chrono_literals;
namespace d = vesk::discovery;
namespace dns = vesk::discovery::dns;

namespace {

dns::Name name(std::string_view t) { return dns::Name::from_text(t).value(); }

// Answers each query with the packets `script` returns for it (raw bytes, so a test can
// also send garbage). Runs on its own thread until destroyed.
class Responder {
 public:
  using Script = std::function<std::vector<std::vector<std::uint8_t>>(const dns::Message& query, int nth)>;

  // Binds to port 0 on loopback, so the kernel picks a free port, and getsockname reads it back
  // for port(). The thread starts last, in the body: by then the socket is bound and the members
  // declared after thread_, which run() uses, exist.
  explicit Responder(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The order matters: the flag ends the loop, the join waits for it, and only then may the socket
  // be closed, since run() uses it until it returns. The 10 ms poll keeps the wait short.
  ~Responder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Returns a copy made under the lock, because the responder thread may be appending to the list
  // at the same moment.
  std::vector<dns::Question> questions() const {
    std::lock_guard lock(mutex_);
    return questions_;
  }

 private:
  void run() {
    std::vector<std::uint8_t> buf(9000);
    int nth = 0;
    for (int round = 0; round < 2000 && !stop_; ++round) {  // at most 20 s
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      auto q = dns::parse(std::span(buf.data(), static_cast<std::size_t>(n)));
      // A datagram that does not parse is dropped without an answer and does not advance nth, so a
      // script sees only real queries, numbered from 0.
      if (!q) continue;
      {
        // The lock is released before the script runs and packets go out, so questions() never
        // waits for a script.
        std::lock_guard lock(mutex_);
        questions_.insert(questions_.end(), q->questions.begin(), q->questions.end());
      }
      for (const auto& packet : script_(*q, nth++)) {
        ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  // Called on the responder's thread. State a script shares with the test body therefore needs to
  // be atomic or locked.
  Script script_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<dns::Question> questions_;
};

// Encodes a well-formed authoritative answer. Broken packets can't be made here; scripts return
// those as raw bytes.
std::vector<std::uint8_t> response(std::vector<dns::Record> answers, std::vector<dns::Record> additionals = {}) {
  dns::Message m;
  m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  m.answers = std::move(answers);
  m.additionals = std::move(additionals);
  return dns::encode(m).value();
}

// Matches one question by type and by name without regard to case. Several questions may share one
// message, so scripts check each name they serve separately.
bool asks(const dns::Message& q, std::string_view n, std::uint16_t type) {
  for (const auto& question : q.questions) {
    if (question.type == type && dns::same_name(question.name, name(n))) return true;
  }
  return false;
}

// One complete instance: PTR, SRV, TXT and A in one answer.
std::vector<dns::Record> instance(std::string_view type, std::string_view inst, std::string_view host,
                                  std::uint16_t port, std::optional<d::Ipv4> v4, std::optional<d::Ipv6> v6 = {}) {
  // inst is in escaped text form: "Voron\\.2" in the source stays one label with a dot in it,
  // where "Voron.2" would become two labels.
  const std::string full = std::string(inst) + "." + std::string(type);
  // The PTR record leaves out the cache-flush flag because many instances share that name. SRV,
  // TXT and the addresses belong to one owner and set it.
  std::vector<dns::Record> r{dns::make_record(name(type), dns::Ptr{name(full)}),
                             dns::make_record(name(full), dns::Srv{0, 0, port, name(host)}, 120, true),
                             dns::make_record(name(full), dns::Txt{{"v=1"}}, 120, true)};
  if (v4) r.push_back(dns::make_record(name(host), dns::A{*v4}, 120, true));
  if (v6) r.push_back(dns::make_record(name(host), dns::Aaaa{*v6}, 120, true));
  return r;
}

// Points the querier at the scripted responder instead of the multicast group and lets the kernel
// choose the local port. The intervals are cut to 150 ms and less so that repeated and follow-up
// queries fit into browses of about a second.
d::BrowseOptions loopback(std::uint16_t responder_port) {
  d::BrowseOptions o;
  o.querier.bind_address = "127.0.0.1";
  o.querier.bind_port = 0;
  o.querier.destinations = {{"127.0.0.1", responder_port}};
  o.querier.query_backoff = {150ms};
  o.querier.followup_spacing = 100ms;
  o.poll = 20ms;
  return o;
}

// Fixes an order for comparing results. It only settles the order when the ports differ.
std::vector<d::MdnsService> sorted(std::vector<d::MdnsService> v) {
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.port < b.port; });
  return v;
}

}  // namespace

// The type is cut off only where it really is the suffix: in the third row it does not match, so
// just the final dot goes. Dots left over at the end are dropped ("Dots...." gives "Dots"),
// escapes are undone, and a byte that is not valid UTF-8 becomes U+FFFD, three bytes in the
// result.
TEST(MdnsInstanceName, Unescapes) {
  struct Case {
    const char* full;
    const char* type;
    const char* want;
  } cases[] = {
      {"Voron\\.2._moonraker._tcp.local.", "_moonraker._tcp.local.", "Voron.2"},
      {"Back\\\\slash._http._tcp.local.", "_http._tcp.local.", "Back\\slash"},
      {"Plain._http._tcp.local.", "_octoprint._tcp.local.", "Plain._http._tcp.local"},
      {"Dots...._http._tcp.local.", "_http._tcp.local.", "Dots"},
      {"Mixed\\\\\\.x._http._tcp.local.", "_http._tcp.local.", "Mixed\\.x"},
      // Labels are bytes: a name in Latin-1 becomes valid text.
      {"Caf\xE9 Prusa._http._tcp.local.", "_http._tcp.local.", "Caf\xEF\xBF\xBD Prusa"},
      {"\xC3\xA9t\xC3\xA9._http._tcp.local.", "_http._tcp.local.", "\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(d::instance_name(c.full, c.type), c.want) << c.full;
}

TEST(MdnsBrowse, OneAnswerWithEverythingResolves) {
  Responder r([](const dns::Message& q, int) -> std::vector<std::vector<std::uint8_t>> {
    if (!asks(q, d::kMoonrakerType, dns::kTypePtr)) return {};
    return {response(instance(d::kMoonrakerType, "Voron\\.2", "voron.local.", 7125, d::Ipv4{10, 0, 0, 20}))};
  });
  const auto found = d::browse_mdns(700ms, loopback(r.port()));
  ASSERT_EQ(found.size(), 1u);
  // Comparing the whole struct checks several things at once: the name comes back unescaped, and
  // type, port and address come from the PTR, SRV and A records.
  EXPECT_EQ(found[0], (d::MdnsService{"Voron.2", std::string(d::kMoonrakerType), 7125, {10, 0, 0, 20}}));
  // The three types were asked for, in one message or several.
  for (auto t : d::kBrowsedTypes) {
    const auto qs = r.questions();
    EXPECT_TRUE(std::any_of(qs.begin(), qs.end(), [&](const auto& q) { return dns::same_name(q.name, name(t)); })) << t;
  }
}

TEST(MdnsBrowse, NameFromRawLabelBytesIsValidText) {
  Responder r([](const dns::Message& q, int) -> std::vector<std::vector<std::uint8_t>> {
    if (!asks(q, d::kHttpType, dns::kTypePtr)) return {};
    return {response(instance(d::kHttpType, "Caf\xE9", "cafe.local.", 80, d::Ipv4{10, 0, 0, 21}))};
  });
  const auto found = d::browse_mdns(700ms, loopback(r.port()));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "Caf\xEF\xBF\xBD");
}

// The responder gives out one piece per question: the PTR names the instance, the SRV names the
// host, the A record has the address. The browse succeeds only if it asks for each missing piece
// itself.
TEST(MdnsBrowse, AsksForMissingSrvAndAddressRecords) {
  Responder r([](const dns::Message& q, int) -> std::vector<std::vector<std::uint8_t>> {
    std::vector<std::vector<std::uint8_t>> out;
    if (asks(q, d::kOctoprintType, dns::kTypePtr)) {
      out.push_back(
          response({dns::make_record(name(d::kOctoprintType), dns::Ptr{name("Octo._octoprint._tcp.local.")})}));
    }
    if (asks(q, "Octo._octoprint._tcp.local.", dns::kTypeSrv)) {
      out.push_back(
          response({dns::make_record(name("Octo._octoprint._tcp.local."), dns::Srv{0, 0, 5000, name("octo.local.")})}));
    }
    if (asks(q, "octo.local.", dns::kTypeA)) {
      // The owner is spelled "OCTO" while the SRV target says "octo", so joining the address to
      // the host must ignore case.
      out.push_back(response({dns::make_record(name("OCTO.local."), dns::A{{10, 0, 0, 9}})}));
    }
    return out;
  });
  // Three exchanges have to follow one another here, so the browse gets more time than where one
  // answer holds everything.
  const auto found = d::browse_mdns(1200ms, loopback(r.port()));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (d::MdnsService{"Octo", std::string(d::kOctoprintType), 5000, {10, 0, 0, 9}}));
}

TEST(MdnsBrowse, SpecificTypeWinsOverGenericInEitherOrder) {
  // The generic announcement comes at once; the OctoPrint one only from the second query on,
  // so it arrives later. A second address has them the other way round.
  Responder r([](const dns::Message& q, int) -> std::vector<std::vector<std::uint8_t>> {
    static std::atomic<int> octo_queries{0};
    std::vector<std::vector<std::uint8_t>> out;
    if (asks(q, d::kHttpType, dns::kTypePtr)) {
      // Each web entry has the same address and port as its OctoPrint counterpart, so each pair
      // must end up as one service.
      out.push_back(response(instance(d::kHttpType, "web-a", "a.local.", 5000, d::Ipv4{10, 0, 0, 1})));
      out.push_back(response(instance(d::kHttpType, "web-b", "b.local.", 5000, d::Ipv4{10, 0, 0, 2})));
    }
    if (asks(q, d::kOctoprintType, dns::kTypePtr)) {
      out.push_back(response(instance(d::kOctoprintType, "octo-b", "b.local.", 5000, d::Ipv4{10, 0, 0, 2})));
      // The counter is 0 at the first OctoPrint question, so octo-a is held back then and sent
      // from the second one on. By that time web-a may already be known and has to be replaced.
      if (octo_queries++ > 0) {
        out.push_back(response(instance(d::kOctoprintType, "octo-a", "a.local.", 5000, d::Ipv4{10, 0, 0, 1})));
      }
    }
    return out;
  });
  auto found = d::browse_mdns(900ms, loopback(r.port()));
  // Sorted by name, since both services are on port 5000 and sorting by port would leave their
  // order open.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].name, "octo-a");
  EXPECT_EQ(found[1].name, "octo-b");
  for (const auto& s : found) EXPECT_EQ(s.service_type, d::kOctoprintType);
}

TEST(MdnsBrowse, OneServicePerAddressAndPortAndNoIpv6OnlyHostsOrGarbage) {
  Responder r([](const dns::Message& q, int) -> std::vector<std::vector<std::uint8_t>> {
    if (!asks(q, d::kHttpType, dns::kTypePtr)) return {};
    d::Ipv6 v6{};
    v6[0] = 0xfd;
    v6[15] = 5;
    // The two bad packets go out first, so finding the services sent after them shows that the
    // querier carried on.
    std::vector<std::vector<std::uint8_t>> out{
        {0xde, 0xad, 0xbe, 0xef},                                       // garbage
        {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0xc0, 12, 0, 1, 0, 1},  // compression loop
        response(instance(d::kHttpType, "v6only", "v6.local.", 80, std::nullopt, v6)),
        response(instance(d::kHttpType, "port-80", "h.local.", 80, d::Ipv4{10, 0, 0, 3})),
        response(instance(d::kHttpType, "port-8080", "h.local.", 8080, d::Ipv4{10, 0, 0, 3})),
        response(instance(d::kHttpType, "dual", "dual.local.", 8081, d::Ipv4{10, 0, 0, 4}, v6)),
    };
    return out;
  });
  const auto found = sorted(d::browse_mdns(600ms, loopback(r.port())));
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].name, "port-80");
  EXPECT_EQ(found[1].name, "port-8080");
  EXPECT_EQ(found[2], (d::MdnsService{"dual", std::string(d::kHttpType), 8081, {10, 0, 0, 4}}));
}

TEST(MdnsQuerier, ReportsIpv6AndChangesAndIgnoresGoodbyes) {
  // Written by the test body and read on the responder's thread.
  std::atomic<int> phase{0};
  Responder r([&](const dns::Message& q, int) -> std::vector<std::vector<std::uint8_t>> {
    if (!asks(q, d::kMoonrakerType, dns::kTypePtr)) return {};
    d::Ipv6 v6{};
    v6[0] = 0xfd;
    v6[15] = 7;
    if (phase == 0) return {response(instance(d::kMoonrakerType, "k", "k.local.", 7125, std::nullopt, v6))};
    // The host moves: a flushing A record replaces nothing v4 and adds one; a goodbye for a
    // never-seen instance changes nothing.
    return {response({dns::make_record(name("k.local."), dns::A{{10, 0, 0, 7}}, 120, true),
                      dns::make_record(name(d::kMoonrakerType), dns::Ptr{name("gone._moonraker._tcp.local.")}, 0)})};
  });
  // Only the querier's part of the options is needed, as the test drives MdnsBrowser directly
  // instead of going through browse_mdns.
  auto options = loopback(r.port()).querier;
  auto browser = d::MdnsBrowser::create(options).value();
  auto rx = browser->browse(d::kMoonrakerType).value();
  EXPECT_FALSE(browser->browse(d::kMoonrakerType).has_value());  // already browsing

  auto next = [&]() -> std::optional<d::ResolvedService> {
    for (int i = 0; i < 200; ++i) {  // at most 2 s
      if (auto s = rx->try_recv()) return s;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  };
  auto first = next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->fullname, "k._moonraker._tcp.local.");
  EXPECT_EQ(first->host, "k.local.");
  EXPECT_TRUE(first->ipv4.empty());
  EXPECT_EQ(first->ipv6.size(), 1u);
  // Switched only after the first result has arrived, so the IPv6-only state is certain to have
  // been seen before the host changes.
  phase = 1;
  // The responder may repeat its first answer before the switch. A repeat without news must not be
  // reported, or it would turn up here with ipv4 still empty.
  auto second = next();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->ipv4, (std::vector<d::Ipv4>{{10, 0, 0, 7}}));
  // The flush bit on the A record clears only older A records, so the IPv6 address learned earlier
  // stays.
  EXPECT_EQ(second->ipv6.size(), 1u);
  EXPECT_TRUE(browser->stop_browse(d::kMoonrakerType).has_value());
  EXPECT_FALSE(browser->stop_browse(d::kMoonrakerType).has_value());
  browser->shutdown();
}

TEST(MdnsBrowse, UnavailableBrowserWarnsAndFindsNothing) {
  std::ostringstream out;
  vesk::log::init(vesk::log::Filter::default_filter(), false, std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  d::BrowseOptions o;
  o.querier.bind_address = "203.0.113.7";  // not an address of this machine
  EXPECT_TRUE(d::browse_mdns(50ms, o).empty());
  const auto text = out.str();
  EXPECT_NE(text.find("vesk_core::discovery::mdns: mDNS unavailable: can't bind UDP port 5353: "), std::string::npos)
      << text;
  // One failure gives one line, not one for each browsed type.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  // Puts an ordinary logger back before out goes out of scope, because the sink keeps a reference
  // to that stream.
  vesk::log::init(vesk::log::Filter::default_filter(), false);
}
