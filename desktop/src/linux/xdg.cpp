#include "linux/xdg.hpp"

#include <glib.h>
#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "platform/known_folders_xdg.hpp"
#include "store/files.hpp"

namespace vesk::desktop {
namespace fs = std::filesystem;

namespace {

// Writes `text` unless the file already holds it. Each write has a temporary file of its own,
// so two threads writing the same entry never rename each other's file away.
std::expected<void, std::string> write_entry(const fs::path& target, std::string_view text) {
  if (auto current = store::read_whole_file(target, false); current && *current && **current == text) return {};
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("couldn't create {}: {}", target.parent_path().string(), ec.message()));
  static std::atomic<unsigned> writes{0};
  // The temporary file sits beside the target, so the rename stays within one file system. For
  // process 4242 the first write to mimeapps.list uses mimeapps.list.4242-0.tmp.
  fs::path temp = target;
  temp += fmt::format(".{}-{}.tmp", ::getpid(), writes.fetch_add(1));
  auto written = store::write_file_atomically(target, temp, text, false);
  // Clears away a half-written temporary file; the error returned is still the write's, whatever
  // the removal does.
  if (!written) fs::remove(temp, ec);
  return written;
}

// written_handler_entry compares files against this same text, so a change of wording here makes
// entries with the previous wording count as the user's own. `extra` has to bring its own line
// ends.
std::string entry_text(std::string_view exec, std::string_view extra) {
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName=Quillforge Vesk\n"
      "Comment=Sends prints from Quillforge to the printers on your network.\n"
      "Exec={}\nIcon=quillforge-vesk\nTerminal=false\n{}",
      exec, extra);
}

std::string handler_extra(const std::vector<std::string>& schemes) {
  std::string mime;
  // Each type ends in a semicolon, the last one too: schemes a and b give
  // x-scheme-handler/a;x-scheme-handler/b;
  for (const auto& s : schemes) mime += "x-scheme-handler/" + s + ";";
  return "NoDisplay=true\nMimeType=" + mime + "\n";
}

// True when `text` is exactly a handler entry as this program writes it, for whatever command.
bool written_handler_entry(std::string_view text, const std::vector<std::string>& schemes) {
  constexpr std::string_view kExec = "\nExec=";
  auto pos = text.find(kExec);
  if (pos == std::string_view::npos) return false;
  pos += kExec.size();
  auto end = text.find('\n', pos);
  if (end == std::string_view::npos) return false;
  // Takes the command out of the text, builds the entry anew around it and compares the whole, so
  // one added or edited line elsewhere makes it the user's own.
  return text == entry_text(text.substr(pos, end - pos), handler_extra(schemes));
}

}  // namespace

std::optional<XdgDirs> xdg_dirs(const platform::EnvGet& env) {
  const auto home = platform::xdg_home(env);
  auto config = platform::xdg_base_dir(env, "XDG_CONFIG_HOME", home, ".config");
  auto data = platform::xdg_base_dir(env, "XDG_DATA_HOME", home, ".local/share");
  if (!config || !data) return std::nullopt;
  return XdgDirs{*config, *data};
}

std::expected<std::string, std::string> desktop_exec_arg(std::string_view arg) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  // An empty argument needs its quotes, or it would vanish from the line.
  bool quote = arg.empty();
  for (char c : arg) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return std::unexpected(fmt::format("{:?} can't be written into a desktop entry", arg));
    if (kReserved.find(c) != std::string_view::npos) quote = true;
  }
  std::string quoted;
  if (quote) quoted += '"';
  for (char c : arg) {
    // Inside double quotes only these four characters need a backslash; the other reserved ones
    // are covered by the quotes.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    quoted += c;
  }
  if (quote) quoted += '"';
  // The Exec key is a string value: its backslashes are escaped once more, and a literal '%'
  // is written twice so it isn't read as a field code.
  std::string out;
  // For a$b the quoted form is "a\$b" and this pass makes it "a\\$b"; 50% needs no quotes and
  // becomes 50%%.
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

// One argument that can't be written fails the whole line, so a command is never stored with a
// part left out.
std::expected<std::string, std::string> desktop_exec_line(std::span<const std::string> args) {
  std::string line;
  for (const auto& a : args) {
    auto q = desktop_exec_arg(a);
    if (!q) return std::unexpected(q.error());
    if (!line.empty()) line += ' ';
    line += *q;
  }
  return line;
}

