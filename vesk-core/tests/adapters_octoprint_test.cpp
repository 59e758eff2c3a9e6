// OctoPrint over real HTTP against the fake printer.

#include <gtest/gtest.h>

#include "adapters/octoprint.hpp"
#include "adapters/printer_http.hpp"
#include "adapters_test_util.hpp"
#include "fakes/fake_printers.hpp"

namespace vesk::adapters {
namespace {

using State = api::PrinterState;

// Builds the answer of OctoPrint's job route. The arguments are JSON fragments pasted in as they
// are: strings need their own quotes, as in R"("Paused")", and numbers and null are given bare.
// This lets a case send a wrong type, such as 42 for the state. With no name given, the file name
// is null.
std::string job_json(const std::string& state, const std::string& completion, const std::string& left,
                     const std::string& name = "null") {
  return R"({"job":{"file":{"name":)" + name + R"(}},"progress":{"completion":)" + completion + R"(,"printTimeLeft":)" +
         left + R"(},"state":)" + state + "}";
}

// The state text is matched without regard to case, and error wins over offline, so "Offline after
// error" is an error with a failed print. A state that is missing or not a string reads as
// "Offline"; an unknown one reads as idle. Pausing and Resuming both count as paused.
TEST(OctoPrint, StateMapping) {
  struct Case {
    std::string json;
    // Completion is a percentage and becomes a fraction held within 0 to 1: 50 gives 0.5, 250
    // gives 1.0 and -5 gives 0.0. A time left of 12.5 is not a whole number and is dropped.
    // Operational means finished from 100 up, so 99.9 is idle. It means cancelled when the
    // progress fields are present but null and the file name is not empty; an empty progress
    // object is plain idle.
    AdapterStatus expected;
  } cases[] = {
      {job_json(R"("Printing")", "50", "120", R"("cube.gcode")"),
       make(State::printing, 0.5, 120, {}, {}, "cube.gcode")},
      {job_json(R"("Printing from SD")", "10", "null"), make(State::printing, 0.1)},
      {job_json(R"("Starting")", "0", "30"), make(State::printing, 0.0, 30)},
      {job_json(R"("Finishing")", "99", "1"), make(State::printing, 0.99, 1)},
      {job_json(R"("Pausing")", "40", "100"), make(State::paused, 0.4, 100)},
      {job_json(R"("Paused")", "40", "100", R"("")"), make(State::paused, 0.4, 100, {}, {}, "")},
      {job_json(R"("Cancelling")", "40", "100"),
       make(State::printing, 0.4, 100, PrintOutcome::cancelled, "Cancelling")},
      {job_json(R"("Resuming")", "40", "100"), make(State::paused, 0.4, 100)},
      {job_json(R"("Offline after error")", "40", "100"),
       make(State::error, {}, {}, PrintOutcome::failed, "Offline after error")},
      {job_json(R"("Error: thermal runaway")", "40", "1"),
       make(State::error, {}, {}, PrintOutcome::failed, "Error: thermal runaway")},
      {job_json(R"("Opening serial connection")", "null", "null"),
       make(State::offline, {}, {}, {}, "Opening serial connection")},
      {job_json(R"("Connecting")", "null", "null"), make(State::offline, {}, {}, {}, "Connecting")},
      {job_json(R"("Detecting serial connection")", "null", "null"),
       make(State::idle)},  // "connection" is not "connecting"
      {job_json(R"("Closed")", "null", "null"), make(State::offline, {}, {}, {}, "Closed")},
      {R"({"job":{},"progress":{}})", make(State::offline, {}, {}, {}, "Offline")},
      {job_json("42", "null", "null"), make(State::offline, {}, {}, {}, "Offline")},
      {job_json(R"("Operational")", "100", "0", R"("cube.gcode")"),
       make(State::finished, 1.0, {}, PrintOutcome::done, {}, "cube.gcode")},
      {job_json(R"("OPERATIONAL")", "250", "5"), make(State::finished, 1.0, {}, PrintOutcome::done)},
      {job_json(R"("Operational")", "99.9", "0"), make(State::idle)},
      {job_json(R"("Operational")", "null", "null"), make(State::idle)},
      // After a cancel OctoPrint clears every progress field and keeps the file selected.
      {job_json(R"("Operational")", "null", "null", R"("cube.gcode")"),
       make(State::idle, {}, {}, PrintOutcome::cancelled, {}, "cube.gcode")},
      {job_json(R"("Operational")", "37", "null", R"("cube.gcode")"), make(State::idle, {}, {}, {}, {}, "cube.gcode")},
      {R"({"job":{"file":{"name":"cube.gcode"}},"progress":{},"state":"Operational"})",
       make(State::idle, {}, {}, {}, {}, "cube.gcode")},
      {job_json(R"("Operational")", "null", "null", R"("")"), make(State::idle, {}, {}, {}, {}, "")},
      {job_json(R"("Error: Printer halted.\nkill() called!\n")", "null", "null"),
       make(State::error, {}, {}, PrintOutcome::failed, "Error: Printer halted. kill() called!")},
      {job_json(R"("Something new")", "50", "5"), make(State::idle)},
      {job_json(R"("OFFLINE: ÉCHEC")", "50", "5"), make(State::offline, {}, {}, {}, "OFFLINE: ÉCHEC")},
      {job_json(R"("Printing")", "-5", "12.5"), make(State::printing, 0.0)},
  };
  fakes::FakeOctoPrint printer;
  printer.set_api_key("key");
  // One adapter for the whole table; the job answer is replaced before each poll, so no case
  // depends on the one before it.
  OctoPrintAdapter adapter(printer.base_url(), "key", make_printer_http_client());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    printer.set_job_json(c.json);
    auto s = adapter.status({});
    // Stops here on an error, since the next line dereferences the result.
    ASSERT_TRUE(s.has_value()) << fmt_adapter_error(s.error());
    EXPECT_EQ(*s, c.expected);
  }
  // Each case makes the same request, so looking at the first one is enough for the route and the
  // key header.
  auto reqs = printer.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/job");
  EXPECT_EQ(reqs[0].header("X-Api-Key"), "key");
}

// The adapter itself decides that a missing key means no request. Status is then a normal value
// asking for approval, not an error, while send and cancel fail as refused.
TEST(OctoPrint, WithoutAKeyNothingGoesOnTheNetwork) {
  // No key is set on the fake, so the refusals below cannot come from the printer.
  fakes::FakeOctoPrint printer;
  TempDir dir;
  OctoPrintAdapter adapter(printer.base_url(), std::nullopt, make_printer_http_client());
  auto s = adapter.status({});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, make(State::needs_approval, {}, {}, {}, "Press Allow in OctoPrint"));

