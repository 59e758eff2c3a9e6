/*
 * Reads and replaces small files whole, with failures returned as text in std::expected. A save
 * takes a FileLock on the path from lock_path_for, then hands it to save_state_file, which reads
 * the present file, moves an unusable one aside, clears leftover temporary files and ends in
 * write_file_atomically. Readers take no lock here: the rename swaps the target in one step, so a
 * reader opens either the old content or the new.
 */
#include "store/files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <utility>
#include <system_error>

#include <fmt/format.h>

#include "log/log.hpp"

namespace vesk::store {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// A missing file is a success holding no string, while an empty file is a success holding an empty
// string, so callers can tell the two apart.
std::expected<std::optional<std::string>, std::string> read_whole_file(const std::filesystem::path& path,
                                                                       bool follow_links) {
  int flags = O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(os_error_text(errno));
  }
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

std::expected<void, std::string> keep_aside(const std::filesystem::path& path) {
  auto bad = path;
  bad += ".bad";
  std::error_code ec;
  std::filesystem::rename(path, bad, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  return {};
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       const std::filesystem::path& temp_base, std::string_view text,
                                                       bool private_file) {
  const mode_t mode = private_file ? 0600 : 0666;
  // A name no other writer uses, in this process or another.
  static std::atomic<unsigned long> writes{0};
  auto temp = temp_base;
  // For example, base config.json.tmp in process 4711 gives config.json.tmp-4711-1 for the first
  // write and -2 for the next. The atomic counter keeps threads apart, the pid processes.
  temp += fmt::format("-{}-{}", ::getpid(), ++writes);
  // A leftover of a dead process that had this pid (or anything planted in its place) is
  // replaced, never written through: the new file is created afresh.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error_text(errno));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  // A failed write takes its own temporary file with it: no later write would use that name.
  auto fail = [&](int err) -> std::expected<void, std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(os_error_text(err));
  };
  // The umask can take bits away from the mode given to open, but doesn't affect fchmod.
  if (private_file && ::fchmod(fd, mode) != 0) return fail(errno);
  std::size_t done = 0;
  // One write may take only part of the text: if 4096 of 10000 bytes go out, done becomes 4096 and
  // the next call offers the remaining 5904. Empty text skips the loop and leaves an empty file.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Must come before the rename; otherwise a crash could leave the target's name on a file whose
  // data never reached the disk.
  if (::fsync(fd) != 0) return fail(errno);
  const int closed = ::close(fd);
  // Cleared even when close failed, so that fail doesn't close the number again; another thread
  // may already have been given it.
  fd = -1;
  if (closed != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  // Make the rename itself durable; a folder that can't be synced is not an error.
  auto dir = target.parent_path();
  // A bare file name has an empty parent path, which means the current folder.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// ---- Locks ----

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor ends the flock
  fd_ = -1;
}

namespace {

// The descriptor is close-on-exec because a program started from here would otherwise inherit it
// and keep the lock held after release.
std::expected<int, std::string> open_lock_file(const std::filesystem::path& lock_file) {
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(fmt::format("can't open {}: {}", lock_file.string(), os_error_text(errno)));
  return fd;
}

}  // namespace

// Waits without a time limit. Each call opens the file anew, and flock treats separate opens as
// rivals even within one process, so a thread that already holds this lock would wait for itself
// forever.
std::expected<FileLock, std::string> FileLock::acquire(const std::filesystem::path& lock_file) {
  auto fd = open_lock_file(lock_file);
  if (!fd) return std::unexpected(fd.error());
  while (::flock(*fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(*fd);
    return std::unexpected(fmt::format("can't lock {}: {}", lock_file.string(), os_error_text(err)));
  }
  return FileLock(*fd);
}

std::expected<std::optional<FileLock>, std::string> FileLock::try_acquire(const std::filesystem::path& lock_file) {
  auto fd = open_lock_file(lock_file);
  if (!fd) return std::unexpected(fd.error());
  while (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    ::close(*fd);
    // A lock held elsewhere is an ordinary outcome, reported as an empty optional; only other
    // failures become errors.
    if (err == EWOULDBLOCK) return std::optional<FileLock>{};
    return std::unexpected(fmt::format("can't lock {}: {}", lock_file.string(), os_error_text(err)));
  }
  return std::optional<FileLock>(FileLock(*fd));
}

std::filesystem::path lock_path_for(const std::filesystem::path& file) {
  auto lock = file;
  lock += ".lock";
  return lock;
}

// ---- State files ----

void warn_damaged(const std::filesystem::path& file, std::string_view problem, std::string_view lost) {
  log::get(log::kStore)
      ->warn("{} can't be used ({}): {}; the file is kept as {}.bad", file.string(), problem, lost,
             file.filename().string());
}

std::expected<StateText, std::string> read_state_file(const std::filesystem::path& file, bool follow_links) {
  auto bytes = read_whole_file(file, follow_links);
  if (bytes) return StateText{std::move(*bytes), std::nullopt};
  std::error_code ec;
  // Opening a folder read-only succeeds and the read then fails, so this case is sorted out after
  // the error. The link itself is examined: a link to a folder stays an error.
  if (std::filesystem::is_directory(std::filesystem::symlink_status(file, ec))) {
    return StateText{std::nullopt, std::string("a folder stands in its place")};
  }
  return std::unexpected(bytes.error());
}

std::expected<void, std::string> save_state_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                                                 std::string_view text, bool private_file, const DamageCheck& damaged,
                                                 const FileLock&) {
  // What stands in the target's place now: kept aside when it can't be used, so nothing that
  // couldn't be read is overwritten.
  auto current = read_state_file(target);
  // A missing target is not unusable, and an empty damage check accepts whatever text was read.
  const bool unusable = !current || current->folder_problem || (current->text && damaged && damaged(*current->text));
  if (unusable) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(target, ec))) {
      // If the old file can't be moved, the save stops here and leaves it untouched.
      if (auto kept = keep_aside(target); !kept) return kept;
    }
  }
  // Under the lock no other writer is mid-write: a temporary file of this target is a leftover.
  std::error_code ec;
  // The dash ties the match to names built by write_file_atomically, such as
  // config.json.tmp-4711-2. This is only right under the lock, since a live writer's temporary
  // file would match too.
  const auto prefix = temp.filename().string() + "-";
  for (auto it = std::filesystem::directory_iterator(target.parent_path(), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
  return write_file_atomically(target, temp, text, private_file);
}

}  // namespace vesk::store
