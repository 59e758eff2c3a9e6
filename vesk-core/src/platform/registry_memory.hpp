#pragma once
// An in-memory registry tree for tests. Keys keep their subkeys in insertion order; names
// compare without regard to ASCII letter case, as the registry does. Values can hold any type
// and bytes, and a key can be told to fail enumeration at a given index.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/registry.hpp"

namespace vesk::platform {

class MemoryRegistry final : public RegistryView {
 public:
  MemoryRegistry();
  ~MemoryRegistry() override;

  // Creates the key `path` (and any missing parents) under `root`.
  void add_key(RegistryRoot root, std::u16string_view path);
  // Adds a subkey with a raw name (which may hold unpaired surrogates) under `path`.
  void add_raw_subkey(RegistryRoot root, std::u16string_view path, std::u16string name);
  // Sets a value on `path` (creating the key).
  void set_value(RegistryRoot root, std::u16string_view path, std::u16string_view name, RegistryValue value);
  void set_text(RegistryRoot root, std::u16string_view path, std::u16string_view name, std::string_view text,
                RegistryType type = RegistryType::sz);
  // Enumerating the key's subkey at `index` fails with access denied (the others still work).
  void fail_enumeration_at(RegistryRoot root, std::u16string_view path, std::uint32_t index);
  // Opening the key fails with access denied (the key still shows in its parent's listing).
  void deny_open(RegistryRoot root, std::u16string_view path);

  std::expected<std::unique_ptr<RegistryKey>, std::error_code> open(RegistryRoot root,
                                                                    std::u16string_view path) const override;

  struct Node;

 private:
  std::shared_ptr<Node> roots_[2];
};

}  // namespace vesk::platform