  auto file = write_file(dir.path() / "a.gcode", "G28\n");
  auto sent = adapter.send(file, "a.gcode", {});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind, AdapterError::Kind::refused);
  // Both problems are present here, a missing file and a missing key. Getting other and not
  // refused pins the order of the two checks.
  auto unreadable = adapter.send(dir.path() / "missing.gcode", "m.gcode", {});
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind, AdapterError::Kind::other);  // the file is read first
  auto cancelled = adapter.cancel({});
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, AdapterError::Kind::refused);
  // Counted after all the calls above, so it covers status, both sends and the cancel together.
  EXPECT_EQ(printer.request_count(), 0u);
}

// Sends a file and cancels it, then compares both recorded requests with what OctoPrint expects: a
// multipart form for the upload and a small JSON command for the cancel.
TEST(OctoPrint, UploadFormAndCancelRequest) {
  fakes::FakeOctoPrint printer;
  printer.set_api_key("key");
  TempDir dir;
  OctoPrintAdapter adapter(printer.base_url(), "key", make_printer_http_client());
  // The local name differs from the one given to send, so the form's filename check proves which
  // of them is used.
  auto file = write_file(dir.path() / "local-name.gcode", "G28\nG1 Z5\n");
  auto sent = adapter.send(file, "benchy v2.gcode", {});
  ASSERT_TRUE(sent.has_value()) << fmt_adapter_error(sent.error());
  EXPECT_EQ(*sent, Handover::started);  // effectivePrint true
  // The fake answers a cancel according to its job state, so it has to be printing here; an idle
  // printer would answer 409 and the cancel would fail.
  printer.set_job_json(job_json(R"("Printing")", "1", "600", R"("benchy v2.gcode")"));
  ASSERT_TRUE(adapter.cancel({}).has_value());

  auto reqs = printer.requests();
  // Exactly two: the upload's answer already said that the print began, so the adapter did not go
  // on to read the job state.
  ASSERT_EQ(reqs.size(), 2u);
  const auto& up = reqs[0];
  EXPECT_EQ(up.method, "POST");
  EXPECT_EQ(up.target, "/api/files/local");
  EXPECT_EQ(up.header("X-Api-Key"), "key");
  // The fields are checked by position, with the file last, after the two that ask OctoPrint to
  // select and print it.
  ASSERT_EQ(up.parts.size(), 3u);
  EXPECT_EQ(up.parts[0].name, "select");
  EXPECT_EQ(up.parts[0].data, "true");
  EXPECT_EQ(up.parts[1].name, "print");
  EXPECT_EQ(up.parts[1].data, "true");
  EXPECT_EQ(up.parts[2].name, "file");
  EXPECT_EQ(up.parts[2].filename, "benchy v2.gcode");
  EXPECT_EQ(up.parts[2].content_type, "application/octet-stream");
  EXPECT_EQ(up.parts[2].data, "G28\nG1 Z5\n");

  // The path is the same one status reads; the method and the JSON command make it a cancel.
  const auto& cancel = reqs[1];
  EXPECT_EQ(cancel.method, "POST");
  EXPECT_EQ(cancel.target, "/api/job");
  EXPECT_EQ(cancel.body, R"({"command":"cancel"})");
  EXPECT_EQ(cancel.header("Content-Type"), "application/json");
  EXPECT_EQ(cancel.header("X-Api-Key"), "key");
}

