#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "log/log.hpp"

using vesk::log::Directive;
using vesk::log::Filter;
using vesk::log::Level;

TEST(LogFilter, FromEnvironmentValue) {
  struct Case {
    const char* value;
    Filter expected;
  };
  const Case cases[] = {
      {nullptr, Filter::default_filter()},
      {"", Filter{}},
      {"debug", Filter{{Directive{"", Level::debug}}}},
      {"warn,,vesk_core::agent=trace",
       Filter{{Directive{"", Level::warn}, Directive{"vesk_core::agent", Level::trace}}}},
      {"info,nonsense=loud", Filter::default_filter()},  // one bad item discards the valid ones
      {"chatty", Filter::default_filter()},
      {"\xff\xfe", Filter::default_filter()},  // not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vesk::log::filter_from_env_value(c.value), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST(LogFilter, TargetsInheritFromAncestors) {
  // The most specific matching directive wins: vesk_core::discovery::mdns takes warn from
  // vesk_core::discovery, not debug from vesk_core. Matching goes by whole :: parts, so vesk_corex
  // falls back to the bare error level.
  auto f = *vesk::log::parse_filter("error,vesk_core=debug,vesk_core::discovery=warn");
  EXPECT_EQ(f.level_for("vesk_core::agent"), Level::debug);
  EXPECT_EQ(f.level_for("vesk_core::discovery::mdns"), Level::warn);
  EXPECT_EQ(f.level_for("vesk_corex"), Level::error);
  EXPECT_EQ(f.level_for("quillforge_vesk_lib"), Level::error);
  // With no directive that matches, not even a bare level, the target is off.
  EXPECT_EQ(Filter{}.level_for("vesk_core::agent"), Level::off);
  EXPECT_EQ(Filter::default_filter().level_for(vesk::log::kMdnsQuerier), Level::warn);
  EXPECT_EQ(Filter::default_filter().level_for(vesk::log::kMdns), Level::info);
}

TEST(LogColour, NoColorMustBeNonEmpty) {
  EXPECT_TRUE(vesk::log::colour_from_env_value(nullptr));
  EXPECT_TRUE(vesk::log::colour_from_env_value(""));
  EXPECT_FALSE(vesk::log::colour_from_env_value("1"));
  EXPECT_TRUE(vesk::log::colour_from_env_value("\xff"));  // not valid text: as if unset
}

TEST(Log, EmptyFilterLogsNothingAndLinesCarryTargetAndLevel) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  vesk::log::init(Filter{}, false, sink);
  vesk::log::get(vesk::log::kAgent)->warn("hidden {}", 1);
  EXPECT_EQ(out.str(), "");
  // The same stream is used again, so the text checked below covers both setups.
  vesk::log::init(Filter::default_filter(), false, sink);
  vesk::log::get(vesk::log::kAgent)->warn("shown {}", 2);
  vesk::log::get(vesk::log::kAgent)->debug("too quiet");
  const auto text = out.str();
  EXPECT_NE(text.find("vesk_core::agent: shown 2"), std::string::npos) << text;
  EXPECT_NE(text.find("warning"), std::string::npos);
  EXPECT_EQ(text.find("too quiet"), std::string::npos);
  // One newline shows that neither the hidden line nor the debug line left anything behind.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST(Log, StandardOutputLinesAreColouredOnlyWhenAsked) {
  for (bool colour : {true, false}) {
    vesk::log::init(Filter::default_filter(), colour);
    testing::internal::CaptureStdout();
    vesk::log::get(vesk::log::kStore)->info("colour {}", colour);
    const auto text = testing::internal::GetCapturedStdout();
    EXPECT_NE(text.find("vesk_core::store: colour " + std::string(colour ? "true" : "false")), std::string::npos)
        << text;
    // ESC followed by [ starts a terminal colour sequence. Comparing with the flag checks both
    // directions: present when asked for, absent otherwise.
    EXPECT_EQ(text.find("\x1b[") != std::string::npos, colour) << text;
  }
  // Later tests in this process should find the default filter and plain output again.
  vesk::log::init(Filter::default_filter(), false);
}

TEST(Log, OutputCanBeReplacedWhileOtherThreadsLog) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // The number t is copied because the loop goes on changing it; stop is shared by reference so
    // that one store ends all writers.
    writers.emplace_back([&stop, t] {
      for (int i = 0; i < 100000 && !stop; ++i) vesk::log::get(vesk::log::kRunner)->info("writer {} line {}", t, i);
    });
  }
  // Each capture's stream is gone once its round is over; no line may reach it afterwards.
  for (int round = 0; round < 50; ++round) {
    auto out = std::make_unique<std::ostringstream>();
    vesk::log::init(Filter::default_filter(), false, std::make_shared<spdlog::sinks::ostream_sink_mt>(*out));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The stream's sink has to be replaced before out is read: a writer still using it would race
    // with str() here and touch freed memory once the round ends.
    vesk::log::init(Filter{}, false);
    std::istringstream lines(out->str());
    for (std::string line; std::getline(lines, line);) {
      // A torn or interleaved line would lack this prefix.
      ASSERT_NE(line.find("vesk_core::runner: writer "), std::string::npos) << line;
    }
  }
  stop = true;
  // The writers refer to the local stop flag, so they must finish before it goes out of scope.
  for (auto& w : writers) w.join();
  vesk::log::init(Filter::default_filter(), false);
}
