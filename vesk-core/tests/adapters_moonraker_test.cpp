// Moonraker over real HTTP against the fake printer.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "adapters/moonraker.hpp"
#include "adapters/printer_http.hpp"
#include "adapters_test_util.hpp"
#include "fakes/fake_printers.hpp"

namespace vesk::adapters {
namespace {

using State = api::PrinterState;

// Klipper's webhooks after M112, and the one line the user is shown of it.
constexpr const char* kKlipperShutdown =
    R"({"state":"shutdown","state_message":"Shutdown due to M112 command\nOnce the underlying issue is corrected, use the\n\"FIRMWARE_RESTART\" command to reset the firmware, reload the\nconfig, and restart the host software.\nPrinter is shutdown\n"})";
// The expected one-line form of the text above: each line break, the one before the quoted command
// too, becomes a single space, the final newline goes, and the inner quotes stay. Status and
// upload tests both compare against it, so it must change together with kKlipperShutdown.
constexpr const char* kShutdownLine =
    "Shutdown due to M112 command Once the underlying issue is corrected, use the \"FIRMWARE_RESTART\" command to reset "
    "the firmware, reload the config, and restart the host software. Printer is shutdown";

// Builds the status object the fake printer serves. The arguments are raw JSON and are pasted in
// unescaped, so each has to be valid JSON by itself. An empty string leaves the key out
// altogether, which is how a case says that Klipper did not report that object; three empty
// strings give "{}".
std::string objects(const std::string& webhooks, const std::string& print_stats, const std::string& sdcard) {
  std::string out = "{";
  bool first = true;
  auto add = [&](const char* key, const std::string& v) {
    // Returning before the comma is written keeps the output valid when an earlier object is left
    // out: with no webhooks the text starts with print_stats and has no leading comma.
    if (v.empty()) return;
    if (!first) out += ",";
    first = false;
    // The key gets quotes and the value does not, because the value is already a JSON object.
    out += std::string("\"") + key + "\":" + v;
  };
  add("webhooks", webhooks);
  add("print_stats", print_stats);
  add("virtual_sdcard", sdcard);
  return out + "}";
}

