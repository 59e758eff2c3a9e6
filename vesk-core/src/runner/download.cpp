#include "runner/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "log/log.hpp"
#include "runner/names.hpp"

namespace vesk::runner {
namespace {

using api::ApiError;

ApiError io_error(int err) {
  const std::error_code ec(err, std::generic_category());
  return ApiError::io(ec, ec.message());
}

ApiError io_error(const std::error_code& ec) { return ApiError::io(ec, ec.message()); }

// An open file that is closed when it goes out of scope.
class OutFile {
 public:
  // O_TRUNC empties a leftover of the same name, and O_CLOEXEC keeps the descriptor out of
  // programs this process starts.
  explicit OutFile(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {}
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  ~OutFile() { close(); }
  bool ok() const { return fd_ >= 0; }

  // 0 on success, else the errno value.
  int write_all(std::string_view data) {
    while (!data.empty()) {
      // One write may take only part of the data, so the view shrinks by what was taken and the
      // loop goes on with the rest.
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
  }
  int sync_and_close() {
    if (::fsync(fd_) != 0) return errno;
    const int fd = fd_;
    // Given up before the close, so the destructor can't close the same number again after another
    // file has received it. When fsync fails, the descriptor is still held and the destructor
    // closes it.
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Removes the temporary file when it goes out of scope, unless it was renamed into place.
class PartFile {
 public:
  explicit PartFile(std::filesystem::path path) : path_(std::move(path)) {}
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() {
    if (path_.empty()) return;
    std::error_code ec;
    // The error_code overload doesn't throw for a file that can't be removed, which matters in a
    // destructor.
    std::filesystem::remove(path_, ec);
  }
  void keep() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

ApiError too_large(std::uint64_t max) {
  return ApiError::unexpected(fmt::format("the file is larger than {} bytes", max));
}

// During the stream `got` is only what has arrived so far, so the text for a long body names the
// expected size alone.
ApiError wrong_size(std::uint64_t got, std::uint64_t expected) {
  if (got > expected) return ApiError::unexpected(fmt::format("the file is longer than its {} bytes", expected));
  return ApiError::unexpected(fmt::format("the file has {} bytes instead of {}", got, expected));
}

std::optional<std::uint64_t> content_length(const http::Stream& stream) {
  auto value = stream.header("Content-Length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *value) {
    // Checked before multiplying: with n at most 1844674407370955160, n * 10 + 9 still fits in 64
    // bits. A sign, a space or a larger number makes the header count as absent, and the byte
    // count in the loop then does the limiting.
    if (c < '0' || c > '9' || n > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

ApiError stalled() { return ApiError::io(std::make_error_code(std::errc::timed_out), "the download stalled"); }

}  // namespace

FetchResult fetch_job(const RunnerEnv& env, const std::string& job_id, const rt::CancellationToken& job_token) {
  const auto& retries = env.timings.job_fetch_retry;
  for (std::size_t attempt = 0;; ++attempt) {
    if (job_token.is_cancelled()) return Cancelled{};
    auto job = env.api->get_job(job_id, job_token);
    if (job) return std::move(*job);
    switch (job.error().kind) {
      case ApiError::Kind::unlinked: return Unlinked{};
      case ApiError::Kind::not_found:
      case ApiError::Kind::gone: return Unavailable{};
      case ApiError::Kind::cancelled: return Cancelled{};
      // The only unexpected answer of the job fetch: a whole 2xx body that is no valid record.
      case ApiError::Kind::unexpected:
        log::get(log::kRunner)->warn("job {}: {}", job_id, job.error().text());
        return Unreadable{unreadable_record_text(job.error())};
      default: break;
    }
    log::get(log::kRunner)->warn("job {}: {}", job_id, job.error().text());
    if (attempt >= retries.size()) return Unavailable{};
    if (!rt::sleep_for(job_token, retries[attempt])) return Cancelled{};
  }
}

std::string unreadable_record_text(const api::ApiError& error) {
  return fmt::format("the service's job record can't be read: {}", error.message);
}

std::expected<void, std::string> check_file_link(const http::Url& link, const http::Url& service) {
  // The service client's own rule, which every redirect of the download keeps to as well.
  return http::SchemeRule{service.origin()}.check(link);
}

namespace {

// Sends the request for the file: with the bearer only to the service's own origin.
std::expected<http::Stream, ApiError> request_file(const api::ApiClient& api, std::string_view link, bool bearer_sent,
                                                   const rt::CancellationToken& job_token) {
  http::Request request = api.api_request("GET", std::string(link));
  // The HTTP layer drops the bearer on a redirect to any other origin.
  if (bearer_sent) api.authorize(request);
  // No total limit, but a peer that takes the request and never answers counts as a stall.
  request.header_stall = api.limits().stall;
  auto answer = api.send(std::move(request), job_token);
  if (!answer && answer.error().http_kind == http::ErrorKind::stalled) return std::unexpected(stalled());
  // A redirect to where the link itself couldn't point is refused as that link would be.
  if (!answer && answer.error().http_kind == http::ErrorKind::refused)
    return std::unexpected(ApiError::unexpected(answer.error().message));
  return answer;
}

// The answer's status and announced size, before anything is written.
std::expected<void, ApiError> check_file_answer(const api::ApiClient& api, http::Stream& stream, const http::Url& url,
                                                bool bearer_sent, const rt::CancellationToken& job_token,
                                                const DownloadLimits& limits) {
  if (stream.status() == 403) return std::unexpected(ApiError::gone());
  if (stream.status() == 401) {
    // Only the service, asked with the bearer, says whether this computer is still linked; a
    // file host's refusal (after a redirect too) says nothing about the link.
    auto answered = http::Url::parse(stream.effective_url());
    const bool from_service = answered ? answered->same_origin(api.base()) : bearer_sent;
    if (!bearer_sent || !from_service) {
      return std::unexpected(ApiError::unexpected(
          fmt::format("the file host {} refused the download (401)", answered ? answered->host() : url.host())));
    }
  }
  if (auto ok = api.check_response(stream, job_token); !ok) return std::unexpected(ok.error());
  // A body that can't fit is refused before anything is written.
  if (auto announced = content_length(stream)) {
    if (*announced > limits.max_bytes) return std::unexpected(too_large(limits.max_bytes));
    if (limits.size && *announced != *limits.size) return std::unexpected(wrong_size(*announced, *limits.size));
  }
  return {};
}

// Writes the body to the part file, then puts it in place of `target` once whole.
std::expected<void, ApiError> save_body(const api::ApiClient& api, http::Stream& stream,
                                        const std::filesystem::path& target, const rt::CancellationToken& job_token,
                                        const DownloadLimits& limits) {
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(io_error(ec));
  const std::filesystem::path part = part_path_for(target);
  OutFile file(part);
  if (!file.ok()) return std::unexpected(io_error(errno));
  PartFile part_guard(part);
  const std::uint64_t most = limits.size ? std::min(*limits.size, limits.max_bytes) : limits.max_bytes;
  std::uint64_t received = 0;

  // Each piece goes to the file straight from the receive buffer, as it arrives.
  int write_error = 0;
  std::optional<ApiError> refused;
  auto written = stream.read_each(
      [&](std::string_view piece) {
        received += piece.size();
        if (received > most) {
          refused = limits.size && received > *limits.size && *limits.size <= limits.max_bytes
                        ? wrong_size(received, *limits.size)
                        : too_large(limits.max_bytes);
          return false;
        }
        write_error = file.write_all(piece);
        return write_error == 0;
      },
      api.limits().stall, job_token);
  if (!written) {
    if (written.error().kind == http::ErrorKind::cancelled || job_token.is_cancelled()) {
      return std::unexpected(ApiError::cancelled());
    }
    if (refused) return std::unexpected(std::move(*refused));
    if (write_error != 0) return std::unexpected(io_error(write_error));
    if (written.error().kind == http::ErrorKind::stalled) return std::unexpected(stalled());
    return std::unexpected(ApiError::network(written.error()));
  }
  // A body cut short (a close-delimited one ends without an error) is not a whole file.
  if (limits.size && received != *limits.size) return std::unexpected(wrong_size(received, *limits.size));
  if (const int err = file.sync_and_close(); err != 0) return std::unexpected(io_error(err));
  std::filesystem::rename(part, target, ec);
  if (ec) return std::unexpected(io_error(ec));
  part_guard.keep();
  return {};
}

}  // namespace

std::expected<void, ApiError> download_job_file(const api::ApiClient& api, std::string_view link,
                                                const std::filesystem::path& target,
                                                const rt::CancellationToken& job_token, const DownloadLimits& limits) {
  auto url = http::Url::parse(link);
  if (!url) return std::unexpected(ApiError::unexpected(fmt::format("file url: {}", url.error())));
  if (auto ok = check_file_link(*url, api.base()); !ok) return std::unexpected(ApiError::unexpected(ok.error()));
  const bool bearer_sent = url->same_origin(api.base());
  auto stream = request_file(api, link, bearer_sent, job_token);
  if (!stream) return std::unexpected(std::move(stream.error()));
  if (auto ok = check_file_answer(api, *stream, *url, bearer_sent, job_token, limits); !ok) return ok;
  return save_body(api, *stream, target, job_token, limits);
}

}  // namespace vesk::runner
