// The start-up's reading of what the last run left: the saved link when its store can't be read
// yet, the owed job reports when their file is damaged, and the one engine a config folder has.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include <fmt/ranges.h>

#include "agent/construct.hpp"
#include "agent/lifecycle.hpp"
#include "agent/owed_reports.hpp"
#include "agent_linked_fixture.hpp"
#include "agent_scan_stub.hpp"
#include "store/files.hpp"

namespace vesk::agent {
namespace {

using namespace testing;
namespace fs = std::filesystem;

constexpr const char* kToken = "tok-123";

// Stands for a credential store that doesn't answer yet (at login, before the keyring is
// unlocked) and later does: while down every call fails as an unreachable store does.
class LateKeychain final : public store::SecretStore {
 public:
  std::atomic<bool> down{true};
  std::expected<std::optional<std::string>, store::SecretError> get(std::string_view key) override {
    if (down) return std::unexpected(store::secure_storage_unreachable("not answering yet"));
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::string(key));
    return it == entries_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::expected<void, store::SecretError> set(std::string_view key, std::string_view value) override {
    if (down) return std::unexpected(store::secure_storage_unreachable("not answering yet"));
    std::lock_guard lock(mutex_);
    entries_[std::string(key)] = std::string(value);
    return {};
  }
  std::expected<void, store::SecretError> remove(std::string_view key) override {
    if (down) return std::unexpected(store::secure_storage_unreachable("not answering yet"));
    std::lock_guard lock(mutex_);
    entries_.erase(std::string(key));
    return {};
  }
  std::string_view name() const override { return "keychain"; }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> entries_;
};

// A home whose config folder says "linked to Ada" and owes the service the end of job j9, and a
// fake service that knows the token.
struct Home {
  fakes::FakeService svc;
  fs::path home;
  std::string key = server_key(svc.base_url());
  fs::path config_dir;
  std::shared_ptr<AgentShared> agent;

