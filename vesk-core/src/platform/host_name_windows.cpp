#include <windows.h>

#include <string>

#include "platform/host_name.hpp"
#include "platform/win32_windows.hpp"

namespace vesk::platform {
namespace {

std::optional<std::string> computer_name(COMPUTER_NAME_FORMAT format) {
  DWORD size = 0;
  // This call only obtains the size, which counts the ending null; the second call sets size
  // without it, so "PC" gives 3, then 2.
  GetComputerNameExW(format, nullptr, &size);
  if (size == 0) return std::nullopt;
  std::wstring buffer(size, L'\0');
  if (!GetComputerNameExW(format, buffer.data(), &size)) return std::nullopt;
  buffer.resize(size);
  return win32::from_wide_strict(buffer);
}

}  // namespace

std::optional<std::string> dns_host_name() { return computer_name(ComputerNameDnsHostname); }

std::optional<std::string> physical_dns_host_name() { return computer_name(ComputerNamePhysicalDnsHostname); }

}  // namespace vesk::platform