std::expected<bool, std::string> XdgAutostart::is_enabled() const {
  if (entry_.empty()) return std::unexpected("no home folder");
  auto text = store::read_whole_file(entry_);
  if (!text) return std::unexpected(text.error());
  // Without an entry, start at login is off, which isn't an error.
  if (!*text) return false;
  // Desktops honour Hidden=true and their own switch as "turned off".
  for (std::string_view line : {std::string_view("Hidden=true"), std::string_view("X-GNOME-Autostart-enabled=false")}) {
    std::string_view t = **text;
    std::size_t pos = 0;
    while ((pos = t.find(line, pos)) != std::string_view::npos) {
      // Only a whole line counts: "#Hidden=true" fails at its start and "Hidden=truely" at its
      // end. A carriage return may follow, for files with Windows line ends.
      const bool starts = pos == 0 || t[pos - 1] == '\n';
      const std::size_t end = pos + line.size();
      const bool ends = end == t.size() || t[end] == '\n' || t[end] == '\r';
      if (starts && ends) return false;
      pos = end;
    }
  }
  return true;
}

std::expected<void, std::string> XdgAutostart::enable() {
  if (entry_.empty()) return std::unexpected("no home folder");
  auto exec = desktop_exec_line(command_);
  if (!exec) return std::unexpected(exec.error());
  // An entry that a desktop has switched off differs from this text, so it is overwritten and
  // start at login is on again.
  return write_entry(entry_, entry_text(*exec, "NoDisplay=true\nX-GNOME-Autostart-enabled=true\n"));
}

std::expected<void, std::string> XdgAutostart::disable() {
  if (entry_.empty()) return std::unexpected("no home folder");
  std::error_code ec;
  // Removing a file that isn't there sets no error, so disabling twice succeeds.
  fs::remove(entry_, ec);
  if (ec) return std::unexpected(fmt::format("couldn't remove {}: {}", entry_.string(), ec.message()));
  return {};
}

SchemeRegistrar::SchemeRegistrar(std::vector<std::string> schemes, std::string program, std::optional<Places> places,
                                 std::span<const std::string> start_args, LinkRules rules, bool user_entry)
    : schemes_(std::move(schemes)),
      program_(std::move(program)),
      places_(std::move(places)),
      rules_(std::move(rules)),
      user_entry_(user_entry) {
  current_ = rules_.launch_link(start_args, schemes_);
}

std::expected<void, std::string> SchemeRegistrar::register_schemes() {
  if (!places_) return std::unexpected("no home folder");
  const fs::path entry = places_->applications_dir / kDesktopEntryName;
  if (user_entry_) {
    std::vector<std::string> command{program_};
    auto exec = desktop_exec_line(command);
    if (!exec) return std::unexpected(exec.error());
    if (auto ok = write_entry(entry, entry_text(*exec + " %u", handler_extra(schemes_))); !ok) return ok;
  } else if (auto stale = store::read_whole_file(entry, false);
             stale && *stale && written_handler_entry(**stale, schemes_)) {
    // An entry an earlier run from elsewhere wrote would hide the installed one, which has the
    // same name; one the user made is left alone.
    std::error_code ec;
    fs::remove(entry, ec);
    if (ec) return std::unexpected(fmt::format("couldn't remove {}: {}", entry.string(), ec.message()));
  }

  // Make the entry the default handler, keeping everything else of mimeapps.list.
  GKeyFile* file = g_key_file_new();
  GError* error = nullptr;
  const std::string list = places_->mimeapps_list.string();
  if (!g_key_file_load_from_file(file, list.c_str(), G_KEY_FILE_KEEP_COMMENTS, &error)) {
    const bool missing = g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT);
    std::string text = error->message;
    g_clear_error(&error);
    if (!missing) {
      g_key_file_free(file);
      return std::unexpected(fmt::format("couldn't read {}: {}", list, text));
    }
  }
  bool changed = false;
  for (const auto& s : schemes_) {
    const std::string key = "x-scheme-handler/" + s;
    gchar* current = g_key_file_get_string(file, "Default Applications", key.c_str(), nullptr);
    changed = changed || current == nullptr || std::string_view(current) != kDesktopEntryName;
    g_free(current);
    g_key_file_set_string(file, "Default Applications", key.c_str(), std::string(kDesktopEntryName).c_str());
  }
  if (!changed) {
    g_key_file_free(file);
    return {};
  }
  gsize length = 0;
  gchar* data = g_key_file_to_data(file, &length, nullptr);
  g_key_file_free(file);
  std::string text(data, length);
  g_free(data);
  return write_entry(places_->mimeapps_list, text);
}

// A new listener isn't told of the link that is already current; start_urls returns that one.
void SchemeRegistrar::listen(std::function<void(const std::string&)> listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

std::expected<std::vector<std::string>, std::string> SchemeRegistrar::start_urls() const {
  std::lock_guard lock(mutex_);
  if (!current_) return std::vector<std::string>{};
  return std::vector<std::string>{*current_};
}

void SchemeRegistrar::handle_args(std::span<const std::string> args) {
  auto link = rules_.launch_link(args, schemes_);
  if (!link) return;
  std::vector<std::function<void(const std::string&)>> listeners;
  {
    std::lock_guard lock(mutex_);
    current_ = *link;
    listeners = listeners_;
  }
  const std::string payload = rules_.payload(std::span(&*link, 1));
  for (const auto& l : listeners) l(payload);
}

}  // namespace vesk::desktop
