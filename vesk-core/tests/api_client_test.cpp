// The service client against the fake Quillforge service on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/client.hpp"
#include "fakes/fake_service.hpp"
#include "http/client.hpp"
#include "json/value.hpp"

namespace vesk::api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fakes::FakeService;
using fakes::ServiceReply;

// Each letter is two bytes in UTF-8, so cyrillic(400) is 400 characters but 800 bytes. That gap
// lets a test tell a limit counted in characters from one counted in bytes.
std::string cyrillic(std::size_t letters) {
  std::string s;
  for (std::size_t i = 0; i < letters; ++i) s += "\xD0\x96";  // Ж
  return s;
}

// The stall limit lies far below the request limit so that elapsed time and error kind show which
// of the two ended a call. The delays scripted in the tests are chosen against these values: a 100
// ms pause must pass, and a silence beyond 300 ms must trip the stall limit.
ApiLimits short_limits() {
  ApiLimits l;
  l.connect = 2s;
  l.request = 3s;
  l.stall = 300ms;
  return l;
}

class ApiClientTest : public ::testing::Test {
 protected:
  // An empty `base` stands for the fixture's own service. The check is an EXPECT because the
  // ASSERT macros return without a value and can't be used in a function that returns one. A
  // failed creation is therefore recorded and handed back as a null pointer.
  std::shared_ptr<ApiClient> make(std::string base = {}, ApiLimits limits = short_limits()) {
    auto c = ApiClient::create(base.empty() ? svc.base_url() : base, "1.2.3", limits);
    EXPECT_TRUE(c.has_value());
    return c ? *c : nullptr;
  }
  // GoogleTest builds a new fixture object for each test, so scripted answers, the request log and
  // the required token start afresh every time.
  FakeService svc;
};

