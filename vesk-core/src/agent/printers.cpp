/*
 * Keeps the known printers and runs a background check task for each record that is added or
 * replaced. upsert_printer stores the record with a cancellation token and spawns
 * printer_check_task with the same token; the task gets an OctoPrint key approved if none is
 * stored, then polls the printer and passes what it learns to set_printer_status. The records are
 * shared under the known_printers lock, which is released before anything is cancelled, published
 * or sent. Replacing or removing a record cancels its token, which is how the old task learns to
 * stop.
 */
#include "agent/printers.hpp"

#include <fmt/format.h>

#include "adapters/octoprint.hpp"
#include "adapters/printer_http.hpp"
#include "agent/scan.hpp"
#include "json/record.hpp"
#include "log/log.hpp"
#include "rt/task.hpp"

namespace vesk::agent {
namespace {

using adapters::AdapterError;
using adapters::AdapterResult;
using adapters::AdapterStatus;
using api::PrinterState;

constexpr std::string_view kSoftware = "OctoPrint";

// Used both for the request to press Allow and for the reason an attempt failed, so the printer
// stays in needs_approval between attempts.
AdapterStatus approval_status(std::string message) {
  AdapterStatus s;
  s.state = PrinterState::needs_approval;
  s.message = std::move(message);
  return s;
}

// Since other kinds start as offline, a first check that fails is no step from reachable to
// offline, and set_printer_status sends no notice for it.
AdapterStatus initial_status(const api::PrinterConfig& config) {
  if (config.kind == api::PrinterKind::bambu_connect) return AdapterStatus{};  // idle, nothing else
  return offline_status("Checking");
}

// One approval attempt: ask for an app token, then poll until OctoPrint decides.
AdapterResult<std::string> request_app_key(AgentShared& agent, const std::string& base,
                                           const rt::CancellationToken& token) {
  // Bounds each request separately, not the wait for the user's decision.
  const auto limit = agent.timings.printer_request;
  http::Request ask("POST", base + "/plugin/appkeys/request");
  ask.json(fmt::format(R"({{"app":"{}"}})", kAppName)).total(limit);
  auto sent = adapters::send_printer_request(*agent.http, std::move(ask), kSoftware, token);
  if (!sent) return std::unexpected(sent.error());
  auto ok = adapters::check_octoprint_response(std::move(*sent));
  if (!ok) return std::unexpected(ok.error());
  auto body = adapters::read_json_body(*ok);
  if (!body) return std::unexpected(adapters::classify_http_error(body.error()));
  const json::Value* app_token = body->find("app_token");
  if (!app_token || !app_token->is_string())
    return std::unexpected(AdapterError::answer("OctoPrint gave no app token"));

  // The token came from the network: encoded, it can only name one path segment.
  const std::string poll_url =
      base + "/plugin/appkeys/request/" + adapters::encode_path_segment(*app_token->as_string());
  // There is no count or deadline here: the loop runs until OctoPrint gives an answer other than
  // 202, a request fails or the token is cancelled.
  for (;;) {
    http::Request poll("GET", poll_url);
    poll.total(limit);
    auto answer = adapters::send_printer_request(*agent.http, std::move(poll), kSoftware, token);
    if (!answer) return std::unexpected(answer.error());
    switch (answer->status) {
      case 202:
        // A false return means the token was cancelled during the pause. approve tells that apart
        // from a real failure by testing the token, not by this text.
        if (!rt::sleep_for(token, agent.timings.approval_poll))
          return std::unexpected(AdapterError::other("cancelled"));
        continue;
      case 200: {
        auto key_body = adapters::read_json_body(*answer);
        if (!key_body) return std::unexpected(adapters::classify_http_error(key_body.error()));
        const json::Value* key = key_body->find("api_key");
        if (!key || !key->is_string()) return std::unexpected(AdapterError::answer("OctoPrint sent no key"));
        return std::string(*key->as_string());
      }
      case 404: return std::unexpected(AdapterError::answer("OctoPrint said no, or nobody pressed Allow in time"));
      default: return std::unexpected(AdapterError::answer(fmt::format("OctoPrint answered {}", answer->status)));
    }
  }
}

// Runs the approval until a key is kept; false when the task is to end.
bool approve(AgentShared& agent, const api::PrinterConfig& config, const rt::CancellationToken& token) {
  // Worked out once, as the task's config never changes. When it fails, no request is made and the
  // loop shows the error again after each pause until the task is cancelled; a corrected config
  // arrives as a new record with a new task.
  const auto base = adapters::printer_base_url(config, 80);
  for (;;) {
    // Carries a bad address over as the key's error, so both kinds of failure share the message
    // and the pause below. The empty success value is only a placeholder that request_app_key's
    // result replaces.
    AdapterResult<std::string> key = base ? AdapterResult<std::string>{} : std::unexpected(base.error());
    if (base) {
      set_printer_status(agent, config.id, approval_status(fmt::format("Press Allow in OctoPrint ({})", *base)));
      key = request_app_key(agent, *base, token);
    }
    if (key) {
      api::Credentials c;
      c.api_key = std::move(*key);
      if (auto saved = save_printer_credentials(*agent.secrets, agent.paths.server_key, config.id, c); !saved) {
        log::get(log::kAgent)->warn("couldn't keep the OctoPrint key: {}", saved.error());
      }
      return true;
    }
    // Tested before the status is set, because after a cancel the id may already belong to a newer
    // record, which this attempt must not mark.
    if (token.is_cancelled()) return false;
    set_printer_status(agent, config.id, approval_status(adapters::fmt_adapter_error(key.error())));
    if (!rt::sleep_for(token, agent.timings.approval_retry)) return false;
  }
}

}  // namespace

AdapterStatus offline_status(std::string message) {
  AdapterStatus s;
  s.state = PrinterState::offline;
  s.message = std::move(message);
  return s;
}

std::expected<void, std::string> save_printer_credentials(store::SecretStore& secrets, std::string_view server_key,
                                                          std::string_view id, const api::Credentials& credentials) {
  auto r = secrets.set(store::printer_key(server_key, id), api::credentials_to_json(credentials));
  if (!r) return std::unexpected(r.error());
  return {};
}

// A failing store, a missing entry and an entry that doesn't parse all give none.
// printer_check_task answers each of them by asking for approval again.
std::optional<api::Credentials> load_printer_credentials(store::SecretStore& secrets, std::string_view server_key,
                                                         std::string_view id) {
  auto text = secrets.get(store::printer_key(server_key, id));
  // The outer test is for a failed store call, the inner one for a call that worked but found no
  // entry.
  if (!text || !*text) return std::nullopt;
  auto c = json::from_json<api::Credentials>(**text);
  if (!c) return std::nullopt;
  return *c;
}

// Reads the credentials from the store at each call, so an adapter made earlier doesn't see a key
// saved later. Without a secret store the adapter is made with no credentials.
std::shared_ptr<adapters::PrinterAdapter> adapter_for_printer(AgentShared& agent, const api::PrinterConfig& config) {
  auto creds =
      agent.secrets ? load_printer_credentials(*agent.secrets, agent.paths.server_key, config.id) : std::nullopt;
  return agent.adapters->make_adapter(config, creds);
}

// Uses the session current at the call; without one nothing is added and the answer is false.
bool upsert_printer(const std::shared_ptr<AgentShared>& agent, const api::PrinterConfig& config, Upsert when) {
  auto session = agent->session_token.get();
  return session && upsert_printer(agent, *session, config, when);
}

// True means a record was stored and its check task started. False means the session is over, or
// the config is unchanged and the caller asked for changes only.
bool upsert_printer(const std::shared_ptr<AgentShared>& agent, const rt::CancellationToken& session,
                    const api::PrinterConfig& config, Upsert when) {
  // A child of the session's token, so the end of the session stops the check, while cancelling
  // this one printer leaves the session alone.
  const rt::CancellationToken token = session.child();
  std::optional<rt::CancellationToken> old;
  {
    // Compare, replace and insert under one hold, so two upserts of one printer can't leave
    // a check task whose record is gone; the session is tested under the same hold.
    auto printers = agent->known_printers.lock();
    if (!session_is_live(*agent, session)) return false;
    auto it = printers->find(config.id);
    if (it != printers->end()) {
      // The running check task and its status stay as they are. With any other `when`, an equal
      // config still restarts the check.
      if (it->second.config == config && when == Upsert::if_changed) return false;
      old = it->second.check_token;
    }
    // Built from scratch, so a replaced printer also loses its earlier status and its notice
    // history.
    KnownPrinter record;
    record.status = initial_status(config);
    record.config = config;
    record.check_token = token;
    (*printers)[config.id] = std::move(record);
  }
  // Cancelled only once the new record is in place and the lock is released. The old task tests
  // its token after each answer, so its late result is dropped rather than written to the new
  // record.
  if (old) old->cancel();
  publish_status(*agent);
  // Returning true marks the counter as modified every time, so watchers wake for each upsert.
  agent->printers_changed.send_if_modified([](std::uint64_t& n) { return ++n, true; });
  agent->report_wake.notify_one();
  rt::spawn("printer-check", [agent, config, token] { printer_check_task(agent, config, token); });
  return true;
}

// The record goes first, so a status still on its way from the check task finds no printer and is
// ignored. The stored key is removed even when no record had this id.
void remove_printer(AgentShared& agent, const std::string& id) {
  std::optional<rt::CancellationToken> old;
  {
    auto printers = agent.known_printers.lock();
    if (auto it = printers->find(id); it != printers->end()) {
      old = it->second.check_token;
      printers->erase(it);
    }
  }
  if (old) old->cancel();
  // The result is dropped on purpose: the printer is already gone from the list, whatever the
  // store answers.
  if (agent.secrets) (void)agent.secrets->remove(store::printer_key(agent.paths.server_key, id));
  publish_status(agent);
  agent.report_wake.notify_one();
}

// The configs are copied out first, so the known_printers and status locks are never held together
// here.
void refilter_discovered(AgentShared& agent) {
  std::vector<api::PrinterConfig> known;
  {
    auto printers = agent.known_printers.lock();
    for (const auto& [id, p] : *printers) known.push_back(p.config);
  }
  {
    auto status = agent.status.lock();
    status->discovered = filter_known_printers(std::move(status->discovered), known);
  }
  publish_status(agent);
}

// Records a check's result and tells others only when something changed. An id that is no longer
// known is ignored, so a removed printer can't come back through a late status.
void set_printer_status(AgentShared& agent, const std::string& id, AdapterStatus status) {
  std::optional<std::string> notice_for;
  bool changed = false;
  {
    auto printers = agent.known_printers.lock();
    auto it = printers->find(id);
    if (it == printers->end()) return;
    KnownPrinter& p = it->second;
    if (status.state == PrinterState::offline) {
      const auto now = agent.now_clock().steady_now();
      const bool spaced =
          !p.last_unreachable_notice || now - *p.last_unreachable_notice > agent.timings.unreachable_notice_spacing;
      // A notice needs a printer that was reachable, a step into offline rather than a repeat of
      // it, and enough time since the last notice. With a spacing of 60 seconds, a printer lost at
      // 0 s gives a notice, lost again at 50 s gives none, and lost once more at 61 s gives one,
      // because only a sent notice moves the time.
      if (p.was_reachable && p.status.state != PrinterState::offline && spaced) {
        p.last_unreachable_notice = now;
        notice_for = p.config.name;
      }
    } else {
      // Any state but offline counts, needs_approval included.
      p.was_reachable = true;
    }
    // Has to be compared before the move on the next line replaces the old status.
    changed = !(status == p.status);
    p.status = std::move(status);
  }
  if (notice_for) {
    agent.notices.send(Notice{fmt::format("Couldn't reach {}", *notice_for),
                              "Check that it's on and on the same network as this computer."});
  }
  // Repeated polls with the same result publish nothing and don't wake the report loop.
  if (changed) {
    publish_status(agent);
    agent.report_wake.notify_one();
  }
}

void printer_check_task(std::shared_ptr<AgentShared> agent, api::PrinterConfig config, rt::CancellationToken token) {
  if (config.kind == api::PrinterKind::octoprint) {
    auto creds =
        agent->secrets ? load_printer_credentials(*agent->secrets, agent->paths.server_key, config.id) : std::nullopt;
    if (!creds || !creds->api_key) {
      if (!approve(*agent, config, token)) return;
    }
  }
  // Made after the approval step, so that it reads the store again and can find a key saved there.
  auto adapter = adapter_for_printer(*agent, config);
  // For such a printer the task ends here, and the record keeps the status it started with.
  if (!adapter->reports_status()) return;
  for (;;) {
    // The result has two layers: the outer one is empty when the time bound passed, the inner one
    // holds the adapter's status or error. The lambda holds its own reference to the adapter,
    // which keeps the adapter alive as long as the call needs it.
    auto result = adapters::with_printer_timeout<AdapterStatus>(
        [adapter](const rt::CancellationToken& t) { return adapter->status(t); }, token,
        agent->timings.printer_status_bound);
    // Cancelled while asking: the answer is only the abort, and the printer may already have a
    // new record whose own check is under way.
    if (token.is_cancelled()) return;
    AdapterStatus status;
    if (!result) {
      status = offline_status("The printer didn't answer");
    } else if (!*result) {
      status = offline_status(adapters::fmt_adapter_error(result->error()));
    } else {
      status = std::move(**result);
    }
    // Worked out before the status is moved away on the next line. A paused job counts as busy and
    // is polled at the same pace as a printing one.
    const bool busy = status.state == PrinterState::printing || status.state == PrinterState::paused;
    set_printer_status(*agent, config.id, std::move(status));
    if (!rt::sleep_for(token, busy ? agent->timings.printer_poll_busy : agent->timings.printer_poll_idle)) return;
  }
}

}  // namespace vesk::agent