// OctoPrint keeps every upload but prints it only on a connected, idle printer; the answer
// says which in effectivePrint, and the printer's state says why not.
TEST(OctoPrint, UploadItDidNotPrintIsNeverStarted) {
  // When the upload answer says the file was not printed, the adapter reads the job state once to
  // find the reason. Printing and paused give busy; offline, error and connecting states give an
  // error that quotes the state text.
  struct Case {
    const char* name;
    std::string job;                                 // the job answer at the upload
    std::optional<fakes::ScriptedAnswer> upload;     // in place of the fake's own answer
    std::optional<fakes::ScriptedAnswer> job_later;  // the job answer after the upload
    AdapterResult<Handover> expected;
    // 1 when the upload's answer settles the outcome, 2 when the job state had to be read
    // afterwards.
    std::size_t requests;
  };
  // Success with no effectivePrint at all. The adapter cannot tell whether printing began, so it
  // reports starting and asks nothing more.
  fakes::ScriptedAnswer no_flag{201, R"({"done":true,"files":{"local":{"name":"x.gcode","origin":"local"}}})"};
  // An explicit false, used with a printer that looks idle by the time its state is read. With no
  // reason left to quote, the result is still busy and not started.
  fakes::ScriptedAnswer not_printed{201, R"({"done":true,"effectivePrint":false,"effectiveSelect":false})"};
  // Makes the follow-up state read fail. That failure must not replace the outcome: the file was
  // not printed, so the result is busy, not an OctoPrint 500 error.
  fakes::ScriptedAnswer broken{500, "Internal Server Error", "text/plain"};
  const Case cases[] = {
      {"idle: printed", job_json(R"("Operational")", "null", "null"), {}, {}, Handover::started, 1},
      {"printing another file",
       job_json(R"("Printing")", "40", "100", R"("other.gcode")"),
       {},
       {},
       std::unexpected(AdapterError::busy()),
       2},
      {"paused", job_json(R"("Paused")", "40", "100"), {}, {}, std::unexpected(AdapterError::busy()), 2},
      {"no printer connected",
       job_json(R"("Offline")", "null", "null"),
       {},
       {},
       std::unexpected(AdapterError::other("OctoPrint isn't ready to print (Offline)")),
       2},
      {"printer in error",
       job_json(R"("Offline after error")", "null", "null"),
       {},
       {},
       std::unexpected(AdapterError::other("OctoPrint isn't ready to print (Offline after error)")),
       2},
      {"connecting",
       job_json(R"("Opening serial connection")", "null", "null"),
       {},
       {},
       std::unexpected(AdapterError::other("OctoPrint isn't ready to print (Opening serial connection)")),
       2},
      {"not printed, the print over since",
       job_json(R"("Operational")", "100", "0"),
       not_printed,
       {},
       std::unexpected(AdapterError::busy()),
       2},
      {"not printed, state unreadable", job_json(R"("Operational")", "null", "null"), not_printed, broken,
       std::unexpected(AdapterError::busy()), 2},
      {"an answer without the flag", job_json(R"("Operational")", "null", "null"), no_flag, {}, Handover::starting, 1},
  };
  TempDir dir;
  auto file = write_file(dir.path() / "x.gcode", "G28\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new printer for each case, so scripted answers and the request count do not leak into the
    // next one.
    fakes::FakeOctoPrint printer;
    printer.set_api_key("key");
    printer.set_job_json(c.job);
    if (c.upload) printer.push_answer("POST", "/api/files/local", *c.upload);
    // Reaches the adapter as the follow-up read, because send makes no job request before the
    // upload.
    if (c.job_later) printer.push_answer("GET", "/api/job", *c.job_later);
    OctoPrintAdapter adapter(printer.base_url(), "key", make_printer_http_client());
    EXPECT_EQ(adapter.send(file, "x.gcode", {}), c.expected);
    const auto reqs = printer.requests();
    // Must stop the test on a mismatch, since the lines below index by this count.
    ASSERT_EQ(reqs.size(), c.requests);
    // The upload comes first, with no state query ahead of it; the Moonraker adapter works the
    // other way round.
    EXPECT_EQ(reqs[0].target, "/api/files/local");
    if (c.requests > 1) {
      EXPECT_EQ(reqs[1].target, "/api/job");  // the state, read once
    }
  }
}

