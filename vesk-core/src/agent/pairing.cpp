#include "agent/pairing.hpp"

#include <condition_variable>
#include <mutex>

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <qrcodegen.hpp>

#include "agent/lifecycle.hpp"
#include "http/url.hpp"
#include "log/log.hpp"
#include "rt/task.hpp"
#include "store/secrets.hpp"

namespace vesk::agent {

namespace {

using std::chrono::steady_clock;

// `start` plus `count` times `unit`, held at the clock's end instead of overflowing.
steady_clock::time_point saturating_after(steady_clock::time_point start, rt::Duration unit, std::uint64_t count) {
  const auto max = steady_clock::time_point::max();
  const auto unit_ticks = std::chrono::duration_cast<steady_clock::duration>(unit).count();
  if (unit_ticks <= 0) return start;
  const auto room = (max - start).count();
  // Dividing the room avoids the overflow that multiplying first could cause. With 95 ticks left
  // and a unit of 10 the quotient is 9: a count of 9 gives start + 90, a count of 10 gives max.
  if (count > static_cast<std::uint64_t>(room / unit_ticks)) return max;
  return start + steady_clock::duration(unit_ticks * static_cast<steady_clock::rep>(count));
}

std::uint64_t unix_seconds_now(const rt::Clock& clock) {
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // max - b can't wrap, while a + b could: with a = max - 5, a b of 5 gives exactly max and a b of
  // 10 is held there.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

void apply_pairing_error(AgentStatus& status, std::string_view text) {
  status.link = api::LinkState::unlinked;
  status.pairing.reset();
  status.pairing_error = std::string(text);
}

// Whether `token` is still the attempt in `pairing_token`, uncancelled.
bool is_current(const std::optional<rt::CancellationToken>& slot, const rt::CancellationToken& token) {
  return slot && slot->same_as(token) && !token.is_cancelled();
}

// The end of an attempt by the poll task: only the newest attempt may change the status. The
// check and the change happen under `status` (with `pairing_token` inside it), so a newer
// attempt that starts meanwhile is never overwritten.
void end_attempt(AgentShared& agent, const rt::CancellationToken& token, std::string_view error) {
  bool changed = false;
  {
    auto status = agent.status.lock();
    auto slot = agent.pairing_token.lock();
    if (is_current(*slot, token)) {
      apply_pairing_error(*status, error);
      changed = true;
    }
  }
  if (changed) publish_status(agent);
}

bool still_current(AgentShared& agent, const rt::CancellationToken& token) {
  auto slot = agent.pairing_token.lock();
  return is_current(*slot, token);
}

// Keeps the token in the secret store on a task of its own, so Cancel ends the wait at once
// however long the store takes (the keychain bounds each call itself). None when cancelled.
std::optional<std::expected<void, store::SecretError>> store_token(AgentShared& a, const rt::CancellationToken& token,
                                                                   const std::string& value) {
  // A missing store is an error, not the empty result, because approve treats empty as cancelled
  // and would end without a message.
  if (!a.secrets) return std::expected<void, store::SecretError>(std::unexpected("no secret store"));
  struct Outcome {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::optional<std::expected<void, store::SecretError>> result;
  };
  // Shared with the task, since a cancelled wait returns while the store may still be working, and
  // the task then writes its result into an Outcome nobody waits for.
  auto outcome = std::make_shared<Outcome>();
  rt::spawn("store-token", [secrets = a.secrets, key = store::token_key(a.paths.server_key), value, outcome] {
    auto r = secrets->set(key, value);
    std::lock_guard lock(outcome->mutex);
    outcome->result = std::move(r);
    outcome->cv.notify_all();
  });
  std::unique_lock lock(outcome->mutex);
  outcome->cv.wait(lock, token.stop_token(), [&] { return outcome->result.has_value(); });
  if (token.is_cancelled()) return std::nullopt;
  return std::move(outcome->result);
}

void approve(const std::shared_ptr<AgentShared>& agent, const rt::CancellationToken& token, PollApproved approved) {
  auto& a = *agent;
  auto saved = store_token(a, token, approved.token);
  // Cancelled while the store worked: the attempt ends as Cancel left it, nothing is linked.
  if (!saved || !still_current(a, token)) return;
  auto& stored = *saved;
  if (!stored) {
    end_attempt(a, token, fmt::format("Couldn't save the link: {}", stored.error()));
    return;
  }
  {
    // The attempt's end is decided here, under `status` with `pairing_token` inside, as Cancel
    // and a newer attempt decide theirs: a Cancel that comes first leaves nothing linked, one
    // that comes after finds the attempt over.
    auto status = a.status.lock();
    auto slot = a.pairing_token.lock();
    if (!is_current(*slot, token) || status->link != api::LinkState::pairing) return;
    status->link = api::LinkState::linked;
    status->pairing.reset();
    status->pairing_error.reset();
    status->account = approved.account.name;
    status->unlinked_by_server = false;
  }
  update_settings(a, [&](store::Config& config) {
    config.agent_id = approved.agent_id;
    config.account = approved.account;
  });
  a.api->set_token(approved.token);
  publish_status(a);
  start_linked_tasks(agent);
}

}  // namespace

std::expected<PairResponse, api::ApiError> post_pair(const api::ApiClient& api, std::string_view device_name,
                                                     std::string_view version) {
  PairRequest request{std::string(device_name), std::string(kPairPlatform), std::string(version)};
  return api.json_exchange<PairResponse>("POST", "/api/vesk/pair", json::to_json(request), false);
}

std::expected<PollResponse, api::ApiError> post_pair_poll(const api::ApiClient& api, std::string_view pair_id,
                                                          std::string_view poll_secret) {
  PollRequest request{std::string(pair_id), std::string(poll_secret)};
  auto answer = api.json_exchange<PollResponse>("POST", "/api/vesk/pair/poll", json::to_json(request), false);
  if (answer) return answer;
  switch (answer.error().kind) {
    case api::ApiError::Kind::not_found:
    case api::ApiError::Kind::gone: return PollResponse{PollResponse::Status::expired, std::nullopt};
    case api::ApiError::Kind::unexpected:
      return std::unexpected(api::ApiError::unexpected(std::string(kPairingAnswer)));
    default: return answer;
  }
}

std::string qr_svg(std::string_view text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  std::vector<QrSegment> segments;
  try {
    if (text.find('\0') == std::string_view::npos) {
      segments = QrSegment::makeSegments(std::string(text).c_str());
    } else {
      segments.push_back(QrSegment::makeBytes(std::vector<std::uint8_t>(text.begin(), text.end())));
    }
    const auto qr = QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, QrCode::MIN_VERSION, QrCode::MAX_VERSION, -1,
                                           /*boostEcl=*/false);
    const int modules = qr.getSize();
    const int side = modules * 8;
    std::string out = fmt::format(
        "<?xml version=\"1.0\" standalone=\"yes\"?>"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
        "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
        "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"#fff\"/><path fill=\"#000\" d=\"",
        side);
    for (int row = 0; row < modules; ++row) {
      for (int col = 0; col < modules; ++col) {
        if (!qr.getModule(col, row)) continue;
        const int x = col * 8;
        const int y = row * 8;
        fmt::format_to(std::back_inserter(out), "M{0} {1}h8v8H{0}V{1}", x, y);
      }
    }
    out += "\"/></svg>";
    return out;
  } catch (const std::length_error&) {
    // Too long for the largest QR code: the pairing goes on without a picture.
    return {};
  }
}

void set_pairing_error(AgentShared& agent, std::string_view text) {
  auto status = agent.status.lock();
  apply_pairing_error(*status, text);
}

void cancel_pairing(AgentShared& agent) {
  std::optional<rt::CancellationToken> token;
  {
    // Taken out under `status` so a pairing that starts meanwhile is either cancelled here
    // whole or left showing whole.
    auto status = agent.status.lock();
    auto slot = agent.pairing_token.lock();
    // Emptying the slot already makes is_current fail for the old attempt, so end_attempt can't
    // write an error over the state set here, even before the token is cancelled below.
    token = std::exchange(*slot, std::nullopt);
    if (status->link == api::LinkState::pairing) {
      status->link = api::LinkState::unlinked;
      status->pairing.reset();
    }
  }
  if (token) token->cancel();
  publish_status(agent);
}

std::expected<PairingInfo, std::string> begin_pairing(const std::shared_ptr<AgentShared>& agent) {
  auto& a = *agent;
  // A second link would replace the session under the running work; an unlink comes first.
  if (is_linked(a)) return std::unexpected(std::string(kAlreadyLinked));
  std::optional<rt::CancellationToken> earlier;
  {
    auto slot = a.pairing_token.lock();
    earlier = std::exchange(*slot, std::nullopt);
  }
  if (earlier) earlier->cancel();

  auto pair = post_pair(*a.api, a.device_name, a.version);
  if (!pair) return std::unexpected(pair.error().text());

  auto url = http::Url::parse(pair->verification_url);
  if (!url || !url->is_web()) return std::unexpected(std::string(kNotAWebPage));

  PairingInfo info{
      .code = pair->code,
      .verification_url = pair->verification_url,
      .qr_svg = qr_svg(pair->verification_url),
      .expires_at_unix = saturating_add(unix_seconds_now(a.now_clock()), pair->expires_in),
  };

  rt::CancellationToken token;  // no parent: stopping the agent doesn't end a pairing
  std::optional<rt::CancellationToken> found;
  {
    // The shown attempt and the stored token change together, so the status always shows the
    // attempt whose poll task may end it.
    auto status = a.status.lock();
    // Linked meanwhile (an attempt approved while this one asked the service): tested with
    // the change, so a linked computer never shows a pairing.
    if (status->link == api::LinkState::linked) return std::unexpected(std::string(kAlreadyLinked));
    auto slot = a.pairing_token.lock();
    found = std::exchange(*slot, token);
    status->link = api::LinkState::pairing;
    status->pairing = info;
    status->pairing_error.reset();
    status->unlinked_by_server = false;
  }
  if (found) found->cancel();
  publish_status(a);

  rt::spawn("pairing-poll", [agent, response = *pair, token] { poll_pairing(agent, response, token); });
  return info;
}

void poll_pairing(std::shared_ptr<AgentShared> agent, PairResponse pairing, rt::CancellationToken token) {
  auto& a = *agent;
  const auto second = a.timings.pairing_second;
  const auto deadline = saturating_after(steady_clock::now(), second, std::max<std::uint64_t>(pairing.expires_in, 1));
  const auto interval = pairing.interval_or_default();
  const auto period =
      second * static_cast<rt::Duration::rep>(interval == 0 ? 1 : std::min<std::uint64_t>(interval, 10));

  while (true) {
    if (token.wait_for(period)) return;
    if (steady_clock::now() > deadline) {
      end_attempt(a, token, "expired");
      return;
    }
    auto answer = post_pair_poll(*a.api, pairing.pair_id, pairing.poll_secret);
    if (!still_current(a, token)) return;
    if (!answer) {
      log::get(log::kAgent)->debug("pairing poll: {}", answer.error().text());
      continue;
    }
    switch (answer->status) {
      case PollResponse::Status::pending: continue;
      case PollResponse::Status::denied: end_attempt(a, token, "denied"); return;
      case PollResponse::Status::expired: end_attempt(a, token, "expired"); return;
      case PollResponse::Status::approved: approve(agent, token, std::move(*answer->approved)); return;
    }
  }
}

}  // namespace vesk::agent
