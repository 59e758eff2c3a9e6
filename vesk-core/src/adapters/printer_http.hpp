#pragma once
// What the HTTP adapters share: the printer HTTP client, base URLs, error classification,
// bounded JSON bodies, the API-key header, multipart helpers and print-file checks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "adapters/adapter.hpp"
#include "api/records.hpp"
#include "http/client.hpp"
#include "json/value.hpp"
#include "rt/timings.hpp"

namespace vesk::adapters {

inline constexpr std::string_view kPrinterUserAgent = "Quillforge-Vesk/0.1.2";
// No printer answer we read is anywhere near this; more is refused, not buffered.
inline constexpr std::size_t kMaxPrinterBody = std::size_t{1024} * 1024;

// Time limits of printer requests; the defaults are the program's.
struct PrinterTimings {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds request{10000};  // state reads and cancels; uploads have none
  // Uploads have no overall limit, but one the printer takes no bytes of for this long fails.
  std::chrono::milliseconds upload_stall{60000};
  // How long a send waits for a printer that shows a print just ended to become idle, and the
  // pace of its looks meanwhile.
  std::chrono::milliseconds ended_wait{30000};
  std::chrono::milliseconds ended_poll{1000};
  // Once an upload's whole body is out, the longest wait for the answer (then `unanswered`).
  std::chrono::milliseconds answer_wait{60000};

  static PrinterTimings from(const rt::Timings& t) {
    return {t.printer_connect,    t.printer_request,    t.printer_upload_stall,
            t.printer_ended_wait, t.printer_ended_poll, t.printer_answer_wait};
  }
};

// The printer HTTP client: 5-second connect limit, no overall limit, the upload stall limit,
// the fixed user agent.
std::shared_ptr<http::Client> make_printer_http_client(const PrinterTimings& timings = {});

// A host name, an IPv4 address or an IPv6 literal (bare or in brackets). Anything that could
// change where a URL goes (slashes, '@', '?', '#', spaces, control characters) is not.
bool valid_printer_host(std::string_view host);

// "http://{host}" for port 80, else "http://{host}:{port}"; IPv6 hosts in brackets; no host
// gives 127.0.0.1. An invalid host gives an `other` error naming it.
std::expected<std::string, AdapterError> printer_base_url(const api::PrinterConfig& config, std::uint16_t default_port);

// A failure to connect or a time-out is `unreachable`, an upload left without an answer
// `unanswered`, anything else `other`; each carries the client's text.
AdapterError classify_http_error(const http::HttpError& error);

// An answer body parsed as one JSON value; a body that is not JSON is an HTTP client error of
// its own (kind transfer) for `classify_http_error`.
std::expected<json::Value, http::HttpError> read_json_body(const http::Response& response);

// The body's first `count` characters as one line of text (`text::one_line`): a printer's
// bytes read as UTF-8, each broken sequence one U+FFFD, white space runs one space, so the
// excerpt in an error is always valid text that a notice shows whole.
std::string first_chars(std::string_view text, std::size_t count);

// Adds "X-Api-Key"; an invalid value makes the request fail when it is sent.
void with_api_key(http::Request& request, const std::string& key);

void form_text(http::Form& form, std::string name, std::string value);

// A print file checked readable; the upload streams it from disk.
struct PrintFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
};

// Opens the file to check it can be read; a failure is `other` with the system's text.
std::expected<PrintFile, AdapterError> read_print_file(const std::filesystem::path& path);

// The file name a multipart upload gives the printer, one OctoPrint and Moonraker both keep
// as it is: '"' becomes an apostrophe (OctoPrint drops it from names, and its multipart
// escape reached both as "%22"); slashes and backslashes become '_', so a name never makes a
// folder on the printer; control characters, which no header carries, become '_' too.
std::string printer_file_name(std::string_view name);

// The multipart part "file" for a print file: content type application/octet-stream, the
// caller's name as `printer_file_name` makes it.
void form_file(http::Form& form, const PrintFile& file, std::string_view file_name);

// Every byte other than ASCII letters, digits, '-', '.', '_' and '~' becomes "%XX".
std::string encode_path_segment(std::string_view text);

// The answer mapping PrusaLink and OctoPrint share: 2xx gives the answer, 401 and 403
// `refused`, 409 `busy`, any other status `answer` "{software} answered {status}: {first 200
// characters of the body, as one line}".
AdapterResult<http::Response> check_printer_answer(http::Response answer, std::string_view software);

// Sends one printer request, without following redirects. A 2xx body is read whole up to the cap (more is an `answer` error
// naming `software`); of any other answer at most the cap is read (Moonraker's message may
// stand after a long traceback), and a body that can't be read counts as empty. A failure to send goes through `classify_http_error`.
AdapterResult<http::Response> send_printer_request(const http::Client& client, http::Request request,
                                                   std::string_view software, const rt::CancellationToken& token);

}  // namespace vesk::adapters
