// The pairing poll's answer is a tagged union, not a plain record: its reader, by hand.
#include "agent/pairing.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vesk::json {

namespace {

// Matches the exact lower-case text; anything else gives none, which both forms report as an
// unknown variant.
std::optional<agent::PollResponse::Status> poll_status_of(std::string_view text) {
  using S = agent::PollResponse::Status;
  if (text == "pending") return S::pending;
  if (text == "approved") return S::approved;
  if (text == "denied") return S::denied;
  if (text == "expired") return S::expired;
  return std::nullopt;
}

ReadError unknown_status(const Reader& r, std::string_view text) {
  return r.fix(Reader::custom(
      fmt::format("unknown variant `{}`, expected one of `pending`, `approved`, `denied`, `expired`", text)));
}

// The object form: "status" may stand anywhere; the approved fields are then read as a record
// of the same text (where "status" is just another key it skips).
Result<agent::PollResponse> read_poll_object(Reader& r, std::string_view text) {
  // enter() is paired with leave() on the success path only. An error return needs no leave(),
  // because the reader is a local of from_json and ends with the failed read.
  if (auto e = r.enter(); !e) return std::unexpected(e.error());
  // from_json only peeked at the opening brace, so it is consumed here.
  r.eat();
  std::optional<std::string> status;
  bool first = true;
  while (true) {
    auto at_end = detail::next_item(r, first, true);
    if (!at_end) return std::unexpected(at_end.error());
    if (*at_end) break;
    r.eat();  // the key's opening quote
    auto key = r.parse_string();
    if (!key) return std::unexpected(key.error());
    if (auto st = r.parse_colon(); !st) return std::unexpected(st.error());
    if (*key == "status") {
      // A repeated "status" is an error even when both values agree.
      if (status) return std::unexpected(r.fix(Reader::custom("duplicate field `status`")));
      auto v = read<std::string>(r);
      if (!v) return std::unexpected(v.error());
      status = std::move(*v);
    } else if (auto st = r.ignore_value(); !st) {
      return std::unexpected(st.error());
    }
  }
  r.leave();
  if (auto e = detail::end_map(r); !e) return std::unexpected(e.error());
  // The text must be read to its end before the status is judged, so malformed JSON or trailing
  // text is reported ahead of a missing or unknown status.
  if (auto e = r.end(); !e) return std::unexpected(e.error());
  if (!status) return std::unexpected(r.fix(Reader::custom("missing field `status`")));
  auto kind = poll_status_of(*status);
  if (!kind) return std::unexpected(unknown_status(r, *status));
  agent::PollResponse out{*kind, std::nullopt};
  if (*kind == agent::PollResponse::Status::approved) {
    // A second pass over the full text picks up agentId, token and account, wherever they stand
    // around "status". For the other statuses those keys are skipped unread, so
    // {"status":"denied","token":5} still reads as denied.
    auto fields = from_json<agent::PollApproved>(text);
    if (!fields) return std::unexpected(fields.error());
    out.approved = std::move(*fields);
  }
  return out;
}

// The array form: the status text, then exactly the variant's fields in order.
Result<agent::PollResponse> read_poll_array(Reader& r) {
  // Unlike the object form, the status must come first here, since it decides how many elements
  // follow: none, or three for approved.
  if (auto e = r.enter(); !e) return std::unexpected(e.error());
  r.eat();
  bool first = true;
  // `i` is the number of elements found and `n` the number wanted, both counting the status text.
  auto too_short = [&](std::size_t i, std::size_t n) {
    return r.fix(Reader::custom(fmt::format("invalid length {}, expected tuple variant with {} elements", i, n)));
  };
  auto at_end = detail::next_item(r, first, false);
  if (!at_end) return std::unexpected(at_end.error());
  // An empty array fails with "invalid length 0, expected tuple variant with 1 elements".
  if (*at_end) return std::unexpected(too_short(0, 1));
  auto status = read<std::string>(r);
  if (!status) return std::unexpected(status.error());
  auto kind = poll_status_of(*status);
  if (!kind) return std::unexpected(unknown_status(r, *status));
  agent::PollResponse out{*kind, std::nullopt};
  if (*kind == agent::PollResponse::Status::approved) {
    agent::PollApproved fields;
    // Elements 1, 2 and 3 are the agent id, the token and the account. For ["approved","a"] the
    // loop reads "a" at i = 1 and finds the end at i = 2, so the error says length 2 where 4 was
    // expected.
    for (std::size_t i = 1; i <= 3; ++i) {
      at_end = detail::next_item(r, first, false);
      if (!at_end) return std::unexpected(at_end.error());
      if (*at_end) return std::unexpected(too_short(i, 4));
      // This is the JSON reader's own success-or-error type, not PollResponse::Status. It starts
      // as success, and a failed read in one of the branches replaces it.
      Status st;
      if (i == 1) {
        auto v = read<std::string>(r);
        if (v) fields.agent_id = std::move(*v);
        else st = std::unexpected(v.error());
      } else if (i == 2) {
        auto v = read<std::string>(r);
        if (v) fields.token = std::move(*v);
        else st = std::unexpected(v.error());
      } else {
        auto v = read<api::Account>(r);
        if (v) fields.account = std::move(*v);
        else st = std::unexpected(v.error());
      }
      if (!st) return std::unexpected(st.error());
    }
    out.approved = std::move(fields);
  }
  at_end = detail::next_item(r, first, false);
  if (!at_end) return std::unexpected(at_end.error());
  // One element too many is refused, so ["pending",1] is an error, whereas the object form ignores
  // additional keys.
  if (!*at_end) return std::unexpected(r.error(Code::trailing_characters));
  r.leave();
  if (auto e = detail::end_seq(r); !e) return std::unexpected(e.error());
  if (auto e = r.end(); !e) return std::unexpected(e.error());
  return out;
}

}  // namespace

// Chooses the form by the first character that isn't white space and leaves that character for the
// chosen reader to consume. The object reader also gets the text itself, because it may have to
// read it twice.
template <>
Result<agent::PollResponse> from_json<agent::PollResponse>(std::string_view text) {
  Reader r(text);
  auto c = r.skip_ws();
  // Empty text, or white space alone, ends up here as an early end of input.
  if (!c) return std::unexpected(r.peek_error(Code::eof_while_parsing_value));
  if (*c == '{') return read_poll_object(r, text);
  if (*c == '[') return read_poll_array(r);
  // A bare "pending" string, a number or null is valid JSON but neither form of the union.
  return std::unexpected(r.invalid_type("internally tagged enum PollResponse"));
}

}  // namespace vesk::json
