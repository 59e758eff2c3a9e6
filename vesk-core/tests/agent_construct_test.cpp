/*
 * Builds agents through agent::new_agent in a throwaway home folder and checks what comes out: the
 * store folders, the link state, the error texts and the secret store chosen. The fixture's
 * options() supplies a complete, isolated setup, and each test changes just the part it is about
 * before calling new_agent. Tests of the secret store set o.secrets to null so that new_agent has
 * to choose, and some pass their own keychain through o.keychain to watch or steer that choice.
 * State on disk carries over between the passes of a loop, so looping tests that depend on it
 * clear it first.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/construct.hpp"
#include "agent/lifecycle.hpp"
#include "agent_linked_fixture.hpp"
#include "platform/registry_memory.hpp"

namespace fs = std::filesystem;
using namespace vesk;

namespace {

// A credential store whose every read gives one fixed answer; it counts the reads.
class ScriptedKeychain final : public store::SecretStore {
 public:
  explicit ScriptedKeychain(std::expected<std::optional<std::string>, store::SecretError> answer)
      : answer_(std::move(answer)) {}
  // The key is ignored, so the probe read and the later token read get the same answer. The
  // counter is what tells a store that was probed from one that was used directly.
  std::expected<std::optional<std::string>, store::SecretError> get(std::string_view) override {
    ++reads;
    return answer_;
  }
  // Reports success without storing anything, so a write shows up nowhere but in the counter.
  std::expected<void, store::SecretError> set(std::string_view, std::string_view) override {
    ++writes;
    return {};
  }
  std::expected<void, store::SecretError> remove(std::string_view) override {
    ++writes;
    return {};
  }
  std::string_view name() const override { return "keychain"; }
  int reads = 0;
  int writes = 0;

 private:
  // Three outcomes fit in here: an error means the store failed, an empty optional means it works
  // but has no such entry, and a string is the entry's value.
  std::expected<std::optional<std::string>, store::SecretError> answer_;
};

// Gives each test its own home folder and a file secret store inside it. The store lies beside the
// config folder, not in it, so removing the config folder leaves the secrets in place.
class NewAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test programs that run at the same time out of each
    // other's folders. Leftovers under the same name are removed before use.
    home_ = fs::temp_directory_path() / fmt::format("vesk-construct-{}-{}", ::getpid(),
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    secrets_ = std::make_shared<store::FileStore>(home_ / "test-secrets.json");
  }
  void TearDown() override { fs::remove_all(home_); }

  agent::AgentOptions options(std::string server = "https://192.0.2.10") {
    agent::AgentOptions o;
    o.server = std::move(server);
    o.version = "1.2.3";
    o.device_name = "desk";
    o.secrets = secrets_;
    // The agent sees this one variable and nothing of the machine's real environment, so a
    // developer's own settings can't change a result.
    o.env = platform::env_from({{"QUILLFORGE_VESK_HOME", home_.string()}});
    o.environment_sources = agent::testing::nothing_installed();
    return o;
  }

  void write_config(const fs::path& dir, const std::string& text) {
    fs::create_directories(dir);
    std::ofstream(dir / "config.json") << text;
  }

  fs::path home_;
  std::shared_ptr<store::FileStore> secrets_;
};

}  // namespace

TEST_F(NewAgent, FoldersUnderHomeAndUnlinkedFirstSnapshot) {
  auto agent = agent::new_agent(options());
  ASSERT_TRUE(agent) << agent.error();
  EXPECT_EQ((*agent)->paths.server_key, "192.0.2.10");
  EXPECT_EQ((*agent)->paths.config_dir, home_ / "config" / "192.0.2.10");
  EXPECT_EQ((*agent)->paths.cache_dir, home_ / "cache" / "192.0.2.10");
  EXPECT_TRUE(fs::is_directory((*agent)->paths.config_dir));
  EXPECT_TRUE(fs::is_directory((*agent)->paths.cache_dir));
  const auto snap = (*agent)->state_tx.borrow();
  EXPECT_EQ(snap.server, "https://192.0.2.10");
  EXPECT_EQ(snap.device_name, "desk");
  EXPECT_EQ(snap.link, api::LinkState::unlinked);
  EXPECT_FALSE((*agent)->api->has_token());
  EXPECT_EQ((*agent)->report_interval.load(), 60u);
}

TEST_F(NewAgent, LinkedOnlyWithTokenAndAccount) {
  const auto dir = home_ / "config" / "192.0.2.10";
  struct Case {
    bool token;
    bool account;
    api::LinkState link;
  };
  for (auto c : {Case{true, true, api::LinkState::linked}, Case{true, false, api::LinkState::unlinked},
                 Case{false, true, api::LinkState::unlinked}}) {
    // The passes share one home, so both halves of the link are cleared. Without this the token
    // set in the second pass would still be there in the third, which needs an account with no
    // token.
    fs::remove_all(home_ / "config");
    fs::remove(secrets_->path());
    if (c.token) {
      ASSERT_TRUE(secrets_->set("192.0.2.10/token", "tok"));
    }
    write_config(dir, c.account ? R"({"account":{"name":"Ada"}})" : "{}");
    auto agent = agent::new_agent(options());
    ASSERT_TRUE(agent) << agent.error();
    const auto snap = (*agent)->state_tx.borrow();
    EXPECT_EQ(snap.link, c.link) << c.token << c.account;
    EXPECT_EQ((*agent)->api->has_token(), c.link == api::LinkState::linked);
    // In the third pass the config does name Ada, but the snapshot must not show an account while
    // the agent is unlinked.
    EXPECT_EQ(snap.account, c.link == api::LinkState::linked ? std::optional<std::string>("Ada") : std::nullopt);
    if (c.token) {
      EXPECT_TRUE(secrets_->get("192.0.2.10/token").value().has_value());  // kept, unused
    }
  }
}

// A lone brace is cut-off JSON. The agent must still start, and reading the file back shows that
// the defaults were not written over what the user had.
TEST_F(NewAgent, BrokenConfigGivesDefaultsAndStaysUntouched) {
  const auto dir = home_ / "config" / "192.0.2.10";
  write_config(dir, "{");
  auto agent = agent::new_agent(options());
  ASSERT_TRUE(agent) << agent.error();
  EXPECT_EQ(*(*agent)->config.lock(), store::Config{});
  std::ifstream in(dir / "config.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{");
}

TEST_F(NewAgent, FailureTexts) {
  // A service URL that doesn't parse, or that the service client can't speak, names itself.
  const std::pair<const char*, const char*> urls[] = {
      {"plain words", "unexpected answer: plain words: relative URL without a base"},
      {"http://exa mple.com", "unexpected answer: http://exa mple.com: invalid character in URL"},
      {"http://q.example:99999/",
       "unexpected answer: http://q.example:99999/: port number was not a decimal number "
       "between 0 and 65535"},
      {"ftp://q.example/", "unexpected answer: ftp://q.example/: unsupported scheme ftp"},
  };
  for (auto [url, text] : urls) {
    auto bad = agent::new_agent(options(url));
    ASSERT_FALSE(bad) << url;
    EXPECT_EQ(bad.error(), text);
  }

  auto o = options();
  o.env = platform::env_from({});
  // With neither the home variable nor any system folder there is no place left to put the stores.
  o.known_folders = platform::KnownFolders{};
  auto no_home = agent::new_agent(o);
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error(), "no home folder");

  // A store folder that can't be made: the system's text.
  std::ofstream(home_ / "config") << "a file, not a folder";
  auto blocked = agent::new_agent(options());
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(blocked.error().empty());
}

// Without the home variable, config goes under the first known folder and cache under the second,
// each inside an app.quillforge.vesk folder that the variable's layout doesn't have.
TEST_F(NewAgent, KnownFoldersWithoutHomeVariable) {
  auto o = options();
  o.env = platform::env_from({});
  o.known_folders = platform::KnownFolders{home_ / "roaming", home_ / "local", home_, home_ / "dl"};
  auto agent = agent::new_agent(o);
  ASSERT_TRUE(agent) << agent.error();
  EXPECT_EQ((*agent)->paths.config_dir, home_ / "roaming" / "app.quillforge.vesk" / "config" / "192.0.2.10");
  EXPECT_EQ((*agent)->paths.cache_dir, home_ / "local" / "app.quillforge.vesk" / "cache" / "192.0.2.10");
}

TEST_F(NewAgent, SecretStoreChoice) {
  struct Case {
    const char* value;
    const char* backend;  // nullptr: either, decided by the probe read
  };
  for (auto c : {Case{"file", "file"}, Case{"keychain", "keychain"}, Case{"File", nullptr}}) {
    auto o = options();
    // A store given in the options would be used as it is; null leaves the choice to new_agent.
    o.secrets = nullptr;
    o.env = platform::env_from({{"QUILLFORGE_VESK_HOME", home_.string()}, {"QUILLFORGE_VESK_SECRETS", c.value}});
    auto agent = agent::new_agent(o);
    ASSERT_TRUE(agent) << agent.error();
    if (c.backend) {
      EXPECT_EQ((*agent)->secrets->name(), c.backend) << c.value;
    } else {
      // The probe decides: the keychain when it answers, else the private file.
      store::KeychainStore probe;
      // A missing entry still counts as an answer: has_value() is false only when the store itself
      // fails. The result depends on the machine, so the test asks the same question itself.
      const bool answers = probe.get("probe").has_value();
      EXPECT_EQ((*agent)->secrets->name(), answers ? "keychain" : "file");
    }
  }
}

TEST_F(NewAgent, SecretStoreChoiceMatrix) {
  const std::string warning =
      "warning vesk_core::store: no keychain (Couldn't access platform secure storage: no bus), keeping secrets in a "
      "private file";
  struct Case {
    const char* name;
    std::optional<std::string> variable;  // QUILLFORGE_VESK_SECRETS
    std::expected<std::optional<std::string>, store::SecretError> probe;
    std::string backend;
    int probe_reads;  // reads of the credential store before the token is read
    bool warned;
  };
  // In the first row every read fails, yet the agent must be built with the keychain: the variable
  // settles the choice, and the failed token read isn't fatal.
  const Case cases[] = {
      {"keychain is taken untested", "keychain", std::unexpected(std::string("unused")), "keychain", 0, false},
      {"file needs no probe", "file", std::optional<std::string>{}, "file", 0, false},
      {"another letter case is no choice", "File", std::optional<std::string>{}, "keychain", 1, false},
      {"unset, the probe entry is missing", std::nullopt, std::optional<std::string>{}, "keychain", 1, false},
      {"unset, the probe entry answers", std::nullopt, std::optional<std::string>{"x"}, "keychain", 1, false},
      {"the probe fails", "other", std::unexpected(store::secure_storage_unreachable("no bus")), "file", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case and before new_agent runs, so the count below covers this case's log
    // lines alone.
    agent::testing::LogCapture logs;
    auto keychain = std::make_shared<ScriptedKeychain>(c.probe);
    auto o = options();
    o.secrets = nullptr;
    o.keychain = [keychain] { return keychain; };
    platform::Environment env{{"QUILLFORGE_VESK_HOME", home_.string()}};
    if (c.variable) env.emplace("QUILLFORGE_VESK_SECRETS", *c.variable);
    o.env = platform::env_from(env);
    auto agent = agent::new_agent(o);
    ASSERT_TRUE(agent) << agent.error();
    EXPECT_EQ((*agent)->secrets->name(), c.backend);
    if (c.backend == "keychain") {
      EXPECT_EQ((*agent)->secrets.get(), keychain.get());
      EXPECT_EQ(keychain->reads, c.probe_reads + 1);  // the probe, then the token
    } else {
      // The token is then read from the file, so the keychain sees the probe at most: one read
      // when the probe fails, none when the variable says file.
      EXPECT_EQ(keychain->reads, c.probe_reads);
      EXPECT_EQ(std::static_pointer_cast<store::FileStore>((*agent)->secrets)->path(),
                (*agent)->paths.config_dir / "secrets.json");
    }
    EXPECT_EQ(keychain->writes, 0);  // the store is only ever read to test it
    EXPECT_EQ(logs.count(warning), c.warned ? 1u : 0u);
  }
}

// A token kept in secrets.json while the keychain was missing is found once it is back: it moves
// into the keychain. A keychain that can't take it leaves the file in use.
TEST_F(NewAgent, SecretsKeptInTheFileMoveIntoAWorkingKeychain) {
  struct Case {
    const char* name;
    bool keychain_takes;
  };
  for (const auto c : {Case{"the keychain takes them", true}, Case{"the keychain refuses them", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / "config");
    const auto dir = home_ / "config" / "192.0.2.10";
    write_config(dir, R"({"agentId":"a1","account":{"name":"Ada"},"startAtLogin":null,"watchedJobs":[]})");
    store::FileStore file(dir / "secrets.json");
    ASSERT_TRUE(file.set(store::token_key("192.0.2.10"), "tok-file"));
    ASSERT_TRUE(file.set(store::printer_key("192.0.2.10", "p1"), R"({"apiKey":"K"})"));

    auto keychain = std::make_shared<store::FileStore>(home_ / "keychain.json");  // stands for the keychain
    // The first pass leaves the moved secrets in this file; the second has to start with an empty
    // keychain.
    fs::remove(home_ / "keychain.json");
    struct Keychain final : store::SecretStore {
      std::shared_ptr<store::FileStore> inner;
      bool takes = true;
      // Reads work in both cases, so the keychain passes the probe even when it refuses writes.
      // That makes the move itself the step that fails in the second case.
      std::expected<std::optional<std::string>, store::SecretError> get(std::string_view k) override {
        return inner->get(k);
      }
      std::expected<void, store::SecretError> set(std::string_view k, std::string_view v) override {
        if (!takes) return std::unexpected(store::secure_storage_failure("locked"));
        return inner->set(k, v);
      }
      std::expected<void, store::SecretError> remove(std::string_view k) override { return inner->remove(k); }
      std::string_view name() const override { return "keychain"; }
    };
    auto scripted = std::make_shared<Keychain>();
    scripted->inner = keychain;
    scripted->takes = c.keychain_takes;
    auto o = options();
    o.secrets = nullptr;
    o.keychain = [scripted] { return scripted; };
    auto agent = agent::new_agent(o);
    ASSERT_TRUE(agent) << agent.error();
    EXPECT_TRUE(agent::is_linked(**agent)) << "the file's token counts";
    EXPECT_EQ((*agent)->api->has_token(), true);
    if (c.keychain_takes) {
      EXPECT_EQ((*agent)->secrets->name(), "keychain");
      EXPECT_EQ(keychain->get(store::token_key("192.0.2.10")).value(), "tok-file");
      EXPECT_EQ(keychain->get(store::printer_key("192.0.2.10", "p1")).value(), R"({"apiKey":"K"})");
      EXPECT_EQ(file.entries().value().size(), 0u) << "moved, not copied";
    } else {
      EXPECT_EQ((*agent)->secrets->name(), "file");
      // A refused move must lose nothing: the token and the printer's key are both still in the
      // file.
      EXPECT_EQ(file.entries().value().size(), 2u);
    }
  }
}

TEST_F(NewAgent, HostOfDotsStaysInsideTheStoreRoot) {
  auto agent = agent::new_agent(options("http://../"));
  ASSERT_TRUE(agent) << agent.error();
  EXPECT_EQ((*agent)->paths.server_key, "--");
  EXPECT_EQ((*agent)->paths.config_dir, home_ / "config" / "--");
  EXPECT_EQ((*agent)->paths.cache_dir, home_ / "cache" / "--");
  EXPECT_TRUE(fs::is_directory(home_ / "config" / "--"));
}
