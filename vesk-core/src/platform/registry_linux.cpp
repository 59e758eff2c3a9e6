#include "platform/registry.hpp"

namespace vesk::platform {
namespace {

// Linux has no registry: every key is absent.
class NoRegistry final : public RegistryView {
 public:
  std::expected<std::unique_ptr<RegistryKey>, std::error_code> open(RegistryRoot, std::u16string_view) const override {
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  }
};

}  // namespace

std::shared_ptr<const RegistryView> system_registry() {
  // Never destroyed: a task may still read it while the process exits.
  static const auto* registry = new std::shared_ptr<const RegistryView>(std::make_shared<const NoRegistry>());
  return *registry;
}

}  // namespace vesk::platform
