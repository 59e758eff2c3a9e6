#pragma once
// A read-only view of the Windows registry: open a key under a root, count and enumerate its
// subkeys by index, read a value with its type. On Linux there is no registry and every key is
// absent; tests use MemoryRegistry (registry_memory.hpp).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vesk::platform {

enum class RegistryRoot : std::uint8_t { current_user, local_machine };

// Value types as the registry numbers them.
enum class RegistryType : std::uint32_t {
  none = 0,
  sz = 1,
  expand_sz = 2,
  binary = 3,
  dword = 4,
  multi_sz = 7,
  qword = 11,
};

// A value as stored: its type number and its raw bytes (text values are UTF-16LE).
struct RegistryValue {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;

  bool operator==(const RegistryValue&) const = default;
};

// A REG_SZ or REG_EXPAND_SZ value as UTF-8 text (an expandable one as stored, nothing
// expanded), trailing NUL characters dropped. Another type, an odd byte count or text that
// is not valid UTF-16 gives nullopt.
std::optional<std::string> registry_text(const RegistryValue& value);

// A UTF-8 text as a REG_SZ (or `type`) value with one terminating NUL, as the registry keeps it.
RegistryValue registry_text_value(std::string_view text, RegistryType type = RegistryType::sz);

// An open key (opened for reading). Errors are the system's (not found, access denied, ...).
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  virtual std::expected<std::uint32_t, std::error_code> subkey_count() const = 0;
  // The name of the subkey at `index` (0-based), as the registry holds it (may hold unpaired
  // surrogates).
  virtual std::expected<std::u16string, std::error_code> subkey_name(std::uint32_t index) const = 0;
  virtual std::expected<std::unique_ptr<RegistryKey>, std::error_code> open_subkey(std::u16string_view name) const = 0;
  // The value named `name`; an empty name is the key's default (unnamed) value.
  virtual std::expected<RegistryValue, std::error_code> value(std::u16string_view name) const = 0;
};

class RegistryView {
 public:
  virtual ~RegistryView() = default;
  // Opens `path` (components separated by backslashes) under `root` for reading.
  virtual std::expected<std::unique_ptr<RegistryKey>, std::error_code> open(RegistryRoot root,
                                                                            std::u16string_view path) const = 0;
};

// The machine's registry (on Linux: one where every key is absent).
std::shared_ptr<const RegistryView> system_registry();

}  // namespace vesk::platform
