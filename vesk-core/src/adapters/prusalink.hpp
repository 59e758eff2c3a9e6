#pragma once
// Prusa printers running PrusaLink (its version 1 HTTP interface): the one built into the
// printer's firmware, whose one storage is usb, and PrusaLink beside a printer (0.8.1 on an
// MK3S), which lists its own storages. Authentication is an API key in "X-Api-Key" or, without
// a key, HTTP Digest with the user name and password.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// The status fields of a PrusaLink status answer, and the job id it names (if any). A zero
// time left before the end of a print is PrusaLink's "no estimate" and reads as none.
std::pair<AdapterStatus, std::optional<std::uint64_t>> read_prusalink_status(const json::Value& answer);

// The storage an upload goes to, from a storage list answer: the first one that is available
// and not read-only, as its path names it ("/local" gives "local"); none when there is none.
std::optional<std::string> read_prusalink_storage(const json::Value& answer);

// The name a file gets on the printer: `printer_file_name`, and each character PrusaLink
// refuses in a name (\ ? " % ¯ ° # ˇ) mapped as that one maps '"' and the slashes.
std::string prusalink_file_name(std::string_view name);

// The upload's Content-Type: "text/x.gcode" for G-code (.gcode, .gco, .gc, .g, any case), which
// PrusaLink checks the file against; "application/octet-stream" for anything else.
std::string_view prusalink_content_type(std::string_view name);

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

  // One request with the authentication rules: the answer whatever its status. A file goes as
  // the body with `content_type`.
  AdapterResult<http::Response> prusalink_request(const std::string& method, const std::string& path,
                                                  const Headers& extra_headers,
                                                  const std::optional<std::filesystem::path>& file,
                                                  const rt::CancellationToken& token,
                                                  std::string_view content_type = "application/octet-stream");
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
                                               const rt::CancellationToken& token, std::string_view content_type);
  // Notes the job the printer shows now, right before a print of ours is started.
  void remember_job_before_upload();
  // The storage the printer reports for uploads, "usb" when it reports none.
  AdapterResult<std::string> upload_storage(const rt::CancellationToken& token);

  // A job as a status answer showed it: its id and progress.
  struct SeenJob {
    std::uint64_t id = 0;
    std::optional<double> progress;
  };

  mutable rt::Mutex job_mutex_;
  std::optional<std::uint64_t> last_job_id_ VESK_GUARDED_BY(job_mutex_);
  std::optional<double> last_job_progress_ VESK_GUARDED_BY(job_mutex_);  // the progress shown with last_job_id_
  // The job the printer showed before this adapter's upload: while a status still names it
  // at the same progress, that progress is the old job's, not the new print's. When none was
  // shown, the first reading of the print stands in for it.
  std::optional<SeenJob> job_before_upload_ VESK_GUARDED_BY(job_mutex_);
  bool first_print_unseen_ VESK_GUARDED_BY(job_mutex_) = false;
};

}  // namespace vesk::adapters
