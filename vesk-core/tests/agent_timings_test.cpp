// The program's real delays and limits. Every other test swaps in short timings, so only this
// table notices a wrong default.
#include <gtest/gtest.h>

#include <chrono>
#include <string_view>
#include <vector>

#include "adapters/printer_http.hpp"
#include "agent/construct.hpp"
#include "api/client.hpp"
#include "rt/timings.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Expected values are written out as literals, not taken from the code, so changing a default on
// purpose means changing its row here too.
TEST(RealTimings, TheDefaultsTheAgentIsBuiltWith) {
  // Default-constructed, with no field set, so each value read below is the built-in one.
  const agent::AgentOptions options;  // what the desktop shell passes, but for the texts
  const rt::Timings& t = options.timings;
  struct Case {
    std::string_view what;
    // Both are milliseconds, and the literals convert without loss: 10s is held as 10000 ms, and
    // the jobs folder age of 604800s is seven days.
    milliseconds actual, want;
  };
  const Case cases[] = {
      // The service client.
      {"service connect limit", t.api_connect, 10s},
      {"service request limit", t.api_request, 30s},
      {"service stall limit (event stream, job file)", t.api_stall, 60s},
      {"event stream silence", t.event_stall, 60s},
      // The report loop.
      {"report settle pause", t.report_settle, 300ms},
      {"report interval at start", t.report_interval_start, 60s},
      {"report interval while busy", t.report_busy_interval, 5s},
      {"report interval floor", t.report_interval_min, 5s},
      {"report interval ceiling", t.report_interval_max, 600s},
      {"one second of reportIn", t.report_second, 1s},
      // Background tasks.
      {"environment watch", t.environment_watch, 600s},
      {"periodic scan", t.periodic_scan, 300s},
      {"scan listening time", options.discovery_time, 6s},
      {"jobs folder age", t.jobs_folder_max_age, 604800s},
      // The job runner.
      {"job poll interval", t.job_poll_interval, 5s},
      {"job poll before the start", t.job_first_poll_max, 2s},
      {"job start time-out", t.job_start_timeout, 600s},
      {"job status call bound", t.job_status_bound, 15s},
      {"resume give-up", t.resume_give_up, 120s},
      // Printers.
      {"printer connect limit", t.printer_connect, 5s},
      {"printer request limit", t.printer_request, 10s},
      {"printer status call bound", t.printer_status_bound, 15s},
      {"printer upload stall", t.printer_upload_stall, 60s},
      {"unreachable notice spacing", t.unreachable_notice_spacing, 3600s},
      {"printer poll while printing", t.printer_poll_busy, 5s},
      {"printer poll otherwise", t.printer_poll_idle, 30s},
      {"approval poll", t.approval_poll, 2s},
      {"approval retry", t.approval_retry, 300s},
      {"credential store call", t.keychain_call, 30s},
      {"one second of expiresIn", t.pairing_second, 1s},
  };
  // A non-fatal check, so one run reports every wrong row, each with its label.
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.want) << c.what;

  // Comparing whole lists fixes the number of steps and their order as well as each delay.
  EXPECT_EQ(t.event_backoff, (std::vector<rt::Duration>{1s, 2s, 5s, 10s}));
  EXPECT_EQ(t.job_fetch_retry, (std::vector<rt::Duration>{2s, 5s, 10s}));
  // 2 shifted left by 30 is 2147483648 bytes, or 2 GiB. That is one more than a 32-bit signed
  // integer can hold, so the shift is done in 64 bits.
  EXPECT_EQ(t.job_file_max_bytes, std::uint64_t{2} << 30);
}

TEST(RealTimings, TheClientsTakeThemFromTheTimings) {
  // The limits the agent hands its clients, and the clients' own defaults, are the same values.
  const rt::Timings t;
  const auto api = api::ApiLimits::from(t);
  const api::ApiLimits api_defaults;
  // Both sources are checked against literals and not just against each other, so a wrong value
  // shared by the two still fails.
  for (const auto& l : {api, api_defaults}) {
    EXPECT_EQ(l.connect, 10s);
    EXPECT_EQ(l.request, 30s);
    EXPECT_EQ(l.stall, 60s);
  }
  // The printer limits are shorter than the service's, 5s against 10s to connect and 10s against
  // 30s per request, so mixing up the fields in `from` would show here.
  const auto printer = adapters::PrinterTimings::from(t);
  const adapters::PrinterTimings printer_defaults;
  for (const auto& p : {printer, printer_defaults}) {
    EXPECT_EQ(p.connect, 5s);
    EXPECT_EQ(p.request, 10s);
    EXPECT_EQ(p.upload_stall, 60s);
  }
}

}  // namespace
}  // namespace vesk
