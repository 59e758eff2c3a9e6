/*
 * Picks the adapter class from the configured printer kind and hands it the shared HTTP client,
 * the time limits and the credentials. A base URL that could not be built is passed on as its
 * error, so building an adapter doesn't fail here.
 */
#include "adapters/factory.hpp"

#include "adapters/bambu_connect.hpp"
#include "adapters/moonraker.hpp"
#include "adapters/octoprint.hpp"
#include "adapters/prusalink.hpp"

namespace vesk::adapters {

std::shared_ptr<PrinterAdapter> DefaultAdapterFactory::make_adapter(
    const api::PrinterConfig& config, const std::optional<api::Credentials>& credentials) const {
  const api::Credentials creds = credentials.value_or(api::Credentials{});
  switch (config.kind) {
    case api::PrinterKind::bambu_connect: return std::make_shared<BambuConnectAdapter>(opener);
    case api::PrinterKind::moonraker:
      return std::make_shared<MoonrakerAdapter>(printer_base_url(config, 7125), creds.api_key, http, timings);
    case api::PrinterKind::prusalink:
      // With no username in the credentials, or no credentials at all, PrusaLink is given "maker".
      return std::make_shared<PrusaLinkAdapter>(printer_base_url(config, 80), creds.username.value_or("maker"),
                                                creds.api_key, creds.password, http, timings);
    case api::PrinterKind::octoprint:
      return std::make_shared<OctoPrintAdapter>(printer_base_url(config, 80), creds.api_key, http, timings);
  }
  return std::make_shared<BambuConnectAdapter>(opener);
}

}  // namespace vesk::adapters
