#pragma once
// The SSDP search for Bambu Lab printers on UDP 2021.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/records.hpp"
#include "discovery/ssdp_parse.hpp"
#include "rt/cancel.hpp"

namespace vesk::discovery {

struct SsdpOptions {
  std::string bind_address = "0.0.0.0";
  std::uint16_t bind_port = kSsdpPort;
  std::string group = "239.255.255.250";
  bool join_group = true;
  // In the order of sending.
  std::vector<std::pair<std::string, std::uint16_t>> destinations{{"239.255.255.250", 1990},
                                                                  {"255.255.255.255", kSsdpPort}};
};

api::DiscoveredPrinter discovered_from_ssdp(const SsdpFind& find);

// The most printers one search keeps; later ones are dropped (a LAN that floods us with
// made-up USNs gets no more).
inline constexpr std::size_t kMaxSsdpFinds = 256;

// Sends the search, listens for `duration` after the sends and returns one find per USN (the
// latest datagram wins), at most kMaxSsdpFinds of them. Never fails: an empty list when the
// socket can't be set up. The token ends the listening early, with what was found so far.
std::vector<api::DiscoveredPrinter> discover_ssdp(std::chrono::milliseconds duration, const SsdpOptions& options = {},
                                                  const rt::CancellationToken& token = {});

}  // namespace vesk::discovery