TEST(ApiErrorText, DisplayTexts) {
  http::HttpError refused{http::ErrorKind::connect, "Failed to connect to 127.0.0.1 port 9"};
  struct Case {
    ApiError error;
    const char* text;
  };
  // An empty excerpt still leaves the colon and the space after the status. The io case shows only
  // the message it was given, with nothing added from the error code.
  const Case cases[] = {
      {ApiError::unlinked(), "this computer was unlinked"},
      {ApiError::not_found(), "not found"},
      {ApiError::gone(), "gone"},
      {ApiError::http(503, "down for maintenance"), "server answered 503: down for maintenance"},
      {ApiError::http(500, ""), "server answered 500: "},
      {ApiError::network(refused), "can't reach the server: Failed to connect to 127.0.0.1 port 9"},
      {ApiError::unexpected("refusing to download over ftp"), "unexpected answer: refusing to download over ftp"},
      {ApiError::cancelled(), "cancelled"},
      {ApiError::io(std::make_error_code(std::errc::timed_out), "the download stalled"), "the download stalled"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(ApiClientCreate, RefusesServiceUrlsThatTakeNoPath) {
  // The four inputs fail for different reasons: no text at all, no scheme, a scheme that has no
  // path hierarchy, and a scheme that isn't HTTP. All must be refused at creation, before there is
  // a client that could send something.
  for (const char* url : {"", "quillforge", "data:text/plain,hi", "ftp://q.example/"}) {
    auto c = ApiClient::create(url, "1.0.0");
    ASSERT_FALSE(c) << url;
    EXPECT_EQ(c.error().kind, ApiError::Kind::unexpected);
  }
  auto ok = ApiClient::create("https://q.example/portal/?a=1#b", "1.0.0");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->api_url("/api/vesk/jobs"), "https://q.example/api/vesk/jobs");
}

TEST_F(ApiClientTest, MapsEveryFailingAnswer) {
  // The excerpt of a failing body ends after 300 characters, so the 400 scripted ones must lose
  // their last 100.
  const std::string excerpt_403(300, 'x');
  struct Case {
    const char* what;
    ServiceReply reply;
    ApiError::Kind kind;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({"404", {.status = 404, .body = "nope"}, ApiError::Kind::not_found, "not found"});
  cases.push_back({"410", {.status = 410, .body = "old"}, ApiError::Kind::gone, "gone"});
  cases.push_back({"403 long",
                   {.status = 403, .body = std::string(400, 'x')},
                   ApiError::Kind::http,
                   "server answered 403: " + excerpt_403});
  // 400 letters are cut to 300, which is 600 bytes. A cut at 300 bytes would leave only 150
  // letters, and a cut at an odd byte offset would split a letter.
  cases.push_back({"500 cyrillic",
                   {.status = 500, .body = cyrillic(400), .content_type = "text/plain"},
                   ApiError::Kind::http,
                   "server answered 500: " + cyrillic(300)});
  cases.push_back({"500 empty", {.status = 500}, ApiError::Kind::http, "server answered 500: "});
  // The byte 0xFF can't occur in UTF-8. It must come out as the replacement character U+FFFD,
  // whose encoding is the three bytes EF BF BD, so that the error text stays valid UTF-8.
  cases.push_back({"502 invalid utf-8",
                   {.status = 502, .body = "bad \xFF byte"},
                   ApiError::Kind::http,
                   "server answered 502: bad \xEF\xBF\xBD byte"});
  // The body breaks off while it is read. The status is already known, so the error stays an http
  // one with an empty excerpt; neither the partial text nor a network error may take its place.
  cases.push_back({"500 unreadable",
                   {.status = 500, .body = "partial", .broken_body = true},
                   ApiError::Kind::http,
                   "server answered 500: "});
  // One client serves every case in turn, so a failing answer must also leave it fit for the next
  // call.
  auto client = make();
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    svc.script("/api/vesk/printers", c.reply);
    auto r = client->get_printers();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().text(), c.text);
  }
  // Index 3 is the "500 cyrillic" case, so a case inserted above it would shift this check onto
  // another one. The prefix has 21 bytes and the 300 letters have 600, which makes 621.
  EXPECT_EQ(cases[3].text.size(), std::string("server answered 500: ").size() + 600);
}

TEST_F(ApiClientTest, UnlinkedAnswerIsNotReadFurther) {
  // The body never completes: reading it would hold the call until the total limit.
  svc.script("/api/vesk/printers", {.status = 401, .body = "unauthorized", .hold_open = true});
  auto client = make();
  auto start = Clock::now();
  auto r = client->get_printers();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ApiError::Kind::unlinked);
  EXPECT_EQ(r.error().text(), "this computer was unlinked");
  // The bound sits below the 3 s request limit. A client that waited for the rest of the body
  // would return only at that limit and fail here.
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(ApiClientTest, ReadsRecordsAndReportsUnreadableOnes) {
  svc.set_printers(R"([{"id":"p1","kind":"moonraker","name":"Voron","port":7125}])");
  auto client = make();
  auto printers = client->get_printers();
  ASSERT_TRUE(printers) << printers.error().text();
  ASSERT_EQ(printers->printers.size(), 1u);
  EXPECT_EQ(printers->printers[0].id, "p1");
  EXPECT_EQ(printers->printers[0].port, 7125);

  // The page is 313 bytes long and the message quotes only the first 200: `<html>` followed by 194
  // times `y`.
  const std::string body = "<html>" + std::string(300, 'y') + "</html>";
  svc.script("/api/vesk/printers", {.status = 200, .body = body, .content_type = "text/html"});
  auto bad = client->get_printers();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ApiError::Kind::unexpected);
  // The expected reader error is produced by reading the same body again, so this test pins how
  // the message is put together but not the reader's wording.
  auto reader = json::from_json<PrintersResponse>(body);
  ASSERT_FALSE(reader);
  EXPECT_EQ(bad.error().text(), "unexpected answer: " + reader.error().text() + ": " + body.substr(0, 200));

  // An empty body is not an empty record. `{}` would read as a report answer with its defaults,
  // but no text at all has to be an error even under status 200.
  svc.script("/api/vesk/report", {.status = 200, .body = ""});
  auto empty = client->post_report("{}");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, ApiError::Kind::unexpected);
}