// OctoPrint answers 409 to a cancel when no print is running. The adapter has to turn that into
// no_print, so the caller can tell it from a printer that is busy.
TEST(OctoPrint, CancelWithNothingToCancelSaysSo) {
  struct Case {
    std::string state;
    AdapterResult<void> expected;
  };
  // Empty braces are a successful result with no value.
  const Case cases[] = {
      {R"("Printing")", {}},
      {R"("Paused")", {}},
      {R"("Operational")", std::unexpected(AdapterError::no_print())},  // "Printer is neither printing nor paused"
      {R"("Offline")", std::unexpected(AdapterError::no_print())},      // "Printer is not operational"
  };
  fakes::FakeOctoPrint printer;
  printer.set_api_key("key");
  OctoPrintAdapter adapter(printer.base_url(), "key", make_printer_http_client());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // Completion and time left are the same in each case, so the state alone makes the difference.
    printer.set_job_json(job_json(c.state, "100", "0"));
    EXPECT_EQ(adapter.cancel({}), c.expected);
    // An expected result tests true when it holds success, so this asks for 204 on a cancel that
    // worked and 409 on one that did not. It also shows that the adapter really asked the printer
    // in each case.
    EXPECT_EQ(printer.requests().back().answered_status, c.expected ? 204 : 409);
  }
}

// A cancel, ours or the user's on OctoPrint itself, shows "Cancelling" with the progress as it
// was, then "Operational" with the progress cleared and the file kept: both read as cancelled.
TEST(OctoPrint, ACancelReadsAsCancelledThroughout) {
  // 40 percent becomes 0.4. The state is still printing while the outcome already says cancelled.
  const auto cancelling = make(State::printing, 0.4, 600, PrintOutcome::cancelled, "Cancelling", "cube.gcode");
  const auto cancelled = make(State::idle, {}, {}, PrintOutcome::cancelled, {}, "cube.gcode");
  fakes::FakeOctoPrint printer;
  printer.set_api_key("key");
  OctoPrintAdapter adapter(printer.base_url(), "key", make_printer_http_client());
  // Both rounds use the same printer and adapter. Setting the job to Printing at the start of each
  // round clears the cancelled state left by the one before.
  for (const bool on_printer : {false, true}) {
    SCOPED_TRACE(on_printer ? "on OctoPrint" : "through the adapter");
    printer.set_job_json(job_json(R"("Printing")", "40", "600", R"("cube.gcode")"));
    if (on_printer) {
      printer.cancel_on_printer();
    } else {
      ASSERT_TRUE(adapter.cancel({}).has_value());
    }
    // The order and number of these polls matter, because reading the job moves the fake on: the
    // first answer is Cancelling and the next is Operational with the progress cleared.
    EXPECT_EQ(adapter.status({}), AdapterResult<AdapterStatus>(cancelling));
    EXPECT_EQ(adapter.status({}), AdapterResult<AdapterStatus>(cancelled));
    // Polled once more to show that cancelled is read from what OctoPrint keeps reporting and does
    // not fade after one answer.
    EXPECT_EQ(adapter.status({}), AdapterResult<AdapterStatus>(cancelled));
    // Nothing is left to cancel.
    EXPECT_EQ(adapter.cancel({}), AdapterResult<void>(std::unexpected(AdapterError::no_print())));
  }
  // A poll that misses the Cancelling window sees only what it leaves.
  printer.set_cancelling_answers(0);
  // Starts from Paused, so a cancel of a paused print is covered too. With no Cancelling answers,
  // the first poll already sees the cleared progress and the kept file name.
  printer.set_job_json(job_json(R"("Paused")", "40", "600", R"("cube.gcode")"));
  printer.cancel_on_printer();
  EXPECT_EQ(adapter.status({}), AdapterResult<AdapterStatus>(cancelled));
}

