/*
 * Collects service announcements for a set time, then finds out over HTTP which of them are
 * printers. browse_mdns() drains one receiver per browsed type into a map by address and port, so
 * a device announced under two types on one port gives one result. probe_service() takes one such
 * result and turns the answers to one or two GETs into a DiscoveredPrinter. The two share no
 * state: the MdnsService is all that passes between them.
 */
#include "discovery/mdns.hpp"

#include <map>
#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vesk::discovery {
namespace {

using Clock = std::chrono::steady_clock;

// One pass from left to right: text already put in is not searched again. from must not be empty,
// or the search would never move on.
std::string replace_all(const std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t i = 0;
  for (;;) {
    const auto at = s.find(from, i);
    if (at == std::string::npos) break;
    out.append(s, i, at - i).append(to);
    i = at + from.size();
  }
  out.append(s, i);
  return out;
}

bool visible_ascii(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

// The body is still unread in stream, so a caller that needs only the status or a header never
// waits for it.
struct Answer {
  std::uint16_t status = 0;
  std::optional<std::string> www_authenticate;
  std::optional<http::Stream> stream;
};

// A GET limited in time; nothing when no valid HTTP answer came.
std::optional<Answer> get(const http::Client& client, const std::string& url, const ProbeOptions& o,
                          const rt::CancellationToken& token) {
  http::Request req("GET", url);
  req.total(o.request_limit).connect(o.request_limit);
  req.max_body = o.max_body;
  // A device found on the network may be no printer at all: nothing is kept open to it.
  req.keep_connection = false;
  auto s = client.open(std::move(req), token);
  if (!s) return std::nullopt;
  Answer a;
  a.status = s->status();
  a.www_authenticate = s->header("www-authenticate");
  a.stream.emplace(std::move(*s));
  return a;
}

}  // namespace

// "My\.Box._http._tcp.local." under "_http._tcp.local." gives "My.Box".
std::string instance_name(std::string_view fullname, std::string_view service_type) {
  std::string_view n = fullname;
  if (n.ends_with(service_type)) n.remove_suffix(service_type.size());
  while (n.ends_with('.')) n.remove_suffix(1);
  // Labels are raw bytes on the wire; the name is shown, reported and logged as text.
  return replace_all(replace_all(vesk::text::utf8_lossy(n), "\\.", "."), "\\\\", "\\");
}

std::vector<MdnsService> browse_mdns(std::chrono::milliseconds duration, const BrowseOptions& options,
                                     const rt::CancellationToken& token) {
  auto browser = MdnsBrowser::create(options.querier);
  if (!browser) {
    log::get(log::kMdns)->warn("mDNS unavailable: {}", browser.error());
    return {};
  }
  std::vector<std::pair<std::string_view, std::shared_ptr<MdnsReceiver>>> receivers;
  for (auto type : kBrowsedTypes) {
    // A type that can't be browsed is left out and the others go on.
    if (auto r = (*browser)->browse(type)) receivers.emplace_back(type, std::move(*r));
  }

  std::map<std::pair<Ipv4, std::uint16_t>, MdnsService> found;
  // A service under a specific type holds its slot for good; one under kHttpType gives way to
  // whatever comes next for the same address and port. Services without an IPv4 address are
  // skipped.
  auto handle = [&](std::string_view type, const ResolvedService& s) {
    if (s.ipv4.empty()) return;
    const auto slot = std::pair{s.ipv4.front(), s.port};
    if (auto it = found.find(slot); it != found.end() && it->second.service_type != kHttpType) return;
    found.insert_or_assign(slot,
                           MdnsService{instance_name(s.fullname, type), std::string(type), s.port, s.ipv4.front()});
  };

  const auto deadline = Clock::now() + duration;
  while (Clock::now() < deadline) {
    for (auto& [type, r] : receivers) {
      while (auto s = r->try_recv()) handle(type, *s);
    }
    if (!rt::sleep_for(token, options.poll)) break;
  }

  for (auto type : kBrowsedTypes) (void)(*browser)->stop_browse(type);
  (*browser)->shutdown();

  // The map makes the order stable: by address, then by port.
  std::vector<MdnsService> out;
  out.reserve(found.size());
  for (auto& [slot, s] : found) out.push_back(std::move(s));
  return out;
}

// The key joins kind, address and port, so a device that gets a new address gets a new key.
api::DiscoveredPrinter discovered_from_service(const MdnsService& service, api::PrinterKind kind, api::Needs needs) {
  api::DiscoveredPrinter p;
  const std::string host = ipv4_text(service.address);
  p.key = fmt::format("{}:{}:{}", api::to_wire(kind), host, service.port);
  p.kind = kind;
  p.name = service.name;
  p.host = host;
  p.port = service.port;
  p.needs = needs;
  return p;
}

std::string service_base_url(const MdnsService& service) {
  const std::string host = ipv4_text(service.address);
  return service.port == 80 ? fmt::format("http://{}", host) : fmt::format("http://{}:{}", host, service.port);
}

// A service of kMoonrakerType is settled by one request. Others are first asked for /api/version,
// and only kOctoprintType goes on to a second request; no answer to the first ends the probe.
std::optional<api::DiscoveredPrinter> probe_service(const http::Client& client, const MdnsService& service,
                                                    const ProbeOptions& options, const rt::CancellationToken& token) {
  const std::string base = service_base_url(service);
  using api::Needs;
  using api::PrinterKind;

  if (service.service_type == kMoonrakerType) {
    auto a = get(client, base + "/server/info", options, token);
    if (!a) return std::nullopt;
    if (a->status >= 200 && a->status <= 299)
      return discovered_from_service(service, PrinterKind::moonraker, Needs::nothing);
    // Refused without credentials, but still an answer from the announced service, so it is kept
    // and marked as needing a key.
    if (a->status == 401 || a->status == 403) {
      return discovered_from_service(service, PrinterKind::moonraker, Needs::api_key);
    }
    return std::nullopt;
  }

  {
    auto a = get(client, base + "/api/version", options, token);
    if (!a) return std::nullopt;
    if (a->www_authenticate && visible_ascii(*a->www_authenticate)) {
      const std::string& v = *a->www_authenticate;
      const bool digest = text::ascii_lower(text::trim_white_space_start(v)).starts_with("digest");
      // Many devices ask for digest authentication, so a second sign is needed: "Printer API" in
      // the challenge or, in any letter case, "prusa" in the announced name.
      if (digest && (v.find("Printer API") != std::string::npos ||
                     text::ascii_lower(service.name).find("prusa") != std::string::npos)) {
        return discovered_from_service(service, PrinterKind::prusalink, Needs::password);
      }
    }
    if (a->status >= 200 && a->status <= 299) {
      auto body = a->stream->read_up_to(options.max_body, token);
      // A failed read counts as an empty body, so the probe goes on instead of ending here.
      std::string b = body ? std::move(*body) : std::string();
      if (b.size() > options.max_body) b.resize(options.max_body);
      if (vesk::text::utf8_lossy(b).find("PrusaLink") != std::string::npos) {
        return discovered_from_service(service, PrinterKind::prusalink, Needs::nothing);
      }
    }
  }

  if (service.service_type == kOctoprintType) {
    auto a = get(client, base + "/plugin/appkeys/probe", options, token);
    if (a && a->status == 204) return discovered_from_service(service, PrinterKind::octoprint, Needs::approval);
  }
  return std::nullopt;
}

}  // namespace vesk::discovery
