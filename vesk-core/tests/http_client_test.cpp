// The HTTP client against small cpp-httplib servers on 127.0.0.1.
#include <httplib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http/client.hpp"

namespace vesk::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One loopback server with its own thread; handlers that wait use `hold()` so that the
// server can always be stopped.
class Server {
 public:
  // Public so that a test can register its handlers before `start()`.
  httplib::Server http;

  Server() = default;
  // Stops before the members go away: destroying a `std::thread` that is still joinable ends the
  // process.
  ~Server() { stop(); }

  // Binds on the calling thread, so the port is known and `url()` is usable as soon as this
  // returns. A failed bind leaves no thread behind, and `stop()` then has nothing to join.
  void start() {
    http.set_tcp_nodelay(true);
    port_ = http.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { http.listen_after_bind(); });
    // A stop() that comes before the accept loop runs would be lost (bounded wait).
    for (int i = 0; i < 5000 && !http.is_running(); ++i) std::this_thread::sleep_for(1ms);
  }
  // Works in two steps: first it wakes the handlers waiting in `hold()`, then it ends the accept
  // loop and joins. In the other order the join could sit out a handler's full wait, up to 5 s for
  // "/silent". A second call, or one on a server never started, finds no joinable thread and
  // returns.
  void stop() {
    {
      // Changed under the mutex so that a `hold()` between testing the flag and going to sleep
      // can't miss the notification.
      std::lock_guard lock(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) {
      http.stop();
      thread_.join();
    }
  }
  // Gives port 0 until `start()` has bound the socket.
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }

  // Waits until the server stops or `d` passes; false when stopping.
  bool hold(std::chrono::milliseconds d) {
    std::unique_lock lock(m_);
    // `wait_for` returns the predicate's value, so the negation gives true after a full wait and
    // false on a stop. Once stopping, later calls return false at once.
    return !cv_.wait_for(lock, d, [this] { return stopping_; });
  }

  // Atomic because handlers run on the server's threads while the test reads it. The "/echo"
  // handlers alone count here.
  std::atomic<int> hits{0};

 private:
  int port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stopping_ = false;
};

// Writes a request as text that the tests search: the method and path, the listed headers that are
// present, the multipart parts, then the body. The body comes last so that a test can match it
// with `ends_with`.
std::string echo_of(const httplib::Request& req) {
  std::string out = req.method + " " + req.path + "\n";
  for (const char* h : {"Content-Type", "User-Agent", "Authorization", "X-Extra", "Content-Length"})
    if (req.has_header(h)) out += std::string(h) + ": " + req.get_header_value(h) + "\n";
  // cpp-httplib puts multipart fields here instead of in `req.body`. A plain text field has no
  // file name or type and shows as "part print [] () true".
  for (const auto& [name, f] : req.files)
    out += "part " + name + " [" + f.filename + "] (" + f.content_type + ") " + f.content + "\n";
  out += "body " + req.body;
  return out;
}

// gtest builds a new fixture for each test, so the hit count, the port and the client's
// connections start fresh every time.
class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    auto echo = [this](const httplib::Request& req, httplib::Response& res) {
      ++server.hits;
      res.set_content(echo_of(req), "text/plain");
    };
    server.http.Get("/echo", echo);
    server.http.Post("/echo", echo);
    server.http.Put("/echo", echo);
    server.http.Delete("/echo", echo);
    // The digits of the path choose the status: "/status/404" makes `matches[1]` "404", while
    // `matches[0]` is the whole path.
    server.http.Get("/status/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("status body", "text/plain");
    });
    server.http.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(2 * 1024 * 1024, 'x'), "application/octet-stream");
    });
    server.http.Get("/slow-headers", [this](const httplib::Request&, httplib::Response& res) {
      // Far longer than the 200 ms and 300 ms limits the tests set, so those limits fire first.
      // The result is ignored, since "late" is a fine answer either way.
      server.hold(3s);
      res.set_content("late", "text/plain");
    });
    // One chunk, then silence until the server stops.
    server.http.Get("/silent", [this](const httplib::Request&, httplib::Response& res) {
      // The provider is called again after each write, with `offset` counting the bytes sent so
      // far. The first call sends 5 bytes, the second arrives with offset 5 and waits. Returning
      // false drops the connection without the closing chunk.
      res.set_chunked_content_provider("text/event-stream", [this](std::size_t offset, httplib::DataSink& sink) {
        if (offset == 0) return sink.write("first", 5);
        server.hold(5s);
        return false;
      });
    });
    // Six chunks 100 ms apart, then the end.
    server.http.Get("/steady", [this](const httplib::Request&, httplib::Response& res) {
      // Shared because the provider runs after this handler has returned, when a plain local would
      // be gone.
      auto sent = std::make_shared<int>(0);
      res.set_chunked_content_provider("text/plain", [this, sent](std::size_t, httplib::DataSink& sink) {
        if (*sent == 6) {
          sink.done();
          return true;
        }
        // No wait before the first chunk and 100 ms before each of the other five, so the body
        // takes about 500 ms. That is longer than the 300 ms stall limit of the test, though every
        // single gap is shorter.
        if (*sent > 0 && !server.hold(100ms)) return false;
        ++*sent;
        return sink.write("tick;", 5);
      });
    });
    // A body that promises more bytes than it sends.
    server.http.Get("/truncated", [](const httplib::Request&, httplib::Response& res) {
      // Announces 100 bytes, sends 10 and gives up, so the client sees the connection end 90 bytes
      // short.
      res.set_content_provider(100, "text/plain", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset == 0) return sink.write("0123456789", 10);
        return false;
      });
    });
    // Comes after all routes are registered, so no request runs while the routing table is still
    // changing. If the bind fails here, gtest skips the test body.
    server.start();
  }

  // Declared before `client`, so it is destroyed after it.
  Server server;
  Client client{ClientOptions{.user_agent = "Test-Agent/1 (linux)"}};
};