  explicit Home(std::string_view owed_text = {}) {
    home = fs::temp_directory_path() / fmt::format("vesk-link-read-{}-{}", ::getpid(),
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home);
    config_dir = home / "config" / key;
    fs::create_directories(config_dir);
    store::Config config;
    config.agent_id = "agent-1";
    config.account = api::Account{"Ada"};
    EXPECT_TRUE(store::save_config(config, config_dir / store::kConfigFileName));
    const std::string owed = owed_text.empty()
                                 ? owed_reports_to_text({runner::JobReport{"j9", api::JobStatus::done, 1.0, 0, {}}})
                                 : std::string(owed_text);
    std::ofstream(config_dir / kOwedReportsFileName, std::ios::binary) << owed;
    svc.set_token(kToken);
  }
  ~Home() {
    if (agent) stop_agent(*agent);
    svc.stop();
    EXPECT_TRUE(rt::wait_for_no_tasks(15s)) << "tasks still running: " << rt::live_tasks();
    agent.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  AgentOptions options(platform::Environment env = {}) const {
    AgentOptions o;
    o.server = svc.base_url();
    o.version = "1.2.3";
    o.device_name = "desk";
    env.emplace("QUILLFORGE_VESK_HOME", home.string());
    o.env = platform::env_from(env);
    o.environment_sources = nothing_installed();
    o.timings = short_timings();
    o.timings.link_read_retry = {20ms, 40ms};
    o.timings.report_interval_start = 50ms;
    return o;
  }
  std::string owed_file() const { return read_text(config_dir / kOwedReportsFileName); }
  static std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  StateSnapshot snapshot() const { return agent->state_tx.borrow(); }
  bool reported(std::string_view id) const {
    for (const auto& body : svc.report_bodies())
      if (body.find(fmt::format("\"id\":\"{}\"", id)) != std::string::npos) return true;
    return false;
  }
};

// A token read error at start (the keychain not answering yet, the file store unreadable) is not
// "not linked": the owed reports stay, the snapshot says why the computer can't be used yet, and
// the link is read again until it reads.
TEST(SavedLink, AStoreThatCantBeReadYetKeepsTheOwedReportsAndIsReadAgain) {
  struct Case {
    const char* name;
    bool token_there;  // what the store holds once it can be read
    std::string why;   // in the snapshot's note meanwhile
  };
  const Case cases[] = {
      {"the keychain answers later, holding the token", true, "Couldn't access platform secure storage: "},
      {"the keychain answers later, holding no token", false, "Couldn't access platform secure storage: "},
      {"the private file can't be read, then can", true, "Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    const std::string owed_before = h.owed_file();
    const bool file_case = std::string_view(c.name).find("private file") != std::string_view::npos;
    auto keychain = std::make_shared<LateKeychain>();
    auto o =
        h.options(file_case ? platform::Environment{{"QUILLFORGE_VESK_SECRETS", "file"}} : platform::Environment{});
    o.keychain = [keychain] { return keychain; };
    const auto secrets_file = h.config_dir / store::kSecretsFileName;
    if (file_case) {
      fs::create_symlink(h.home / "elsewhere.json", secrets_file);  // a store that refuses to be read
    }
    LogCapture logs;
    auto made = new_agent(o);
    ASSERT_TRUE(made) << made.error();
    h.agent = *made;
    h.agent->scan_sources = stub_scan_sources();

    auto snap = h.snapshot();
    EXPECT_EQ(snap.link, api::LinkState::unlinked);
    ASSERT_TRUE(snap.pairing_error);
    EXPECT_TRUE(snap.pairing_error->starts_with("This computer's link can't be read yet (")) << *snap.pairing_error;
    EXPECT_NE(snap.pairing_error->find(c.why), std::string::npos) << *snap.pairing_error;
    EXPECT_EQ(h.owed_file(), owed_before) << "the owed reports are kept";
    bool warned = false;
    for (const auto& l : logs.lines())
      warned |= l.starts_with("warning vesk_core::store: couldn't read the saved link (");
    EXPECT_TRUE(warned);

    start_agent(h.agent);
    std::this_thread::sleep_for(100ms);  // a few reads again, all still failing
    EXPECT_EQ(h.snapshot().link, api::LinkState::unlinked);
    EXPECT_EQ(h.owed_file(), owed_before);
    EXPECT_EQ(h.svc.count("GET", "/api/vesk/events"), 0u);

    // The store can be read now.
    if (file_case) {
      // In one step: a read in between must not find the file missing.
      ASSERT_TRUE(store::FileStore(h.home / "mended.json").set(store::token_key(h.key), kToken));
      fs::rename(h.home / "mended.json", secrets_file);
    } else {
      keychain->down = false;
      if (c.token_there) {
        ASSERT_TRUE(keychain->set(store::token_key(h.key), kToken));
      }
    }
    if (c.token_there) {
      ASSERT_TRUE(eventually([&] { return h.snapshot().link == api::LinkState::linked; }))
          << write_state_snapshot(h.snapshot()) << fmt::format("{}", fmt::join(logs.lines(), "\n"));
      EXPECT_EQ(h.snapshot().account, "Ada");
      EXPECT_FALSE(h.snapshot().pairing_error);
      EXPECT_TRUE(h.agent->finished_jobs.lock()->contains("j9")) << "a job whose end is owed isn't taken up again";
      EXPECT_TRUE(eventually([&] { return h.reported("j9"); })) << "the service hears how j9 ended";
      EXPECT_TRUE(eventually([&] { return load_owed_reports(h.config_dir).empty(); }));
    } else {
      // Now it is known: there is no link, and what the gone link owed is not sent under the next.
      ASSERT_TRUE(eventually([&] { return !h.snapshot().pairing_error; }));
      EXPECT_EQ(h.snapshot().link, api::LinkState::unlinked);
      EXPECT_TRUE(eventually([&] { return load_owed_reports(h.config_dir).empty(); }));
      EXPECT_EQ(h.svc.count("GET", "/api/vesk/events"), 0u);
    }
  }
}

// A damaged job-reports.json is met as a damaged config.json: a warning naming it and what was
// lost, the reports that could be read sent, the file kept aside; the link stands.
TEST(OwedReportsFile, DamagedFileWarnsKeepsWhatReadsAndNeverUnlinks) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> kept;  // job ids
    const char* lost;
  };
  const std::string two = owed_reports_to_text({runner::JobReport{"j1", api::JobStatus::done, 1.0, 0, {}},
                                                runner::JobReport{"j2", api::JobStatus::failed, {}, {}, "jammed"}});
  const Case cases[] = {
      {"cut short", two.substr(0, two.size() - 12), {"j1"}, "the 1 owed job report that could be read is kept"},
      {"a report that isn't one",
       R"([{"id":"j1","status":"done"},{"id":"j3","status":"melted"}])",
       {"j1"},
       "the 1 owed job report"},
      {"junk", "\x01junk", {}, "no owed job report in it could be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home h(c.text);
    auto o = h.options({{"QUILLFORGE_VESK_SECRETS", "file"}});
    ASSERT_TRUE(store::FileStore(h.config_dir / store::kSecretsFileName).set(store::token_key(h.key), kToken));
    LogCapture logs;
    auto made = new_agent(o);
    ASSERT_TRUE(made) << made.error();
    h.agent = *made;
    h.agent->scan_sources = stub_scan_sources();
    EXPECT_EQ(h.snapshot().link, api::LinkState::linked);
    std::vector<std::string> queued;
    const auto reports = h.agent->job_reports.get();  // a range-for would drop the guard first
    for (const auto& r : reports) queued.push_back(r.id);
    EXPECT_EQ(queued, c.kept);
    std::size_t warnings = 0;
    for (const auto& l : logs.lines()) {
      if (l.starts_with("warning vesk_core::store: " + (h.config_dir / kOwedReportsFileName).string() +
                        " can't be used (")) {
        ++warnings;
        EXPECT_NE(l.find(c.lost), std::string::npos) << l;
        EXPECT_NE(l.find("the file is kept as job-reports.json.bad"), std::string::npos) << l;
      }
    }
    EXPECT_EQ(warnings, 1u);

    start_agent(h.agent);
    for (const auto& id : c.kept) EXPECT_TRUE(eventually([&] { return h.reported(id); })) << id;
    EXPECT_TRUE(eventually([&] { return fs::exists(h.config_dir / "job-reports.json.bad"); }));
    EXPECT_EQ(Home::read_text(h.config_dir / "job-reports.json.bad"), c.text);
    EXPECT_TRUE(is_linked(*h.agent));
    EXPECT_EQ(h.svc.count("POST", "/api/vesk/unlink"), 0u);
    EXPECT_TRUE(h.agent->api->has_token());
  }
}

// One engine per config folder: a second one says so and doesn't start; once the first has
// stopped, the folder is free.
TEST(EngineFolder, ASecondEngineOnAFolderInUseDoesntStart) {
  Home h;
  auto first = new_agent(h.options({{"QUILLFORGE_VESK_SECRETS", "file"}}));
  ASSERT_TRUE(first) << first.error();
  h.agent = *first;
  const auto owed_before = h.owed_file();
  auto second = new_agent(h.options({{"QUILLFORGE_VESK_SECRETS", "file"}}));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "another Quillforge Vesk is already using " + h.config_dir.string());
  EXPECT_EQ(h.owed_file(), owed_before) << "the refused engine wrote nothing";

  stop_agent(*h.agent);
  auto third = new_agent(h.options({{"QUILLFORGE_VESK_SECRETS", "file"}}));
  EXPECT_TRUE(third) << third.error();
}

}  // namespace
}  // namespace vesk::agent
