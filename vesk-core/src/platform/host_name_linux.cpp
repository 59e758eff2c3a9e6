/*
 * Reads the computer's name through gethostname or uname.
 */
#include "platform/host_name.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>

namespace vesk::platform {

std::optional<std::string> dns_host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // Holding back one byte keeps a final zero even if the name is cut.
  if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

std::optional<std::string> physical_dns_host_name() {
  utsname u{};
  if (uname(&u) != 0) return std::nullopt;
  return std::string(u.nodename);
}

}  // namespace vesk::platform