// The file name goes inside a quoted header value of the multipart form, so quotes and line breaks
// in it must not reach the wire as they are.
TEST(OctoPrint, FileNamesCannotForgeFormFields) {
  fakes::FakeOctoPrint printer;
  printer.set_api_key("key");
  TempDir dir;
  OctoPrintAdapter adapter(printer.base_url(), "key", make_printer_http_client());
  auto file = write_file(dir.path() / "x.gcode", "G28\n");
  // Pasted in raw, the quote would end the filename, the line break would start a new header
  // naming the field "print", and the blank line would make "false" the content.
  const std::string evil = "x.gcode\"\r\nContent-Disposition: form-data; name=\"print\"\r\n\r\nfalse";
  ASSERT_TRUE(adapter.send(file, evil, {}).has_value());
  auto reqs = printer.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The form still has its three parts, so the name added no field of its own.
  ASSERT_EQ(reqs[0].parts.size(), 3u);
  EXPECT_EQ(reqs[0].parts[2].name, "file");
  // Checked on the name as the fake parsed it. The exact replacement is left open; what counts is
  // that neither character gets through.
  EXPECT_EQ(reqs[0].parts[2].filename.find('"'), std::string::npos);
  EXPECT_EQ(reqs[0].parts[2].filename.find('\n'), std::string::npos);
  // The content is still the file's own, so the header block ended where it should and nothing
  // from the name spilled into the data.
  EXPECT_EQ(reqs[0].parts[2].data, "G28\n");
}

// The same error answer is put on the three routes, and status, cancel and send are each checked
// against it. They agree except on 409, which is busy for status and send but no_print for cancel.
TEST(OctoPrint, AnswerMapping) {
  // Longer than the 200 characters an error detail keeps, so the last 60 must be cut.
  const std::string long_body(260, 'z');
  struct Case {
    int status;
    std::string body;
    AdapterError expected;
    std::optional<AdapterError> cancel_expected;  // none: `expected`
  } cases[] = {
      {500, long_body, AdapterError::answer("OctoPrint answered 500: " + long_body.substr(0, 200))},
      {400, "bad", AdapterError::answer("OctoPrint answered 400: bad")},
      {500, "Caf\xE9", AdapterError::answer("OctoPrint answered 500: Caf\xEF\xBF\xBD")},
      {401, "", AdapterError::refused()},
      {403, "", AdapterError::refused()},
      {409, "Printer is not operational", AdapterError::busy(), AdapterError::no_print()},
  };
  TempDir dir;
  auto file = write_file(dir.path() / "x.gcode", "G28\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fakes::FakeOctoPrint printer;
    fakes::ScriptedAnswer a;
    a.status = c.status;
    a.body = c.body;
    // The bodies here are plain text, not JSON, so the detail is the body itself. The invalid byte
    // 0xE9 in one of them must come out as U+FFFD.
    a.content_type = "text/plain";
    printer.set_answer("GET", "/api/job", a);
    printer.set_answer("POST", "/api/job", a);
    printer.set_answer("POST", "/api/files/local", a);
    OctoPrintAdapter adapter(printer.base_url(), "key", make_printer_http_client());
    auto s = adapter.status({});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), c.expected);
    auto x = adapter.cancel({});
    ASSERT_FALSE(x.has_value());
    // Falls back to the shared expectation where a case names none for cancel, which is each row
    // but the 409.
    EXPECT_EQ(x.error(), c.cancel_expected.value_or(c.expected));
    auto u = adapter.send(file, "x.gcode", {});
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error(), c.expected);
  }
  // The key the printer rejects.
  fakes::FakeOctoPrint printer;
  // The adapter does send a key here, but not the one the printer wants. This must read as
  // refused, unlike having no key, which gives needs_approval without a request.
  printer.set_api_key("right");
  OctoPrintAdapter wrong(printer.base_url(), "wrong", make_printer_http_client());
  auto s = wrong.status({});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind, AdapterError::Kind::refused);
}

}  // namespace
}  // namespace vesk::adapters
