#pragma once
// Small helpers for the adapter tests: statuses, files, and the process's memory.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "adapters/adapter.hpp"
#include "platform_test_util.hpp"

namespace vesk::adapters {

// Readable failures for status comparisons.
inline void PrintTo(const AdapterStatus& s, std::ostream* os) {
  auto opt = [&](const char* name, const auto& v) {
    *os << name << "=";
    if (v) {
      *os << *v;
    } else {
      *os << "-";
    }
    *os << " ";
  };
  *os << "{state=" << static_cast<int>(s.state) << " ";
  opt("progress", s.progress);
  opt("time_left", s.time_left);
  opt("job", s.job_name);
  opt("message", s.message);
  *os << "outcome=" << (s.outcome ? static_cast<int>(*s.outcome) : -1) << "}";
}

// A status with the fields the tables name; the rest absent.
inline AdapterStatus make(api::PrinterState state, std::optional<double> progress = {},
                          std::optional<std::uint64_t> left = {}, std::optional<PrintOutcome> outcome = {},
                          std::optional<std::string> message = {}, std::optional<std::string> job = {}) {
  AdapterStatus s;
  s.state = state;
  s.progress = progress;
  s.time_left = left;
  s.outcome = outcome;
  s.message = std::move(message);
  s.job_name = std::move(job);
  return s;
}

inline void PrintTo(const AdapterError& e, std::ostream* os) {
  *os << "{kind=" << static_cast<int>(e.kind) << " text=\"" << e.text << "\"}";
}

using testutil::TempDir;

inline std::filesystem::path write_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
  return p;
}

// A sparse file of `size` bytes (zeros), made at once.
inline bool make_sparse_file(const std::filesystem::path& p, std::uint64_t size) {
  int fd = ::open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  ::close(fd);
  return ok;
}

// A "Vm..." line of /proc/self/status in KiB; -1 when it can't be read.
inline long proc_status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Resets the peak resident size (VmHWM) to the current one; false where the kernel won't.
inline bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace vesk::adapters
