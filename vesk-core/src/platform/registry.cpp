/*
 * Converts between stored registry text, which is UTF-16LE bytes, and UTF-8, assembling each unit
 * by hand so the result doesn't depend on the machine's byte order.
 */
#include "platform/registry.hpp"

#include "platform/utf.hpp"

namespace vesk::platform {

std::optional<std::string> registry_text(const RegistryValue& value) {
  if (value.type != static_cast<std::uint32_t>(RegistryType::sz) &&
      value.type != static_cast<std::uint32_t>(RegistryType::expand_sz)) {
    return std::nullopt;
  }
  if (value.data.size() % 2 != 0) return std::nullopt;
  std::u16string units;
  units.reserve(value.data.size() / 2);
  for (std::size_t i = 0; i + 1 < value.data.size(); i += 2) {
    // Low byte first: 0x41 0x00 gives 0x0041, "A".
    units.push_back(static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8)));
  }
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  return utf8_strict(units);
}

RegistryValue registry_text_value(std::string_view text, RegistryType type) {
  RegistryValue v;
  v.type = static_cast<std::uint32_t>(type);
  // Text that isn't valid UTF-8 is stored as an empty string, just the terminating NUL.
  auto units = utf16_of(text).value_or(std::u16string{});
  units.push_back(u'\0');
  for (char16_t u : units) {
    v.data.push_back(static_cast<std::uint8_t>(u & 0xFF));
    v.data.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return v;
}

}  // namespace vesk::platform
