#pragma once
// The adapter for a printer's kind, built from its config and credentials.

#include <filesystem>
#include <memory>
#include <optional>

#include "adapters/adapter.hpp"
#include "adapters/printer_http.hpp"
#include "http/client.hpp"
#include "launcher.hpp"

namespace vesk::adapters {

class DefaultAdapterFactory final : public AdapterFactory {
 public:
  DefaultAdapterFactory(std::filesystem::path jobs_dir, std::shared_ptr<const http::Client> http,
                        std::shared_ptr<const launcher::Opener> opener, PrinterTimings timings = {})
      : jobs_dir(std::move(jobs_dir)), http(std::move(http)), opener(std::move(opener)), timings(timings) {}

  // A new adapter each call; no I/O. An invalid host still gives an adapter, whose requests
  // then fail with an error naming the address.
  std::shared_ptr<PrinterAdapter> make_adapter(const api::PrinterConfig& config,
                                               const std::optional<api::Credentials>& credentials) const override;

  const std::filesystem::path jobs_dir;  // held for the agent; not used here
  const std::shared_ptr<const http::Client> http;
  const std::shared_ptr<const launcher::Opener> opener;
  const PrinterTimings timings;
};

}  // namespace vesk::adapters