TEST_F(ApiClientTest, SendsTheProgramsHeadersAndDropsTheBasePath) {
  // The base carries a path, a query and a fragment, and none of the three may show up in the
  // requests the service logs.
  auto client = make(svc.base_url() + "/portal/?x=1#frag");
  ASSERT_TRUE(client->get_jobs());
  client->set_token("tok-123");
  ASSERT_TRUE(client->get_jobs());

  // The log is taken before the report is posted, so it holds just the two job requests: index 0
  // went out without a token, index 1 with one.
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.path, "/api/vesk/jobs");
    EXPECT_EQ(r.query, "");
    // The version in this header is the one that `make` passes to `create`.
    EXPECT_EQ(r.header("User-Agent"), "Quillforge-Vesk/1.2.3 (linux)");
  }
  EXPECT_FALSE(reqs[0].header("Authorization").has_value());
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer tok-123");

  ASSERT_TRUE(client->post_report(R"({"appVersion":"1.2.3"})"));
  auto report = svc.requests_to("/api/vesk/report");
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].header("Content-Type"), "application/json");
  EXPECT_EQ(report[0].body, R"({"appVersion":"1.2.3"})");

  // Setting an empty optional clears the token; `has_token` has to follow.
  client->set_token(std::nullopt);
  EXPECT_FALSE(client->has_token());
}

TEST_F(ApiClientTest, TokenThatIsNoHeaderValueSendsNothing) {
  auto client = make();
  // A line break in a header value would end the header and let the rest pass as a new one. In the
  // third token the tab is legal, so it is the byte 0x01 that must get it refused.
  for (const char* token : {"abc\r\nX-Injected: 1", "abc\n", "tab\tis fine\x01"}) {
    client->set_token(std::string(token));
    auto r = client->get_jobs();
    ASSERT_FALSE(r);
    // Refusal before sending is reported as the network kind, although no connection was at fault.
    // Callers can't tell the two apart by kind.
    EXPECT_EQ(r.error().kind, ApiError::Kind::network);
    EXPECT_TRUE(r.error().text().starts_with("can't reach the server: ")) << r.error().text();
    // The token must not leak into the error text. The search bites for the first two tokens,
    // which contain `abc`.
    EXPECT_EQ(r.error().text().find("abc"), std::string::npos);
  }
  // Checked once after the loop, this covers all three tokens: the request must be dropped whole,
  // not sent without its Authorization header.
  EXPECT_TRUE(svc.requests().empty());
}

TEST_F(ApiClientTest, BearerDoesNotFollowARedirectToAnotherOrigin) {
  svc.script("/api/vesk/jobs", {.status = 302, .headers = {{"Location", svc.other_origin_url() + "/elsewhere"}}});
  auto client = make();
  client->set_token("tok-secret");
  auto r = client->get_jobs();
  ASSERT_FALSE(r);  // the other origin answers plain text
  // The redirect itself succeeds. The error arises afterwards, when the plain text from the other
  // origin can't be read as a job list.
  EXPECT_EQ(r.error().kind, ApiError::Kind::unexpected);
  auto reqs = svc.requests();
  // Both origins write to one log, so the first request and the redirected one appear here in
  // order, and `other_origin` tells them apart.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-secret");
  EXPECT_TRUE(reqs[1].other_origin);
  EXPECT_EQ(reqs[1].path, "/elsewhere");
  EXPECT_FALSE(reqs[1].header("Authorization").has_value());
}

TEST_F(ApiClientTest, NetworkFailureIsTheNetworkVariant) {
  auto client = make();
  // The client was built before the stop and keeps the address it was given, so its call goes to a
  // port where the service no longer answers.
  svc.stop();
  auto r = client->get_jobs();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ApiError::Kind::network);
  EXPECT_TRUE(r.error().text().starts_with("can't reach the server: "));

  // The fixture's service has been stopped, so the timeout part needs one of its own.
  auto slow = std::make_unique<FakeService>();
  slow->script("/api/vesk/jobs", {.status = 200, .body = R"({"jobs":[]})", .delay = 2s});
  ApiLimits tight = short_limits();
  // The answer comes after 2 s, which the usual 3 s would allow. With 300 ms the request limit
  // strikes first. The stall limit is also 300 ms here, yet the expected kind is timeout, not
  // stalled.
  tight.request = 300ms;
  auto c2 = ApiClient::create(slow->base_url(), "1.2.3", tight);
  ASSERT_TRUE(c2);
  auto late = (*c2)->get_jobs();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ApiError::Kind::network);
  EXPECT_EQ(late.error().http_kind, http::ErrorKind::timeout);
}

