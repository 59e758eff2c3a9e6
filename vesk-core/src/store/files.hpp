#pragma once
// Whole-file reads and writes for the store's small files.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vesk::store {

// The operating system's text for an I/O failure, e.g. "Permission denied (os error 13)".
std::string os_error_text(int err);

// The whole file; none when it does not exist. Symbolic links are refused (ELOOP) when
// `follow_links` is false.
std::expected<std::optional<std::string>, std::string> read_whole_file(const std::filesystem::path& path,
                                                                       bool follow_links = true);

// Moves `path` aside to "<path>.bad" (replacing an older one), so a file that could not be
// used is kept instead of being overwritten.
std::expected<void, std::string> keep_aside(const std::filesystem::path& path);

// Writes `text` to a temporary file of this write's own, "<temp>-<pid>-<n>" (created afresh, never
// through a symbolic link), flushes it to disk, renames it over `target` and syncs the folder, so
// two writers of one target, in one process or two, never write into each other's file. A failed
// write or rename removes its temporary file. Without `private_file` the new file gets 0666 less
// the umask; with it, exactly 0600.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       const std::filesystem::path& temp, std::string_view text,
                                                       bool private_file);

// An exclusive flock(2) on a lock file, released when the object goes (or by `release`). The lock
// file itself stays; only the lock on it counts.
class FileLock {
 public:
  // Waits until the lock is free.
  static std::expected<FileLock, std::string> acquire(const std::filesystem::path& lock_file);
  // None when another holder has it now.
  static std::expected<std::optional<FileLock>, std::string> try_acquire(const std::filesystem::path& lock_file);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  void release();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The lock file of a state file: "<file>.lock" beside it. Every change of the file is made while
// holding it, so processes sharing a config folder take turns.
std::filesystem::path lock_path_for(const std::filesystem::path& file);

// The one warning for a state file that exists but can't be used whole (config.json, secrets.json,
// job-reports.json): names the file, what is wrong with it and what is lost, and says where the
// file is kept.
void warn_damaged(const std::filesystem::path& file, std::string_view problem, std::string_view lost);

// Why the bytes of a state file can't be used whole; none when they can.
using DamageCheck = std::function<std::optional<std::string>(std::string_view text)>;

// What a state file holds for use: none when it doesn't exist; a folder in its place counts as a
// file of no usable content ("a folder stands in its place"). Other read failures are errors.
struct StateText {
  std::optional<std::string> text;
  std::optional<std::string> folder_problem;  // set when a folder stands in the file's place
};
std::expected<StateText, std::string> read_state_file(const std::filesystem::path& file, bool follow_links = true);

// Writes a state file whole; the caller holds its lock (`held`, taken with lock_path_for). The file now in its place, when `damaged`
// says it can't be used (or a folder stands there), is first kept aside as "<file>.bad", so what
// couldn't be read is never overwritten; temporary files that writers killed mid-write left
// behind are removed. `temp` as for write_file_atomically.
std::expected<void, std::string> save_state_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                                                 std::string_view text, bool private_file, const DamageCheck& damaged,
                                                 const FileLock& held);

}  // namespace vesk::store
