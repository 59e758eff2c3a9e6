/*
 * Hands a print file to the Bambu Connect application by opening an import link, then lets go of
 * it. After a successful `send` there is nothing left to ask or stop, so `status` returns a fixed
 * value and `cancel` always fails.
 */
#include "adapters/bambu_connect.hpp"

#include <fmt/format.h>

#include "adapters/printer_http.hpp"
#include "text/utf8.hpp"

namespace vesk::adapters {

std::string bambu_connect_link(const std::filesystem::path& path, const std::string& name) {
  return fmt::format("bambu-connect://import-file?path={}&name={}&version=1.0.0",
                     encode_path_segment(vesk::text::utf8_lossy(path.string())), encode_path_segment(name));
}

AdapterResult<AdapterStatus> BambuConnectAdapter::status(const rt::CancellationToken&) { return AdapterStatus{}; }

AdapterResult<Handover> BambuConnectAdapter::send(const std::filesystem::path& path, const std::string& name,
                                                  const rt::CancellationToken&) {
  // Checked before the link is opened: another process reads the path, and a relative one would
  // depend on that process's working directory.
  if (!path.is_absolute()) return std::unexpected(AdapterError::other("Bambu Connect needs an absolute path"));
  auto opened = opener->open_target(bambu_connect_link(path, name));
  if (!opened)
    return std::unexpected(AdapterError::other(fmt::format("couldn't open Bambu Connect: {}", opened.error())));
  return Handover::elsewhere;
}

AdapterResult<void> BambuConnectAdapter::cancel(const rt::CancellationToken&) {
  return std::unexpected(AdapterError::other("Bambu Connect has the print now; cancel it there"));
}

}  // namespace vesk::adapters
