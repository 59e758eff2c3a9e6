// A job file link that redirects: every address it lands on keeps to the same rule as the link
// itself, so an https link that sends the download on to plain http on another host is refused
// as that http link would be, and nothing is fetched from there or printed. The file hosts run
// on 127.0.0.1 under made-up names (curl's resolve option, in this test only); the TLS one has
// a certificate only this test's client trusts.

#include <httplib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "fakes/fake_service.hpp"
#include "runner/run.hpp"
#include "runner_support.hpp"
#include "served_host.hpp"
#include "test_certificate.hpp"

namespace vesk::runner {
namespace {

using namespace testing;
using api::JobStatus;

// A file host on 127.0.0.1: answers "/to?u=..." with a redirect there, anything else with the file.
class FileHost : public testutil::ServedHost {
 public:
  explicit FileHost(std::unique_ptr<httplib::Server> server)
      : ServedHost(std::move(server), [](const httplib::Request& req, httplib::Response& res) {
          if (req.has_param("u")) {
            res.set_redirect(req.get_param_value("u"), 302);
            return;
          }
          res.set_content("solid benchy\n", "application/octet-stream");
        }) {}
};

std::string encoded(std::string_view url) {
  std::string out;
  for (char c : url) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

TEST(DownloadRedirects, LandingAddressesKeepToTheLinkRule) {
  testutil::TestCertificate cert({"files.test"});
  FileHost tls(std::make_unique<httplib::SSLServer>(cert.cert().c_str(), cert.key().c_str()));
  FileHost plain(std::make_unique<httplib::Server>());
  const std::string tls_file = fmt::format("https://files.test:{}/benchy.3mf", tls.port);
  const std::string plain_file = fmt::format("http://plain.test:{}/benchy.3mf", plain.port);
  const std::string loopback_file = fmt::format("http://127.0.0.1:{}/benchy.3mf", plain.port);
  auto via_tls = [&](const std::string& to) {
    return fmt::format("https://files.test:{}/to?u={}", tls.port, encoded(to));
  };

  struct Case {
    const char* name;
    std::string link;
    std::string error;  // empty: downloaded and handed on
    int plain_hits;     // requests the plain-http host saw
  };
  const Case cases[] = {
      {"plain http on a host that isn't loopback", plain_file,
       "Couldn't download the file: unexpected answer: refusing to download over http", 0},
      {"https sent on to that same plain http address", via_tls(plain_file),
       "Couldn't download the file: unexpected answer: refusing to download over http", 0},
      {"https sent on to https", via_tls(tls_file), "", 0},
      {"https sent on to plain http on loopback", via_tls(loopback_file), "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeService svc;
    svc.set_token("tok");
    fakes::FakeJob job;
    job.id = "j1";
    job.action = "open";
    job.slicer = "prusaslicer";
    job.file_name = "benchy.3mf";
    job.file_bytes = "solid benchy\n";
    job.file_url = c.link;
    svc.add_job(job);
    http::ClientOptions transport;
    transport.ca_file = cert.cert();
    transport.resolve = {fmt::format("files.test:{}:127.0.0.1", tls.port),
                         fmt::format("plain.test:{}:127.0.0.1", plain.port)};
    api::ApiLimits limits;
    limits.stall = 2s;
    auto api = api::ApiClient::create(svc.base_url(), "0.1.0", limits, transport);
    ASSERT_TRUE(api);
    (*api)->set_token("tok");
    TempDir dir;
    auto reporter = std::make_shared<RecordingReporter>();
    auto opener = std::make_shared<RecordingOpener>();
    auto env = std::make_shared<RunnerEnv>();
    env->jobs_folder = dir.path() / "jobs";
    env->api = *api;
    env->opener = opener;
    env->adapters = std::make_shared<FixedFactory>(std::make_shared<ScriptedAdapter>());
    env->slicers = [] {
      return std::vector<launcher::FoundSlicer>{{launcher::Executable{"/opt/prusa-slicer"}, api::Slicer::prusaslicer}};
    };
    env->reporter = reporter;
    rt::CancellationToken session;
    env->session_token = session;
    env->timings = short_timings();
    const int plain_before = plain.hits;

    EXPECT_FALSE(run_job(env, "j1", session.child()));
    const auto reports = reporter->reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].status, JobStatus::sending);
    if (c.error.empty()) {
      EXPECT_EQ(reports[1].status, JobStatus::handed_off);
      EXPECT_EQ(opener->opened().size(), 1u);
    } else {
      EXPECT_EQ(reports[1].status, JobStatus::failed);
      EXPECT_EQ(reports[1].error.value_or(""), c.error);
      EXPECT_TRUE(opener->opened().empty()) << "nothing handed on";
      EXPECT_FALSE(std::filesystem::exists(env->jobs_folder / "j1" / "benchy.3mf"));
    }
    EXPECT_EQ(plain.hits - plain_before, c.plain_hits);
  }
}

}  // namespace
}  // namespace vesk::runner
