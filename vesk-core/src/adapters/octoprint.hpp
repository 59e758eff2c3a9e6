#pragma once
// Printers driven by an OctoPrint server. Every request carries the API key; a printer
// without one is waiting for the user to allow the program's application key.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "adapters/adapter.hpp"
#include "adapters/printer_http.hpp"
#include "http/client.hpp"

namespace vesk::adapters {

// 2xx: the answer; 401/403: refused; 409: busy; else "OctoPrint answered {status}: {first 200}".
AdapterResult<http::Response> check_octoprint_response(http::Response answer);

// The status of an answer of GET /api/job. "Operational" with the completion null and a file
// selected is what a cancel leaves: idle with the outcome cancelled. State texts that become
// messages are made one line.
AdapterStatus read_octoprint_job(const json::Value& answer);

class OctoPrintAdapter final : public PrinterAdapter {
 public:
  OctoPrintAdapter(std::expected<std::string, AdapterError> base_url, std::optional<std::string> api_key,
                   std::shared_ptr<const http::Client> http, PrinterTimings timings = {});

  AdapterResult<AdapterStatus> status(const rt::CancellationToken& token) override;
  AdapterResult<Handover> send(const std::filesystem::path& path, const std::string& name,
                               const rt::CancellationToken& token) override;
  AdapterResult<void> cancel(const rt::CancellationToken& token) override;
  bool reports_status() const override { return true; }

  // Adds the key; without one the request must not be sent (refused).
  AdapterResult<void> authorize_octoprint(http::Request& request) const;

  const std::expected<std::string, AdapterError> base_url;
  const std::optional<std::string> api_key;
  const std::shared_ptr<const http::Client> http;
  const PrinterTimings timings;

 private:
  // The error of an upload OctoPrint kept without printing it, from the printer's state now.
  AdapterError why_not_started(const rt::CancellationToken& token);
};

}  // namespace vesk::adapters
