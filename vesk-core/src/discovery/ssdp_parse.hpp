#pragma once
// Reading the datagrams Bambu Lab printers send on UDP 2021: answers to our M-SEARCH and
// their own NOTIFY announcements. Pure functions, so they are easy to test and to fuzz.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::discovery {

// The search message, byte for byte (121 bytes).
inline constexpr std::string_view kSsdpSearch =
    "M-SEARCH * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1990\r\n"
    "MAN: \"ssdp:discover\"\r\n"
    "MX: 3\r\n"
    "ST: urn:bambulab-com:device:3dprinter:1\r\n"
    "\r\n";

inline constexpr std::uint16_t kSsdpPort = 2021;
inline constexpr std::size_t kSsdpReceiveBuffer = 2048;

// Header lines as a map from the name (trimmed, ASCII letters lower-cased) to the trimmed
// value; lines without ':' are skipped and a later line with the same name wins.
using SsdpHeaders = std::map<std::string, std::string, std::less<>>;
SsdpHeaders parse_ssdp_headers(std::span<const std::string> lines);

// A datagram's text split into lines at CR LF, then at LF.
std::vector<std::string> split_ssdp_lines(std::string_view text);

// Dotted decimal IPv4 only: four numbers 0-255, no leading zeros, nothing else.
bool is_dotted_ipv4(std::string_view text);

// The model's name for a "DevModel.bambu.com" code, or nullopt for an unknown code.
std::optional<std::string_view> bambu_model_name(std::string_view code);

// What one datagram tells about a Bambu Lab printer.
struct SsdpFind {
  std::string usn;                         // trimmed, not empty; taken as the printer's serial
  std::string location;                    // a dotted IPv4 address
  std::optional<std::string> model;        // from the model table
  std::optional<std::string> device_name;  // present and not empty
  bool operator==(const SsdpFind&) const = default;
};

// nullopt for anything that is not a usable Bambu Lab answer or announcement.
std::optional<SsdpFind> parse_ssdp_datagram(std::span<const std::uint8_t> datagram);
inline std::optional<SsdpFind> parse_ssdp_datagram(std::string_view datagram) {
  return parse_ssdp_datagram(std::span(reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size()));
}

}  // namespace vesk::discovery
