#pragma once
// The computer's names. nullopt when a name can't be read (or isn't valid text on Windows).
//   Windows: GetComputerNameExW with ComputerNameDnsHostname / ComputerNamePhysicalDnsHostname.
//   Linux:   gethostname() / uname().nodename.

#include <optional>
#include <string>

namespace vesk::platform {

std::optional<std::string> dns_host_name();
std::optional<std::string> physical_dns_host_name();

}  // namespace vesk::platform
