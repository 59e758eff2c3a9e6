// The settings file on real files in a temporary folder.

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "log/log.hpp"
#include "platform_test_util.hpp"
#include "store/config.hpp"

namespace fs = std::filesystem;

namespace vesk::store {
namespace {

using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

// Saves and loads config.json in temporary folders and compares the result byte for byte or as a
// whole Config. save_config takes the full path of the file, while load_config takes the folder
// that holds it. A missing file and an unusable one both load as a default Config, and only the
// log tells them apart: silence for the first, one warning for the second. An unusable file is
// found as config.json.bad, content unchanged, once a save has followed the load. LogCapture
// redirects the logger into memory, so it is confined to a block around the load it observes.
TEST(ConfigFile, SavedFormatByteForByte) {
  TempDir dir;
  const auto target = dir.path() / "config.json";

  // Unset members are written as null and an empty list as [], none are left out. The text ends at
  // the closing brace, without a newline.
  ASSERT_TRUE(save_config(Config{}, target));
  EXPECT_EQ(read_file(target),
            "{\n  \"agentId\": null,\n  \"account\": null,\n  \"startAtLogin\": null,\n  \"watchedJobs\": []\n}");

  Config full;
  full.agent_id = "ag-1";
  full.account = api::Account{"Ada \"L\"\n"};
  full.start_at_login = false;
  // The two UTF-8 bytes C3 A9 must come out as they are, while the quotes and the newline in the
  // account name are escaped. A start time of 0 is written like any other number.
  full.watched_jobs = {{"j1", "p1", "part.gcode", 1700000000}, {"j2", "p2", "b\xC3\xA9.3mf", 0}};
  ASSERT_TRUE(save_config(full, target));
  EXPECT_EQ(read_file(target),
            "{\n"
            "  \"agentId\": \"ag-1\",\n"
            "  \"account\": {\n"
            "    \"name\": \"Ada \\\"L\\\"\\n\"\n"
            "  },\n"
            "  \"startAtLogin\": false,\n"
            "  \"watchedJobs\": [\n"
            "    {\n"
            "      \"jobId\": \"j1\",\n"
            "      \"printerId\": \"p1\",\n"
            "      \"fileName\": \"part.gcode\",\n"
            "      \"startedAtUnix\": 1700000000\n"
            "    },\n"
            "    {\n"
            "      \"jobId\": \"j2\",\n"
            "      \"printerId\": \"p2\",\n"
            "      \"fileName\": \"b\xC3\xA9.3mf\",\n"
            "      \"startedAtUnix\": 0\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(load_config(dir.path()), full);
  EXPECT_TRUE(testutil::entries_starting(dir.path(), "config.json.tmp").empty());
  EXPECT_FALSE(fs::exists(dir.path() / "config.json.bad"));
}

TEST(ConfigFile, ValidFormsLoad) {
  struct Case {
    const char* name;
    const char* text;
    Config expected;
  };
  Config linked;
  linked.agent_id = "a";
  linked.account = api::Account{"Ada"};
  linked.start_at_login = true;
  // start_at_login has three states. Null and a missing member both load as empty, which must stay
  // distinct from the explicit false in off.
  Config never_set;
  never_set.agent_id = "a";
  Config off;
  off.start_at_login = false;
  Config watching;
  // This is 2^64 - 1, the largest unsigned 64-bit value. Parsing it through a double would round
  // it to 2^64, and a signed type couldn't hold it.
  watching.watched_jobs = {{"j", "p", "f", 18446744073709551615ull}};
  // In the array form members are matched by position: "a" is the agent id, the object the
  // account, true the login flag. The fourth position is absent, so watched_jobs stays empty.
  const Case cases[] = {
      {"full object with an extra key",
       R"({"agentId":"a","account":{"name":"Ada","x":1},"startAtLogin":true,"theme":"dark"})", linked},
      {"null startAtLogin", R"({"agentId":"a","startAtLogin":null,"account":null})", never_set},
      {"missing startAtLogin", R"({"agentId":"a"})", never_set},
      {"false startAtLogin", " \r\n\t{\"startAtLogin\":false} \n", off},
      {"array form", R"(["a",{"name":"Ada"},true])", linked},
      {"watched job as an array", R"({"watchedJobs":[["j","p","f",18446744073709551615]]})", watching},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.path() / "config.json", c.text);
    EXPECT_EQ(load_config(dir.path()), c.expected) << c.name;
  }

  // The extra key is dropped by the next save; a never-set flag is saved as null.
  TempDir dir;
  write_file(dir.path() / "config.json", R"({"agentId":"a","theme":"dark"})");
  ASSERT_TRUE(save_config(load_config(dir.path()), dir.path() / "config.json"));
  EXPECT_EQ(read_file(dir.path() / "config.json"),
            "{\n  \"agentId\": \"a\",\n  \"account\": null,\n  \"startAtLogin\": null,\n  \"watchedJobs\": []\n}");
  // An unknown key is not damage, so the save sets nothing aside.
  EXPECT_FALSE(fs::exists(dir.path() / "config.json.bad"));
}

// Captures what the store's logger writes.
class LogCapture {
 public:
  // The sink keeps a reference to stream_, not a copy, so stream_ has to outlive its use by the
  // logger.
  LogCapture() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    log::init(log::Filter::default_filter(), false, sink);
  }
  // This body runs before stream_ is destroyed, so the logger is set up again without the sink
  // while the stream still exists.
  ~LogCapture() { log::init(log::Filter::default_filter(), false); }
  // Splits at newlines, so a message that contained one would count as two lines. With nothing
  // logged the result is empty.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(stream_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::ostringstream stream_;
};

TEST(ConfigFile, InvalidFilesLoadDefaultsWarnOnceAndAreKeptAside) {
  // One bad member rejects the whole file: the case with a job lacking fileName also loses its
  // valid account "Ada". A repeated key is refused even when both values are equal, and 1.5 or -1
  // is refused as a start time, not rounded or wrapped.
  const char* cases[] = {
      "",
      "  \n ",
      "\xEF\xBB\xBF{}",
      "{\"agentId\":",
      "{} x",
      "42",
      R"({"agentId":"a","agentId":"a"})",
      R"({"account":{"name":"Ada","name":"Bo"}})",
      R"({"account":{}})",
      R"({"agentId":5})",
      R"({"startAtLogin":"yes"})",
      R"({"watchedJobs":null})",
      R"({"account":{"name":"Ada"},"watchedJobs":[{"jobId":"j","printerId":"p","startedAtUnix":1}]})",
      R"({"watchedJobs":[{"jobId":"j","printerId":"p","fileName":"f","startedAtUnix":1.5}]})",
      R"({"watchedJobs":[{"jobId":"j","printerId":"p","fileName":"f","startedAtUnix":-1}]})",
      R"({"watchedJobs":[{"jobId":"j","printerId":"p","fileName":"f","startedAtUnix":1,"jobId":"k"}]})",
  };
  for (const char* text : cases) {
    TempDir dir;
    const auto target = dir.path() / "config.json";
    write_file(target, text);
    {
      // The capture ends with this block, so whatever the save below logs is not counted.
      LogCapture capture;
      EXPECT_EQ(load_config(dir.path()), Config{}) << text;
      auto lines = capture.lines();
      // Has to be an ASSERT, since lines[0] is read next and would be out of bounds on an empty
      // list.
      ASSERT_EQ(lines.size(), 1u) << text;
      EXPECT_NE(lines[0].find("warn"), std::string::npos) << lines[0];
    }
    Config next;
    next.start_at_login = true;
    ASSERT_TRUE(save_config(next, target)) << text;
    // Checked after the save, because that is the step that puts new content at the original path.
    EXPECT_EQ(read_file(dir.path() / "config.json.bad"), text);
    EXPECT_EQ(load_config(dir.path()), next);
  }
}

TEST(ConfigFile, MissingFileIsSilentAndUnreadableFileIsKeptAside) {
  {
    TempDir dir;
    LogCapture capture;
    EXPECT_EQ(load_config(dir.path()), Config{});
    EXPECT_TRUE(capture.lines().empty());
  }
  // A config.json that can't be read (here: a folder in its place).
  TempDir dir;
  const auto target = dir.path() / "config.json";
  // A folder can't be read as a file by any user, whereas removed permissions wouldn't stop a test
  // run as root.
  fs::create_directory(target);
  write_file(target / "inside", "kept");
  {
    LogCapture capture;
    EXPECT_EQ(load_config(dir.path()), Config{});
    EXPECT_EQ(capture.lines().size(), 1u);
  }
  ASSERT_TRUE(save_config(Config{}, target));
  EXPECT_EQ(read_file(dir.path() / "config.json.bad" / "inside"), "kept");
  EXPECT_TRUE(fs::is_regular_file(target));
}

// Each save writes a temporary file of its own; what a writer killed mid-write left behind is
// cleared by the next save, which holds the file's lock.
TEST(ConfigFile, SavesUseTheirOwnTemporaryFilesAndClearLeftovers) {
  TempDir dir;
  const auto target = dir.path() / "config.json";
  write_file(dir.path() / "config.json.tmp-99999-1", "{\"agentId\":");
  write_file(dir.path() / "config.json.tmp", "an older program's leftover");
  Config c;
  c.agent_id = "a";
  ASSERT_TRUE(save_config(c, target));
  EXPECT_EQ(load_config(dir.path()), c);
  // The trailing dash matters: without it the prefix would also match config.json.tmp, which is
  // expected to stay.
  EXPECT_EQ(testutil::entries_starting(dir.path(), "config.json.tmp-"), std::vector<std::string>{});
  EXPECT_EQ(read_file(dir.path() / "config.json.tmp"), "an older program's leftover");  // not ours: left alone
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "config.json.lock"));
}

TEST(ConfigFile, FailedSaveLeavesTheEarlierFile) {
  TempDir dir;
  const auto target = dir.path() / "config.json";
  Config first;
  first.agent_id = "first";
  ASSERT_TRUE(save_config(first, target));
  const auto before = read_file(target);

  // The lock file's place is taken by a non-empty folder: the write can't happen.
  fs::remove(dir.path() / "config.json.lock");
  // The first save left a lock file under this name, so it had to be removed before a folder could
  // be created there.
  fs::create_directory(dir.path() / "config.json.lock");
  write_file(dir.path() / "config.json.lock" / "x", "");
  Config second;
  second.agent_id = "second";
  auto r = save_config(second, target);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(read_file(target), before);

  // A save doesn't create missing parent folders; it fails, and the error carries the system's own
  // text.
  auto missing = save_config(second, dir.path() / "no-such-folder" / "config.json");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace vesk::store
