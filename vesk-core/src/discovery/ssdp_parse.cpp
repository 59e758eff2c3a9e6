/*
 * Turns the raw bytes of one datagram into an SsdpFind, or into nothing. parse_ssdp_datagram
 * decodes the bytes, splits them into lines, checks the first line and puts the others into a
 * header map. It then demands the printer device type, a USN and an IPv4 location, while the model
 * and the device name may be missing. The functions share only constant tables and keep no state.
 */
#include "discovery/ssdp_parse.hpp"

#include <array>
#include <utility>

#include "text/ascii.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vesk::discovery {
namespace {

// The array size must equal the number of rows. A spare row would have an empty code, and a
// datagram without a model code would match it. Codes are compared exactly, case included.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kModels{{
    {"N1", "Bambu Lab A1 mini"},
    {"N2S", "Bambu Lab A1"},
    {"N9", "Bambu Lab A2L"},
    {"N7", "Bambu Lab P2S"},
    {"N6", "Bambu Lab X2D"},
    {"C11", "Bambu Lab P1P"},
    {"C12", "Bambu Lab P1S"},
    {"C13", "Bambu Lab X1E"},
    {"O1D", "Bambu Lab H2D"},
    {"O1E", "Bambu Lab H2D Pro"},
    {"O1S", "Bambu Lab H2S"},
    {"O1C2", "Bambu Lab H2C"},
    {"BL-P001", "Bambu Lab X1 Carbon"},
    {"BL-P002", "Bambu Lab X1"},
    {"3DPrinter-X1-Carbon", "Bambu Lab X1 Carbon"},
    {"3DPrinter-X1", "Bambu Lab X1"},
}};

constexpr std::string_view kDeviceType = "bambulab-com:device:3dprinter";

// Give the name in lower case, as the map's keys are. The pointer is good only while the map lives
// unchanged.
const std::string* find(const SsdpHeaders& h, std::string_view name) {
  auto it = h.find(name);
  return it == h.end() ? nullptr : &it->second;
}

}  // namespace

SsdpHeaders parse_ssdp_headers(std::span<const std::string> lines) {
  SsdpHeaders out;
  for (const auto& line : lines) {
    // Only the first colon separates, so "ST: urn:a:b" gives "st" and "urn:a:b".
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = text::ascii_lower(text::trim_white_space(std::string_view(line).substr(0, colon)));
    std::string value(text::trim_white_space(std::string_view(line).substr(colon + 1)));
    out.insert_or_assign(std::move(name), std::move(value));
  }
  return out;
}

// "A\r\nB\nC" gives A, B and C. Text that ends in a line break gives a last empty line, and empty
// text gives one empty line.
std::vector<std::string> split_ssdp_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const auto crlf = text.find("\r\n", start);
    const std::string_view piece =
        text.substr(start, crlf == std::string_view::npos ? std::string_view::npos : crlf - start);
    std::size_t p = 0;
    for (;;) {
      const auto lf = piece.find('\n', p);
      lines.emplace_back(piece.substr(p, lf == std::string_view::npos ? std::string_view::npos : lf - p));
      if (lf == std::string_view::npos) break;
      p = lf + 1;
    }
    if (crlf == std::string_view::npos) break;
    start = crlf + 2;
  }
  return lines;
}

bool is_dotted_ipv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t begin = i;
    unsigned value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - begin < 3) {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    const std::size_t len = i - begin;
    if (len == 0 || value > 255 || (len > 1 && s[begin] == '0')) return false;
    ++parts;
    if (parts == 4) return i == s.size();
    if (i >= s.size() || s[i] != '.') return false;
    ++i;
  }
}

std::optional<std::string_view> bambu_model_name(std::string_view code) {
  for (const auto& [c, name] : kModels) {
    if (c == code) return name;
  }
  return std::nullopt;
}

std::optional<SsdpFind> parse_ssdp_datagram(std::span<const std::uint8_t> datagram) {
  const std::string decoded = vesk::text::utf8_lossy(datagram);
  std::vector<std::string> lines = split_ssdp_lines(decoded);
  if (lines.empty()) return std::nullopt;
  const std::string_view start = text::trim_white_space(lines.front());
  if (!start.starts_with("NOTIFY") && !start.starts_with("HTTP/1.1 200")) return std::nullopt;

  const SsdpHeaders headers = parse_ssdp_headers(std::span(lines).subspan(1));
  // ST counts only when NT is absent; an NT of another type rejects the datagram even if ST would
  // fit.
  const std::string* type = find(headers, "nt");
  if (!type) type = find(headers, "st");
  if (!type || type->find(kDeviceType) == std::string::npos) return std::nullopt;

  const std::string* usn = find(headers, "usn");
  const std::string* location = find(headers, "location");
  if (!usn || !location) return std::nullopt;
  SsdpFind f;
  f.usn = std::string(text::trim_white_space(*usn));
  f.location = std::string(text::trim_white_space(*location));
  if (f.usn.empty() || !is_dotted_ipv4(f.location)) return std::nullopt;

  const std::string* code = find(headers, "devmodel.bambu.com");
  // A missing header is looked up as an empty code, which matches no row and leaves the model
  // unset.
  if (auto model = bambu_model_name(code ? text::trim_white_space(*code) : std::string_view{}))
    f.model = std::string(*model);
  if (const std::string* name = find(headers, "devname.bambu.com"); name && !name->empty()) f.device_name = *name;
  return f;
}

}  // namespace vesk::discovery
