/*
 * Turns a found slicer and a job file into a running process. open_in_slicer() first decides which
 * path the slicer is given, copying the file for a snap program, then launch_command() builds the
 * arguments and new_command() attaches an environment freed of AppImage settings. The process is
 * started, and a background task waits for it while the caller already has its answer. Failures
 * come back as one sentence naming the slicer.
 */
#include "launcher.hpp"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/shell.hpp"
#include "platform/utf.hpp"
#include "rt/task.hpp"
#include "slicers.hpp"
#include "text/utf8.hpp"

namespace vesk::launcher {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxNameBytes = 255;

// Pieces of a ':'-separated value without those inside the bundle; of repeated pieces only the
// last stays.
std::string without_bundle_pieces(std::string_view value, std::string_view bundle) {
  std::vector<std::string_view> pieces;
  while (true) {
    auto pos = value.find(':');
    auto piece = value.substr(0, pos);
    // The "/" test keeps folders that merely share a prefix: with bundle /tmp/app, /tmp/app/lib is
    // inside but /tmp/apple/lib isn't.
    bool inside =
        piece == bundle || (piece.size() > bundle.size() && piece.starts_with(bundle) && piece[bundle.size()] == '/');
    if (!piece.empty() && !inside) pieces.push_back(piece);
    // Tested after the piece is handled, so the last piece, which has no ":" behind it, is still
    // counted.
    if (pos == std::string_view::npos) break;
    value.remove_prefix(pos + 1);
  }
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    bool later = false;
    // Looks ahead for an equal piece and skips this one if found: "/a:/b:/a" becomes "/b:/a".
    for (std::size_t j = i + 1; j < pieces.size() && !later; ++j) later = pieces[j] == pieces[i];
    if (later) continue;
    if (!out.empty()) out.push_back(':');
    out.append(pieces[i]);
  }
  return out;
}

// Copies `file` into `folder` under its own name, replacing a file of that name; the copy is
// made under a temporary name first so a failed copy never leaves a half file behind.
std::expected<fs::path, std::error_code> copy_into(const fs::path& file, const fs::path& folder) {
  // Shared by all calls in this process and atomic, so copies running at the same time get
  // different temporary names.
  static std::atomic<unsigned> counter{0};
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec);
  fs::path dest = folder / file.filename();
  // The temporary name must fit the 255 bytes a file name may take, however long the file's is.
  const std::string suffix = fmt::format(".{}.part", counter++);
  const std::string name = platform::utf8_of(file.filename());
  // The leading dot takes one byte and a suffix such as ".0.part" seven, which leaves 247 bytes
  // for the file's own name.
  fs::path temp =
      folder / platform::path_from_utf8(
                   fmt::format(".{}{}", text::truncate_bytes(name, kMaxNameBytes - 1 - suffix.size()), suffix));
  fs::copy_file(file, temp, fs::copy_options::overwrite_existing, ec);
  // Both names are in the same folder, so the rename needn't move data across file systems and
  // puts the finished copy in place in one step.
  if (!ec) fs::rename(temp, dest, ec);
  if (ec) {
    // Clean-up uses its own error code, so the caller gets the reason the copy or rename failed.
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected(ec);
  }
  return dest;
}

}  // namespace

std::optional<platform::Environment> child_environment(const platform::Environment& parent) {
  auto appdir = parent.find("APPDIR");
  if (appdir == parent.end() || !parent.contains("APPIMAGE")) return std::nullopt;
  // Trailing slashes are dropped from this view, because without_bundle_pieces() expects the "/"
  // right after the bundle's name. The view borrows from `parent`.
  std::string_view bundle = appdir->second;
  while (!bundle.empty() && bundle.back() == '/') bundle.remove_suffix(1);

  platform::Environment child;
  for (const auto& [name, value] : parent) {
    if (name == "APPDIR" || name == "APPIMAGE" || name == "ARGV0" || name == "OWD") continue;
    if (name == "GTK_THEME" && value.empty()) continue;
    // An empty bundle folder (APPDIR "/" or "") is in every value; it names nothing to strip.
    if (!bundle.empty() && value.find(bundle) != std::string::npos) {
      // Only values that mention the bundle are split and cleaned; the others are passed on as
      // they are, repeats included. If no piece is left, the variable is omitted rather than set
      // to an empty text.
      std::string cleaned = without_bundle_pieces(value, bundle);
      if (!cleaned.empty()) child.emplace(name, std::move(cleaned));
      continue;
    }
    child.emplace(name, value);
  }
  return child;
}

