#pragma once
// The linked session's heartbeat: one task keeps the service's event stream open, brings the
// account's printers and pending jobs up to date after each connection, turns each event into
// an agent action and reconnects with a short back-off when the stream fails, ends or goes
// quiet.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/shared.hpp"
#include "rt/cancel.hpp"

namespace vesk::agent {

// One dispatched frame of the stream.
struct ServerEvent {
  std::string name;
  std::string data;
  bool operator==(const ServerEvent&) const = default;
};

// The framing state of one connection. Only a line feed ends a line; one carriage return
// before it is dropped; each complete line is decoded as UTF-8 (invalid bytes become U+FFFD).
// An empty line dispatches when an event name or a data line is pending; a frame without an
// event name is "message"; an `event` line with an empty value names the frame "".
class EventStreamParser {
 public:
  // The most bytes kept for one unfinished line plus the pending frame's data.
  static constexpr std::size_t kMaxPending = std::size_t{1024} * 1024;

  // Parses one chunk and gives the frames it completed, in stream order. Fails (and the
  // connection should be dropped) when an unfinished line or frame outgrows kMaxPending.
  std::expected<std::vector<ServerEvent>, std::string> push(std::string_view chunk);

 private:
  void handle_line(std::string line, std::vector<ServerEvent>& out);

  std::string pending_;
  std::size_t scanned_ = 0;  // the first bytes of pending_ that hold no line feed
  std::vector<std::string> data_lines_;
  std::size_t data_bytes_ = 0;
  std::optional<std::string> event_name_;
};

enum class DispatchOutcome { go_on, unlinked };

// Acts on one frame within the session `session`. `unlinked` once the link was forgotten
// because of it: the stream ends.
DispatchOutcome dispatch_event(const std::shared_ptr<AgentShared>& agent, const rt::CancellationToken& session,
                               const ServerEvent& event);

// The task body: runs until the session token is cancelled, the service answers 401, or the
// service sends "unlinked".
void run_events(std::shared_ptr<AgentShared> agent, rt::CancellationToken session);

}  // namespace vesk::agent