// Each case swaps the objects on one fake printer and polls the same adapter again. Webhooks is
// judged first: while it reports startup, shutdown or error, print_stats and the progress are
// ignored, so a print that was running does not show through. With webhooks ready, absent or
// without a readable state, print_stats decides.
TEST(Moonraker, StateMapping) {
  const std::string ready = R"({"state":"ready"})";
  struct Case {
    std::string objects;
    // Compared as a whole, so a field left at its default here must be left unset by the adapter
    // too. An empty state_message is expected as "", while a missing one leaves the message at the
    // default. Time left is elapsed / progress - elapsed, cut to whole seconds: 100.9 / 0.25 -
    // 100.9 = 302.7 gives 302.
    AdapterStatus expected;
  } cases[] = {
      {objects(R"({"state":"startup"})", R"({"state":"printing","filename":"a.gcode"})", R"({"progress":0.5})"),
       make(State::offline, {}, {}, {}, "Klipper is starting")},
      {objects(R"({"state":"shutdown","state_message":"Emergency stop"})",
               R"({"state":"printing","filename":"a.gcode"})", ""),
       make(State::error, {}, {}, {}, "Emergency stop")},
      {objects(R"({"state":"error","state_message":""})", "", ""), make(State::error, {}, {}, {}, "")},
      // Klipper's shutdown text as it sends it: hard-wrapped lines with a trailing newline.
      {objects(kKlipperShutdown, "", ""), make(State::error, {}, {}, {}, kShutdownLine)},
      {objects(ready, R"({"state":"paused","message":"Filament\nrunout\n"})", ""),
       make(State::paused, {}, {}, {}, "Filament runout")},
      {objects(R"({"state":"error"})", "", ""), make(State::error)},
      {objects(ready, R"({"state":"printing","print_duration":600,"filename":"a.gcode"})", R"({"progress":0.5})"),
       make(State::printing, 0.5, 600, {}, {}, "a.gcode")},
      {objects(ready, R"({"state":"printing","print_duration":600})", R"({"progress":0.005})"),
       make(State::printing, 0.005)},
      {objects(ready, R"({"state":"printing","print_duration":0})", R"({"progress":0.5})"), make(State::printing, 0.5)},
      {objects(ready, R"({"state":"printing","print_duration":600})", ""), make(State::printing)},
      {objects(ready, R"({"state":"paused","print_duration":100.9,"message":"M600"})", R"({"progress":0.25})"),
       make(State::paused, 0.25, 302, {}, "M600")},
      {objects(ready, R"({"state":"printing","print_duration":900})", R"({"progress":5.5})"),
       make(State::printing, 1.0, 0)},  // progress clamped to 0..1
      {objects(ready, R"({"state":"paused","print_duration":900})", R"({"progress":-0.25})"), make(State::paused, 0.0)},
      {objects(ready, R"({"state":"complete"})", R"({"progress":1.02})"),
       make(State::finished, 1.0, {}, PrintOutcome::done)},
      {objects(ready, R"({"state":"complete","filename":"a.gcode"})", R"({"progress":1.0})"),
       make(State::finished, 1.0, {}, PrintOutcome::done, {}, "a.gcode")},
      {objects(ready, R"({"state":"error","message":"Heater failed"})", R"({"progress":0.3})"),
       make(State::error, {}, {}, PrintOutcome::failed, "Heater failed")},
      {objects(ready, R"({"state":"cancelled"})", R"({"progress":0.3})"),
       make(State::idle, {}, {}, PrintOutcome::cancelled)},
      {objects(ready, R"({"state":"standby","filename":"","message":""})", R"({"progress":0})"), make(State::idle)},
      {objects("", R"({"state":"printing","print_duration":10})", R"({"progress":0.5})"),
       make(State::printing, 0.5, 10)},
      {objects(R"({"state":7})", R"({"state":"complete"})", ""), make(State::finished, {}, {}, PrintOutcome::done)},
      {"{}", make(State::idle)},
  };
  fakes::FakeMoonraker printer;
  // No key is configured, which the header check after the loop relies on.
  MoonrakerAdapter adapter(printer.base_url(), std::nullopt, make_printer_http_client());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.objects);
    printer.set_objects_json(c.objects);
    // The ASSERT on the next line has to come before the dereference: reading the value of a
    // result that holds an error is undefined behaviour.
    auto s = adapter.status({});
    ASSERT_TRUE(s.has_value()) << fmt_adapter_error(s.error());
    EXPECT_EQ(*s, c.expected);
  }
  auto reqs = printer.requests();
  ASSERT_FALSE(reqs.empty());
  // The target is compared as one string, so the order of the three object names matters as well
  // as their presence.
  EXPECT_EQ(reqs[0].target, "/printer/objects/query?print_stats&virtual_sdcard&webhooks");
  EXPECT_FALSE(reqs[0].has_header("X-Api-Key"));

  // A missing result level reads as empty.
  fakes::ScriptedAnswer bare;
  // Valid JSON with no "result" key, so none of the three objects can be looked up. That must read
  // like the empty object, as an idle printer, and not as an error.
  bare.body = R"({"other":1})";
  printer.push_answer("GET", "/printer/objects/query", bare);
  auto s = adapter.status({});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, make(State::idle));
}