platform::Command new_command(std::string program, const platform::Environment& parent) {
  platform::Command c;
  c.program = std::move(program);
  c.environment = child_environment(parent);
  c.no_window = true;
  return c;
}

platform::Command launch_command(const LaunchTarget& target, const fs::path& file,
                                 const platform::Environment& parent) {
  std::string f = platform::utf8_of(file);
  if (const auto* bundle = std::get_if<AppBundle>(&target)) {
    auto c = new_command("open", parent);
    c.args = {"-a", bundle->application, f};
    return c;
  }
  if (const auto* flatpak = std::get_if<Flatpak>(&target)) {
    auto c = new_command("flatpak", parent);
    // The file is its own argument between the two marks, which tell flatpak which argument to
    // make reachable inside the sandbox.
    c.args = {"run", "--file-forwarding", flatpak->id, "@@", f, "@@"};
    return c;
  }
  // Whatever isn't one of the two kinds above is taken as an Executable; a new alternative in
  // LaunchTarget needs its own branch before this, or std::get throws.
  auto c = new_command(platform::utf8_of(std::get<Executable>(target).path), parent);
  c.args = {f};
  return c;
}

// Compares whole path components and doesn't touch the disk: /snap/bin/x matches, while
// /snapshots/x and the relative snap/bin/x don't. Symbolic links aren't followed.
bool is_snap_path(const fs::path& path) {
  auto it = path.begin();
  if (it == path.end() || *it != fs::path("/")) return false;
  ++it;
  return it != path.end() && *it == fs::path("snap");
}

std::expected<fs::path, std::string> snap_copy_folder(const LaunchContext& context) {
  // Downloads is used only when the profile folder is known too; otherwise HOME decides.
  if (context.folders.profile && context.folders.downloads) {
    return *context.folders.downloads / "Quillforge Vesk";
  }
  auto home = context.environment.find("HOME");
  // An empty HOME counts as missing, since it would give a relative path and put the copy in the
  // current folder.
  if (home != context.environment.end() && !home->second.empty()) {
    return platform::path_from_utf8(home->second) / "Quillforge Vesk";
  }
  return std::unexpected(std::string("no home folder"));
}

LaunchContext LaunchContext::current() { return {platform::known_folders(), platform::current_environment()}; }

std::expected<void, std::string> open_in_slicer(const fs::path& file, const FoundSlicer& slicer,
                                                const LaunchContext& context) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("couldn't open {}: {}", slicers::display_name(slicer.slicer), why));
  };

  fs::path opened = file;
  if (const auto* exe = std::get_if<Executable>(&slicer.target); exe && is_snap_path(exe->path)) {
    // A snap-confined slicer can't read our cache folder; hand it a copy in the user's files.
    auto folder = snap_copy_folder(context);
    if (!folder) return fail(folder.error());
    auto copied = copy_into(file, *folder);
    if (!copied) return fail(copied.error().message());
    opened = *copied;
  }

  auto started = platform::start_process(launch_command(slicer.target, opened, context.environment));
  if (!started) return fail(started.error().message());

  std::shared_ptr<platform::ChildProcess> child = std::move(*started);
  // The task holds its own reference, so the child object lives until wait() returns, long after
  // this function may have ended. How the slicer exits isn't reported to the caller.
  rt::spawn("slicer-wait", [child] { child->wait(); });
  return {};
}

std::expected<void, std::string> SystemOpener::open_target(std::string_view target) const {
  return platform::open_with_shell(target);
}

std::expected<void, std::string> SystemOpener::open_in_slicer(const fs::path& file, const FoundSlicer& slicer) const {
  // The namespace is spelled out because inside the class the plain name finds this member, which
  // takes no context.
  return launcher::open_in_slicer(file, slicer, LaunchContext::current());
}

}  // namespace vesk::launcher
