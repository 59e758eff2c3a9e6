#pragma once
// What the benchmark programs share: starting programs with their argument vector (never a
// shell) and taking the system's own accounting of each finished run (wait4), reading a live
// process's figures from /proc, summaries (min, median, max) and line-based pipes between a
// benchmark and its helper processes.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace vesk::bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

inline double tv_seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// One finished run of a program.
struct Run {
  bool ok = false;  // exited with 0
  double user = 0, sys = 0, wall = 0;
  double peak_rss_mib = 0;
  long voluntary_switches = 0, involuntary_switches = 0;
};

inline std::string self_exe() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

inline bool have_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (::access((std::filesystem::path(dir) / name).c_str(), X_OK) == 0) return true;
  return false;
}

struct Spawned {
  pid_t pid = -1;
  int to_child = -1;    // the child's stdin, when asked for
  int from_child = -1;  // the child's stdout, when asked for
};

// Starts `args` (looked up in PATH). With `talk`, the child's stdin and stdout are pipes to us;
// otherwise its stdout goes to /dev/null. Its stderr stays ours.
inline Spawned spawn(const std::vector<std::string>& args, bool talk = false) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (talk) {
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  Spawned s;
  const int rc = posix_spawnp(&s.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (talk) {
    ::close(in[0]);
    ::close(out[1]);
    s.to_child = in[1];
    s.from_child = out[0];
  }
  if (rc != 0) s.pid = -1;
  return s;
}

// Waits for the child and takes its accounting.
inline Run reap(pid_t pid, Clock::time_point started) {
  Run r;
  int status = 0;
  rusage u{};
  if (::wait4(pid, &status, 0, &u) != pid) return r;
  r.wall = seconds(Clock::now() - started);
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  r.user = tv_seconds(u.ru_utime);
  r.sys = tv_seconds(u.ru_stime);
  r.peak_rss_mib = static_cast<double>(u.ru_maxrss) / 1024.0;
  r.voluntary_switches = u.ru_nvcsw;
  r.involuntary_switches = u.ru_nivcsw;
  return r;
}

// Runs a program to its end.
inline Run run(const std::vector<std::string>& args) {
  const auto started = Clock::now();
  const Spawned s = spawn(args);
  if (s.pid < 0) return {};
  return reap(s.pid, started);
}

inline std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout);

// Runs a program to its end and keeps the first line it prints.
inline Run run(const std::vector<std::string>& args, std::string& first_line) {
  const auto started = Clock::now();
  const Spawned s = spawn(args, true);
  if (s.pid < 0) return {};
  ::close(s.to_child);
  first_line = read_line(s.from_child, std::chrono::minutes(10)).value_or("");
  Run r = reap(s.pid, started);
  ::close(s.from_child);
  return r;
}

// ---- Figures of a live process ----

struct Sample {
  double cpu = 0;      // user + system seconds of every thread, ended ones included (clock ticks)
  double run = 0;      // seconds on a CPU of the threads alive now (schedstat, nanoseconds)
  long switches = 0;   // voluntary + involuntary context switches of the threads alive now
  long voluntary = 0;  // of those, voluntary
  long threads = 0;
  double rss_mib = 0;
  double peak_rss_mib = 0;
  Clock::time_point at;
};

inline long status_field(const std::string& text, const std::string& key) {
  const auto at = text.find(key + ":");
  if (at == std::string::npos) return 0;
  return std::strtol(text.c_str() + at + key.size() + 1, nullptr, 10);
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline Sample sample(pid_t pid) {
  Sample s;
  s.at = Clock::now();
  const std::string base = fmt::format("/proc/{}", pid);
  // utime and stime (fields 14, 15) of the whole process, after the command's ')' .
  const std::string stat = read_text(base + "/stat");
  if (const auto close = stat.rfind(')'); close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    std::vector<std::string> v;
    while (fields >> f) v.push_back(f);
    if (v.size() > 13) {
      const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
      s.cpu = (std::strtod(v[11].c_str(), nullptr) + std::strtod(v[12].c_str(), nullptr)) / tick;
    }
  }
  const std::string status = read_text(base + "/status");
  s.threads = status_field(status, "Threads");
  s.rss_mib = static_cast<double>(status_field(status, "VmRSS")) / 1024.0;
  s.peak_rss_mib = static_cast<double>(status_field(status, "VmHWM")) / 1024.0;
  if (DIR* d = ::opendir((base + "/task").c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      s.run += std::strtod(read_text(base + "/task/" + e->d_name + "/schedstat").c_str(), nullptr) / 1e9;
      const std::string t = read_text(base + "/task/" + e->d_name + "/status");
      const long vol = status_field(t, "voluntary_ctxt_switches");
      s.voluntary += vol;
      s.switches += vol + status_field(t, "nonvoluntary_ctxt_switches");
    }
    ::closedir(d);
  }
  return s;
}

// This process's own figures: getrusage counts every thread, ended ones included.
struct SelfFigures {
  double cpu = 0;
  long switches = 0;
  long voluntary = 0;
  long threads = 0;
  double rss_mib = 0;
  double peak_rss_mib = 0;
};

inline SelfFigures self_figures() {
  SelfFigures f;
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  f.cpu = tv_seconds(u.ru_utime) + tv_seconds(u.ru_stime);
  f.voluntary = u.ru_nvcsw;
  f.switches = u.ru_nvcsw + u.ru_nivcsw;
  const std::string status = read_text("/proc/self/status");
  f.threads = status_field(status, "Threads");
  f.rss_mib = static_cast<double>(status_field(status, "VmRSS")) / 1024.0;
  f.peak_rss_mib = static_cast<double>(status_field(status, "VmHWM")) / 1024.0;
  return f;
}

inline std::string to_line(const SelfFigures& f) {
  return fmt::format("{:.6f} {} {} {} {:.3f} {:.3f}", f.cpu, f.switches, f.voluntary, f.threads, f.rss_mib,
                     f.peak_rss_mib);
}

inline SelfFigures from_line(const std::string& line) {
  SelfFigures f;
  std::istringstream in(line);
  in >> f.cpu >> f.switches >> f.voluntary >> f.threads >> f.rss_mib >> f.peak_rss_mib;
  return f;
}

// ---- Summaries ----

struct Summary {
  double min = 0, median = 0, max = 0;
};

inline Summary summarize(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {v.front(), median, v.back()};
}

inline void print_row(const std::string& label, const std::vector<double>& values, const char* unit = "",
                      int precision = 3) {
  const Summary s = summarize(values);
  std::printf("  %-48s min %10.*f  median %10.*f  max %10.*f %s\n", label.c_str(), precision, s.min, precision,
              s.median, precision, s.max, unit);
}

// Pair-by-pair ratios a[i] / b[i].
inline std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) out.push_back(b[i] > 0 ? a[i] / b[i] : 0);
  return out;
}

// ---- Lines over pipes ----

inline bool write_line(int fd, const std::string& line) {
  std::string s = line + "\n";
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one line, waiting at most `timeout`; nullopt on time-out or end.
inline std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// A folder for the runs' files: /dev/shm when it is there (no disk in the figures), else the
// temporary folder.
inline std::filesystem::path scratch_dir(const std::string& name) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                                   ? std::filesystem::path("/dev/shm")
                                   : std::filesystem::temp_directory_path();
  auto dir = base / fmt::format("vesk-{}-{}", name, ::getpid());
  std::filesystem::create_directories(dir, ec);
  return dir;
}

}  // namespace vesk::bench