TEST_F(HttpClient, SendsEachKindOfBody) {
  // The process id keeps test processes running at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("vesk-http-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "benchy.gcode";
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // sent: 4 bytes and 7 bytes, the 11 expected as Content-Length below.
  std::ofstream(file) << "G28\nG1 X10\n";

  struct Case {
    const char* what;
    Request request;
    std::vector<std::string> expect;
  };
  std::vector<Case> cases;
  cases.push_back({"get", Request("GET", server.url("/echo")), {"GET /echo\n", "User-Agent: Test-Agent/1 (linux)\n"}});
  cases.push_back({"json",
                   Request("POST", server.url("/echo")).json(R"({"a":1})"),
                   {"POST /echo\n", "Content-Type: application/json\n", "body {\"a\":1}"}});
  cases.push_back({"empty post", Request("POST", server.url("/echo")), {"POST /echo\n", "Content-Length: 0\n"}});
  // Both lengths are given because a plain literal would stop at the NUL. The expected text is 8
  // long: 5 for "body " and 3 for the bytes themselves.
  cases.push_back({"raw put",
                   Request("PUT", server.url("/echo")).body_bytes(std::string("a\0b", 3), "application/octet-stream"),
                   {"PUT /echo\n", std::string("body a\0b", 8)}});
  cases.push_back({"file put",
                   Request("PUT", server.url("/echo")).file_body(file, "text/x.gcode"),
                   {"PUT /echo\n", "Content-Type: text/x.gcode\n", "Content-Length: 11\n", "body G28\nG1 X10\n"}});
  cases.push_back(
      {"delete", Request("DELETE", server.url("/echo")).header("X-Extra", "1"), {"DELETE /echo\n", "X-Extra: 1\n"}});
  cases.push_back({"form",
                   Request("POST", server.url("/echo"))
                       .form(Form().file("file", file, "up.gcode", "text/x.gcode").text("print", "true")),
                   {"part file [up.gcode] (text/x.gcode) G28\nG1 X10\n", "part print [] () true\n"}});
  // Not const, because each request is moved into `send` and can be used once.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = client.send(std::move(c.request));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 200);
    // The server sends the name as "Content-Type", so this also checks that the lookup ignores
    // case.
    EXPECT_EQ(r->header("content-type"), "text/plain");
    for (const auto& e : c.expect)
      EXPECT_NE(r->body.find(e), std::string::npos) << "missing " << e << " in\n" << r->body;
  }
  std::filesystem::remove_all(dir);
}

TEST_F(HttpClient, RefusesBadRequestsBeforeSendingAnything) {
  struct Case {
    const char* what;
    Request request;
    ErrorKind kind;
  };
  std::vector<Case> cases;
  // A line break inside a value would end the header early and let the rest pass as a header of
  // its own.
  cases.push_back({"crlf in token", Request("GET", server.url("/echo")).header("Authorization", "Bearer a\r\nb", true),
                   ErrorKind::invalid_request});
  Request pushed("GET", server.url("/echo"));
  // Added to the list directly, bypassing `header()`, so the value has to be checked when the
  // request is sent.
  pushed.headers.push_back(Header{"X-Extra", "a\nb", false});
  cases.push_back({"pushed header", std::move(pushed), ErrorKind::invalid_request});
  cases.push_back({"ftp url", Request("GET", "ftp://127.0.0.1/x"), ErrorKind::invalid_request});
  cases.push_back({"no url", Request("GET", "echo"), ErrorKind::invalid_request});
  cases.push_back({"bad method", Request("GE T", server.url("/echo")), ErrorKind::invalid_request});
  cases.push_back(
      {"missing file", Request("PUT", server.url("/echo")).file_body("/nonexistent/x.gcode", "a/b"), ErrorKind::io});
  cases.push_back({"missing form file", Request("POST", server.url("/echo")).form(Form().file("f", "/nonexistent/y")),
                   ErrorKind::io});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = client.send(std::move(c.request));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
  }
  // Every case with a usable server address aims at "/echo", so a request that slipped through
  // would show here.
  EXPECT_EQ(server.hits.load(), 0);
}

