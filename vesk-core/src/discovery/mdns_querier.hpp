#pragma once
// Our own mDNS querier, so the browse works the same on every desktop whether or not a
// system daemon runs. It shares UDP 5353 with such a daemon (address reuse), joins
// 224.0.0.251 on every up, multicast-capable IPv4 interface, asks for the PTR records of
// each browsed type (again after 1, 2, 4, ... seconds), asks for SRV and address records it
// still lacks, and reports each instance once it knows its port and addresses. One thread
// per browser does the network work; receivers are polled without waiting.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::discovery {

using Ipv4 = std::array<std::uint8_t, 4>;
using Ipv6 = std::array<std::uint8_t, 16>;

std::string ipv4_text(const Ipv4& a);

struct MdnsOptions {
  std::string bind_address = "0.0.0.0";
  std::uint16_t bind_port = 5353;
  std::string group = "224.0.0.251";
  std::uint16_t group_port = 5353;
  // When set, queries go to these unicast addresses instead of the group (tests on
  // loopback), and no group is joined.
  std::vector<std::pair<std::string, std::uint16_t>> destinations;
  // Waits between repeated PTR queries of one browse; the first query goes at once and the
  // last wait repeats.
  std::vector<std::chrono::milliseconds> query_backoff{std::chrono::seconds(1), std::chrono::seconds(2),
                                                       std::chrono::seconds(4), std::chrono::seconds(8)};
  // Questions for a missing SRV or address record: at most this often per name, and at most
  // `followup_attempts` times.
  std::chrono::milliseconds followup_spacing{1000};
  int followup_attempts = 3;
};

// An instance whose SRV and address records are known.
struct ResolvedService {
  std::string fullname;      // presentation form, e.g. "Voron\.2._moonraker._tcp.local."
  std::string service_type;  // the browsed type as given to browse()
  std::string host;          // the SRV target
  std::uint16_t port = 0;
  std::vector<Ipv4> ipv4;
  std::vector<Ipv6> ipv6;
  bool operator==(const ResolvedService&) const = default;
};

class MdnsReceiver {
 public:
  virtual ~MdnsReceiver() = default;
  // The next pending resolved service, without waiting.
  virtual std::optional<ResolvedService> try_recv() = 0;
};

class MdnsBrowser {
 public:
  // Opens and binds the socket, joins the group and starts the querier's thread.
  static std::expected<std::shared_ptr<MdnsBrowser>, std::string> create(MdnsOptions options = {});
  virtual ~MdnsBrowser() = default;

  // Starts browsing a service type such as "_moonraker._tcp.local.".
  virtual std::expected<std::shared_ptr<MdnsReceiver>, std::string> browse(std::string_view service_type) = 0;
  virtual std::expected<void, std::string> stop_browse(std::string_view service_type) = 0;
  // Asks the thread to end and returns at once; the socket closes when it has.
  virtual void shutdown() = 0;
};

}  // namespace vesk::discovery
