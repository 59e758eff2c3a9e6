#include "adapters/bambu_connect.hpp"

#include <fmt/format.h>

#include "adapters/printer_http.hpp"

namespace vesk::adapters {
namespace {

// Invalid UTF-8 becomes U+FFFD, one per bad byte.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len == 2) ok = c >= 0xC2;
    if (ok && len == 3) {
      auto c1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (ok && len == 4) {
      auto c1 = static_cast<unsigned char>(s[i + 1]);
      ok = c <= 0xF4 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string bambu_connect_link(const std::filesystem::path& path, const std::string& name) {
  return fmt::format("bambu-connect://import-file?path={}&name={}&version=1.0.0",
                     encode_path_segment(utf8_lossy(path.string())), encode_path_segment(name));
}

AdapterResult<AdapterStatus> BambuConnectAdapter::status(const rt::CancellationToken&) { return AdapterStatus{}; }

AdapterResult<Handover> BambuConnectAdapter::send(const std::filesystem::path& path, const std::string& name,
                                                  const rt::CancellationToken&) {
  if (!path.is_absolute()) return std::unexpected(AdapterError::other("Bambu Connect needs an absolute path"));
  auto opened = opener->open_target(bambu_connect_link(path, name));
  if (!opened) return std::unexpected(AdapterError::other(fmt::format("couldn't open Bambu Connect: {}", opened.error())));
  return Handover::elsewhere;
}

AdapterResult<void> BambuConnectAdapter::cancel(const rt::CancellationToken&) {
  return std::unexpected(AdapterError::other("Bambu Connect has the print now; cancel it there"));
}

}  // namespace vesk::adapters