TEST_F(HttpClient, ReportsTransportFailures) {
  // A port that was just free: nothing listens there.
  int free_port = 0;
  {
    // `sin_port` stays 0, which lets the kernel pick a free port. `getsockname` reads it back, and
    // the socket closes without ever listening.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    free_port = ntohs(addr.sin_port);
    ::close(fd);
  }
  auto refused = client.send(Request("GET", "http://127.0.0.1:" + std::to_string(free_port) + "/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::connect);
  EXPECT_FALSE(refused.error().message.empty());

  // Bounds the whole exchange, and is reported as `timeout`, unlike the silence limits further
  // down, which give `stalled`.
  auto slow = client.send(Request("GET", server.url("/slow-headers")).total(200ms));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, ErrorKind::timeout);

  Request capped("GET", server.url("/big"));
  // Half the size of the body. The same address without this cap then delivers all 2 MiB, so the
  // cap alone causes the failure.
  capped.max_body = 1024 * 1024;
  auto big = client.send(std::move(capped));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, ErrorKind::too_large);
  auto whole = client.send(Request("GET", server.url("/big")));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body.size(), 2u * 1024 * 1024);

  // The 10 bytes that did arrive must not pass for a complete answer.
  auto cut = client.send(Request("GET", server.url("/truncated")));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, ErrorKind::transfer);
}

TEST_F(HttpClient, ErrorStatusesAreAnswersNotErrors) {
  for (int status : {201, 204, 401, 404, 410, 500}) {
    SCOPED_TRACE(status);
    auto r = client.send(Request("GET", server.url("/status/" + std::to_string(status))));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, status);
  }
}

TEST_F(HttpClient, StallLimitTripsOnSilenceButNotOnASteadyBody) {
  auto silent = client.open(Request("GET", server.url("/silent")));
  ASSERT_TRUE(silent) << silent.error().message;
  EXPECT_EQ(silent->status(), 200);
  rt::CancellationToken token;
  auto first = silent->read(300ms, token);
  // Two levels: the outer one is empty on failure, the inner one at the end of the body. Only
  // `**first` is data.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "first");
  auto start = Clock::now();
  auto stalled = silent->read(300ms, token);
  auto waited = Clock::now() - start;
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, ErrorKind::stalled);
  // Slightly under 300 ms to allow for timer rounding. The upper bound shows that the limit ended
  // the read, not the server's own 5 s wait.
  EXPECT_GE(waited, 290ms);
  EXPECT_LT(waited, 2s);

  // A peer that takes the request and sends no headers trips the header limit of `open`.
  Request quiet("GET", server.url("/slow-headers"));
  quiet.header_stall = 300ms;
  start = Clock::now();
  auto no_headers = client.open(std::move(quiet), token);
  waited = Clock::now() - start;
  ASSERT_FALSE(no_headers);
  EXPECT_EQ(no_headers.error().kind, ErrorKind::stalled);
  EXPECT_GE(waited, 290ms);
  EXPECT_LT(waited, 2s);

  auto steady = client.open(Request("GET", server.url("/steady")));
  ASSERT_TRUE(steady);
  std::string body;
  // The end normally breaks the loop. The count only keeps a read that never reports the end from
  // looping forever.
  for (int i = 0; i < 50; ++i) {
    auto chunk = steady->read(300ms, token);
    ASSERT_TRUE(chunk) << chunk.error().message;
    if (!*chunk) break;
    body += **chunk;
  }
  EXPECT_EQ(body, "tick;tick;tick;tick;tick;tick;");
  // Reading past the end is no error: it succeeds again with an empty value.
  auto after_end = steady->read(300ms, token);
  ASSERT_TRUE(after_end);
  EXPECT_FALSE(after_end->has_value());
}

