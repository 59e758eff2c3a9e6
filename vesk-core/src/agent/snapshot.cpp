/*
 * Writes a StateSnapshot or a PairingInfo as JSON text, streaming each field through nested
 * writers into one string, and defines when two printer rows are equal. The order of the calls is
 * the order of the keys. Both public writers go through write_pairing, so a pairing has the same
 * fields in either.
 */
#include "agent/snapshot.hpp"

#include <cmath>

#include "json/writer.hpp"

namespace vesk::agent {
namespace {

// Progress as its JSON would read: a non-finite value is written as null.
std::optional<double> json_progress(std::optional<double> p) {
  // Two optionals holding NaN are unequal, so without this a snapshot with such a progress would
  // differ from its own copy.
  if (p && !std::isfinite(*p)) return std::nullopt;
  return p;
}

// Writes into an object the caller has already opened, so it serves both the top-level and the
// nested form.
void write_pairing(json::ObjectWriter& o, const PairingInfo& p) {
  json::write_text_field(o, "code", p.code);
  json::write_text_field(o, "verificationUrl", p.verification_url);
  json::write_text_field(o, "qrSvg", p.qr_svg);
  json::write_integer_field(o, "expiresAtUnix", p.expires_at_unix);
}

}  // namespace

// The defaulted comparison of StateSnapshot relies on this for its printers. A NaN progress equals
// an absent one, while 0.0 does not.
bool operator==(const PrinterStatus& a, const PrinterStatus& b) {
  return a.id == b.id && a.name == b.name && a.kind == b.kind && a.model == b.model && a.state == b.state &&
         json_progress(a.progress) == json_progress(b.progress) && a.time_left_seconds == b.time_left_seconds &&
         a.job_name == b.job_name && a.message == b.message;
}

std::string write_pairing_info(const PairingInfo& pairing) {
  std::string out;
  {
    // No call closes the object; that is left to the end of the writer's scope, which is why the
    // block ends before `out` is returned.
    json::ObjectWriter o(out);
    write_pairing(o, pairing);
  }
  return out;
}

std::string write_state_snapshot(const StateSnapshot& s) {
  std::string out;
  {
    json::ObjectWriter o(out);
    json::write_text_field(o, "server", s.server);
    json::write_text_field(o, "deviceName", s.device_name);
    api::write_enum_field(o, "link", s.link);
    if (s.pairing) {
      // The nested writer's scope ends with this branch, before `o` gets its next key.
      auto p = o.object("pairing");
      write_pairing(p, *s.pairing);
    } else {
      // An absent pairing still writes its key, with null, so readers find "pairing" either way.
      o.null("pairing");
    }
    json::write_optional_text_field(o, "pairingError", s.pairing_error);
    if (s.account) {
      auto a = o.object("account");
      // The account is a bare string in the snapshot but an object in the JSON: "Workshop" becomes
      // {"name":"Workshop"}.
      json::write_text_field(a, "name", *s.account);
    } else {
      o.null("account");
    }
    api::write_enum_field(o, "connection", s.connection);
    {
      // The block ends the array before "discovered" is written, and `e` ends with each pass,
      // before the next printer's object opens.
      auto printers = o.array("printers");
      for (const auto& p : s.printers) {
        auto e = printers.object();
        json::write_text_field(e, "id", p.id);
        json::write_text_field(e, "name", p.name);
        api::write_printer_kind_field(e, "kind", p.kind);
        json::write_optional_text_field(e, "model", p.model);
        api::write_printer_state_field(e, "state", p.state);
        json::write_optional_number_field(e, "progress", p.progress);
        json::write_optional_integer_field(e, "timeLeftSeconds", p.time_left_seconds);
        json::write_optional_text_field(e, "jobName", p.job_name);
        json::write_optional_text_field(e, "message", p.message);
      }
    }
    // `o` writes only the key here; the value that follows comes from the api function.
    api::write_discovered_printers(o.key("discovered"), s.discovered);
    json::write_bool_field(o, "scanning", s.scanning);
    json::write_bool_field(o, "scannedOnce", s.scanned_once);
    json::write_bool_field(o, "bambuConnect", s.bambu_connect);
    json::write_bool_field(o, "bambuConnectForThisOs", s.bambu_connect_for_this_os);
    api::write_slicers_field(o, "slicers", s.slicers);
    json::write_bool_field(o, "unlinkedByServer", s.unlinked_by_server);
    json::write_integer_field(o, "activeJobs", s.active_jobs);
  }
  return out;
}

}  // namespace vesk::agent
