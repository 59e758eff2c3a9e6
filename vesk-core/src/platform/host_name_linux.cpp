#include "platform/host_name.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <climits>

#include "text/utf8.hpp"

namespace vesk::platform {
namespace {

// The kernel keeps a host name as any bytes; one that isn't UTF-8 text can't be read as a name.
std::optional<std::string> as_text(const char* name) {
  std::string s(name);
  if (!text::valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace

std::optional<std::string> dns_host_name() {
  std::array<char, HOST_NAME_MAX + 1> buf{};
  if (gethostname(buf.data(), buf.size() - 1) != 0) return std::nullopt;
  return as_text(buf.data());
}

std::optional<std::string> physical_dns_host_name() {
  utsname u{};
  if (uname(&u) != 0) return std::nullopt;
  return as_text(u.nodename);
}

}  // namespace vesk::platform