TEST_F(ApiClientTest, EventStreamDeliversPushesAndHonoursStallAndCancel) {
  auto client = make();
  client->set_token("tok");
  rt::CancellationToken token;
  auto stream = client->open_events(token);
  ASSERT_TRUE(stream) << stream.error().text();
  auto opened = svc.requests_to("/api/vesk/events");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].header("Accept"), "text/event-stream");
  EXPECT_EQ(opened[0].header("Cache-Control"), "no-cache");
  EXPECT_EQ(opened[0].header("Authorization"), "Bearer tok");

  svc.push_event("job", R"({"jobId":"j1"})");
  std::string got;
  for (int i = 0; i < 10 && got.size() < 32; ++i) {
    auto chunk = client->stall_timeout(*stream, token);
    // The result has three outcomes: an error, an empty optional for the end of the stream, or a
    // chunk. Both layers are tested, since an early end would otherwise be dereferenced. A chunk
    // need not match an event, hence the joining.
    ASSERT_TRUE(chunk && *chunk) << (chunk ? "end" : chunk.error().message);
    got += **chunk;
  }
  EXPECT_EQ(got, "event: job\ndata: {\"jobId\":\"j1\"}\n\n");

  // Silence trips the stall limit; the stream stays usable afterwards.
  auto quiet = client->stall_timeout(*stream, token);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().kind, http::ErrorKind::stalled);

  // A comment every 100 ms keeps a 300 ms limit from tripping.
  std::atomic<bool> stop_feeding{false};
  // Eight comments 100 ms apart span about 800 ms, well past the 300 ms limit. The reads below
  // succeed only if the limit is measured anew for each wait instead of from the opening of the
  // stream.
  std::thread feeder([&] {
    for (int i = 0; i < 8 && !stop_feeding; ++i) {
      svc.push_comment("keep-alive");
      std::this_thread::sleep_for(100ms);
    }
  });
  int comments = 0;
  for (int i = 0; i < 8; ++i) {
    auto chunk = client->stall_timeout(*stream, token);
    ASSERT_TRUE(chunk && *chunk) << (chunk ? "end" : chunk.error().message);
    // One chunk may carry several comments, so line feeds are counted, not chunks. If some arrive
    // together, the loop ends early at eight.
    comments += static_cast<int>(std::count((*chunk)->begin(), (*chunk)->end(), '\n'));
    if (comments >= 8) break;
  }
  stop_feeding = true;
  feeder.join();
  EXPECT_EQ(comments, 8);

  Clock::time_point cancelled_at;
  // `cancelled_at` is written in this thread and read only after the join, so it needs no lock. It
  // is set before the cancel, which means the measured time includes the cancel call itself.
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancelled_at = Clock::now();
    token.cancel();
  });
  // The explicit 10 s replaces the 300 ms stall limit for this call, leaving the cancel as the
  // only thing that can end the wait quickly.
  auto r = client->stall_timeout(*stream, token, 10s);
  // Taken before the join, so the time spent waiting for the other thread isn't counted as
  // reaction time.
  auto returned = Clock::now();
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::ErrorKind::cancelled);
  EXPECT_LT(returned - cancelled_at, 100ms);
}

