#pragma once
// Finding printers that announce themselves by mDNS (Moonraker, OctoPrint, PrusaLink) and
// asking each over HTTP what it is and what it needs.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.hpp"
#include "discovery/mdns_querier.hpp"
#include "http/client.hpp"
#include "rt/cancel.hpp"

namespace vesk::discovery {

inline constexpr std::string_view kMoonrakerType = "_moonraker._tcp.local.";
inline constexpr std::string_view kOctoprintType = "_octoprint._tcp.local.";
inline constexpr std::string_view kHttpType = "_http._tcp.local.";
// In the order they are browsed and drained.
inline constexpr std::string_view kBrowsedTypes[] = {kMoonrakerType, kOctoprintType, kHttpType};

struct MdnsService {
  std::string name;          // the instance name, unescaped
  std::string service_type;  // one of kBrowsedTypes
  std::uint16_t port = 0;
  Ipv4 address{};
  bool operator==(const MdnsService&) const = default;
};

struct BrowseOptions {
  MdnsOptions querier;
  std::chrono::milliseconds poll{100};
};

// The instance name of a full name resolved under `service_type`: the type cut off the
// end, trailing dots removed, then "\." made "." and "\\" made "\".
std::string instance_name(std::string_view fullname, std::string_view service_type);

// Listens for `duration` and returns one service per IPv4 address and port (a specific type
// is never replaced by the generic one). Blocks; empty when no browser can be started. The
// token ends the listening early, with what was found so far.
std::vector<MdnsService> browse_mdns(std::chrono::milliseconds duration, const BrowseOptions& options = {},
                                     const rt::CancellationToken& token = {});

struct ProbeOptions {
  std::chrono::milliseconds request_limit{3000};
  std::size_t max_body = std::size_t{1024} * 1024;  // more is not read
};

// "http://{address}" on port 80, else "http://{address}:{port}".
std::string service_base_url(const MdnsService& service);

// One or two GETs, one after the other; nothing when the service isn't a printer we serve.
std::optional<api::DiscoveredPrinter> probe_service(const http::Client& client, const MdnsService& service,
                                                    const ProbeOptions& options = {},
                                                    const rt::CancellationToken& token = {});

api::DiscoveredPrinter discovered_from_service(const MdnsService& service, api::PrinterKind kind, api::Needs needs);

}  // namespace vesk::discovery
