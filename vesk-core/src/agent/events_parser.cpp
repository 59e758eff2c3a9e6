#include <utility>

#include "agent/events.hpp"
#include "text/utf8.hpp"

namespace vesk::agent {

std::expected<std::vector<ServerEvent>, std::string> EventStreamParser::push(std::string_view chunk) {
  std::vector<ServerEvent> frames;
  pending_.append(chunk);
  // Lines are cut off the front in one go at the end, so a chunk of many lines costs one move.
  std::size_t start = 0;
  while (true) {
    const auto lf = pending_.find('\n', start);
    if (lf == std::string::npos) break;
    std::size_t end = lf;
    if (end > start && pending_[end - 1] == '\r') --end;
    handle_line(text::utf8_lossy(std::string_view(pending_).substr(start, end - start)), frames);
    start = lf + 1;
    if (data_bytes_ > kMaxPending) {
      return std::unexpected(fmt::format("an event is larger than {} bytes", kMaxPending));
    }
  }
  pending_.erase(0, start);
  if (pending_.size() + data_bytes_ > kMaxPending) {
    return std::unexpected(fmt::format("an event is larger than {} bytes", kMaxPending));
  }
  return frames;
}

void EventStreamParser::handle_line(std::string line, std::vector<ServerEvent>& out) {
  if (line.empty()) {
    if (!event_name_ && data_lines_.empty()) return;
    ServerEvent ev;
    ev.name = event_name_ ? std::move(*event_name_) : std::string("message");
    for (std::size_t i = 0; i < data_lines_.size(); ++i) {
      if (i > 0) ev.data.push_back('\n');
      ev.data.append(data_lines_[i]);
    }
    out.push_back(std::move(ev));
    event_name_.reset();
    data_lines_.clear();
    data_bytes_ = 0;
    return;
  }
  if (line.front() == ':') return;  // a comment; it only keeps the connection alive

  std::string_view field = line;
  std::string_view value;
  if (const auto colon = field.find(':'); colon != std::string_view::npos) {
    value = field.substr(colon + 1);
    field = field.substr(0, colon);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    data_bytes_ += value.size() + 1;
    data_lines_.emplace_back(value);
  } else if (field == "event") {
    event_name_ = std::string(value);
  }
  // Every other field (id, retry, ...) is ignored: no last-event id is kept and the delays
  // are ours.
}

}  // namespace vesk::agent
