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

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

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
  std::optional<std::string> api_key;  // apiKey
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

// ---- Field tables: one per record, for reading (both forms) and writing. ----

namespace vesk::json {

template <>
struct Record<api::PrinterConfig> {
  using T = api::PrinterConfig;
  static constexpr std::string_view name = "PrinterConfig";
  static constexpr auto fields =
      std::make_tuple(req("id", &T::id), req("kind", &T::kind), req("name", &T::name), opt("vendor", &T::vendor),
                      opt("model", &T::model), opt("host", &T::host), opt("port", &T::port), opt("serial", &T::serial));
};

template <>
struct Record<api::Credentials> {
  using T = api::Credentials;
  static constexpr std::string_view name = "Credentials";
  static constexpr auto fields =
      std::make_tuple(opt("apiKey", &T::api_key), opt("username", &T::username), opt("password", &T::password));
};

template <>
struct Record<api::PrinterData> {
  using T = api::PrinterData;
  static constexpr std::string_view name = "PrinterData";
  static constexpr auto fields = std::make_tuple(req("printer", &T::printer), opt("credentials", &T::credentials));
};

template <>
struct Record<api::PrinterIdData> {
  using T = api::PrinterIdData;
  static constexpr std::string_view name = "PrinterIdData";
  static constexpr auto fields = std::make_tuple(req("printerId", &T::printer_id));
};

template <>
struct Record<api::JobData> {
  using T = api::JobData;
  static constexpr std::string_view name = "JobData";
  static constexpr auto fields = std::make_tuple(req("jobId", &T::job_id));
};

template <>
struct Record<api::HelloData> {
  using T = api::HelloData;
  static constexpr std::string_view name = "HelloData";
  static constexpr auto fields = std::make_tuple(req("agentId", &T::agent_id));
};

template <>
struct Record<api::JobFile> {
  using T = api::JobFile;
  static constexpr std::string_view name = "JobFile";
  static constexpr auto fields =
      std::make_tuple(req("url", &T::url), req("name", &T::name), req("format", &T::format), opt("size", &T::size));
};

template <>
struct Record<api::Job> {
  using T = api::Job;
  static constexpr std::string_view name = "Job";
  static constexpr auto fields =
      std::make_tuple(req("id", &T::id), req("action", &T::action), req("status", &T::status),
                      opt("printer", &T::printer), opt("slicer", &T::slicer), req("file", &T::file),
                      opt("expiresAt", &T::expires_at));
};

template <>
struct Record<api::JobSummary> {
  using T = api::JobSummary;
  static constexpr std::string_view name = "JobSummary";
  static constexpr auto fields = std::make_tuple(req("id", &T::id), req("status", &T::status));
};

template <>
struct Record<api::JobsResponse> {
  using T = api::JobsResponse;
  static constexpr std::string_view name = "JobsResponse";
  static constexpr auto fields = std::make_tuple(req("jobs", &T::jobs));
};

template <>
struct Record<api::PrintersResponse> {
  using T = api::PrintersResponse;
  static constexpr std::string_view name = "PrintersResponse";
  static constexpr auto fields = std::make_tuple(req("printers", &T::printers));
};

template <>
struct Record<api::ReportResponse> {
  using T = api::ReportResponse;
  static constexpr std::string_view name = "ReportResponse";
  static constexpr auto fields = std::make_tuple(opt("ok", &T::ok), opt("reportIn", &T::report_in));
};

template <>
struct Record<api::Account> {
  using T = api::Account;
  static constexpr std::string_view name = "Account";
  static constexpr auto fields = std::make_tuple(req("name", &T::name));
};

template <>
struct Record<api::DiscoveredPrinter> {
  using T = api::DiscoveredPrinter;
  static constexpr std::string_view name = "DiscoveredPrinter";
  static constexpr auto fields =
      std::make_tuple(req("key", &T::key), req("kind", &T::kind), opt("vendor", &T::vendor), opt("model", &T::model),
                      req("name", &T::name), req("host", &T::host), opt("port", &T::port), opt("serial", &T::serial),
                      req("needs", &T::needs));
};

}  // namespace vesk::json

namespace vesk::api {

using json::from_json;
using json::ReadError;

// The data of a "job" or "cancel" event.
std::expected<JobData, ReadError> parse_job_data(std::string_view text);
// The data of a "printer.add" or "printer.update" event.
std::expected<PrinterData, ReadError> parse_printer_data(std::string_view text);

// Credentials as kept in the secret store: only the present members, e.g. {"password":"x"}.
std::string credentials_to_json(const Credentials& c);

// Member writers for the enumerations; each appends one member.
void write_printer_kind_field(json::ObjectWriter& o, std::string_view key, PrinterKind kind);
void write_printer_state_field(json::ObjectWriter& o, std::string_view key, PrinterState state);
// The slicers as an array of wire texts, in list order.
void write_slicers_field(json::ObjectWriter& o, std::string_view key, std::span<const Slicer> slicers);
// Any enumeration as its wire text.
template <WireEnum E>
void write_enum_field(json::ObjectWriter& o, std::string_view key, E value) {
  json::write_string(o.key(key), to_wire(value));
}

// Appends the JSON array of the discovered printers (absent members as null).
void write_discovered_printers(std::string& out, std::span<const DiscoveredPrinter> printers);

}  // namespace vesk::api
