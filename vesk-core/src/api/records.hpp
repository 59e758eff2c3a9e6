#pragma once
// The enumerations shared with the status snapshot and the service, the records the service
// sends, the record of a printer found on the LAN, and their JSON forms.
//
// Reading: `from_json<T>(text)` for every record below (see json/record.hpp for the rules).
// Writing: the member writers of json/writer.hpp plus the enumeration-aware ones here.

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>


namespace vesk::api {

// ---- Enumerations: one byte each, values in wire order (other code compares by it). ----

enum class LinkState : std::uint8_t { unlinked, pairing, linked };
enum class ConnectionState : std::uint8_t { offline, connecting, online };
enum class PrinterKind : std::uint8_t { bambu_connect, moonraker, prusalink, octoprint };
enum class PrinterState : std::uint8_t { idle, printing, paused, finished, error, offline, needs_approval };
enum class Needs : std::uint8_t { nothing, api_key, password, approval };
enum class Slicer : std::uint8_t { bambu_studio, orcaslicer, prusaslicer, cura };
enum class JobStatus : std::uint8_t { queued, sending, handed_off, printing, done, failed, cancelled, expired };
enum class JobAction : std::uint8_t { print, open };

// Wire texts in value order. Found by argument-dependent lookup from the JSON reader.
std::span<const std::string_view> wire_texts(LinkState);
std::span<const std::string_view> wire_texts(ConnectionState);
std::span<const std::string_view> wire_texts(PrinterKind);
std::span<const std::string_view> wire_texts(PrinterState);
std::span<const std::string_view> wire_texts(Needs);
std::span<const std::string_view> wire_texts(Slicer);
std::span<const std::string_view> wire_texts(JobStatus);
std::span<const std::string_view> wire_texts(JobAction);

template <class E>
concept WireEnum = std::is_enum_v<E> && requires(E e) {
  { wire_texts(e) } -> std::same_as<std::span<const std::string_view>>;
};

template <WireEnum E>
std::string_view to_wire(E value) {
  auto texts = wire_texts(E{});
  auto i = static_cast<std::size_t>(value);
  return i < texts.size() ? texts[i] : std::string_view{};
}

// The value whose wire text is exactly `text` (case-sensitive), if any.
template <WireEnum E>
std::optional<E> parse_wire(std::string_view text) {
  auto texts = wire_texts(E{});
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// ---- Records read from the service. ----

struct PrinterConfig {
  std::string id;
  PrinterKind kind = PrinterKind::bambu_connect;
  std::string name;
  std::optional<std::string> vendor;
  std::optional<std::string> model;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> serial;
  bool operator==(const PrinterConfig&) const = default;
};

struct Credentials {
  std::optional<std::string> api_key;   // apiKey
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool operator==(const Credentials&) const = default;
};

struct PrinterData {
  PrinterConfig printer;
  std::optional<Credentials> credentials;
  bool operator==(const PrinterData&) const = default;
};

struct PrinterIdData {
  std::string printer_id;  // printerId
  bool operator==(const PrinterIdData&) const = default;
};

struct JobData {
  std::string job_id;  // jobId
  bool operator==(const JobData&) const = default;
};

struct HelloData {
  std::string agent_id;  // agentId
  bool operator==(const HelloData&) const = default;
};

struct JobFile {
  std::string url;
  std::string name;
  std::string format;
  std::optional<std::uint64_t> size;
  bool operator==(const JobFile&) const = default;
};

struct Job {
  std::string id;
  JobAction action = JobAction::print;
  JobStatus status = JobStatus::queued;
  std::optional<PrinterConfig> printer;
  std::optional<Slicer> slicer;
  JobFile file;
  std::optional<std::string> expires_at;  // expiresAt
  bool operator==(const Job&) const = default;
};

struct JobSummary {
  std::string id;
  JobStatus status = JobStatus::queued;
  bool operator==(const JobSummary&) const = default;
};

struct JobsResponse {
  std::vector<JobSummary> jobs;
  bool operator==(const JobsResponse&) const = default;
};

struct PrintersResponse {
  std::vector<PrinterConfig> printers;
  bool operator==(const PrintersResponse&) const = default;
};

struct ReportResponse {
  bool ok = false;
  std::optional<std::uint64_t> report_in;  // reportIn
  bool operator==(const ReportResponse&) const = default;
};

struct Account {
  std::string name;
  bool operator==(const Account&) const = default;
};

// ---- Record written to JSON: a printer found on the local network. ----

struct DiscoveredPrinter {
  std::string key;
  PrinterKind kind = PrinterKind::bambu_connect;
  std::optional<std::string> vendor;
  std::optional<std::string> model;
  std::string name;
  std::string host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> serial;
  Needs needs = Needs::nothing;
  bool operator==(const DiscoveredPrinter&) const = default;
};

}  // namespace vesk::api
