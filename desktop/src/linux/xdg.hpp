#pragma once
// The freedesktop side of start at login and deep links: XDG folders, desktop entries, the
// autostart entry (started with "--background") and the x-scheme-handler registration.

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.hpp"

namespace vesk::desktop {

struct XdgDirs {
  std::filesystem::path config_home;  // $XDG_CONFIG_HOME, else ~/.config
  std::filesystem::path data_home;    // $XDG_DATA_HOME, else ~/.local/share
};

// nullopt when neither the variables nor HOME give an absolute folder.
std::optional<XdgDirs> xdg_dirs(const platform::EnvGet& env);

// One argument as the Exec key of a desktop entry writes it (quoted where needed, with the
// key's own escapes); an argument with a control character can't be written.
std::expected<std::string, std::string> desktop_exec_arg(std::string_view arg);
std::expected<std::string, std::string> desktop_exec_line(std::span<const std::string> args);

// The start-at-login registrar.
class StartAtLogin {
 public:
  virtual ~StartAtLogin() = default;
  virtual std::expected<bool, std::string> is_enabled() const = 0;
  virtual std::expected<void, std::string> enable() = 0;
  virtual std::expected<void, std::string> disable() = 0;
};

// An XDG autostart entry {config}/autostart/quillforge-vesk.desktop that starts `command`
// (the program's path, then its launch arguments). Enabling leaves an entry that already holds
// the right text untouched.
class XdgAutostart final : public StartAtLogin {
 public:
  XdgAutostart(std::filesystem::path entry, std::vector<std::string> command)
      : entry_(std::move(entry)), command_(std::move(command)) {}
  std::expected<bool, std::string> is_enabled() const override;
  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;
  const std::filesystem::path& entry() const { return entry_; }

 private:
  std::filesystem::path entry_;
  std::vector<std::string> command_;
};

// The URL-scheme registrar: registers the schemes with the desktop, keeps the link the program
// was started with, and delivers links of later launches to its listeners.
class SchemeRegistrar {
 public:
  // The program's own link rules (app/deep_link.hpp gives them), so this layer needn't know
  // them: the link a launch's arguments carry, and the payload that delivers links.
  struct LinkRules {
    std::function<std::optional<std::string>(std::span<const std::string> args, std::span<const std::string> schemes)>
        launch_link;
    std::function<std::string(std::span<const std::string> urls)> payload;
  };
  struct Places {
    std::filesystem::path applications_dir;  // {data}/applications
    std::filesystem::path mimeapps_list;     // {config}/mimeapps.list
  };

  // `user_entry` false: the program runs from the package, whose installed desktop entry is
  // the handler; no entry of the user's own is written then.
  SchemeRegistrar(std::vector<std::string> schemes, std::string program, std::optional<Places> places,
                  std::span<const std::string> start_args, LinkRules rules, bool user_entry = true);

  // Writes the handler entry for every scheme (unless the package's serves) and makes it the
  // default for them. Files that already say so are left as they are.
  std::expected<void, std::string> register_schemes();
  void listen(std::function<void(const std::string& payload)> listener);
  // The link the program was started with, or the latest one delivered since.
  std::expected<std::vector<std::string>, std::string> start_urls() const;
  // A launch's arguments: a link among them (exactly the program path and one link) becomes
  // the current link and is delivered to the listeners, on the calling thread.
  void handle_args(std::span<const std::string> args);

  const std::vector<std::string>& schemes() const { return schemes_; }

 private:
  std::vector<std::string> schemes_;
  std::string program_;
  std::optional<Places> places_;
  LinkRules rules_;
  bool user_entry_ = true;
  mutable std::mutex mutex_;
  std::optional<std::string> current_;
  std::vector<std::function<void(const std::string&)>> listeners_;
};

inline constexpr std::string_view kDesktopEntryName = "quillforge-vesk.desktop";

}  // namespace vesk::desktop
