// Connection reuse, request labels and the upload stall limit of the HTTP client, against
// loopback servers that record what reached them.
#include <httplib.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "http/client.hpp"

namespace vesk::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback server that records, per request, the headers and the client's port (one port
// per connection).
class Recorder {
 public:
  // One request as it arrived; two requests with the same remote_port came over the same
  // connection.
  struct Seen {
    std::string method;
    std::string path;
    std::string remote_port;
    std::map<std::string, std::string> headers;  // as sent, minus cpp-httplib's own entries
  };

  Recorder() {
    // One handler serves every path and method, so tests can make up paths as labels. The request
    // is recorded before the answer is made, so its entry exists by the time the client has its
    // answer.
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      Seen seen{req.method, req.path, req.get_header_value("REMOTE_PORT"), {}};
      // The map is case-sensitive and keeps the last value of a repeated header.
      for (const auto& [k, v] : req.headers)
        if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT") seen.headers[k] = v;
      {
        std::lock_guard lock(m_);
        seen_.push_back(std::move(seen));
      }
      // Twice the 300 ms upload limit used below, so a limit wrongly applied to the wait for the
      // answer would trip.
      if (req.path == "/late") hold(600ms);  // every byte taken; the answer is slow
      if (req.path == "/long") {
        // 4 MiB, so that a reader who takes one piece and leaves has most of the body still to
        // come.
        res.set_content(std::string(4 * 1024 * 1024, 'x'), "application/octet-stream");
        return;
      }
      res.set_content("ok", "text/plain");
    };
    http.Get(".*", record).Post(".*", record).Put(".*", record).Delete(".*", record);
    http.set_tcp_nodelay(true);
    port_ = http.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http.listen_after_bind(); });
    for (int i = 0; i < 5000 && !http.is_running(); ++i) std::this_thread::sleep_for(1ms);
  }
  // Wakes a waiting handler first, then stops the server and joins, so the join doesn't have to
  // sit out the 600 ms.
  ~Recorder() {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    http.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Returns a copy made under the lock, so a test can walk through it while the server goes on
  // recording.
  std::vector<Seen> seen() const {
    std::lock_guard lock(m_);
    return seen_;
  }
  // In order of arrival, one entry per request, with repeats where a connection was reused.
  std::vector<std::string> ports() const {
    std::vector<std::string> out;
    for (const auto& s : seen()) out.push_back(s.remote_port);
    return out;
  }

  httplib::Server http;

 private:
  void hold(std::chrono::milliseconds d) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, d, [this] { return stopping_; });
  }

  int port_ = 0;
  std::thread thread_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<Seen> seen_;
};

