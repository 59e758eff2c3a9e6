#pragma once
// The job's record and file from the service: the job fetch with its retries, the rules on
// which file links may be fetched (and which get the bearer), and the streamed download that
// writes the file whole or not at all.

#include <expected>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/client.hpp"
#include "api/records.hpp"
#include "rt/cancel.hpp"
#include "rt/timings.hpp"
#include "runner/env.hpp"

namespace vesk::runner {

struct Unlinked {
  bool operator==(const Unlinked&) const = default;
};
struct Unavailable {
  bool operator==(const Unavailable&) const = default;
};
struct Cancelled {
  bool operator==(const Cancelled&) const = default;
};
// The service answered with a job record the program can't read. Asking again brings the same
// record, so it isn't retried; the text says what is wrong with it.
struct Unreadable {
  std::string error;
  bool operator==(const Unreadable&) const = default;
};
// The job; unlinked (the service answered 401); unavailable (404, 410, or every attempt
// failed); cancelled (the job token ended the request or a wait); or unreadable.
using FetchResult = std::variant<api::Job, Unlinked, Unavailable, Cancelled, Unreadable>;

// "the service's job record can't be read: {}" holding the reader's complaint.
std::string unreadable_record_text(const api::ApiError& error);

// GET /api/vesk/jobs/{id}, retried after each wait of the env's job_fetch_retry on any error
// but 401, 404, 410 and an unreadable record. Logs WARN "job {}: {}" for each failure other
// than 401, 404 and 410. The request and the waits end at once with the job token.
FetchResult fetch_job(const RunnerEnv& env, const std::string& job_id, const rt::CancellationToken& job_token = {});

// Whether a file link may be fetched: https anywhere; plain http on the service's own origin or
// on a loopback host (the service client's scheme rule). The error is the text for the
// unexpected answer. Every address a redirect of the download lands on keeps to the same rule.
std::expected<void, std::string> check_file_link(const http::Url& link, const http::Url& service);

// What a download may bring.
struct DownloadLimits {
  std::optional<std::uint64_t> size;                           // the job file's size, when the service gave it
  std::uint64_t max_bytes = rt::Timings{}.job_file_max_bytes;  // the ceiling for any file
};

// Streams the file at `link` into `target`: written to the temporary path beside it and
// renamed over the target only once whole. Each wait (for the answer's headers, then for each
// chunk) is bounded by the client's stall limit; the job token ends it at once. A 403 is
// `gone` (the link ran out). Only a 401 from the service's own origin, to a request that
// carried the bearer, is `unlinked`; another host's 401 fails the download. A body longer than
// the ceiling, or of another length than the known size, fails it too. Every failure removes
// the temporary file.
std::expected<void, api::ApiError> download_job_file(const api::ApiClient& api, std::string_view link,
                                                     const std::filesystem::path& target,
                                                     const rt::CancellationToken& job_token,
                                                     const DownloadLimits& limits = {});

}  // namespace vesk::runner