TEST_F(ApiClientTest, EventStreamEndsDropsAndRefuses) {
  auto client = make();
  rt::CancellationToken token;
  {
    // The block closes this stream before the next one is opened, so the later push and drop calls
    // concern one connection at a time.
    auto stream = client->open_events(token);
    ASSERT_TRUE(stream);
    svc.push_raw("data: x\n\n");
    svc.end_stream();
    std::string body;
    bool ended = false;
    for (int i = 0; i < 10 && !ended; ++i) {
      auto chunk = client->stall_timeout(*stream, token, 2s);
      ASSERT_TRUE(chunk) << chunk.error().message;
      // A clean end is not an error: it arrives as a successful result without a chunk, after the
      // data sent before it.
      if (*chunk) body += **chunk;
      else ended = true;
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(body, "data: x\n\n");
  }
  {
    auto stream = client->open_events(token);
    ASSERT_TRUE(stream);
    svc.drop_stream();
    std::optional<http::HttpError> failure;
    for (int i = 0; i < 10 && !failure; ++i) {
      auto chunk = client->stall_timeout(*stream, token, 2s);
      if (!chunk) failure = chunk.error();
      else ASSERT_TRUE(chunk->has_value()) << "ended cleanly";
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, http::ErrorKind::transfer);
  }
  // A service that takes the request and doesn't answer within the stall limit.
  svc.script("/api/vesk/events", {.status = 200, .delay = 5s});
  auto start = Clock::now();
  auto silent = client->open_events(token);
  ASSERT_FALSE(silent);
  // The answer is 5 s away and the request limit is 3 s, so returning within 2 s shows that the
  // 300 ms stall limit also governs the wait for the response headers.
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(silent.error().kind, ApiError::Kind::network);
  EXPECT_EQ(silent.error().http_kind, http::ErrorKind::stalled);

  svc.script("/api/vesk/events", {.status = 401, .hold_open = true});
  auto refused = client->open_events(token);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ApiError::Kind::unlinked);
  // Only the two streams that really opened are counted; the delayed answer and the 401 add
  // nothing.
  EXPECT_EQ(svc.event_connections(), 2u);
}

TEST_F(ApiClientTest, JobRecordAndItsFileLinks) {
  // The id holds a slash and a space. Unless both are escaped in the URL, the slash would split it
  // into two path segments. `expired_links = 1` makes the first file link handed out a dead one.
  svc.add_job(
      {.id = "a/b c", .status = "queued", .file_name = "cube.gcode", .file_bytes = "G28\n", .expired_links = 1});
  // 5000 bytes in chunks of 1000 with 20 ms between them take about 100 ms in all, slow but inside
  // every limit.
  svc.add_job({.id = "j2",
               .file_bytes = std::string(5000, 'z'),
               .file_on_other_origin = true,
               .chunk_size = 1000,
               .chunk_delay = 20ms});
  auto client = make();
  auto job = client->get_job("a/b c");
  ASSERT_TRUE(job) << job.error().text();
  EXPECT_EQ(job->id, "a/b c");
  EXPECT_EQ(job->status, JobStatus::queued);
  EXPECT_EQ(job->file.name, "cube.gcode");
  // The log shows the path decoded, which is why the id appears here in its plain form.
  auto fetched = svc.requests_to("/api/vesk/jobs/a/b c");
  ASSERT_EQ(fetched.size(), 1u);

  // The first link has run out; the next fetch hands out a fresh one.
  rt::CancellationToken token;
  // This goes through the underlying HTTP client, which hands back the status as it is. A 403 is
  // therefore a successful send here, not an ApiError.
  auto expired = client->http().send(http::Request("GET", job->file.url), token);
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->status, 403);
  auto again = client->get_job("a/b c");
  ASSERT_TRUE(again);
  EXPECT_NE(again->file.url, job->file.url);
  auto file = client->http().send(http::Request("GET", again->file.url), token);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->body, "G28\n");

  auto j2 = client->get_job("j2");
  ASSERT_TRUE(j2);
  EXPECT_TRUE(j2->file.url.starts_with(svc.other_origin_url()));
  auto slow = client->http().send(http::Request("GET", j2->file.url), token);
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->body, std::string(5000, 'z'));

  auto missing = client->get_job("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ApiError::Kind::not_found);
}

