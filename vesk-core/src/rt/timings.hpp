#pragma once
// Every delay and time limit of the program in one place. The defaults are the program's real
// values; tests shorten what they need.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk::rt {

using namespace std::chrono_literals;
using Duration = std::chrono::milliseconds;

struct Timings {
  // Service client.
  Duration api_connect = 10s;
  Duration api_request = 30s;  // the whole exchange, except the event stream and the job file
  Duration api_stall = 60s;    // longest wait for one chunk of a streamed answer

  // Event stream.
  Duration event_stall = 60s;  // no data for this long: the stream is dead
  std::vector<Duration> event_backoff{1s, 2s, 5s, 10s};

  // Report loop.
  Duration report_settle = 300ms;
  Duration report_interval_start = 60s;
  Duration report_busy_interval = 5s;
  Duration report_interval_min = 5s;
  Duration report_interval_max = 600s;
  Duration report_second = 1s;  // what one second of the service's reportIn waits; tests shrink it

  // Background tasks.
  Duration environment_watch = 600s;
  Duration periodic_scan = 300s;
  std::chrono::seconds jobs_folder_max_age = std::chrono::seconds(604800);

  // Job runner.
  Duration job_poll_interval = 5s;
  Duration job_first_poll_max = 2s;
  Duration job_start_timeout = 600s;
  Duration job_status_bound = 15s;
  // Not a delay: the largest job file downloaded. No print file comes near it; an endless or
  // runaway body must not fill the disk.
  std::uint64_t job_file_max_bytes = std::uint64_t{2} << 30;
  std::vector<Duration> job_fetch_retry{2s, 5s, 10s};  // waits between job fetch attempts
  Duration resume_give_up = 120s;                      // a watched job's printer still unknown this long: forget it
  // Not a delay: how many jobs run at once; the others wait their turn in arrival order. A
  // printer takes one job at a time, so a few are plenty, and a flood of job ids can't make a
  // thread each.
  std::size_t job_runs_at_once = 8;

  // Printers.
  Duration printer_connect = 5s;
  Duration printer_request = 10s;
  Duration printer_status_bound = 15s;
  Duration printer_upload_stall = 60s;  // an upload the printer takes no bytes of for this long fails
  // PrusaLink won't start a print for some seconds after one ended (FINISHED, STOPPED): a send
  // waits at most this long for it to become idle, looking at this pace.
  Duration printer_ended_wait = 30s;
  Duration printer_ended_poll = 1s;
  // Once an upload's whole body is out, the longest wait for the printer's answer; past it the
  // printer's status tells whether the print started.
  Duration printer_answer_wait = 60s;
  Duration unreachable_notice_spacing = 3600s;
  Duration printer_poll_busy = 5s;   // status check pace while printing or paused
  Duration printer_poll_idle = 30s;  // and otherwise
  Duration approval_poll = 2s;       // OctoPrint key approval: between polls
  Duration approval_retry = 300s;    // and after a failed attempt

  // The longest wait for one answer of the platform's credential store.
  Duration keychain_call = 30s;
  // Between reads of a saved link that couldn't be read at start (the keychain not answering
  // yet at login); the last wait repeats.
  std::vector<Duration> link_read_retry{1s, 2s, 5s, 10s, 30s, 60s};

  // Pairing: what one second of the service's expiresIn and interval lasts; tests shrink it.
  Duration pairing_second = 1s;
};

// The wait before retry number `attempt` (from 0) of a back-off sequence: its entries in turn,
// then its last one again; `if_none` when the sequence is empty.
inline Duration backoff_step(const std::vector<Duration>& delays, std::uint64_t attempt, Duration if_none) {
  if (delays.empty()) return if_none;
  return delays[attempt < delays.size() ? static_cast<std::size_t>(attempt) : delays.size() - 1];
}

}  // namespace vesk::rt
