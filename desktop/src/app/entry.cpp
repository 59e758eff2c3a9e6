#include "app/entry.hpp"

#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vesk::desktop {

bool background_flag(std::span<const std::string> args) {
  for (const auto& a : args) {
    if (a == kBackgroundArg) return true;
  }
  return false;
}

std::string service_url_from(const char* value, std::string_view built_in) {
  if (value == nullptr || !text::valid_utf8(value)) return std::string(built_in);
  std::string_view v = text::trim_white_space(value);
  if (v.empty()) return std::string(built_in);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  return std::string(v);
}

std::string device_name_from(const std::optional<std::string>& dns_host_name,
                             const std::function<std::optional<std::string>()>& physical_dns_host_name) {
  std::string name;
  if (dns_host_name) {
    name = *dns_host_name;
  } else if (auto physical = physical_dns_host_name()) {
    name = *physical;
  } else {
    name = "LocalHost";
  }
  if (text::is_blank(name)) {
    auto physical = physical_dns_host_name();
    return physical ? *physical : std::string("This computer");
  }
  return name;
}

}  // namespace vesk::desktop
