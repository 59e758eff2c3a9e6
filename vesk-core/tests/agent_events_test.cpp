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

struct ParseCase {
  const char* what;
  std::vector<std::string> chunks;
  // The frames each chunk completes, one list per chunk.
  std::vector<std::vector<ServerEvent>> frames;
};

}  // namespace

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
      {"four-byte character cut twice", {"data: \xF0\x9F", "\x98", "\x80\n\n"}, {{}, {}, {{"message", "\xF0\x9F\x98\x80"}}}},
      {"invalid UTF-8 becomes U+FFFD", {"data: a\xFF" "b\n\n"}, {{{"message", "a\xEF\xBF\xBD" "b"}}}},
      {"a field name with a CR inside is not data", {"da\rta: x\n\n"}, {{}}},
      {"data and a name pending across a comment", {"event: job\n", ": ping\n", "data: 1\n\n"}, {{}, {}, {{"job", "1"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.chunks.size(), c.frames.size());
    EventStreamParser parser;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      auto got = parser.push(c.chunks[i]);
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.frames[i]) << "chunk " << i;
    }
  }
}

TEST(EventStreamParser, OversizedLineOrFrameFails) {
  {
    // One line that never ends.
    EventStreamParser parser;
    const std::string piece(64 * 1024, 'a');
    bool failed = false;
    for (int i = 0; i < 32 && !failed; ++i) failed = !parser.push(i == 0 ? "data: " + piece : piece).has_value();
    EXPECT_TRUE(failed);
  }
  {
    // Many short data lines with no empty line to end the frame.
    EventStreamParser parser;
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
    const std::string big(EventStreamParser::kMaxPending - 100, 'c');
    for (int round = 0; round < 3; ++round) {
      auto got = parser.push("data: " + big + "\n\n");
      ASSERT_TRUE(got) << got.error();
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ(got->front().data.size(), big.size());
    }
  }
}
