// The fake printers as a program, for the demo of scripts/run and for trying the program by hand:
//   vesk-fake-printers [--print-seconds N]
// starts two printers on 127.0.0.1 and prints their addresses:
//   - a Moonraker that prints what it is sent with "print": a print of 15 minutes on the
//     printer's clock that takes N seconds (120 unless told), then stays complete until the next
//     one; a cancel ends it as Klipper does;
//   - an OctoPrint whose key the program doesn't have: the program's request for an application
//     key waits until Allow or Deny is pressed on the page at the printer's address (the same
//     form can be posted: curl -d decision=true http://127.0.0.1:N/plugin/appkeys/decision/app-token-1).
// It ends on SIGINT or SIGTERM.

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "fakes/fake_printers.hpp"
#include "json/writer.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vesk::fakes::RecordedRequest;
using vesk::fakes::ScriptedAnswer;

constexpr double kPrintMinutes = 15.0;  // the length of every print on the printer's clock

int usage() {
  std::fprintf(stderr, "usage: vesk-fake-printers [--print-seconds N]\n");
  return 2;
}

ScriptedAnswer page(std::string html) {
  ScriptedAnswer a;
  a.body = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>OctoPrint</title></head><body>" +
           std::move(html) + "</body></html>\n";
  a.content_type = "text/html; charset=utf-8";
  return a;
}

// The Moonraker's print: starts on an upload that asks to print, advances with the clock.
class SimulatedPrint {
 public:
  SimulatedPrint(vesk::fakes::FakeMoonraker& printer, std::chrono::milliseconds length)
      : printer_(printer), length_(length) {}

  void on_request(const RecordedRequest& r) {
    std::lock_guard lock(m_);
    if (r.method == "POST" && r.path == "/server/files/upload" && r.answered_status / 100 == 2) {
      std::string file;
      bool print = false;
      for (const auto& part : r.parts) {
        if (part.name == "file") file = part.filename;
        if (part.name == "print") print = part.data == "true";
      }
      // A busy printer keeps its print; the program asks for the state before it uploads.
      if (!print || state_ == "printing") return;
      state_ = "printing";
      file_ = file;
      started_ = Clock::now();
      progress_ = 0.0;
      publish();
    } else if (r.method == "POST" && r.path == "/printer/print/cancel" && state_ == "printing") {
      state_ = "cancelled";
      publish();
    }
  }

  void tick() {
    std::lock_guard lock(m_);
    if (state_ != "printing") return;
    const double elapsed = std::chrono::duration<double>(Clock::now() - started_).count();
    progress_ = std::min(1.0, elapsed / std::chrono::duration<double>(length_).count());
    if (progress_ >= 1.0) state_ = "complete";
    publish();
  }

 private:
  // Called with m_ held.
  void publish() {
    const double duration = progress_ * kPrintMinutes * 60.0;
    printer_.set_objects_json(
        R"({"webhooks":{"state":"ready","state_message":"Printer is ready"},"print_stats":{"state":")" + state_ +
        R"(","filename":)" + vesk::json::quote(file_) + R"(,"print_duration":)" + std::to_string(duration) +
        R"(,"message":""},"virtual_sdcard":{"progress":)" + std::to_string(progress_) + "}}");
  }

  vesk::fakes::FakeMoonraker& printer_;
  const std::chrono::milliseconds length_;
  std::mutex m_;
  std::string state_ = "standby";
  std::string file_;
  Clock::time_point started_;
  double progress_ = 0.0;
};

// The OctoPrint's application keys: a request waits for the user's answer on the page.
class KeyApproval {
 public:
  static constexpr const char* kToken = "app-token-1";  // the fake's request token