// A file of the given size that lives as long as the object. The process id and a counter make its
// name unique across processes and within one.
class TempFile {
 public:
  explicit TempFile(std::size_t size) {
    path_ = std::filesystem::temp_directory_path() /
            ("vesk-http-pool-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::ofstream(path_, std::ios::binary) << std::string(size, 'g');
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

// A peer that accepts connections and never reads: a printer that stopped taking the file.
class DeafPeer {
 public:
  DeafPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before listen(), so that connections get the small buffer from the start.
    int small = 4096;  // inherited by accepted sockets, so little of a body fits in flight
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The port was left at 0 for the system to choose; getsockname has just filled in the real
    // one.
    port_ = ntohs(addr.sin_port);
  }
  // Nothing here calls accept(): the system completes handshakes into the listen queue, so clients
  // connect and can send until the buffers are full.
  ~DeafPeer() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/upload"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Cancels a token after `limit` unless it ends first, so a wait the client fails to bound
// still ends the test.
class Guard {
 public:
  explicit Guard(std::chrono::milliseconds limit)
      : thread_([this, limit] {
          // Ending the guard cancels done_, which ends this wait early and leaves the token alone;
          // only a full wait of `limit` cancels the token.
          if (!done_.wait_for(limit)) token.cancel();
        }) {}
  ~Guard() {
    // Wakes the thread, so the join doesn't wait out the rest of the limit.
    done_.cancel();
    thread_.join();
  }
  rt::CancellationToken token;

 private:
  rt::CancellationToken done_;
  // Declared last: members are built in this order, and the thread uses both tokens as soon as it
  // starts.
  std::thread thread_;
};

TEST(HttpPool, RequestsToOneHostShareAConnection) {
  Recorder server;
  Client client;
  for (int i = 0; i < 3; ++i) {
    auto r = client.send(Request("GET", server.url("/a")));
    ASSERT_TRUE(r) << r.error().message;
  }
  auto j = client.send(Request("POST", server.url("/json")).json(R"({"a":1})"));
  ASSERT_TRUE(j) << j.error().message;
  auto ports = server.ports();
  ASSERT_EQ(ports.size(), 4u);
  // Four requests, one distinct port. The POST with a body shares the connection with the GETs
  // before it.
  EXPECT_EQ(std::set<std::string>(ports.begin(), ports.end()).size(), 1u) << "every request on the first connection";

  // A copy of the client shares the pool, also from another thread.
  Client copy = client;
  // Joined at once, so the request is recorded before the ports are read. A failed ASSERT in here
  // leaves only the lambda, but still fails the test.
  std::thread([&] { ASSERT_TRUE(copy.send(Request("GET", server.url("/b")))); }).join();
  EXPECT_EQ(server.ports().back(), ports.front());
}

TEST(HttpPool, EachOfManyHostsKeepsItsOwnConnection) {
  // More hosts than one pair's multi handle keeps connections for: the checks of a printer
  // farm, one request to each printer in turn.
  constexpr int kHosts = 8;
  std::vector<std::unique_ptr<Recorder>> servers;
  for (int i = 0; i < kHosts; ++i) servers.push_back(std::make_unique<Recorder>());
  Client client;
  for (int round = 0; round < 3; ++round) {
    for (auto& server : servers) {
      auto r = client.send(Request("GET", server->url("/status")));
      ASSERT_TRUE(r) << r.error().message;
    }
  }
  for (int i = 0; i < kHosts; ++i) {
    SCOPED_TRACE(i);
    const auto ports = servers[i]->ports();
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(std::set<std::string>(ports.begin(), ports.end()).size(), 1u) << "one connection across the rounds";
  }
}

TEST(HttpPool, ConnectionsThatCantBeTrustedAreNotReused) {
  Recorder server;
  Client client;
  ASSERT_TRUE(client.send(Request("GET", server.url("/first"))));

  // A stream dropped before its end leaves its connection unusable: the next request opens another.
  {
    auto s = client.open(Request("GET", server.url("/long")));
    ASSERT_TRUE(s);
    rt::CancellationToken token;
    // Takes one piece of the 4 MiB; the stream is then destroyed at the end of the block with the
    // rest unread.
    auto piece = s->read(1s, token);
    ASSERT_TRUE(piece && *piece);
  }
  ASSERT_TRUE(client.send(Request("GET", server.url("/after-drop"))));

  // An upload from a file goes on a new connection, and a one-off exchange keeps nothing.
  TempFile file(1000);
  ASSERT_TRUE(client.send(Request("PUT", server.url("/upload")).file_body(file.path(), "application/octet-stream")));
  Request once("GET", server.url("/once"));
  // Asks for a connection of its own, not to be kept for later requests.
  once.keep_connection = false;
  ASSERT_TRUE(client.send(std::move(once)));
  ASSERT_TRUE(client.send(Request("GET", server.url("/last"))));

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 6u);
  std::map<std::string, std::string> port_of;
  // Each path was requested once, so it stands for one request and its connection.
  for (const auto& s : seen) port_of[s.path] = s.remote_port;
  // The first answer was read to its end, so its connection could be used again; this makes the
  // changes of port below meaningful.
  EXPECT_EQ(port_of["/long"], port_of["/first"]);
  EXPECT_NE(port_of["/after-drop"], port_of["/long"]);
  EXPECT_NE(port_of["/upload"], port_of["/after-drop"]);
  EXPECT_NE(port_of["/once"], port_of["/upload"]);
  EXPECT_NE(port_of["/once"], port_of["/after-drop"]);
  // The connection of the one-off request must not turn up again for the next one.
  EXPECT_NE(port_of["/last"], port_of["/once"]);
}

TEST(HttpPool, ABodilessRequestCarriesNoBodyType) {
  Recorder server;
  Client client;
  TempFile file(10);
  struct Case {
    const char* what;
    Request request;
    // Empty means that the header must be missing altogether.
    std::optional<std::string> content_type;
  };
  std::vector<Case> cases;
  cases.push_back({"post", Request("POST", server.url("/unlink")), std::nullopt});
  cases.push_back({"put", Request("PUT", server.url("/put")), std::nullopt});
  cases.push_back({"delete", Request("DELETE", server.url("/delete")), std::nullopt});
  cases.push_back({"json post", Request("POST", server.url("/json")).json("{}"), "application/json"});
  cases.push_back({"file put", Request("PUT", server.url("/file")).file_body(file.path(), "application/octet-stream"),
                   "application/octet-stream"});
  cases.push_back(
      {"form", Request("POST", server.url("/form")).form(Form().text("print", "true")), "multipart/form-data"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(client.send(std::move(c.request)));
    // The answer is already here, so the last entry is this request's.
    const auto seen = server.seen().back();
    const auto it = seen.headers.find("Content-Type");
    if (!c.content_type) {
      // The text after << is evaluated only when the check fails, that is, when `it` points at a
      // header.
      EXPECT_EQ(it, seen.headers.end()) << it->second;
    } else {
      ASSERT_NE(it, seen.headers.end());
      // Only the start is compared, because a multipart type goes on with its boundary.
      EXPECT_TRUE(it->second.starts_with(*c.content_type)) << it->second;
    }
    // A POST or PUT without a body must state a length of 0; for DELETE nothing is asked. If the
    // header is missing, at() throws and the test fails.
    if (seen.method != "DELETE" && !c.content_type) {
      EXPECT_EQ(seen.headers.at("Content-Length"), "0");
    }
  }
}

TEST(HttpPool, AnUploadThePeerStopsTakingEndsAsStalled) {
  Recorder server;
  Client client(ClientOptions{.upload_stall = 300ms});
  DeafPeer peer;
  // 32 MiB is far more than the sockets take in while nobody reads, so sending has to block
  // partway.
  TempFile file(32 * 1024 * 1024);
  struct Case {
    const char* what;
    Request request;
  };
  std::vector<Case> cases;
  cases.push_back({"file put", Request("PUT", peer.url()).file_body(file.path(), "application/octet-stream")});
  cases.push_back({"form", Request("POST", peer.url()).form(Form().file("file", file.path(), "a.gcode"))});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = Clock::now();
    // If the stall limit doesn't work, the token ends the upload after 10 s with the kind
    // cancelled, and the check for stalled fails instead of the test hanging.
    Guard guard(10s);
    auto r = client.open(std::move(c.request), guard.token);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::stalled) << r.error().message;
    EXPECT_LT(Clock::now() - start, 20s);
  }

  // Once the whole body is out, a slow answer is no stall; without the limit nothing is bounded.
  TempFile small(256 * 1024);
  auto slow_put = client.send(Request("PUT", server.url("/late")).file_body(small.path(), "application/octet-stream"));
  ASSERT_TRUE(slow_put) << slow_put.error().message;
  auto slow_form = client.send(Request("POST", server.url("/late")).form(Form().file("file", small.path(), "a.gcode")));
  ASSERT_TRUE(slow_form) << slow_form.error().message;

  Client unbounded;
  // 800 ms is well past the other client's 300 ms limit. The kind cancelled shows that nothing but
  // the guard ended this upload.
  Guard guard(800ms);
  auto held =
      unbounded.open(Request("PUT", peer.url()).file_body(file.path(), "application/octet-stream"), guard.token);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().kind, ErrorKind::cancelled);
}

