#pragma once
// Helpers for the platform, slicer and launcher tests: temporary folders, small recording
// scripts, and bounded waits for files and processes.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vesk::testutil {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-platform-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The names of a folder's entries that start with `prefix`.
inline std::vector<std::string> entries_starting(const std::filesystem::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const auto name = e.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

inline void write_script(const std::filesystem::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body);
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

// A script that records its pid, its arguments, where its standard streams point and its
// environment, NUL-separated, into {dir}/{record_name}, written whole by a rename.
inline void write_recorder(const std::filesystem::path& script, const std::filesystem::path& record) {
  // A second shell lists the first one's streams, so no redirection of ours shows in them.
  write_script(
      script,
      "out='" + record.string() +
          "'\n"
          "sh -c 'for fd in 0 1 2 3 4 5 6 7 8 9; do readlink /proc/$1/fd/$fd || echo; done > \"$2\" 2>/dev/null'"
          " _ $$ \"$out.fds.$$\"\n"
          "{ printf '%s\\0' \"$$\" \"$#\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done;\n"
          "  tr '\\n' '\\0' < \"$out.fds.$$\"; env -0; } > \"$out.tmp.$$\"\n"
          "rm -f \"$out.fds.$$\"\n"
          "mv \"$out.tmp.$$\" \"$out\"\n");
}

struct Record {
  long pid = 0;
  std::vector<std::string> args;
  std::vector<std::string> fds;  // targets of fds 0..9 ("" when closed)
  std::vector<std::string> env;  // "NAME=value"
};

inline Record parse_record(const std::string& text) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : text) {
    if (c == '\0') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  Record r;
  if (parts.size() < 2) return r;
  r.pid = std::stol(parts[0]);
  std::size_t n = std::stoul(parts[1]);
  std::size_t i = 2;
  for (std::size_t k = 0; k < n && i < parts.size(); ++k) r.args.push_back(parts[i++]);
  for (int k = 0; k < 10 && i < parts.size(); ++k) r.fds.push_back(parts[i++]);
  while (i < parts.size()) r.env.push_back(parts[i++]);
  return r;
}

// Waits (bounded) for a file to appear and returns its content.
inline std::optional<std::string> wait_for_file(const std::filesystem::path& p,
                                                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (int i = 0; i < 100000 && std::chrono::steady_clock::now() < end; ++i) {
    std::error_code ec;
    if (std::filesystem::exists(p, ec)) return read_file(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// Waits (bounded) until no process with this pid exists any more (a zombie still exists).
inline bool wait_until_gone(long pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (int i = 0; i < 100000 && std::chrono::steady_clock::now() < end; ++i) {
    std::error_code ec;
    if (!std::filesystem::exists("/proc/" + std::to_string(pid), ec)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Zombie children of this process right now.
inline std::vector<long> zombie_children() {
  std::vector<long> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && state == 'Z') out.push_back(std::stol(name));
  }
  return out;
}

}  // namespace vesk::testutil
