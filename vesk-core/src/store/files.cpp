/*
 * Reads files whole and replaces them in one step, so the target's name leads to either the old
 * content or the new. Reading reports a missing file as a success holding none, apart from real
 * failures. Writing fills a temporary file, flushes it and only then renames it over the target.
 * Failures come back as text made from the system's error number.
 */
#include "store/files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace vesk::store {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::expected<std::optional<std::string>, std::string> read_whole_file(const std::filesystem::path& path,
                                                                       bool follow_links) {
  int flags = O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    // An existing but empty file gives an empty string instead, so callers can tell the two apart.
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(os_error_text(errno));
  }
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the read's own code is saved first.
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
                                                       const std::filesystem::path& temp, std::string_view text,
                                                       bool private_file) {
  const mode_t mode = private_file ? 0600 : 0666;
  // A leftover temporary file (or anything planted in its place) is replaced, never written
  // through: the new one is created afresh.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error_text(errno));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::close(fd);
    return std::unexpected(os_error_text(err));
  };
  // The umask can take bits away from the mode given to open; fchmod sets it exactly.
  if (private_file && ::fchmod(fd, mode) != 0) return fail(errno);
  std::size_t done = 0;
  // write may take only a part: if 4 of 10 bytes went out, the next call starts at offset 4 with 6
  // left.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the target's name on
  // incomplete content.
  if (::fsync(fd) != 0) return fail(errno);
  // Not through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) return std::unexpected(os_error_text(errno));
  if (::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(os_error_text(errno));
  // Make the rename itself durable; a folder that can't be synced is not an error.
  auto dir = target.parent_path();
  // A bare file name has an empty parent path, which stands for the current folder.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace vesk::store
