// The JSON readers on any text. Every record with a field table (the service's answers and
// events, config.json, a printer's stored secrets, the bodies sent to the service), once read,
// is written compactly and indented, and each form reads back as the same record and writes
// the same text again. A value the value reader takes writes back to a text that reads as the
// same value. A poll answer carries the approved fields exactly when its status is approved.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/pairing.hpp"
#include "api/records.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "store/config.hpp"

namespace json = vesk::json;

namespace {

template <class T>
void check_record(std::string_view text) {
  auto value = json::from_json<T>(text);
  if (!value) return;
  for (const json::Layout layout : {json::Layout{}, json::Layout{.step = 2}}) {
    const std::string written = json::to_json(*value, json::Absent::null, layout);
    auto again = json::from_json<T>(written);
    if (!again || !(*again == *value)) std::abort();
    if (json::to_json(*again, json::Absent::null, layout) != written) std::abort();
  }
}

void check_value(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return;
  const std::string written = json::to_text(*value);
  auto again = json::parse(written);
  if (!again || !(*again == *value) || json::to_text(*again) != written) std::abort();
}

void check_poll_answer(std::string_view text) {
  auto answer = json::from_json<vesk::agent::PollResponse>(text);
  if (!answer) return;
  const bool approved = answer->status == vesk::agent::PollResponse::Status::approved;
  if (approved != answer->approved.has_value()) std::abort();
}

using Check = void (*)(std::string_view);
constexpr std::array<Check, 20> kChecks{
    check_value,
    check_poll_answer,
    check_record<vesk::api::PrinterConfig>,
    check_record<vesk::api::Credentials>,
    check_record<vesk::api::PrinterData>,
    check_record<vesk::api::PrinterIdData>,
    check_record<vesk::api::JobData>,
    check_record<vesk::api::HelloData>,
    check_record<vesk::api::JobFile>,
    check_record<vesk::api::Job>,
    check_record<vesk::api::JobSummary>,
    check_record<vesk::api::JobsResponse>,
    check_record<vesk::api::PrintersResponse>,
    check_record<vesk::api::ReportResponse>,
    check_record<vesk::api::Account>,
    check_record<vesk::api::DiscoveredPrinter>,
    check_record<vesk::agent::PairResponse>,
    check_record<vesk::agent::PollApproved>,
    check_record<vesk::store::WatchedJob>,
    check_record<vesk::store::Config>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // The last byte picks the reader; the rest is the text.
  const auto which = input.ConsumeIntegralInRange<std::size_t>(0, kChecks.size() - 1);
  const std::string text = input.ConsumeRemainingBytesAsString();
  kChecks[which](text);
  return 0;
}
