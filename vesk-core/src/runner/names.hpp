#pragma once
// File names and short texts of the job runner: names the file system accepts, the temporary
// name of a download, and durations as the user reads them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vesk::runner {

// Turns a job id or a file name from the service into one path component: reserved and control
// characters become '_', white space is trimmed at both ends, leading dots go, nothing left
// gives "model", and a name longer than 120 characters or 250 bytes (so that its temporary name
// still fits the file system's 255) is shortened on a character boundary, keeping its extension
// when some of the stem can stay with it; the result never starts with a dot.
std::string safe_file_name(std::string_view name);

// The temporary file a download is written to before it is renamed over `target`: the target's
// extension replaced by "part" (benchy.3mf -> benchy.part), ".part" appended to a name without
// one. A target whose own extension is "part" gets ".part" appended instead, so the temporary
// file is never the target itself.
std::filesystem::path part_path_for(const std::filesystem::path& target);

// "under a minute", "{} min", "{} h", "{} h {} min".
std::string time_left_text(std::uint64_t seconds);

}  // namespace vesk::runner
