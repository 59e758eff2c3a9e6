#pragma once
// Pairing: the service hands out a short code and an approval page; the agent shows both with a
// QR code of the page and polls the service at its pace until the user approves, turns the code
// down or lets it run out. On approval the token goes to the secret store, the account to
// config.json, and the linked session starts.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/shared.hpp"
#include "agent/snapshot.hpp"
#include "api/client.hpp"
#include "api/records.hpp"
#include "json/record.hpp"
#include "rt/cancel.hpp"

namespace vesk::agent {

// The pairing request's platform field on this system.
#if defined(_WIN32)
inline constexpr std::string_view kPairPlatform = "windows";
#elif defined(__APPLE__)
inline constexpr std::string_view kPairPlatform = "macos";
#else
inline constexpr std::string_view kPairPlatform = "linux";
#endif

inline constexpr std::string_view kNotAWebPage = "The server sent a link that isn't a web page";
// begin_pairing's answer on a linked computer.
inline constexpr std::string_view kAlreadyLinked = "This computer is already linked. Unlink it first.";
// What an unreadable poll answer is called in messages, so none of its body shows anywhere.
inline constexpr std::string_view kPairingAnswer = "the pairing answer";

// Body of POST /api/vesk/pair.
struct PairRequest {
  std::string name;
  std::string platform;
  std::string app_version;  // appVersion
};

// Answer of POST /api/vesk/pair.
struct PairResponse {
  std::string pair_id;  // pairId
  std::string code;
  std::string poll_secret;                // pollSecret
  std::string verification_url;           // verificationUrl
  std::uint64_t expires_in = 0;           // expiresIn, seconds
  std::optional<std::uint64_t> interval;  // seconds; 2 when absent
  bool operator==(const PairResponse&) const = default;

  std::uint64_t interval_or_default() const { return interval.value_or(2); }
};

// Body of POST /api/vesk/pair/poll.
struct PollRequest {
  std::string pair_id;      // pairId
  std::string poll_secret;  // pollSecret
};

// The fields of an approved poll answer.
struct PollApproved {
  std::string agent_id;  // agentId
  std::string token;
  api::Account account;
  bool operator==(const PollApproved&) const = default;
};

// Answer of POST /api/vesk/pair/poll, tagged by its "status".
struct PollResponse {
  enum class Status : std::uint8_t { pending, approved, denied, expired };
  Status status = Status::pending;
  std::optional<PollApproved> approved;  // set for approved only
  bool operator==(const PollResponse&) const = default;
};

// POST /api/vesk/pair without the bearer, the service client's request limit.
std::expected<PairResponse, api::ApiError> post_pair(const api::ApiClient& api, std::string_view device_name,
                                                     std::string_view version);
// POST /api/vesk/pair/poll without the bearer. A 404 or 410 answer is `expired`; an answer
// that doesn't read is the unexpected error "the pairing answer".
std::expected<PollResponse, api::ApiError> post_pair_poll(const api::ApiClient& api, std::string_view pair_id,
                                                          std::string_view poll_secret);

// The QR code of `text` (error correction M, the smallest version, no quiet zone) as one line
// of SVG, 8 units per module; empty when the text is too long for any QR code.
std::string qr_svg(std::string_view text);

// Starts an attempt (any earlier one ends): asks the service, checks the approval link, shows
// the code and spawns the poll task. The error is a text for the user; it changes nothing. A
// linked computer is refused ("This computer is already linked. Unlink it first.").
std::expected<PairingInfo, std::string> begin_pairing(const std::shared_ptr<AgentShared>& agent);

// The poll task's body for the attempt whose token is `token`.
void poll_pairing(std::shared_ptr<AgentShared> agent, PairResponse pairing, rt::CancellationToken token);

// Link state unlinked, pairing record cleared, pairingError set; doesn't publish.
void set_pairing_error(AgentShared& agent, std::string_view text) VESK_EXCLUDES(agent.status);

// Ends the attempt in progress: its poll task stops, and a pairing being shown goes away.
void cancel_pairing(AgentShared& agent) VESK_EXCLUDES(agent.status, agent.pairing_token);

}  // namespace vesk::agent

namespace vesk::json {

template <>
struct Record<agent::PairRequest> {
  using T = agent::PairRequest;
  static constexpr std::string_view name = "PairRequest";
  static constexpr auto fields =
      std::make_tuple(req("name", &T::name), req("platform", &T::platform), req("appVersion", &T::app_version));
};

template <>
struct Record<agent::PairResponse> {
  using T = agent::PairResponse;
  static constexpr std::string_view name = "PairResponse";
  static constexpr auto fields =
      std::make_tuple(req("pairId", &T::pair_id), req("code", &T::code), req("pollSecret", &T::poll_secret),
                      req("verificationUrl", &T::verification_url), req("expiresIn", &T::expires_in),
                      opt("interval", &T::interval));
};

template <>
struct Record<agent::PollRequest> {
  using T = agent::PollRequest;
  static constexpr std::string_view name = "PollRequest";
  static constexpr auto fields = std::make_tuple(req("pairId", &T::pair_id), req("pollSecret", &T::poll_secret));
};

template <>
struct Record<agent::PollApproved> {
  using T = agent::PollApproved;
  static constexpr std::string_view name = "PollApproved";
  static constexpr auto fields =
      std::make_tuple(req("agentId", &T::agent_id), req("token", &T::token), req("account", &T::account));
};

// The poll answer is a tagged union, not a plain record: its own reader.
template <>
Result<agent::PollResponse> from_json<agent::PollResponse>(std::string_view text);

}  // namespace vesk::json
