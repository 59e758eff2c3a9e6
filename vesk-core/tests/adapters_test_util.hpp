#pragma once
// Small helpers for the adapter tests: temp folders, files, and the process's memory.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <ostream>
#include <string>

#include "adapters/adapter.hpp"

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

inline void PrintTo(const AdapterError& e, std::ostream* os) {
  *os << "{kind=" << static_cast<int>(e.kind) << " text=\"" << e.text << "\"}";
}

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("vesk-adapters-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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
