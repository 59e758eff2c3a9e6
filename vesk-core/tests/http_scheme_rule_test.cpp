// The scheme rule of a request, for its first address and every address a redirect lands on:
// nothing reached over https is followed down to plain http on a host that isn't loopback.
// The servers run on 127.0.0.1 under made-up names (curl's resolve option, in these tests only)
// and the TLS one has a certificate that only these tests' clients trust.

#include <httplib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "http/client.hpp"
#include "http/url.hpp"
#include "test_certificate.hpp"

namespace vesk::http {
namespace {

using namespace std::chrono_literals;

// A server on 127.0.0.1 (plain or TLS) that counts the requests to each path.
class Peer {
 public:
  explicit Peer(std::unique_ptr<httplib::Server> server) : http(std::move(server)) {
    http->set_tcp_nodelay(true);
    http->set_keep_alive_max_count(1);
    http->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits;
      if (auto to = req.get_param_value("to"); !to.empty()) {
        res.set_redirect(to, 302);
        return;
      }
      res.set_content("landed on " + req.path, "text/plain");
    });
    port = http->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http->listen_after_bind(); });
    for (int i = 0; i < 5000 && !http->is_running(); ++i) std::this_thread::sleep_for(1ms);
  }
  ~Peer() {
    http->stop();
    thread_.join();
  }
  std::unique_ptr<httplib::Server> http;
  int port = 0;
  std::atomic<int> hits{0};

 private:
  std::thread thread_;
};

// Percent-encodes a URL for a query value.
std::string query_value(std::string_view url) {
  std::string out;
  for (char c : url) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

struct Rig {
  testutil::TestCertificate cert{{"files.test", "service.test"}};
  Peer tls{std::make_unique<httplib::SSLServer>(cert.cert().c_str(), cert.key().c_str())};
  Peer plain{std::make_unique<httplib::Server>()};
  Client client{ClientOptions{.user_agent = "vesk-test",
                              .ca_file = cert.cert(),
                              .resolve = {fmt::format("files.test:{}:127.0.0.1", tls.port),
                                          fmt::format("plain.test:{}:127.0.0.1", plain.port),
                                          fmt::format("service.test:{}:127.0.0.1", plain.port)}}};

  std::string files(std::string_view path) const { return fmt::format("https://files.test:{}{}", tls.port, path); }
  std::string plain_host(std::string_view path) const {
    return fmt::format("http://plain.test:{}{}", plain.port, path);
  }
  std::string service(std::string_view path) const { return fmt::format("http://service.test:{}{}", plain.port, path); }
  std::string loopback(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", plain.port, path); }
  // An https address that redirects to `to`.
  std::string via_tls(std::string_view to) const { return files("/start?to=" + query_value(to)); }
};

TEST(SchemeRule, EveryAddressARedirectLandsOnKeepsToTheRule) {
  Rig r;
  const SchemeRule rule{Url::parse(r.service("/")).value().origin()};
  struct Case {
    const char* name;
    std::string first;
    std::string refused;  // the refusal's text; empty: followed to the end
    std::string landed;   // the address of the answer when followed, else the refused one
  };
  const std::vector<Case> cases = {
      {"https to plain http on a host that isn't loopback", r.via_tls(r.plain_host("/file")),
       "refusing to download over http", r.plain_host("/file")},
      {"two https hops, then plain http", r.via_tls(r.via_tls(r.plain_host("/file"))), "refusing to download over http",
       r.plain_host("/file")},
      {"https to a scheme that isn't http(s)", r.via_tls("ftp://127.0.0.1/file"), "refusing to download over ftp",
       "ftp://127.0.0.1/file"},
      {"https to https on another path", r.via_tls(r.files("/file")), "", r.files("/file")},
      {"a relative redirect", r.files("/start?to=%2Ffile"), "", r.files("/file")},
      {"https to plain http on a loopback host", r.via_tls(r.loopback("/file")), "", r.loopback("/file")},
      {"https to plain http on the service's own origin", r.via_tls(r.service("/file")), "", r.service("/file")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int plain_before = r.plain.hits;
    Request request("GET", c.first);
    request.scheme_rule = rule;
    auto answer = r.client.send(std::move(request));
    if (c.refused.empty()) {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->effective_url, c.landed);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().kind, ErrorKind::refused);
      EXPECT_EQ(answer.error().message, c.refused);
      EXPECT_EQ(answer.error().refused_url, c.landed);
      EXPECT_EQ(r.plain.hits, plain_before) << "nothing was asked of the refused address";
    }
  }

  // The stream form stops at the same place.
  Request streamed("GET", r.via_tls(r.plain_host("/file")));
  streamed.scheme_rule = rule;
  const int plain_before = r.plain.hits;
  auto stream = r.client.open(std::move(streamed));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().kind, ErrorKind::refused);
  EXPECT_EQ(r.plain.hits, plain_before);

  // A first address that breaks the rule is refused before anything is sent.
  Request direct("GET", r.plain_host("/file"));
  direct.scheme_rule = rule;
  auto refused = r.client.send(std::move(direct));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::refused);
  EXPECT_EQ(refused.error().message, "refusing to download over http");
  EXPECT_EQ(r.plain.hits, plain_before);

  // Without a rule (a printer on the LAN) the same redirect is followed.
  auto unruled = r.client.send(Request("GET", r.via_tls(r.plain_host("/file"))));
  ASSERT_TRUE(unruled) << unruled.error().message;
  EXPECT_EQ(unruled->body, "landed on /file");
}

TEST(SchemeRule, Table) {
  struct Case {
    const char* url;
    std::optional<std::string> http_origin;
    bool allowed;
  };
  const Case cases[] = {
      {"https://files.example.com/a", std::nullopt, true},
      {"http://files.example.com/a", std::nullopt, false},
      {"http://127.0.0.1:9/a", std::nullopt, true},
      {"http://localhost/a", std::nullopt, true},
      {"http://[::1]:8080/a", std::nullopt, true},
      {"http://vesk.localhost/a", std::nullopt, false},
      {"http://q.example:8080/a", "http://q.example:8080", true},
      {"http://q.example:8081/a", "http://q.example:8080", false},
      {"http://q.example:80/a", "http://q.example", true},
      {"ftp://127.0.0.1/a", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(SchemeRule{c.http_origin}.check(*url).has_value(), c.allowed) << c.url;
  }
}

}  // namespace
}  // namespace vesk::http
