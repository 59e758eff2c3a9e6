// The event stream: its framing as a table of byte inputs, and run_events against the fake
// service over loopback.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/events.hpp"

using namespace vesk;
using agent::EventStreamParser;
using agent::ServerEvent;

namespace {

// One row of the parser table. Entry i of frames holds what the push of chunks[i] must return, so
// a chunk that completes nothing needs an empty list of its own and both vectors must have the
// same length.
struct ParseCase {
  const char* what;
  std::vector<std::string> chunks;
  // The frames each chunk completes, one list per chunk.
  std::vector<std::vector<ServerEvent>> frames;
};

}  // namespace

// Pushes the chunks of a row one after the other and compares the result of each push, not just
// the total. That pins down when a frame comes out as well as what it holds: "event: jo", "b\nda",
// "ta: a\n", "\n" must give nothing three times and then the frame "job" with data "a".
TEST(EventStreamParser, Table) {
  const std::vector<ParseCase> cases = {
      {"named event in one chunk", {"event: job\ndata: {\"jobId\":\"x\"}\n\n"}, {{{"job", "{\"jobId\":\"x\"}"}}}},
      {"CRLF line ends", {"event: job\r\ndata: {\"jobId\":\"x\"}\r\n\r\n"}, {{{"job", "{\"jobId\":\"x\"}"}}}},
      {"a frame split over chunks dispatches once, at its empty line",
       {"event: jo", "b\nda", "ta: a\n", "\n"},
       {{}, {}, {}, {{"job", "a"}}}},
      {"CR and LF of one line end in different chunks", {"data: x\r", "\n\r\n"}, {{}, {{"message", "x"}}}},
      {"bare CR stays in the text", {"data: a\rb\n\n"}, {{{"message", "a\rb"}}}},
      {"only one CR before the LF is dropped", {"data: a\r\r\n\n"}, {{{"message", "a\r"}}}},
      {"data lines joined by one LF", {"data: a\ndata: b\n\n"}, {{{"message", "a\nb"}}}},
      {"no space after the colon keeps the value", {"data:x\n\n"}, {{{"message", "x"}}}},
      {"two spaces after the colon keep one", {"data:  x\n\n"}, {{{"message", " x"}}}},
      {"event without data dispatches with empty data", {"event: scan\n\n"}, {{{"scan", ""}}}},
      {"empty event value names the frame with the empty text", {"event:\ndata: x\n\n"}, {{{"", "x"}}}},
      {"event value of one space is empty too", {"event: \n\n"}, {{{"", ""}}}},
      {"a later event line replaces the name", {"event: a\nevent: b\ndata: x\n\n"}, {{{"b", "x"}}}},
      {"a line without colon is a field with empty value", {"data\n\n"}, {{{"message", ""}}}},
      {"comments and empty lines with nothing pending dispatch nothing", {": keep-alive\n\n:\n\n\n"}, {{}}},
      {"id and retry are ignored", {"id: 7\nretry: 10\n\n"}, {{}}},
      {"unknown field beside data is ignored", {"foo: bar\ndata: x\n\n"}, {{{"message", "x"}}}},
      {"frames of one chunk come out in order", {"event: a\n\nevent: b\ndata: 1\n\n"}, {{{"a", ""}, {"b", "1"}}}},
      {"unfinished line waits for the next chunk",
       {"data: x\n\ndata: y", "\n\n"},
       {{{"message", "x"}}, {{"message", "y"}}}},
      {"multi-byte character cut between chunks", {"data: caf\xC3", "\xA9\n\n"}, {{}, {{"message", "caf\xC3\xA9"}}}},
      {"four-byte character cut twice",
       {"data: \xF0\x9F", "\x98", "\x80\n\n"},
       {{}, {}, {{"message", "\xF0\x9F\x98\x80"}}}},
      {"invalid UTF-8 becomes U+FFFD",
       {"data: a\xFF"
        "b\n\n"},
       {{{"message",
          "a\xEF\xBF\xBD"
          "b"}}}},
      {"a field name with a CR inside is not data", {"da\rta: x\n\n"}, {{}}},
      {"data and a name pending across a comment",
       {"event: job\n", ": ping\n", "data: 1\n\n"},
       {{}, {}, {{"job", "1"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A row with a missing list would otherwise read past the end of frames in the loop below.
    ASSERT_EQ(c.chunks.size(), c.frames.size());
    // A fresh parser for each row, kept for all chunks of that row: half lines, half characters
    // and a pending event name have to survive from one push to the next, but must not leak into
    // the next row.
    EventStreamParser parser;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      auto got = parser.push(c.chunks[i]);
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.frames[i]) << "chunk " << i;
    }
  }
}

// Checks the cap on pending bytes from both sides: one endless line and many finished lines
// without a closing empty line must fail, while large frames that do get dispatched must pass
// however many follow each other.
TEST(EventStreamParser, OversizedLineOrFrameFails) {
  {
    // One line that never ends.
    EventStreamParser parser;
    const std::string piece(64 * 1024, 'a');
    bool failed = false;
    // Only the first piece carries the field name, the rest continue the same line. 32 pieces of
    // 64 KiB offer 2 MiB, twice the cap of 1048576 bytes, so the push has to fail before the loop
    // runs out. The loop stops at the first failure, so a failed parser isn't pushed to again.
    for (int i = 0; i < 32 && !failed; ++i) failed = !parser.push(i == 0 ? "data: " + piece : piece).has_value();
    EXPECT_TRUE(failed);
  }
  {
    // Many short data lines with no empty line to end the frame.
    EventStreamParser parser;
    // A line is 6 + 1000 + 1 = 1007 bytes, far below the cap by itself. 100 of them make a chunk
    // of 100700 bytes, and the cap of 1048576 is passed within the eleventh chunk. This fails only
    // if data from finished lines counts towards the limit too.
    const std::string line = "data: " + std::string(1000, 'b') + "\n";
    std::string chunk;
    for (int i = 0; i < 100; ++i) chunk += line;
    bool failed = false;
    for (int i = 0; i < 20 && !failed; ++i) failed = !parser.push(chunk).has_value();
    EXPECT_TRUE(failed);
  }
  {
    // Just under the limit, then dispatched: fine, and the budget starts again.
    EventStreamParser parser;
    // With "data: " and the two line ends a push is 92 bytes short of the cap. Three rounds add up
    // to nearly three times the cap, so the second round would fail if dispatching a frame didn't
    // set the count back.
    const std::string big(EventStreamParser::kMaxPending - 100, 'c');
    for (int round = 0; round < 3; ++round) {
      auto got = parser.push("data: " + big + "\n\n");
      ASSERT_TRUE(got) << got.error();
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ(got->front().data.size(), big.size());
    }
  }
}

// ---------------------------------------------------------------- run_events over loopback

#include "agent/jobs.hpp"
#include "agent/printers.hpp"
#include "agent_linked_fixture.hpp"
#include "fakes/fake_printers.hpp"
#include "rt/task.hpp"

using namespace vesk::agent::testing;

namespace {

// Printer state half way through a print. The tests wait for a report whose progress equals 0.5, a
// value a double holds exactly, so a plain comparison works.
constexpr const char* kPrinting =
    R"({"webhooks":{"state":"ready"},"print_stats":{"state":"printing","filename":"benchy.gcode","print_duration":60.0,"message":""},"virtual_sdcard":{"progress":0.5}})";
// Printer state after the print has ended; switching the fake printer to it is what lets a running
// job reach done.
constexpr const char* kComplete =
    R"({"webhooks":{"state":"ready"},"print_stats":{"state":"complete","filename":"benchy.gcode","print_duration":120.0,"message":""},"virtual_sdcard":{"progress":1.0}})";

// Runs run_events as a task of its own. The lambda captures the agent and the token by value
// because the task outlives this call; cancelling the caller's token still reaches the task's
// copy, and the tests end the task that way.
rt::TaskHandle spawn_events(LinkedAgent& la, const rt::CancellationToken& session) {
  return rt::spawn("events", [a = la.agent, session] { agent::run_events(a, session); });
}

// Ids of the printers the agent knows now, sorted so that a comparison doesn't depend on the
// container's order. The inner block gives the lock back before sorting, and callers poll this
// while the events task changes the same map.
std::vector<std::string> known_ids(LinkedAgent& la) {
  std::vector<std::string> ids;
  {
    auto printers = la.agent->known_printers.lock();
    for (const auto& [id, p] : *printers) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The service-level requests (not the job fetches), in arrival order.
std::vector<std::string> list_requests(const fakes::FakeService& svc) {
  std::vector<std::string> paths;
  // Whole paths are compared, so "/api/vesk/jobs" matches the list request but "/api/vesk/jobs/j1"
  // does not.
  for (const auto& r : svc.requests())
    if (r.path == "/api/vesk/events" || r.path == "/api/vesk/printers" || r.path == "/api/vesk/jobs")
      paths.push_back(r.path);
  return paths;
}

// Looks through the reports held at this moment. A job gets there on another task, so callers that
// expect a report poll this with eventually.
bool has_report(LinkedAgent& la, const std::string& id, api::JobStatus status) {
  for (const auto& r : la.job_reports())
    if (r.id == id && r.status == status) return true;
  return false;
}

}  // namespace

// Sets up an agent and a service that disagree, then checks that the first connection brings the
// agent in line with the service, and that a later connection does the same again.
TEST(RunEvents, ConnectsThenSyncsPrintersAndStartsPendingJobs) {
  LinkedAgent la;
  const auto session = la.begin_session();
  // This printer and its stored credentials exist on the agent's side only. The service's list
  // doesn't name it, so the sync has to remove both the entry and the secret.
  agent::upsert_printer(la.agent, {"old", api::PrinterKind::bambu_connect, "Old"}, agent::Upsert::if_changed);
  ASSERT_TRUE(la.secrets->set(la.agent->paths.server_key + "/printer/old", "{}"));
  la.svc.set_printers(
      R"([{"id":"p1","kind":"bambu_connect","name":"A1","serial":"S1"},{"id":"p2","kind":"bambu_connect","name":"B1","serial":"S2"}])");
  // One job per status of interest: j1 (queued) and j3 (sending) still have to be started and get
  // fetched, j2 (printing) and j4 (done) must be left alone.
  for (const auto& [id, status] : {std::pair{"j1", "queued"}, {"j2", "printing"}, {"j3", "sending"}, {"j4", "done"}})
    la.svc.add_job({.id = id, .status = status});

  auto task = spawn_events(la, session);
  ASSERT_TRUE(la.wait_snapshot([](const auto& s) { return s.connection == api::ConnectionState::online; }));
  // The zero counts for j2 and j4 further down say something only once the job list has been acted
  // on, which the fetches of j1 and j3 show.
  ASSERT_TRUE(eventually(
      [&] { return la.svc.count("GET", "/api/vesk/jobs/j1") > 0 && la.svc.count("GET", "/api/vesk/jobs/j3") > 0; }));
  // Pins both the order and the number of requests: the stream is opened first, then printers and
  // jobs are listed, each once.
  EXPECT_EQ(list_requests(la.svc),
            (std::vector<std::string>{"/api/vesk/events", "/api/vesk/printers", "/api/vesk/jobs"}));
  const auto events = la.svc.requests_to("/api/vesk/events").at(0);
  EXPECT_EQ(events.header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(events.header("Accept"), "text/event-stream");
  EXPECT_EQ(events.header("Cache-Control"), "no-cache");

  EXPECT_EQ(known_ids(la), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(la.secrets->get(la.agent->paths.server_key + "/printer/old").value(), std::nullopt);
  EXPECT_EQ(la.svc.count("GET", "/api/vesk/jobs/j2"), 0u);
  EXPECT_EQ(la.svc.count("GET", "/api/vesk/jobs/j4"), 0u);

  // An empty list removes every known printer at the next connection.
  la.svc.set_printers("[]");
  // Ending the stream forces a reconnect, and the new connection reads the printer list again, now
  // empty.
  la.svc.end_stream();
  ASSERT_TRUE(la.svc.wait_for_event_connections(2, 5s));
  ASSERT_TRUE(eventually([&] { return known_ids(la).empty(); }));

  session.cancel();
  ASSERT_TRUE(task.wait_for(5s));
  // Cancelling a session ends its task but doesn't unlink the computer; that takes an answer or an
  // event from the service.
  EXPECT_EQ(la.snapshot().link, api::LinkState::linked);
}

// Sends good, odd and broken frames down one stream. Changes to the printers are awaited one by
// one; the frames that should have no effect are checked through their log lines at the end.
TEST(RunEvents, DispatchesEachEventKind) {
  LinkedAgent la;
  LogCapture logs;
  const auto session = la.begin_session();
  auto task = spawn_events(la, session);
  ASSERT_TRUE(la.svc.wait_for_event_connections(1, 5s));
  const auto key = la.agent->paths.server_key;

  la.svc.push_event("hello", R"({"agentId":"agent-1"})");
  la.svc.push_event(
      "printer.add",
      R"({"printer":{"id":"p5","kind":"bambu_connect","name":"X1C","serial":"S5"},"credentials":{"apiKey":"k5"}})");
  ASSERT_TRUE(eventually([&] { return known_ids(la) == std::vector<std::string>{"p5"}; }));
  // Credentials are stored as JSON text under a key made of the server key and the printer id.
  EXPECT_EQ(la.secrets->get(key + "/printer/p5").value(), std::optional<std::string>(R"({"apiKey":"k5"})"));

  // The array form of the record is read too.
  la.svc.push_event("printer.update", R"([["p5","bambu_connect","X1C Two",null,null,null,null,"S5"],null])");
  // at() throws for an unknown id, which can't happen here: the wait above has seen p5, and the
  // update keeps the id and changes the name.
  ASSERT_TRUE(eventually([&] { return la.agent->known_printers.lock()->at("p5").config.name == "X1C Two"; }));

  // Without an event line the frame is named "message", a kind the agent passes over with a debug
  // line.
  la.svc.push_raw("data: just data\n\n");
  la.svc.push_raw("event:\ndata: x\n\n");
  // Blank data is read as {}, so the complaint is about the absent jobId at column 2, not about
  // empty input.
  la.svc.push_event("job", "  ");
  // The text breaks off after nine characters, hence the end-of-input error at column 9 below.
  la.svc.push_event("job", R"({"jobId":)");
  // The bad byte follows the nine characters of {"jobId": and so the error is reported at column
  // 10.
  la.svc.push_event("cancel", "{\"jobId\":\xFF}");
  la.svc.push_event("cancel", R"({"jobId":"not-running"})");
  // Frames are handled in order, so once p5 is gone the frames pushed before this one have been
  // dealt with too. The log checks below therefore need no waiting of their own.
  la.svc.push_event("printer.remove", R"({"printerId":"p5"})");
  ASSERT_TRUE(eventually([&] { return known_ids(la).empty(); }));
  EXPECT_EQ(la.secrets->get(key + "/printer/p5").value(), std::nullopt);

  EXPECT_TRUE(logs.has("info vesk_core::agent: connected as agent-1"));
  EXPECT_TRUE(logs.has("debug vesk_core::agent: ignoring event message"));
  EXPECT_TRUE(logs.has("debug vesk_core::agent: ignoring event "));
  EXPECT_TRUE(logs.has("warning vesk_core::agent: bad job event (Data error at column 2)")) << "no data reads as {}";
  EXPECT_TRUE(logs.has("warning vesk_core::agent: bad job event (Eof error at column 9)"));
  EXPECT_TRUE(logs.has("warning vesk_core::agent: bad cancel event (Syntax error at column 10)"))
      << "invalid UTF-8 became U+FFFD, which isn't a JSON value";
  EXPECT_EQ(la.svc.event_connections(), 1u) << "bad frames don't end the stream";
  EXPECT_EQ(la.snapshot().connection, api::ConnectionState::online);

  session.cancel();
  ASSERT_TRUE(task.wait_for(5s));
}

// Takes one job from event to finished print and a second one from event to cancellation, moving
// the fake printer's state by hand and waiting for the matching report before each next move.
TEST(RunEvents, JobEventPrintsOnAFakeMoonrakerAndCancelStopsTheOther) {
  LinkedAgent la;
  fakes::FakeMoonraker printer;
  const auto session = la.begin_session();
  const auto printer_json =
      fmt::format(R"({{"id":"p1","kind":"moonraker","name":"Voron","host":"127.0.0.1","port":{}}})", printer.port());
  la.svc.set_printers("[" + printer_json + "]");
  la.svc.add_job({.id = "j1", .printer_json = printer_json, .file_bytes = std::string(20000, ';')});
  // Entered as printing so that the job list fetched on connecting doesn't start it while j1 is
  // using the same printer.
  la.svc.add_job({.id = "j2", .status = "printing", .printer_json = printer_json});
  auto task = spawn_events(la, session);
  ASSERT_TRUE(la.svc.wait_for_event_connections(1, 5s));

  la.svc.push_event("job", R"({"jobId":"j1"})");
  ASSERT_TRUE(eventually([&] { return has_report(la, "j1", api::JobStatus::printing); }));
  EXPECT_EQ(la.snapshot().active_jobs, 1u);
  printer.set_objects_json(kPrinting);
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : la.job_reports())
      if (r.id == "j1" && r.progress == 0.5) return true;
    return false;
  }));
  printer.set_objects_json(kComplete);
  ASSERT_TRUE(eventually([&] { return has_report(la, "j1", api::JobStatus::done); }));
  std::vector<api::JobStatus> order;
  for (const auto& r : la.job_reports())
    if (r.id == "j1") order.push_back(r.status);
  // The half-way progress seen above adds no second printing entry: the list has one entry for
  // each status j1 went through.
  EXPECT_EQ(order,
            (std::vector<api::JobStatus>{api::JobStatus::sending, api::JobStatus::printing, api::JobStatus::done}));
  // The done report appears before the job's run is over, so leaving the set of running jobs needs
  // a wait of its own.
  ASSERT_TRUE(eventually([&] { return !la.job_running("j1"); }));
  EXPECT_TRUE(la.job_finished("j1"));
  // The job has asked for its reports to be sent, and that wake-up is still there to be taken.
  EXPECT_TRUE(la.agent->report_wake.has_permit());
  la.svc.push_event("job", R"({"jobId":"j1"})");  // finished: refused
  EXPECT_FALSE(la.job_running("j1"));

  // The second job is already printing at the service's side, so the list skipped it; the
  // event starts it, and "cancel" cancels it on the printer.
  la.svc.set_job_status("j2", "queued");
  // Puts the printer back to idle; it would otherwise still show j1's completed print while j2
  // starts.
  printer.set_objects_json(
      R"({"webhooks":{"state":"ready"},"print_stats":{"state":"standby"},"virtual_sdcard":{"progress":0}})");
  la.svc.push_event("job", R"({"jobId":"j2"})");
  ASSERT_TRUE(eventually([&] { return has_report(la, "j2", api::JobStatus::printing); }));
  printer.set_objects_json(kPrinting);
  la.svc.push_event("cancel", R"({"jobId":"j2"})");
  ASSERT_TRUE(eventually([&] { return has_report(la, "j2", api::JobStatus::cancelled); }));
  bool cancel_sent = false;
  // A cancelled report alone could come from the agent's own bookkeeping, so the printer's request
  // log is checked for the cancel call as well.
  for (const auto& r : printer.requests()) cancel_sent |= r.method == "POST" && r.path == "/printer/print/cancel";
  EXPECT_TRUE(cancel_sent);
  ASSERT_TRUE(eventually([&] { return !la.job_running("j2"); }));

  session.cancel();
  ASSERT_TRUE(task.wait_for(5s));
}

// Shows that the stall limit counts from the last bytes received, not from the last event: neither
// a comment nor an empty line produces a frame, yet both keep the connection open.
TEST(RunEvents, QuietStreamReconnectsButCommentsKeepItOpen) {
  auto timings = short_timings();
  timings.event_stall = 400ms;
  LinkedAgent la(timings);
  LogCapture logs;
  const auto session = la.begin_session();
  auto task = spawn_events(la, session);
  ASSERT_TRUE(la.svc.wait_for_event_connections(1, 5s));
  // Comments and empty lines every 100 ms for a second re-arm the limit each time.
  for (int i = 0; i < 10; ++i) {
    // Ten rounds of 100 ms last a second, two and a half times the 400 ms limit, so a limit that
    // wasn't re-armed would have led to a second connection by now.
    if (i % 2 == 0) la.svc.push_comment("ping");
    else la.svc.push_raw("\n");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(la.svc.event_connections(), 1u);
  // Then silence.
  ASSERT_TRUE(la.svc.wait_for_event_connections(2, 5s));
  EXPECT_EQ(logs.count("info vesk_core::agent: events stream went quiet, reconnecting"), 1u);
  session.cancel();
  ASSERT_TRUE(task.wait_for(5s));
}

// Measures the waits between attempts by the arrival times at the service, first while it refuses
// the stream, then after an accepted connection breaks off.
TEST(RunEvents, BackOffGrowsThenStartsAgainAfterAnAcceptedConnection) {
  auto timings = short_timings();
  timings.event_backoff = {100ms, 250ms, 500ms, 800ms};
  LinkedAgent la(timings);
  LogCapture logs;
  la.svc.script_always("/api/vesk/events", {.status = 500, .body = "down"});
  const auto session = la.begin_session();
  auto task = spawn_events(la, session);
  // Six requests give the five gaps compared below, which also keeps reqs[i + 1] within range.
  ASSERT_TRUE(la.svc.wait_for_requests("/api/vesk/events", 6, 10s));
  ASSERT_TRUE(eventually([&] { return la.snapshot().connection == api::ConnectionState::offline; }));
  la.svc.clear_scripts();
  ASSERT_TRUE(la.svc.wait_for_event_connections(1, 5s));

  const auto reqs = la.svc.requests_to("/api/vesk/events");
  // There are four configured delays but five gaps: once the list is used up, its last value
  // repeats.
  const std::vector<std::chrono::milliseconds> expected = {100ms, 250ms, 500ms, 800ms, 800ms};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(reqs[i + 1].at - reqs[i].at);
    // The window allows 5 ms of clock slack below and 250 ms of scheduling delay above, so the 500
    // ms step accepts anything from 495 ms to just under 750 ms.
    EXPECT_GE(gap, expected[i] - 5ms) << "attempt " << i;
    EXPECT_LT(gap, expected[i] + 250ms) << "attempt " << i;
  }
  EXPECT_TRUE(logs.has("info vesk_core::agent: events: server answered 500: down"));

  // Accepted, then broken off: the next attempt waits the first delay again.
  ASSERT_TRUE(la.wait_snapshot([](const auto& s) { return s.connection == api::ConnectionState::online; }));
  const auto before = la.svc.requests_to("/api/vesk/events").size();
  // Once the jobs are listed, the requests that follow a connection have been made, so the break
  // below hits a stream in normal use.
  ASSERT_TRUE(eventually([&] { return la.svc.count("GET", "/api/vesk/jobs") >= 1; }));
  const auto dropped_at = std::chrono::steady_clock::now();
  la.svc.drop_stream();
  ASSERT_TRUE(la.svc.wait_for_requests("/api/vesk/events", before + 1, 5s));
  const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(
      la.svc.requests_to("/api/vesk/events").back().at - dropped_at);
  EXPECT_GE(gap, 95ms);
  // Had the delays gone on from where they were, the wait would be 800 ms; staying under 350 ms
  // shows that they began again at 100 ms.
  EXPECT_LT(gap, 350ms);
  bool read_error_logged = false;
  // Only the start of the line is compared, as the rest is the text of the read error.
  for (const auto& l : logs.lines()) read_error_logged |= l.starts_with("info vesk_core::agent: events stream: ");
  EXPECT_TRUE(read_error_logged);

  session.cancel();
  ASSERT_TRUE(task.wait_for(5s));
}

// Two ways to lose a stream that both lead to a reconnect, but only one of them is logged: a body
// that ends normally passes silently, an event above the cap is reported.
TEST(RunEvents, EndedBodyAndOversizedEventReconnect) {
  LinkedAgent la;
  LogCapture logs;
  const auto session = la.begin_session();
  auto task = spawn_events(la, session);
  ASSERT_TRUE(la.svc.wait_for_event_connections(1, 5s));
  la.svc.end_stream();
  ASSERT_TRUE(la.svc.wait_for_event_connections(2, 5s));
  // The prefix stops before any colon, so it covers read errors as well as the "went quiet" line.
  for (const auto& l : logs.lines()) EXPECT_FALSE(l.starts_with("info vesk_core::agent: events stream")) << l;

  // A frame that never ends is cut off at the cap.
  la.svc.push_raw("data: " + std::string(agent::EventStreamParser::kMaxPending + 10, 'x'));
  ASSERT_TRUE(la.svc.wait_for_event_connections(3, 10s));
  EXPECT_TRUE(logs.has("info vesk_core::agent: events stream: an event is larger than 1048576 bytes"));
  session.cancel();
  ASSERT_TRUE(task.wait_for(5s));
}

// A 401 must have the same outcome from whichever of the three requests it comes: link forgotten,
// session cancelled, one notice, no new attempt. Each path gets a fresh agent because the previous
// one has been unlinked.
TEST(RunEvents, UnauthorisedAnswerForgetsTheLinkAndEndsTheSession) {
  for (const char* path : {"/api/vesk/events", "/api/vesk/printers", "/api/vesk/jobs"}) {
    SCOPED_TRACE(path);
    LinkedAgent la;
    // Subscribed before the task starts, since a broadcast receiver gets just what is sent after
    // it subscribed.
    auto notices = la.agent->notices.subscribe();
    la.svc.script(path, {.status = 401});
    const auto session = la.begin_session();
    auto task = spawn_events(la, session);
    // The test hasn't cancelled anything here; the task has to end by itself.
    ASSERT_TRUE(task.wait_for(5s));
    const auto snap = la.snapshot();
    EXPECT_EQ(snap.link, api::LinkState::unlinked);
    EXPECT_TRUE(snap.unlinked_by_server);
    EXPECT_EQ(snap.connection, api::ConnectionState::offline);
    EXPECT_TRUE(session.is_cancelled());
    auto notice = notices.recv(rt::CancellationToken(), 1s);
    ASSERT_TRUE(notice);
    EXPECT_EQ(*notice, (agent::Notice{"This computer was unlinked", "Open Quillforge Vesk to link it again."}));
    EXPECT_EQ(la.svc.count("GET", "/api/vesk/events"), 1u) << "no reconnect";
    // Printers are fetched before jobs, so a refusal there must stop the sequence before the job
    // list is asked for.
    if (std::string_view(path) == "/api/vesk/printers") {
      EXPECT_EQ(la.svc.count("GET", "/api/vesk/jobs"), 0u);
    }
  }
}

// A late 401 belongs to the session that sent the request. If it were applied to the agent as a
// whole, it would wipe the link that the new session has just been given.
TEST(RunEvents, UnauthorisedAnswerOfAnEndedSessionChangesNothing) {
  LinkedAgent la;
  auto notices = la.agent->notices.subscribe();
  // The answer is held back for 300 ms, which leaves time to replace the session while the request
  // is still open.
  la.svc.script("/api/vesk/printers", {.status = 401, .delay = 300ms});
  const auto old_session = la.begin_session();
  auto task = spawn_events(la, old_session);
  ASSERT_TRUE(la.svc.wait_for_requests("/api/vesk/printers", 1, 5s));
  // The user paired again meanwhile: a new session replaced the old one.
  old_session.cancel();
  const auto new_session = la.begin_session();
  ASSERT_TRUE(task.wait_for(5s));
  EXPECT_EQ(la.snapshot().link, api::LinkState::linked);
  EXPECT_FALSE(la.snapshot().unlinked_by_server);
  EXPECT_TRUE(la.agent->api->has_token());
  EXPECT_FALSE(new_session.is_cancelled());
  // The old task has ended by now, so a notice from it would already be waiting; a short wait is
  // enough.
  EXPECT_FALSE(notices.recv(rt::CancellationToken(), 50ms));
  EXPECT_EQ(la.svc.count("GET", "/api/vesk/jobs"), 0u);
}

// Puts "unlinked" between two job events in a single write: the job before it may still run, the
// one after it must not be looked at, although the parser hands out frames of one chunk together.
TEST(RunEvents, UnlinkedEventEndsTheTaskAndDropsTheRestOfTheChunk) {
  LinkedAgent la;
  auto notices = la.agent->notices.subscribe();
  const auto session = la.begin_session();
  auto task = spawn_events(la, session);
  ASSERT_TRUE(la.svc.wait_for_event_connections(1, 5s));
  // Waits until the requests made on connecting are through, so that what follows is caused by the
  // pushed chunk alone.
  ASSERT_TRUE(eventually([&] { return la.svc.count("GET", "/api/vesk/jobs") == 1; }));
  la.svc.push_raw(
      "event: job\ndata: {\"jobId\":\"ja\"}\n\nevent: unlinked\n\nevent: job\ndata: {\"jobId\":\"jb\"}\n\n");
  ASSERT_TRUE(task.wait_for(5s));
  EXPECT_EQ(la.snapshot().link, api::LinkState::unlinked);
  EXPECT_TRUE(la.snapshot().unlinked_by_server);
  ASSERT_TRUE(notices.recv(rt::CancellationToken(), 1s));
  // The first job was claimed; whether its run began before the unlink or was given back
  // unrun after it, it ends and runs at most once.
  ASSERT_TRUE(eventually([&] { return !la.job_running("ja"); }));
  EXPECT_LE(la.svc.count("GET", "/api/vesk/jobs/ja"), 1u);
  EXPECT_EQ(la.svc.count("GET", "/api/vesk/jobs/jb"), 0u);
  std::this_thread::sleep_for(100ms);  // several back-off delays: nothing reconnects
  EXPECT_EQ(la.svc.event_connections(), 1u);
  // The first job's own 401 (the service forgot this computer) belongs to the ended session and
  // sends no second notice.
  ASSERT_TRUE(eventually([&] { return !la.job_running("ja"); }));
  EXPECT_FALSE(notices.recv(rt::CancellationToken(), 50ms));
}

// The single delay of 10 s is much longer than the 2 s allowed for the task to end, so this passes
// only if cancelling cuts the back-off short.
TEST(RunEvents, CancelledSessionEndsTheTaskDuringBackOff) {
  auto timings = short_timings();
  timings.event_backoff = {10s};
  LinkedAgent la(timings);
  la.svc.script("/api/vesk/events", {.status = 404});
  const auto session = la.begin_session();
  auto task = spawn_events(la, session);
  ASSERT_TRUE(la.svc.wait_for_requests("/api/vesk/events", 1, 5s));
  // Offline means that the refused attempt has been dealt with, so the cancel comes after the
  // failure and not during the request.
  ASSERT_TRUE(eventually([&] { return la.snapshot().connection == api::ConnectionState::offline; }));
  session.cancel();
  ASSERT_TRUE(task.wait_for(2s));
  EXPECT_EQ(la.svc.count("GET", "/api/vesk/events"), 1u);
}
