// The program's own logic (set-up, update check, tray, install, restart) with a headless shell in
// place of GTK, for the package tests: it plays the user who chooses "Install update" as soon
// as the tray offers it. Its main thread is the UI thread.
//
// Environment, besides the program's own variables:
//   VESK_TEST_VERSION      the running version (the configuration's otherwise)
//   VESK_TEST_UPDATE_KEY   the update public key setting
//   VESK_TEST_INSTALLER    the installer command, arguments apart by tabs ("{package}" for the file)
//   VESK_TEST_INSTALLED    what a successful install starts (/usr/bin/quillforge-vesk otherwise)
//   VESK_TEST_STARTS       a file that gets one line per start: the arguments, apart by tabs.
//                          A start that finds lines in it already is a restart: it ends with 3.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/entry.hpp"
#include "log/log.hpp"

namespace vesk::desktop {
namespace {

using namespace std::chrono_literals;

[[noreturn]] void end_process(int code) {
  if (auto l = log::get(log::kDesktop)) l->flush();
  std::cout.flush();
  std::fflush(stdout);
  _exit(code);
}

class HeadlessShell final : public UiShell {
 public:
  explicit HeadlessShell(std::vector<std::string> args) : args_(std::move(args)) {}

  bool has_main_window() override { return true; }
  void show_main_window() override {}
  void hide_main_window() override {}
  bool post(std::function<void()> job) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    cv_.notify_all();
    return true;
  }
  void emit(std::string, std::string) override {}
  std::expected<void, std::string> create_tray(const MenuModel& menu) override { return set_tray_menu(menu); }
  bool has_tray() override { return true; }
  bool tray_shown() override { return true; }
  std::expected<void, std::string> set_tray_menu(const MenuModel& menu) override {
    std::lock_guard lock(mutex_);
    menu_ = menu;
    return {};
  }
  void set_tray_title(const std::optional<std::string>&) override {}
  void set_tray_tooltip(const std::string&) override {}
  void exit(int code) override {
    std::cout << "exit " << code << std::endl;
    end_process(code);
  }
  void restart() override {
    post([args = args_] {
      std::cout << "restarting" << std::endl;
      if (auto l = log::get(log::kDesktop)) l->flush();
      std::fflush(stdout);
      std::cout << "restart failed: " << restart_program(args) << std::endl;
      end_process(1);
    });
  }
  void start_installed(const std::string& program) override {
    post([program, args = args_] {
      std::cout << "starting the installed program " << program << std::endl;
      std::fflush(stdout);
      std::cout << "start failed: " << start_program_instead(program, args) << std::endl;
      end_process(1);
    });
  }

  // Runs posted jobs on this thread until `limit` passes; returns the install item's label as
  // soon as the menu holds it (once).
  std::optional<std::string> run_until_offer(std::chrono::steady_clock::time_point limit) {
    for (;;) {
      std::unique_lock lock(mutex_);
      for (const auto& e : menu_) {
        if (e.id == "install_update") return e.label;
      }
      if (!cv_.wait_until(lock, limit, [&] { return !jobs_.empty(); })) return std::nullopt;
      run_one(lock);
    }
  }
  void run_until(std::chrono::steady_clock::time_point limit) {
    for (;;) {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_until(lock, limit, [&] { return !jobs_.empty(); })) return;
      run_one(lock);
    }
  }

 private:
  void run_one(std::unique_lock<std::mutex>& lock) {
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
  }

  std::vector<std::string> args_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  MenuModel menu_;
};

std::vector<std::string> split_tabs(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, '\t')) parts.push_back(part);
  return parts;
}

int stand_in_main(int argc, char** argv) {
  log::init_from_env();
  std::vector<std::string> args(argv, argv + argc);

  // Count this start.
  bool restarted = false;
  if (const char* starts = std::getenv("VESK_TEST_STARTS")) {
    {
      std::ifstream in(starts);
      std::string line;
      restarted = static_cast<bool>(std::getline(in, line));
    }
    std::ofstream out(starts, std::ios::app);
    for (std::size_t i = 0; i < args.size(); ++i) out << (i ? "\t" : "") << args[i];
    out << "\n";
  }
  if (restarted) {
    std::cout << "started again" << std::endl;
    end_process(3);
  }

  auto config = build_app_config();
  if (!config) {
    std::cout << "configuration: " << config.error() << std::endl;
    end_process(2);
  }
  if (const char* v = std::getenv("VESK_TEST_VERSION")) config->version = v;
  if (const char* k = std::getenv("VESK_TEST_UPDATE_KEY")) config->update_public_key = k;
  auto app = make_app(std::move(*config), args);
  if (const char* c = std::getenv("VESK_TEST_INSTALLER"))
    app->installer = std::make_shared<PackageInstaller>(split_tabs(c));
  if (const char* p = std::getenv("VESK_TEST_INSTALLED")) app->installed_program = p;
  app->timings.first_update_check = 100ms;
  app->notify = [](const std::string& title, const std::string& body) {
    std::cout << "notification: " << title << " | " << body << std::endl;
  };
  auto shell = std::make_shared<HeadlessShell>(args);
  app->shell = shell;

  if (auto ok = setup_app(app, background_flag(args)); !ok) {
    std::cout << "set-up: " << ok.error() << std::endl;
    end_process(2);
  }
  const auto limit = std::chrono::steady_clock::now() + 60s;
  auto label = shell->run_until_offer(limit);
  if (!label) {
    std::cout << "no update was offered" << std::endl;
    end_process(4);
  }
  std::cout << "tray offers: " << *label << std::endl;
  handle_tray_menu_event(app, "install_update");
  // The install ends the process, or asks for the restart, which runs here.
  shell->run_until(limit);
  std::cout << "neither installed nor restarted" << std::endl;
  end_process(5);
}

}  // namespace
}  // namespace vesk::desktop

int main(int argc, char** argv) { return vesk::desktop::stand_in_main(argc, argv); }
