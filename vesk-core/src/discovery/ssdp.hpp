#pragma once
// The SSDP search for Bambu Lab printers on UDP 2021.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/records.hpp"
#include "discovery/ssdp_parse.hpp"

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

// Sends the search, listens for `duration` after the sends and returns one find per USN (the
// latest datagram wins). Never fails: an empty list when the socket can't be set up.
std::vector<api::DiscoveredPrinter> discover_ssdp(std::chrono::milliseconds duration, const SsdpOptions& options = {});

}  // namespace vesk::discovery
