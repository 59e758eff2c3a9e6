#pragma once
// Whole-file reads and writes for the store's small files.

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <expected>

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

// Writes `text` to `temp` (created afresh: whatever stood there is removed first, so nothing
// is written through a symbolic link), flushes it to disk, renames it over `target` and syncs the folder. A failed
// rename leaves `temp` behind. Without `private_file` the new file gets 0666 less the umask;
// with it, exactly 0600.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       const std::filesystem::path& temp, std::string_view text,
                                                       bool private_file);

}  // namespace vesk::store
