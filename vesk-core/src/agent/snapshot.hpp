#pragma once
// The status snapshot: everything the user sees of the agent, as one value with its JSON form.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/records.hpp"

namespace vesk::agent {

struct PairingInfo {
  std::string code;
  std::string verification_url;  // verificationUrl
  std::string qr_svg;            // qrSvg
  std::uint64_t expires_at_unix = 0;
  bool operator==(const PairingInfo&) const = default;
};

// The mutex-guarded part of the agent object that most snapshot fields come from.
struct AgentStatus {
  std::vector<api::DiscoveredPrinter> discovered;
  std::optional<PairingInfo> pairing;
  std::optional<std::string> pairing_error;
  std::optional<std::string> account;
  bool scanning = false;
  bool scanned_once = false;
  bool unlinked_by_server = false;
  api::LinkState link = api::LinkState::unlinked;
  api::ConnectionState connection = api::ConnectionState::offline;
};

struct PrinterStatus {
  std::string id;
  std::string name;
  api::PrinterKind kind = api::PrinterKind::bambu_connect;
  std::optional<std::string> model;
  api::PrinterState state = api::PrinterState::idle;
  std::optional<double> progress;
  std::optional<std::uint64_t> time_left_seconds;
  std::optional<std::string> job_name;
  std::optional<std::string> message;
  // Compared as their JSON reads: a progress that is not finite counts as absent.
  friend bool operator==(const PrinterStatus& a, const PrinterStatus& b);
};

struct StateSnapshot {
  std::string server;
  std::string device_name;
  api::LinkState link = api::LinkState::unlinked;
  std::optional<PairingInfo> pairing;
  std::optional<std::string> pairing_error;
  std::optional<std::string> account;
  api::ConnectionState connection = api::ConnectionState::offline;
  std::vector<PrinterStatus> printers;
  std::vector<api::DiscoveredPrinter> discovered;
  bool scanning = false;
  bool scanned_once = false;
  bool bambu_connect = false;
  bool bambu_connect_for_this_os = false;
  std::vector<api::Slicer> slicers;
  bool unlinked_by_server = false;
  std::uint64_t active_jobs = 0;
  bool operator==(const StateSnapshot&) const = default;
};

// The compact JSON text of a snapshot, keys in their fixed order.
std::string write_state_snapshot(const StateSnapshot& snapshot);
// The JSON object of a pairing.
std::string write_pairing_info(const PairingInfo& pairing);

}  // namespace vesk::agent
