/*
 * Searches for printers on one UDP socket and turns each usable datagram into a printer record.
 * The socket is set up in full, the search goes out to each destination, and only then does the
 * listening loop start its deadline. Datagrams pass through parse_ssdp_datagram and
 * discovered_from_ssdp into a map that lives for one call, so nothing is shared between searches.
 * Setup failures are logged and give an empty list, while a failed send or group join leaves the
 * listening going.
 */
#include "discovery/ssdp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "log/log.hpp"

namespace vesk::discovery {
namespace {

using Clock = std::chrono::steady_clock;

// The longest wait for a datagram between two looks at the token.
constexpr std::chrono::milliseconds kCancelCheck{50};

// Closes its descriptor on every way out of the search. Don't copy it: both copies would close the
// same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads errno, so call it right after the failed call, before another one can change it.
std::string errno_text() { return std::strerror(errno); }

}  // namespace

// The key is the USN behind a prefix, so "01S" becomes "bambu:01S". The name falls back from the
// device's own name to the model and then to a fixed text.
api::DiscoveredPrinter discovered_from_ssdp(const SsdpFind& f) {
  api::DiscoveredPrinter p;
  p.key = fmt::format("bambu:{}", f.usn);
  p.kind = api::PrinterKind::bambu_connect;
  p.vendor = "BBL";
  p.model = f.model;
  p.name = f.device_name ? *f.device_name : f.model ? *f.model : std::string("Bambu Lab printer");
  p.host = f.location;
  p.serial = f.usn;
  p.needs = api::Needs::nothing;
  return p;
}

std::vector<api::DiscoveredPrinter> discover_ssdp(std::chrono::milliseconds duration, const SsdpOptions& o,
                                                  const rt::CancellationToken& token) {
  auto warn = [&](const std::string& why) {
    log::get(log::kSsdp)->warn("can't listen for Bambu Lab printers on UDP {}: {}", o.bind_port, why);
    return std::vector<api::DiscoveredPrinter>{};
  };
  Fd s;
  s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return warn(errno_text());
  const int one = 1;
  if (::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) return warn(errno_text());
  // Without this option the system refuses a send to 255.255.255.255.
  if (::setsockopt(s.fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) < 0) return warn(errno_text());
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(o.bind_port);
  if (::inet_pton(AF_INET, o.bind_address.c_str(), &local.sin_addr) != 1) return warn("bad bind address");
  if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) return warn(errno_text());
  if (o.join_group) {
    ip_mreq m{};
    if (::inet_pton(AF_INET, o.group.c_str(), &m.imr_multiaddr) == 1) {
      m.imr_interface.s_addr = htonl(INADDR_ANY);
      (void)::setsockopt(s.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);  // a failed join is no reason to stop
    }
  }
  // poll can report a datagram that is gone by the time recv runs; a blocking recv would then wait
  // past the deadline.
  if (const int fl = ::fcntl(s.fd, F_GETFL); fl < 0 || ::fcntl(s.fd, F_SETFL, fl | O_NONBLOCK) < 0) {
    return warn(errno_text());
  }

  for (const auto& [host, port] : o.destinations) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    std::string why;
    if (::inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) {
      why = "bad address";
    } else if (::sendto(s.fd, kSsdpSearch.data(), kSsdpSearch.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                        sizeof to) < 0) {
      why = errno_text();
    }
    if (!why.empty()) log::get(log::kSsdp)->debug("M-SEARCH to {}:{}: {}", host, port, why);
  }

  std::map<std::string, api::DiscoveredPrinter> finds;
  std::array<std::uint8_t, kSsdpReceiveBuffer> buffer;
  const auto deadline = Clock::now() + duration;
  for (;;) {
    // Rounded up, so 0.4 ms left counts as 1 ms; cutting it to 0 would end the listening early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || token.is_cancelled()) break;
    // Short waits, so a cancelled scan ends soon.
    pollfd readable{s.fd, POLLIN, 0};
    const int n = ::poll(&readable, 1, static_cast<int>(std::min<std::int64_t>(left.count(), kCancelCheck.count())));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) continue;
    const ssize_t got = ::recv(s.fd, buffer.data(), buffer.size(), 0);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      break;  // a receive error ends the listening
    }
    if (auto f = parse_ssdp_datagram(std::span(buffer.data(), static_cast<std::size_t>(got)))) {
      auto p = discovered_from_ssdp(*f);
      // Once the map is full, new keys are dropped but known printers are still updated.
      if (finds.size() < kMaxSsdpFinds || finds.contains(p.key)) finds.insert_or_assign(p.key, std::move(p));
    }
  }

  std::vector<api::DiscoveredPrinter> out;
  out.reserve(finds.size());
  // The list comes out in key order, not in order of arrival.
  for (auto& [key, p] : finds) out.push_back(std::move(p));
  return out;
}

}  // namespace vesk::discovery