TEST_F(ApiClientTest, StalledDownloadTripsTheStallLimit) {
  svc.add_job({.id = "j3", .file_bytes = std::string(10000, 'q'), .chunk_size = 1000, .stall_after = 3000});
  auto client = make();
  auto job = client->get_job("j3");
  ASSERT_TRUE(job);
  rt::CancellationToken token;
  auto stream = client->send(http::Request("GET", job->file.url), token);
  ASSERT_TRUE(stream);
  // The headers have to pass this check before the body is read, because `send` gives back a
  // stream whatever the status says.
  ASSERT_TRUE(client->check_response(*stream, token));
  std::size_t got = 0;
  std::optional<http::HttpError> failure;
  for (int i = 0; i < 100 && !failure; ++i) {
    auto chunk = client->stall_timeout(*stream, token);
    if (!chunk) failure = chunk.error();
    else if (*chunk) got += (*chunk)->size();
    else break;
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, http::ErrorKind::stalled);
  // Three chunks of 1000 arrive before the silence. The stall must not swallow them: data already
  // received is delivered first, then the error.
  EXPECT_EQ(got, 3000u);
}

TEST_F(ApiClientTest, ReportAndUnlink) {
  // From here on the fake accepts only this token, so the client has to be given the same one.
  svc.set_token("tok");
  svc.set_report_in(42);
  auto client = make();
  client->set_token("tok");
  auto report = client->post_report(R"({"jobs":[]})");
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->report_in, 42u);
  EXPECT_EQ(svc.report_bodies(), std::vector<std::string>{R"({"jobs":[]})"});

  ASSERT_TRUE(client->post_unlink());
  auto unlink = svc.requests_to("/api/vesk/unlink");
  ASSERT_EQ(unlink.size(), 1u);
  EXPECT_EQ(unlink[0].body, "");
  // The unlink ended the link on the service side, so the very next call is answered as unlinked.
  auto after = client->get_jobs();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, ApiError::Kind::unlinked);

  client->set_token("wrong");
  // The service gets its token back so that the refusal below comes from a wrong token, not from a
  // service that has none.
  svc.set_token("tok");
  auto wrong = client->post_unlink();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, ApiError::Kind::unlinked);
}

TEST_F(ApiClientTest, FakePairingGoesFromPendingToApproved) {
  auto client = make();
  // Pairing runs before any token exists, so these requests are built by hand with the last
  // argument false, and the log check further down confirms that none of them carried an
  // Authorization header.
  auto pair =
      client->send(client->bounded_request("POST", "/api/vesk/pair",
                                           R"({"name":"desk","platform":"linux","appVersion":"1.2.3"})", false));
  ASSERT_TRUE(pair);
  auto pair_body = pair->read_all(1 << 16, {});
  ASSERT_TRUE(pair_body);
  auto pv = json::parse(*pair_body);
  ASSERT_TRUE(pv);
  EXPECT_EQ(pv->find("code")->as_string(), "QF-7K2D");
  EXPECT_EQ(pv->find("interval")->as_u64(), 2u);

  auto poll = [&](std::string body) {
    auto s = client->send(client->bounded_request("POST", "/api/vesk/pair/poll", std::move(body), false));
    EXPECT_TRUE(s);
    // A failed send yields status 0 and an empty body, which match no expectation, so the test
    // goes on and reports a mismatch.
    if (!s) return std::pair<int, std::string>{0, ""};
    auto b = s->read_all(1 << 16, {});
    return std::pair<int, std::string>{s->status(), b.value_or("")};
  };
  const std::string good = R"({"pairId":"pair-1","pollSecret":"poll-secret-1"})";
  EXPECT_EQ(poll(good), (std::pair<int, std::string>{200, R"({"status":"pending"})"}));
  // The pair id is right and only the secret is wrong. The answer is 404, so it doesn't reveal
  // that the pairing exists.
  EXPECT_EQ(poll(R"({"pairId":"pair-1","pollSecret":"guess"})").first, 404);
  svc.approve("agent-9", "tok-9", "Workshop");
  EXPECT_EQ(poll(good).second,
            R"({"status":"approved","agentId":"agent-9","token":"tok-9","account":{"name":"Workshop"}})");
  // This must run before the token is set below, since later requests do carry the header.
  for (const auto& r : svc.requests()) EXPECT_FALSE(r.header("Authorization").has_value());

  // The issued token is now the one the bearer endpoints want.
  EXPECT_EQ(client->get_jobs().error().kind, ApiError::Kind::unlinked);
  client->set_token("tok-9");
  EXPECT_TRUE(client->get_jobs());
}

}  // namespace
}  // namespace vesk::api