  KeyApproval(vesk::fakes::FakeOctoPrint& printer, std::string key) : printer_(printer), key_(std::move(key)) {
    printer_.set_api_key(key_);
    printer_.set_appkey_token(kToken);
    printer_.set_appkey_decision(kPending, std::nullopt);
    printer_.set_answer("POST", std::string("/plugin/appkeys/decision/") + kToken,
                        page("<p>Thanks. Quillforge Vesk gets your answer within a few seconds.</p>"));
    show(false);
  }

  void on_request(const RecordedRequest& r) {
    std::lock_guard lock(m_);
    if (r.method == "POST" && r.path == "/plugin/appkeys/request") {
      // A new request (also after a refusal) waits for a new answer.
      printer_.set_appkey_decision(kPending, std::nullopt);
      show(true);
    } else if (r.method == "POST" && r.path == std::string("/plugin/appkeys/decision/") + kToken) {
      const bool allow = r.body.find("decision=true") != std::string::npos;
      printer_.set_appkey_decision(0, allow ? std::optional<std::string>(key_) : std::nullopt);
      show(false);
    }
  }

 private:
  static constexpr std::size_t kPending = std::numeric_limits<std::size_t>::max();

  void show(bool asking) {
    if (!asking) {
      printer_.set_answer("GET", "/", page("<h1>OctoPrint</h1><p>No application is asking for access.</p>"));
      return;
    }
    const std::string action = std::string("/plugin/appkeys/decision/") + kToken;
    printer_.set_answer(
        "GET", "/",
        page("<h1>Access request</h1><p><b>Quillforge Vesk</b> asks for access to this OctoPrint.</p>"
             "<form method=\"post\" action=\"" +
             action +
             "\"><input type=\"hidden\" name=\"decision\" value=\"true\"><button>Allow</button></form>"
             "<form method=\"post\" action=\"" +
             action + "\"><input type=\"hidden\" name=\"decision\" value=\"false\"><button>Deny</button></form>"));
  }

  vesk::fakes::FakeOctoPrint& printer_;
  const std::string key_;
  std::mutex m_;
};

// A fresh key for each run, so no key is built into the fake.
std::optional<std::string> random_key() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
  static const char* digits = "0123456789ABCDEF";
  std::string key;
  for (unsigned char b : bytes) {
    key.push_back(digits[b >> 4]);
    key.push_back(digits[b & 15]);
  }
  return key;
}

}  // namespace

int main(int argc, char** argv) {
  long print_seconds = 120;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--print-seconds") == 0 && i + 1 < argc) {
      char* end = nullptr;
      print_seconds = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || print_seconds < 1 || print_seconds > 24 * 3600) return usage();
    } else {
      return usage();
    }
  }
  auto key = random_key();
  if (!key) {
    std::fprintf(stderr, "vesk-fake-printers: no random bytes for the OctoPrint key\n");
    return 1;
  }

  // Block the stop signals before any thread starts, then wait for one of them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  vesk::fakes::FakeMoonraker moonraker;
  vesk::fakes::FakeOctoPrint octoprint;
  SimulatedPrint print(moonraker, std::chrono::seconds(print_seconds));
  KeyApproval approval(octoprint, *key);
  moonraker.set_request_hook([&print](const RecordedRequest& r) { print.on_request(r); });
  octoprint.set_request_hook([&approval](const RecordedRequest& r) { approval.on_request(r); });

  std::printf("fake Moonraker at %s\n", moonraker.base_url().c_str());
  std::printf("fake OctoPrint at %s (press Allow there when the program asks for a key)\n",
              octoprint.base_url().c_str());
  std::fflush(stdout);

  const timespec tick{.tv_sec = 0, .tv_nsec = 250'000'000};
  for (;;) {
    int sig = sigtimedwait(&set, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) break;
    print.tick();
    // Nobody reads what arrived; don't keep it for the whole run.
    moonraker.clear_requests();
    octoprint.clear_requests();
  }
  moonraker.set_request_hook({});
  octoprint.set_request_hook({});
  moonraker.stop();
  octoprint.stop();
  return 0;
}
