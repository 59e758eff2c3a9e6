#pragma once
// How a job's run ends for the user: the final report and notice of a watched print, and the
// texts of its failures. Below both the hand-off and the print watcher, which end jobs alike.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/adapter.hpp"
#include "api/records.hpp"
#include "runner/env.hpp"
#include "store/config.hpp"

namespace vesk::runner {

// The service's public site as users know it, named in the refused-credentials text.
inline constexpr std::string_view kSiteName = "quillforge.app";
// The end of a print that was being watched when the program stopped and whose end can't be told.
inline constexpr std::string_view kRestartedText =
    "Quillforge Vesk restarted during the print and couldn't tell how it ended";

// The final report of a watched print, the end of watching it, and its notice.
void finish_job(JobReporter& reporter, const store::WatchedJob& watched, const std::string& printer_name,
                api::JobStatus status, std::optional<std::string> failure, std::optional<double> progress);

// The user's sentence for a printer failure.
std::string adapter_error_text(const adapters::AdapterError& error, std::string_view printer_name);

// Seconds since 1970 now; 0 when the clock reads earlier.
std::uint64_t unix_now();

}  // namespace vesk::runner
