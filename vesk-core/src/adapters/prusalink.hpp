#pragma once
// Prusa printers running PrusaLink (its version 1 HTTP interface). Authentication is an API
// key in "X-Api-Key" or, without a key, HTTP Digest with the user name and password.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/adapter.hpp"
#include "adapters/printer_http.hpp"
#include "http/client.hpp"
#include "rt/mutex.hpp"

namespace vesk::adapters {

// The first WWW-Authenticate value that is all visible ASCII or tab and starts with "digest"
// (any case).
std::optional<std::string> find_digest_challenge(const http::Response& answer);

// 2xx: the answer; 401/403: refused; 409: busy; else "PrusaLink answered {status}: {first 200}".
AdapterResult<http::Response> check_prusalink_response(http::Response answer);

// The status fields of a PrusaLink status answer, and the job id it names (if any).
std::pair<AdapterStatus, std::optional<std::uint64_t>> read_prusalink_status(const json::Value& answer);

class PrusaLinkAdapter final : public PrinterAdapter {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  PrusaLinkAdapter(std::expected<std::string, AdapterError> base_url, std::string username,
                   std::optional<std::string> api_key, std::optional<std::string> password,
                   std::shared_ptr<const http::Client> http, PrinterTimings timings = {});

  AdapterResult<AdapterStatus> status(const rt::CancellationToken& token) override;
  AdapterResult<Handover> send(const std::filesystem::path& path, const std::string& name,
                               const rt::CancellationToken& token) override;
  AdapterResult<void> cancel(const rt::CancellationToken& token) override;
  bool reports_status() const override { return true; }

  // One request with the authentication rules: the answer whatever its status.
  AdapterResult<http::Response> prusalink_request(const std::string& method, const std::string& path,
                                                  const Headers& extra_headers,
                                                  const std::optional<std::filesystem::path>& file,
                                                  const rt::CancellationToken& token);
  // The Authorization value answering `challenge` for this printer's user; refused on failure.
  AdapterResult<std::string> answer_digest_challenge(const std::string& challenge, const std::string& method,
                                                     const std::string& path) const;

  std::optional<std::uint64_t> last_job_id() const;

  const std::expected<std::string, AdapterError> base_url;  // an error for an invalid host
  const std::string username;
  const std::optional<std::string> api_key;
  const std::optional<std::string> password;
  const std::shared_ptr<const http::Client> http;
  const PrinterTimings timings;

 private:
  AdapterResult<http::Response> build_and_send(const std::string& method, const std::string& path,
                                               const std::optional<std::string>& authorization,
                                               const Headers& extra_headers,
                                               const std::optional<std::filesystem::path>& file,
                                               const rt::CancellationToken& token);

  mutable rt::Mutex job_mutex_;
  std::optional<std::uint64_t> last_job_id_ VESK_GUARDED_BY(job_mutex_);
};

}  // namespace vesk::adapters
