/*
 * Works out start-up choices from values passed in, reading neither the environment nor the
 * computer's names itself. The command line is scanned once and then ranked into a single action,
 * while the service URL and the device name go through chains of fallbacks that end in a fixed or
 * given text.
 */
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

CommandLine read_command_line(std::span<const std::string> args) {
  CommandLine line;
  bool help = false, version = false;
  // Starts at 1 to skip the program path. The scan doesn't stop at a match, because a later
  // "--help" must still win over what came before it.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help") {
      help = true;
    } else if (a == "--version") {
      version = true;
    } else if (a.starts_with('-') && a != kBackgroundArg && line.option.empty()) {
      line.option = a;
    }
  }
  if (help) {
    line.action = CommandLine::Action::help;
  } else if (version) {
    line.action = CommandLine::Action::version;
  } else if (!line.option.empty()) {
    line.action = CommandLine::Action::unknown_option;
  }
  // Keeps `option` filled for unknown_option alone: "-x --help" ends as help with an empty option.
  if (line.action != CommandLine::Action::unknown_option) line.option.clear();
  return line;
}

std::string usage_text() {
  return "Usage: quillforge-vesk [--background] [quillforge-vesk:LINK]\n"
         "       quillforge-vesk --help | --version\n"
         "\n"
         "Sends prints from Quillforge to the printers on your network, from the tray.\n"
         "\n"
         "  --background           start in the tray with the window hidden\n"
         "  quillforge-vesk:LINK   a link of the program's own scheme: shows the window or starts pairing\n"
         "  --help                 print this help and end\n"
         "  --version              print the version and end\n";
}

std::string service_url_from(const char* value, std::string_view built_in) {
  // The null check must come first, since the calls after it read the text behind the pointer.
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
  // This also covers a blank physical name taken above. The physical name is then asked for again
  // and returned without a second blank check.
  if (text::is_blank(name)) {
    auto physical = physical_dns_host_name();
    return physical ? *physical : std::string("This computer");
  }
  return name;
}

}  // namespace vesk::desktop