// The estimate is elapsed / progress - elapsed, turned into an unsigned count of seconds.
// Converting a negative, NaN or too large double to an integer is undefined behaviour in C++, so
// each of these inputs needs an answer of its own.
TEST(Moonraker, TimeLeftNeverOverflows) {
  // 600 / 0.5 - 600 = 600: half done after ten minutes leaves ten minutes.
  EXPECT_EQ(moonraker_time_left(0.5, 600), 600u);
  // Progress this small gives no estimate, since dividing by it would magnify any error a
  // hundredfold. 0.01 itself is still excluded; 0.02 below is accepted.
  EXPECT_EQ(moonraker_time_left(0.01, 600), std::nullopt);
  // With no time elapsed the formula would give 0 seconds left for a print that is half done, so
  // there is no estimate. A negative duration is treated the same way.
  EXPECT_EQ(moonraker_time_left(0.5, 0), std::nullopt);
  EXPECT_EQ(moonraker_time_left(0.5, -1), std::nullopt);
  // Unbounded, 100 / 2.0 - 100 would be -50; the answer stops at 0 and does not wrap round to a
  // huge unsigned number.
  EXPECT_EQ(moonraker_time_left(2.0, 100), 0u);
  // 1e300 / 0.02 - 1e300 is about 4.9e301, far past the largest 64-bit value of about 1.8e19, so
  // the result is held at that maximum.
  EXPECT_EQ(moonraker_time_left(0.02, 1e300), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(moonraker_time_left(0.02, std::numeric_limits<double>::infinity()), std::nullopt);  // inf - inf
  // NaN makes every ordered comparison false, so a check written as "too small, return" would let
  // it through.
  EXPECT_EQ(moonraker_time_left(std::nan(""), 100), std::nullopt);
}

// A send is two requests: the state query, then a multipart form whose fields tell Moonraker where
// to store the file and to print it. The fake's default objects let the print start.
TEST(Moonraker, UploadChecksTheStateFirstThenSendsTheForm) {
  fakes::FakeMoonraker printer;
  printer.set_api_key("mk");
  TempDir dir;
  MoonrakerAdapter adapter(printer.base_url(), "mk", make_printer_http_client());
  // The name on disk differs from the name passed to send, so the check on the form's filename
  // shows that the argument is used and not the path.
  auto file = write_file(dir.path() / "f.gcode", "G28\n");
  auto sent = adapter.send(file, "my print.gcode", {});
  ASSERT_TRUE(sent.has_value()) << fmt_adapter_error(sent.error());
  EXPECT_EQ(*sent, Handover::started);
  auto reqs = printer.requests();
  // An ASSERT, because the lines below index both requests; a short list would otherwise be read
  // out of bounds. The same holds for the count of parts.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/printer/objects/query");
  const auto& up = reqs[1];
  EXPECT_EQ(up.method, "POST");
  EXPECT_EQ(up.target, "/server/files/upload");
  EXPECT_EQ(up.header("X-Api-Key"), "mk");
  // Parts are checked by position: the two plain fields come first and the file last.
  ASSERT_EQ(up.parts.size(), 3u);
  EXPECT_EQ(up.parts[0].name, "root");
  EXPECT_EQ(up.parts[0].data, "gcodes");
  EXPECT_EQ(up.parts[1].name, "print");
  EXPECT_EQ(up.parts[1].data, "true");
  EXPECT_EQ(up.parts[2].name, "file");
  EXPECT_EQ(up.parts[2].filename, "my print.gcode");
  EXPECT_EQ(up.parts[2].content_type, "application/octet-stream");
  EXPECT_EQ(up.parts[2].data, "G28\n");
}

// What send returns depends on two answers: the state query can end it before the upload, and
// after the upload the started and queued flags decide. Started gives started, queued alone gives
// starting, and neither gives busy.
TEST(Moonraker, UploadOutcomes) {
  TempDir dir;
  auto file = write_file(dir.path() / "f.gcode", "G28\n");
  // What the fake puts in its upload answer. under_result chooses whether the two flags sit inside
  // "result" or at the top level; the adapter has to find them in both places.
  struct Flags {
    bool started, queued, under_result;
  };
  struct Case {
    const char* name;
    std::string objects;
    std::optional<Flags> flags;  // none: the ones the fake's objects give
    AdapterResult<Handover> expected;
    // Tells the two kinds of failure apart: 1 means the state query stopped the send and no file
    // was transferred, 2 means the upload was made. A failed last print in print_stats does not
    // stop an upload, while an error in webhooks does.
    std::size_t requests;
  } cases[] = {
      {"paused printer",
       objects(R"({"state":"ready"})", R"({"state":"paused"})", ""),
       {},
       std::unexpected(AdapterError::busy()),
       1},
      {"printing printer",
       objects(R"({"state":"ready"})", R"({"state":"printing"})", ""),
       {},
       std::unexpected(AdapterError::busy()),
       1},
      {"ready and idle", objects(R"({"state":"ready"})", R"({"state":"standby"})", ""), {}, Handover::started, 2},
      {"last print failed",
       objects(R"({"state":"ready"})", R"({"state":"error","message":"Heater failed"})", ""),
       {},
       Handover::started,
       2},
      {"queued", "{}", Flags{false, true, true}, Handover::starting, 2},
      {"flags at the top", "{}", Flags{true, false, false}, Handover::started, 2},
      {"neither flag", "{}", Flags{false, false, true}, std::unexpected(AdapterError::busy()), 2},
      {"klipper starting is not busy", objects(R"({"state":"startup"})", "", ""), Flags{true, false, true},
       Handover::started, 2},
      // Klipper shut down would take the file and not print it: its own message, no upload.
      {"emergency stop",
       objects(R"({"state":"shutdown","state_message":"Shutdown due to M112 command"})", R"({"state":"standby"})", ""),
       {},
       std::unexpected(AdapterError::other("Shutdown due to M112 command")),
       1},
      {"emergency stop as Klipper words it",
       objects(kKlipperShutdown, R"({"state":"standby"})", ""),
       {},
       std::unexpected(AdapterError::other(kShutdownLine)),
       1},
      {"shut down without a message",
       objects(R"({"state":"shutdown","state_message":""})", "", ""),
       {},
       std::unexpected(AdapterError::other("Klipper is shut down")),
       1},
      {"klipper error without a message",
       objects(R"({"state":"error"})", "", ""),
       {},
       std::unexpected(AdapterError::other("Klipper reported an error")),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new printer for each case, so request_count starts from zero and no flags carry over.
    fakes::FakeMoonraker printer;
    printer.set_objects_json(c.objects);
    if (c.flags) printer.set_upload_flags(c.flags->started, c.flags->queued, c.flags->under_result);
    MoonrakerAdapter adapter(printer.base_url(), std::nullopt, make_printer_http_client());
    EXPECT_EQ(adapter.send(file, "f.gcode", {}), c.expected);
    EXPECT_EQ(printer.request_count(), c.requests);
  }
  // The file being printed can't be uploaded again: busy (here it started after the check).
  {
    // The scripted answer and the fake's own state disagree on purpose. The state query gets the
    // scripted "standby" and lets the upload go ahead, while the fake itself is printing f.gcode
    // and refuses a file of that name.
    fakes::FakeMoonraker printer;
    printer.set_objects_json(objects(R"({"state":"ready"})", R"({"state":"printing","filename":"f.gcode"})", ""));
    fakes::ScriptedAnswer idle{200, R"({"result":{"status":{"print_stats":{"state":"standby"}}}})"};
    printer.push_answer("GET", "/printer/objects/query", idle);
    MoonrakerAdapter adapter(printer.base_url(), std::nullopt, make_printer_http_client());
    EXPECT_EQ(adapter.send(file, "f.gcode", {}), AdapterResult<Handover>(std::unexpected(AdapterError::busy())));
    const auto reqs = printer.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // Shows that busy came from the refused upload and not from the state query.
    EXPECT_EQ(reqs[1].answered_status, 403);
  }
  // Moonraker refuses a key with 401 and nothing else; a 403 to an upload, whatever its body,
  // is a file being printed.
  {
    // The first two rows differ in body alone, to show that the status code decides and the text
    // is not consulted.
    struct Answer {
      int status;
      const char* body;
      AdapterError expected;
    };
    const Answer answers[] = {
        {403, R"({"error":{"code":403,"message":"Forbidden","traceback":"Traceback..."}})", AdapterError::busy()},
        {403, "", AdapterError::busy()},
        {401, R"({"error":{"code":401,"message":"Unauthorized"}})", AdapterError::refused()},
    };
    for (const auto& a : answers) {
      SCOPED_TRACE(a.body);
      fakes::FakeMoonraker printer;
      // Overrides the upload route alone; the state query is still answered from the fake's
      // objects and passes, so the error under test is the one from the POST.
      printer.set_answer("POST", "/server/files/upload", {a.status, a.body, "application/json", {}, {}});
      MoonrakerAdapter adapter(printer.base_url(), std::nullopt, make_printer_http_client());
      EXPECT_EQ(adapter.send(file, "f.gcode", {}), AdapterResult<Handover>(std::unexpected(a.expected)));
    }
  }
  // Without flags at all.
  fakes::FakeMoonraker printer;
  // A successful 201 that has neither a started nor a queued flag. It must be reported as busy,
  // like both flags being false, since nothing in it says that a print began.
  fakes::ScriptedAnswer plain;
  plain.status = 201;
  plain.body = R"({"result":{"item":{"path":"f.gcode"}}})";
  printer.set_answer("POST", "/server/files/upload", plain);
  MoonrakerAdapter adapter(printer.base_url(), std::nullopt, make_printer_http_client());
  auto r = adapter.send(file, "f.gcode", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, AdapterError::Kind::busy);
  // A status failure stops the send before any upload.
  printer.set_answer("GET", "/printer/objects/query", {503, "down", "text/plain", {}, {}});
  // The flagless upload answer is still in place and would give busy, so getting the 503 text
  // shows that the send ended at the state query.
  auto down = adapter.send(file, "f.gcode", {});
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error(), AdapterError::answer("Moonraker answered 503: down"));
}

// The fake's emergency stop leaves Klipper's own text; the status shows it as one line.
TEST(Moonraker, KlipperShutdownTextIsOneLine) {
  fakes::FakeMoonraker printer;
  // A print is running when the stop comes. The expected status has neither its file name nor
  // progress, because the shutdown in webhooks outranks print_stats.
  printer.set_objects_json(objects(R"({"state":"ready"})", R"({"state":"printing","filename":"a.gcode"})", ""));
  printer.emergency_stop();
  MoonrakerAdapter adapter(printer.base_url(), std::nullopt, make_printer_http_client());
  EXPECT_EQ(adapter.status({}), AdapterResult<AdapterStatus>(make(State::error, {}, {}, {}, kShutdownLine)));
  // As Moonraker's own route does.
  printer.set_objects_json(objects(R"({"state":"ready"})", "", ""));
  // The request goes through a plain client because it stands for someone else stopping the
  // printer. The objects were set back to ready just above; without that, the shutdown left by the
  // first half would satisfy the last check.
  auto client = make_printer_http_client();
  http::Request stop("POST", printer.base_url() + "/printer/emergency_stop");
  ASSERT_TRUE(client->send(std::move(stop), {}).has_value());
  EXPECT_EQ(adapter.status({}), AdapterResult<AdapterStatus>(make(State::error, {}, {}, {}, kShutdownLine)));
}

// Checks the cancel request on a printer that accepts it, then how error answers become an
// AdapterError, using cancel as the call that fails.
TEST(Moonraker, CancelAndAnswerMapping) {
  fakes::FakeMoonraker printer;
  MoonrakerAdapter adapter(printer.base_url(), std::nullopt, make_printer_http_client());
  ASSERT_TRUE(adapter.cancel({}).has_value());
  auto reqs = printer.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/printer/print/cancel");
  // The cancel is a bare POST: the path says everything and no body is sent.
  EXPECT_EQ(reqs[0].body_size, 0u);

  // Longer than the 200 characters kept in an error detail, so the expected text is the first 200
  // and the other 50 are dropped.
  const std::string long_text(250, 'q');
  // The detail is error.message when that is a string, otherwise the raw body: with "message":5
  // the whole JSON text is shown. Runs of whitespace become one space and the ends are trimmed. A
  // lone 0xE9 byte is not valid UTF-8 and turns into U+FFFD, the bytes EF BF BD. 401 and 403 give
  // refused whatever the body.
  struct Case {
    int status;
    std::string body;
    AdapterError expected;
  } cases[] = {
      {400, R"({"error":{"code":400,"message":"File not found"}})",
       AdapterError::answer("Moonraker answered 400: File not found")},
      {409, R"({"error":{"message":"Printer busy"}})", AdapterError::answer("Moonraker answered 409: Printer busy")},
      // Moonraker's message is found past the first few KiB of a long error body too.
      {400, R"({"error":{"code":400,"traceback":")" + std::string(200000, 't') + R"(","message":"No such file"}})",
       AdapterError::answer("Moonraker answered 400: No such file")},
      {500, long_text, AdapterError::answer("Moonraker answered 500: " + long_text.substr(0, 200))},
      {500, "Caf\xE9", AdapterError::answer("Moonraker answered 500: Caf\xEF\xBF\xBD")},
      {404, R"({"error":{"message":5}})", AdapterError::answer(R"(Moonraker answered 404: {"error":{"message":5}})")},
      {401, "", AdapterError::refused()},
      {403, "", AdapterError::refused()},
      {403, R"({"error":{"code":403,"message":"Forbidden"}})", AdapterError::refused()},
      // Only an upload reads a 403 as busy.
      {403, R"({"error":{"code":403,"message":"File is loaded, upload not permitted"}})", AdapterError::refused()},
      // A body over several lines gives a one-line detail.
      {500, "Internal error\n\n  at line 3\n",
       AdapterError::answer("Moonraker answered 500: Internal error at line 3")},
      {400, R"({"error":{"code":400,"message":"Bad\nrequest\t "}})",
       AdapterError::answer("Moonraker answered 400: Bad request")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Replaces the answer of the previous case on the same route, so one printer and one adapter
    // serve the whole table.
    printer.set_answer("POST", "/printer/print/cancel", {c.status, c.body, "application/json", {}, {}});
    auto r = adapter.cancel({});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected);
  }
  // A printer that wants a key we don't have.
  fakes::FakeMoonraker locked;
  // The adapter is not told of this key, so its request goes out without one and the rejection
  // must read as refused, not as a general error.
  locked.set_api_key("k");
  MoonrakerAdapter keyless(locked.base_url(), std::nullopt, make_printer_http_client());
  auto s = keyless.status({});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind, AdapterError::Kind::refused);
}

}  // namespace
}  // namespace vesk::adapters
