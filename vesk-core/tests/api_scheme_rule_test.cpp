// Every exchange with the service keeps to its scheme rule, redirects included: a service on
// https that sends a request on to plain http on another host is not followed there.

#include <httplib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "api/client.hpp"
#include "served_host.hpp"
#include "test_certificate.hpp"

namespace vesk::api {
namespace {

using namespace std::chrono_literals;

using Host = testutil::ServedHost;

TEST(ServiceSchemeRule, ARedirectDownToPlainHttpElsewhereIsNotFollowed) {
  testutil::TestCertificate cert({"service.test"});
  Host plain(std::make_unique<httplib::Server>(), [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"printers":[]})", "application/json");
  });
  const std::string plain_url = fmt::format("http://plain.test:{}/api/vesk/printers", plain.port);
  const std::string loopback_url = fmt::format("http://127.0.0.1:{}/api/vesk/printers", plain.port);
  std::string target;
  Host service(std::make_unique<httplib::SSLServer>(cert.cert().c_str(), cert.key().c_str()),
               [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(target, 307); });
  http::ClientOptions transport;
  transport.ca_file = cert.cert();
  transport.resolve = {fmt::format("service.test:{}:127.0.0.1", service.port),
                       fmt::format("plain.test:{}:127.0.0.1", plain.port)};
  auto api = ApiClient::create(fmt::format("https://service.test:{}", service.port), "1.2.3", {}, transport);
  ASSERT_TRUE(api);
  (*api)->set_token("tok");

  target = plain_url;
  auto refused = (*api)->get_printers();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "can't reach the server: refusing to download over http");
  EXPECT_EQ(service.hits, 1);
  EXPECT_EQ(plain.hits, 0) << "nothing was asked of the plain-http host";

  // A loopback address may be reached over plain http (a service run on this computer).
  target = loopback_url;
  auto followed = (*api)->get_printers();
  EXPECT_TRUE(followed) << followed.error().text();
  EXPECT_EQ(plain.hits, 1);
}

}  // namespace
}  // namespace vesk::api
