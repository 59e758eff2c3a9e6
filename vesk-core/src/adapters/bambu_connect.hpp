#pragma once
// Bambu Lab printers take their files through the Bambu Connect desktop application: the
// adapter opens its import link and the application holds the print from then on.

#include <filesystem>
#include <memory>
#include <string>

#include "adapters/adapter.hpp"
#include "launcher.hpp"

namespace vesk::adapters {

// "bambu-connect://import-file?path={path}&name={name}&version=1.0.0", both encoded.
std::string bambu_connect_link(const std::filesystem::path& path, const std::string& name);

class BambuConnectAdapter final : public PrinterAdapter {
 public:
  explicit BambuConnectAdapter(std::shared_ptr<const launcher::Opener> opener) : opener(std::move(opener)) {}

  AdapterResult<AdapterStatus> status(const rt::CancellationToken& token) override;
  AdapterResult<Handover> send(const std::filesystem::path& path, const std::string& name,
                               const rt::CancellationToken& token) override;
  AdapterResult<void> cancel(const rt::CancellationToken& token) override;
  bool reports_status() const override { return false; }

  std::shared_ptr<const launcher::Opener> opener;
};

}  // namespace vesk::adapters