TEST_F(HttpClient, CancellingEndsABlockedReadAtOnce) {
  auto stream = client.open(Request("GET", server.url("/silent")));
  ASSERT_TRUE(stream);
  rt::CancellationToken token;
  // Takes the "first" chunk, so that the next read has nothing to return and really blocks.
  ASSERT_TRUE(stream->read(std::nullopt, token));
  Clock::time_point cancelled_at;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancelled_at = Clock::now();
    token.cancel();
  });
  // With no stall limit, only the token can end this read before the server gives up after 5 s.
  auto r = stream->read(std::nullopt, token);
  // Taken before the join, so the time to end the thread isn't counted. `cancelled_at` is read
  // only after the join, which makes the other thread's write visible.
  auto returned_at = Clock::now();
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::cancelled);
  EXPECT_LT(returned_at - cancelled_at, 100ms);

  // While waiting for the headers too, and with a token cancelled beforehand.
  rt::CancellationToken early;
  std::thread c2([&] {
    std::this_thread::sleep_for(100ms);
    early.cancel();
  });
  auto start = Clock::now();
  auto opened = client.open(Request("GET", server.url("/slow-headers")), early);
  c2.join();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, ErrorKind::cancelled);
  EXPECT_LT(Clock::now() - start, 1s);
  // `early` is still cancelled from above, so even an address that answers at once must fail.
  auto again = client.send(Request("GET", server.url("/echo")), early);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::cancelled);
}

TEST_F(HttpClient, ReadsBoundedPrefixesAndWholeBodies) {
  auto s = client.open(Request("GET", server.url("/big")));
  ASSERT_TRUE(s);
  rt::CancellationToken token;
  auto prefix = s->read_up_to(1000, token);
  ASSERT_TRUE(prefix);
  // The argument is how much to gather, not a hard cap: the result may run past 1000 bytes but
  // must stay short of the whole body.
  EXPECT_GE(prefix->size(), 1000u);
  EXPECT_LT(prefix->size(), 2u * 1024 * 1024);

  auto s2 = client.open(Request("GET", server.url("/big")));
  ASSERT_TRUE(s2);
  auto too_much = s2->read_all(1024, token);
  ASSERT_FALSE(too_much);
  EXPECT_EQ(too_much.error().kind, ErrorKind::too_large);

  auto s3 = client.open(Request("GET", server.url("/truncated")));
  ASSERT_TRUE(s3);
  // The 10 bytes sent are well under this cap, so the failure comes from the cut body and not from
  // its size.
  auto broken = s3->read_all(1000, token);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ErrorKind::transfer);
}

TEST(HttpRedirects, AuthorizationStaysOnItsOrigin) {
  Server other;
  std::mutex m;
  std::vector<std::string> seen;  // Authorization values, "-" for none
  other.http.Get("/land", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(m);
    seen.push_back(req.has_header("Authorization") ? req.get_header_value("Authorization") : "-");
    res.set_content("landed", "text/plain");
  });
  other.start();

  // Same host as `other` but another port, which makes it a different origin.
  Server service;
  service.http.Get("/away",
                   [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(other.url("/land")); });
  // A relative target stays on this server, so the header is expected to go along.
  service.http.Get("/here", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/land", 307); });
  service.http.Get("/land", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(m);
    seen.push_back(req.has_header("Authorization") ? req.get_header_value("Authorization") : "-");
    res.set_content("home", "text/plain");
  });
  service.http.Get("/ftp",
                   [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1/x"); });
  service.start();

  Client client;
  auto away = client.send(Request("GET", service.url("/away")).header("Authorization", "Bearer s3cret", true));
  ASSERT_TRUE(away) << away.error().message;
  EXPECT_EQ(away->body, "landed");
  EXPECT_EQ(away->effective_url, other.url("/land"));

  auto here = client.send(Request("GET", service.url("/here")).header("Authorization", "Bearer s3cret", true));
  ASSERT_TRUE(here) << here.error().message;
  EXPECT_EQ(here->body, "home");

  auto ftp = client.send(Request("GET", service.url("/ftp")));
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().kind, ErrorKind::invalid_request);

  // Here the redirect itself is the answer: 302 is what `set_redirect` sends by default, and
  // "/land" isn't asked.
  Request no_follow("GET", service.url("/away"));
  no_follow.follow_redirects = false;
  auto stay = client.open(std::move(no_follow));
  ASSERT_TRUE(stay);
  EXPECT_EQ(stay->status(), 302);

  std::lock_guard lock(m);
  // In order of arrival: nothing reached the other origin, then the value came through on its own.
  // The ftp and unfollowed cases add no entry.
  EXPECT_EQ(seen, (std::vector<std::string>{"-", "Bearer s3cret"}));
}

TEST_F(HttpClient, ServesManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kEach = 5;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // `i` is copied because the loop changes it while the threads run. The rest can be captured by
    // reference, as all threads are joined before it goes out of scope.
    threads.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) {
        // Different for each request, such as "t3-2", so an answer handed to the wrong thread
        // isn't counted.
        std::string body = "t" + std::to_string(i) + "-" + std::to_string(j);
        auto r = client.send(Request("POST", server.url("/echo")).body_bytes(body, "text/plain"));
        if (r && r->status == 200 && r->body.ends_with("body " + body)) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  // All 40 exchanges must succeed, and the joins above make the count final.
  EXPECT_EQ(ok.load(), kThreads * kEach);
}

}  // namespace
}  // namespace vesk::http
