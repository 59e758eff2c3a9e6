#pragma once
// Klipper printers served by Moonraker. The API key, when there is one, goes in "X-Api-Key";
// without one the requests go unauthenticated.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "adapters/adapter.hpp"
#include "adapters/printer_http.hpp"
#include "http/client.hpp"

namespace vesk::adapters {

// 2xx: the answer's JSON; 401/403: refused; else "Moonraker answered {status}: {detail}", the
// detail being error.message of a JSON body, else the body's first 200 characters, as one line.
// (An upload reads a 403 as busy first: see `send`.)
AdapterResult<json::Value> check_moonraker_response(const http::Response& answer);

// The status of an objects query answer (webhooks, print_stats, virtual_sdcard); the
// progress is clamped to 0..1, and Klipper's messages are made one line (`text::one_line`).
AdapterStatus read_moonraker_objects(const json::Value& answer);

// Seconds left for a print `duration` seconds in with `progress` done: duration / progress -
// duration, never negative, truncated, saturating at the largest 64-bit value; none when the
// progress is 0.01 or less, the duration is not positive, or the result is not a number.
std::optional<std::uint64_t> moonraker_time_left(double progress, double duration);

class MoonrakerAdapter final : public PrinterAdapter {
 public:
  MoonrakerAdapter(std::expected<std::string, AdapterError> base_url, std::optional<std::string> api_key,
                   std::shared_ptr<const http::Client> http, PrinterTimings timings = {});

  AdapterResult<AdapterStatus> status(const rt::CancellationToken& token) override;
  AdapterResult<Handover> send(const std::filesystem::path& path, const std::string& name,
                               const rt::CancellationToken& token) override;
  AdapterResult<void> cancel(const rt::CancellationToken& token) override;
  bool reports_status() const override { return true; }

  const std::expected<std::string, AdapterError> base_url;
  const std::optional<std::string> api_key;
  const std::shared_ptr<const http::Client> http;
  const PrinterTimings timings;

 private:
  // The request with the key, if any, and Moonraker's raw answer.
  AdapterResult<http::Response> deliver(http::Request request, const rt::CancellationToken& token);
  AdapterResult<json::Value> exchange(http::Request request, const rt::CancellationToken& token);
  // The answer of the objects query (webhooks, print_stats, virtual_sdcard).
  AdapterResult<json::Value> query_objects(const rt::CancellationToken& token);
};

}  // namespace vesk::adapters