// A request that finishes once sent: once its whole body is out, the answer wait bounds the
// wait for the answer and a cancellation ends it, both as unanswered; without the request's
// promise the wait ends as before.
TEST(HttpPool, TheAnswerWaitBoundsAnUploadsAnswer) {
  Recorder server;  // "/late" takes every byte and answers 600 ms later
  TempFile small(256 * 1024);
  const auto upload = [&] {
    Request r("PUT", server.url("/late"));
    r.file_body(small.path(), "application/octet-stream");
    r.finish_once_sent = true;
    return r;
  };
  Client bounded(ClientOptions{.answer_wait = 150ms});
  auto late = bounded.send(upload());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ErrorKind::unanswered) << late.error().message;
  {
    Guard guard(50ms);  // cancelled while the answer is awaited
    Client patient(ClientOptions{.answer_wait = 10s});
    const auto start = Clock::now();
    auto cancelled = patient.send(upload(), guard.token);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, ErrorKind::unanswered) << cancelled.error().message;
    EXPECT_LT(Clock::now() - start, 5s);
  }
  Client longer(ClientOptions{.answer_wait = 5s});
  auto answered = longer.send(upload());
  EXPECT_TRUE(answered) << answered.error().message;
  // Without the answer wait a cancellation doesn't end it: the answer says what became of the body.
  Guard guard(50ms);
  auto waited = Client().send(upload(), guard.token);
  EXPECT_TRUE(waited) << waited.error().message;
}

TEST(HttpPool, ABodyReachesTheReaderPieceByPiece) {
  Recorder server;
  Client client;
  rt::CancellationToken token;
  auto s = client.open(Request("GET", server.url("/long")));
  ASSERT_TRUE(s);
  std::size_t total = 0, pieces = 0, largest = 0;
  // The callback returns true to go on with the transfer. The 1 s limit is on silence, as for
  // read().
  auto r = s->read_each(
      [&](std::string_view piece) {
        total += piece.size();
        largest = std::max(largest, piece.size());
        ++pieces;
        return true;
      },
      1s, token);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(total, 4u * 1024 * 1024);
  EXPECT_GT(pieces, 1u);
  // The largest piece stays at or below an eighth of the 4 MiB body, so at least eight pieces must
  // have come.
  EXPECT_LE(largest, 512u * 1024) << "no piece is gathered up";

  // A reader that refuses a piece ends the transfer as an I/O failure.
  auto s2 = client.open(Request("GET", server.url("/long")));
  ASSERT_TRUE(s2);
  // The refusal comes from the reader and not from the network, so the error kind is io rather
  // than transfer.
  auto refused = s2->read_each([](std::string_view) { return false; }, 1s, token);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::io);
}

}  // namespace
}  // namespace vesk::http
