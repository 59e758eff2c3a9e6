#include "api/records.hpp"

namespace vesk::api {

namespace {
using namespace std::string_view_literals;
// In these tables a text's position must equal the numeric value of its enumerator, because
// to_wire indexes by value: LinkState::pairing is 1 and gives "pairing". Reordering one side alone
// changes what goes over the wire; a value past the end gives an empty text.
constexpr std::array kLinkState{"unlinked"sv, "pairing"sv, "linked"sv};
constexpr std::array kConnectionState{"offline"sv, "connecting"sv, "online"sv};
constexpr std::array kPrinterKind{"bambu_connect"sv, "moonraker"sv, "prusalink"sv, "octoprint"sv};
constexpr std::array kPrinterState{"idle"sv,  "printing"sv, "paused"sv,        "finished"sv,
                                   "error"sv, "offline"sv,  "needs_approval"sv};
constexpr std::array kNeeds{"nothing"sv, "api_key"sv, "password"sv, "approval"sv};
constexpr std::array kSlicer{"bambu_studio"sv, "orcaslicer"sv, "prusaslicer"sv, "cura"sv};
constexpr std::array kJobStatus{"queued"sv, "sending"sv, "handed_off"sv, "printing"sv,
                                "done"sv,   "failed"sv,  "cancelled"sv,  "expired"sv};
constexpr std::array kJobAction{"print"sv, "open"sv};
}  // namespace

// The argument only selects the overload; its value is ignored. The spans view constants with
// static storage, so they stay valid for the whole program.
std::span<const std::string_view> wire_texts(LinkState) { return kLinkState; }
std::span<const std::string_view> wire_texts(ConnectionState) { return kConnectionState; }
std::span<const std::string_view> wire_texts(PrinterKind) { return kPrinterKind; }
std::span<const std::string_view> wire_texts(PrinterState) { return kPrinterState; }
std::span<const std::string_view> wire_texts(Needs) { return kNeeds; }
std::span<const std::string_view> wire_texts(Slicer) { return kSlicer; }
std::span<const std::string_view> wire_texts(JobStatus) { return kJobStatus; }
std::span<const std::string_view> wire_texts(JobAction) { return kJobAction; }

std::expected<JobData, ReadError> parse_job_data(std::string_view text) { return from_json<JobData>(text); }

std::expected<PrinterData, ReadError> parse_printer_data(std::string_view text) { return from_json<PrinterData>(text); }

std::string credentials_to_json(const Credentials& c) { return json::to_json(c, json::Absent::omit); }

void write_printer_kind_field(json::ObjectWriter& o, std::string_view key, PrinterKind kind) {
  write_enum_field(o, key, kind);
}

void write_printer_state_field(json::ObjectWriter& o, std::string_view key, PrinterState state) {
  write_enum_field(o, key, state);
}

void write_slicers_field(json::ObjectWriter& o, std::string_view key, std::span<const Slicer> slicers) {
  auto a = o.array(key);
  // Nothing is filtered here: a slicer listed twice is written twice.
  for (auto s : slicers) a.string(to_wire(s));
}

void write_discovered_printers(std::string& out, std::span<const DiscoveredPrinter> printers) {
  json::ArrayWriter a(out);
  for (const auto& p : printers) json::write_record(a.next(), p, json::Absent::null);
}

}  // namespace vesk::api
