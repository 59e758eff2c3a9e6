/*
 * Runs pairing attempts against the fake service and checks that the published status, the stored
 * token and settings, and the requests the service saw tell the same story. The QR picture and the
 * parsing of the service's answers are tested on their own first. A pairing test then builds an
 * unlinked agent, sets what the service will answer, calls begin_pairing and waits for a request
 * count or a snapshot before it looks at the rest. That a poll loop has ended can only be shown by
 * time passing without requests, so those checks sleep.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/pairing.hpp"
#include "agent/scan.hpp"
#include "agent_linked_fixture.hpp"
#include "agent_scan_stub.hpp"
#include "fakes/fake_service.hpp"
#include "rt/clock.hpp"
#include "store/secrets.hpp"

using namespace std::chrono_literals;
using namespace vesk;
using vesk::agent::testing::eventually;
using vesk::agent::testing::LinkedAgent;
using vesk::agent::testing::LogCapture;
using PollStatus = agent::PollResponse::Status;

namespace {

constexpr const char* kPoll = "/api/vesk/pair/poll";
constexpr auto kSecond = 20ms;  // one second of the service's expiresIn and interval
// Fixed so that expiry times compare exactly: an expiresIn of 600 must give 1'700'000'600.
constexpr std::int64_t kNowUnix = 1'700'000'000;

// An unlinked agent at a fixed wall-clock time, whose scans find nothing on any network.
struct Unlinked {
  // `timings` is static because it's called here before the object is complete.
  Unlinked() : t(timings(), false) {
    auto clock = std::make_shared<rt::ManualClock>();
    // No test moves this clock on, yet attempts still expire below: it only sets the expiry time
    // shown to the user, while the polling deadline follows real time.
    clock->set(std::chrono::system_clock::time_point(std::chrono::seconds(kNowUnix)));
    t.agent->clock = clock;
    t.agent->scan_sources = vesk::agent::testing::stub_scan_sources();
  }
  // Runs before `t` is destroyed, so an attempt still polling is ended before the fixture waits
  // for the remaining tasks.
  ~Unlinked() { agent::cancel_pairing(*t.agent); }

  static rt::Timings timings() {
    auto tm = vesk::agent::testing::short_timings();
    tm.pairing_second = kSecond;
    tm.report_settle = 10ms;
    return tm;
  }
  std::size_t polls() const { return t.svc.count("POST", kPoll); }
  // The poll task has ended: no poll arrives for several periods.
  bool polling_stopped() {
    // Each sleep is 2 * 10 * 20 ms = 400 ms, twice the longest poll period of ten seconds of the
    // service's time. The first lets a poll already under way arrive before the count is taken;
    // the second must add none.
    std::this_thread::sleep_for(2 * 10 * kSecond);
    const auto n = polls();
    std::this_thread::sleep_for(2 * 10 * kSecond);
    return polls() == n;
  }

  LinkedAgent t;
};

// A secret store that refuses to keep anything.
class RefusingStore final : public store::SecretStore {
 public:
  std::expected<std::optional<std::string>, store::SecretError> get(std::string_view) override {
    // Reads as "nothing stored", not as a failure, so only saving goes wrong.
    return std::optional<std::string>();
  }
  std::expected<void, store::SecretError> set(std::string_view, std::string_view) override {
    return std::unexpected(store::SecretError("Platform secure storage failure: locked"));
  }
  std::expected<void, store::SecretError> remove(std::string_view) override { return {}; }
  std::string_view name() const override { return "keychain"; }
};

// A secret store whose `set` doesn't return until released, as a keychain waiting on an unlock
// prompt nobody answers.
class StuckStore final : public store::SecretStore {
 public:
  std::expected<std::optional<std::string>, store::SecretError> get(std::string_view) override {
    return std::optional<std::string>();
  }
  std::expected<void, store::SecretError> set(std::string_view, std::string_view) override {
    std::unique_lock lock(mutex_);
    // Set under the mutex before blocking, so a test that sees it knows the caller is inside
    // `set`. The wait gives the mutex up, which lets wait_entered and release in. Once released,
    // later calls pass straight through.
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
    return {};
  }
  std::expected<void, store::SecretError> remove(std::string_view) override { return {}; }
  std::string_view name() const override { return "keychain"; }
  bool wait_entered(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Returns the flag itself, so it's also true when `set` was entered before this call.
    return cv_.wait_for(lock, timeout, [this] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

// Dark modules of the SVG path, as (column, row); also checks each command's shape.
std::set<std::pair<int, int>> dark_modules(const std::string& path) {
  std::set<std::pair<int, int>> out;
  // One module is a closed 8 by 8 square: (2, 1) is drawn as `M16 8h8v8H16V8`, that is right,
  // down, back to the starting column and back up to the starting row.
  static const std::regex command(R"(M(\d+) (\d+)h8v8H(\d+)V(\d+))");
  std::size_t consumed = 0;
  for (auto it = std::sregex_iterator(path.begin(), path.end(), command); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    // The iterator silently skips text that doesn't match. Requiring each match to begin where the
    // last one ended finds stray text between commands, and the check after the loop finds it at
    // the end.
    EXPECT_EQ(static_cast<std::size_t>(m.position(0)), consumed);
    consumed += m.length(0);
    // H and V are absolute, so they must repeat the starting point for the square to close.
    EXPECT_EQ(m[1], m[3]);
    EXPECT_EQ(m[2], m[4]);
    const int x = std::stoi(m[1]), y = std::stoi(m[2]);
    EXPECT_EQ(x % 8, 0);
    EXPECT_EQ(y % 8, 0);
    out.insert({x / 8, y / 8});
  }
  EXPECT_EQ(consumed, path.size());
  return out;
}

}  // namespace

TEST(PairingQr, SvgTextAndTheSmallestLevelMCode) {
  // 19 bytes: version 2 at level M; level Q would hold them too, so a boosted code would differ.
  const std::string svg = agent::qr_svg("https://q.example/p");
  const std::string head =
      R"(<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="200" height="200" viewBox="0 0 200 200" shape-rendering="crispEdges">)"
      R"(<rect x="0" y="0" width="200" height="200" fill="#fff"/><path fill="#000" d=")";
  const std::string tail = R"("/></svg>)";
  ASSERT_TRUE(svg.starts_with(head)) << svg.substr(0, 400);
  ASSERT_TRUE(svg.ends_with(tail));
  EXPECT_EQ(svg.find('\n'), std::string::npos);
  const auto path = svg.substr(head.size(), svg.size() - head.size() - tail.size());
  // Row order, left to right: the top-left finder's first row comes first.
  EXPECT_TRUE(
      path.starts_with("M0 0h8v8H0V0M8 0h8v8H8V0M16 0h8v8H16V0M24 0h8v8H24V0M32 0h8v8H32V0M40 0h8v8H40V0"
                       "M48 0h8v8H48V0M"))
      << path.substr(0, 200);
  const auto dark = dark_modules(path);
  // Version 2 has 17 + 4 * 2 = 25 modules a side, and 25 * 8 gives the 200 units in the head, so
  // the picture has no margin around the code.
  constexpr int n = 25;
  for (auto [cx, cy] : {std::pair{0, 0}, {n - 7, 0}, {0, n - 7}}) {
    for (int i = 0; i < 7; ++i) {
      for (int j = 0; j < 7; ++j) {
        // A finder is a dark 7 by 7 frame, a light ring and a dark 3 by 3 core: offset (0, 3) is
        // frame, (1, 3) light and (3, 3) core. Light modules are checked too, so a path that is
        // all dark fails.
        const bool ring = i == 0 || i == 6 || j == 0 || j == 6;
        const bool core = i >= 2 && i <= 4 && j >= 2 && j <= 4;
        EXPECT_EQ(dark.contains({cx + i, cy + j}), ring || core) << cx + i << "," << cy + j;
      }
    }
  }
  // The format bits next to the top-left finder name the error correction level: M reads as
  // dark then light in (0, 8) and (1, 8) after the format mask.
  EXPECT_TRUE(dark.contains({0, 8}));
  // Level M is 00 and the mask begins with 10, which leaves 10, dark then light. Level Q is 11 and
  // would come out as 01, the other way round.
  EXPECT_FALSE(dark.contains({1, 8}));
}

TEST(PairingQr, SizesAndATextTooLongForAnyCode) {
  struct Case {
    std::string text;
    int side;  // units; 0: no picture
  };
  const Case cases[] = {
      {"HTTPS://Q.EXAMPLE/P", 21 * 8},    // upper case fits the alphanumeric mode: version 1
      {std::string(2331, 'a'), 177 * 8},  // the most that fits
      {std::string(2332, 'a'), 0},        // version 40 at level M holds 2331 bytes
  };
  for (const auto& c : cases) {
    const auto svg = agent::qr_svg(c.text);
    if (c.side == 0) {
      EXPECT_EQ(svg, "") << c.text.size();
    } else {
      // The side appears four times in the tag, so one search checks that the width, the height
      // and the view box agree.
      EXPECT_NE(svg.find(fmt::format(R"(width="{0}" height="{0}" viewBox="0 0 {0} {0}")", c.side)), std::string::npos)
          << c.text.size();
    }
  }
}

TEST(PairingAnswers, PollAnswerForms) {
  struct Case {
    const char* text;
    std::optional<PollStatus> status;  // none: the read fails
  };
  // Fields may come in any order and unknown ones are skipped; a repeated field fails even when
  // both values agree. What else is required depends on the status: a denied answer may carry a
  // number as agentId, but an approved one needs agentId, token and account. The array form is
  // just as strict, with exactly one element for pending and four for approved.
  const Case cases[] = {
      {R"({"status":"pending"})", PollStatus::pending},
      {R"({"x":1,"status":"denied","agentId":5})", PollStatus::denied},
      {R"( {"status":"expired","token":null} )", PollStatus::expired},
      {R"({"agentId":"a-1","token":"t-1","account":{"name":"Ada","x":1},"status":"approved","extra":[1]})",
       PollStatus::approved},
      {R"(["approved","a-1","t-1",{"name":"Ada"}])", PollStatus::approved},
      {R"(["pending"])", PollStatus::pending},
      {R"({"status":"PENDING"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"status":"pending","status":"pending"})", std::nullopt},
      {R"({"status":5})", std::nullopt},
      {R"({"status":"approved","agentId":"a-1","token":"t-1"})", std::nullopt},
      {R"({"status":"approved","agentId":"a-1","token":"t-1","account":{}})", std::nullopt},
      {R"({"status":"approved","agentId":"a-1","agentId":"a-2","token":"t-1","account":{"name":"Ada"}})", std::nullopt},
      {R"(["pending","x"])", std::nullopt},
      {R"(["approved","a-1","t-1"])", std::nullopt},
      {R"(["approved","a-1","t-1",{"name":"Ada"},5])", std::nullopt},
      {R"([])", std::nullopt},
      {R"("pending")", std::nullopt},
      {R"(null)", std::nullopt},
      {R"({"status":"pending"} x)", std::nullopt},
      {R"({"status":"pending")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = json::from_json<agent::PollResponse>(c.text);
    // Compares success with what the case expects before anything is read, so the lines below only
    // see an answer that parsed and was meant to.
    ASSERT_EQ(got.has_value(), c.status.has_value()) << c.text << (got ? "" : " " + got.error().text());
    if (!got) continue;
    EXPECT_EQ(got->status, *c.status) << c.text;
    if (*c.status == PollStatus::approved) {
      EXPECT_EQ(got->approved, (agent::PollApproved{"a-1", "t-1", api::Account{"Ada"}})) << c.text;
    } else {
      EXPECT_EQ(got->approved, std::nullopt) << c.text;
    }
  }
}

TEST(PairingAnswers, PairAnswerFormsAndMessages) {
  auto ok = json::from_json<agent::PairResponse>(
      R"({"pairId":"p","code":"C","pollSecret":"s","verificationUrl":"https://x/","expiresIn":600,"more":{}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->interval_or_default(), 2u);
  // Five elements are enough because the sixth, the interval, may be left out; the default of 2
  // then applies.
  auto array = json::from_json<agent::PairResponse>(R"(["p","C","s","https://x/",600])");
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, *ok);
  auto with_interval = json::from_json<agent::PairResponse>(R"(["p","C","s","https://x/",600,0])");
  ASSERT_TRUE(with_interval);
  // A zero that was sent is kept here and not taken for a missing value. It's raised to one second
  // only when the poll period is worked out.
  EXPECT_EQ(with_interval->interval_or_default(), 0u);

  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"(["p","C","s","https://x/"])", "invalid length 4, expected struct PairResponse with 6 elements"},
      {R"(5)", "invalid type: integer `5`, expected struct PairResponse"},
      {R"({"pairId":"p","code":"C","pollSecret":"s","verificationUrl":"https://x/"})", "missing field `expiresIn`"},
  };
  for (const auto& c : cases) {
    auto got = json::from_json<agent::PairResponse>(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message, c.message);
  }
}

TEST(Pairing, ApprovedStoresTheLinkAndStartsTheLinkedSession) {
  Unlinked u;
  auto& t = u.t;
  t.svc.set_pairing({.expires_in = 600});

  auto info = agent::begin_pairing(t.agent);
  ASSERT_TRUE(info) << info.error();
  const std::string url = t.svc.base_url() + "/pair/approve?code=QF-7K2D";
  EXPECT_EQ(info->code, "QF-7K2D");
  EXPECT_EQ(info->verification_url, url);
  EXPECT_EQ(info->qr_svg, agent::qr_svg(url));
  EXPECT_FALSE(info->qr_svg.empty());
  EXPECT_EQ(info->expires_at_unix, static_cast<std::uint64_t>(kNowUnix + 600));

  // The request is compared byte for byte, field order included. It carries no Authorization
  // header, as an unlinked agent has no token yet.
  const auto pair = t.svc.requests_to("/api/vesk/pair");
  ASSERT_EQ(pair.size(), 1u);
  EXPECT_EQ(pair[0].body, R"({"name":"desk","platform":"linux","appVersion":"1.2.3"})");
  EXPECT_EQ(pair[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(pair[0].header("Content-Type"), std::optional<std::string>("application/json"));

  auto snap = t.snapshot();
  EXPECT_EQ(snap.link, api::LinkState::pairing);
  EXPECT_EQ(snap.pairing, std::optional(*info));

  // Two polls answered as pending show that the loop carries on before the approval arrives.
  ASSERT_TRUE(t.svc.wait_for_requests(kPoll, 2, 5s));
  t.svc.approve("agent-9", "tok-new", "Grace");
  ASSERT_TRUE(t.wait_snapshot([](const auto& s) { return s.link == api::LinkState::linked; }));

  const auto poll = t.svc.requests_to(kPoll).at(0);
  EXPECT_EQ(poll.body, R"({"pairId":"pair-1","pollSecret":"poll-secret-1"})");
  EXPECT_EQ(poll.header("Authorization"), std::nullopt);

  // The snapshot, the token, the settings and the session slot are read without further waiting,
  // so all of them must be in place before the linked state is published.
  snap = t.snapshot();
  EXPECT_EQ(snap.account, std::optional<std::string>("Grace"));
  EXPECT_EQ(snap.pairing, std::nullopt);
  EXPECT_EQ(snap.pairing_error, std::nullopt);
  EXPECT_FALSE(snap.unlinked_by_server);
  EXPECT_EQ(t.secrets->get(store::token_key(t.agent->paths.server_key)).value(), std::optional<std::string>("tok-new"));
  const auto saved = t.saved_config();
  EXPECT_EQ(saved.agent_id, std::optional<std::string>("agent-9"));
  EXPECT_EQ(saved.account, std::optional(api::Account{"Grace"}));
  EXPECT_TRUE(t.agent->api->has_token());

  // The linked session runs with the new token: its event stream and first report arrive.
  EXPECT_TRUE(t.agent->session_token.lock()->has_value());
  // The stream and the report come from the session's own tasks and may arrive after the state
  // changes, so these are waited for.
  ASSERT_TRUE(t.svc.wait_for_event_connections(1, 5s));
  ASSERT_TRUE(t.svc.wait_for_requests("/api/vesk/report", 1, 5s));
  EXPECT_EQ(t.svc.requests_to("/api/vesk/report").at(0).header("Authorization"),
            std::optional<std::string>("Bearer tok-new"));
  EXPECT_TRUE(u.polling_stopped());
}

TEST(Pairing, AnswersThatEndTheAttempt) {
  struct Case {
    const char* name;
    std::function<void(fakes::FakeService&)> answer;
    const char* error;
  };
  // A 404 or 410 means the service no longer knows the attempt, which the user sees as expired,
  // the same as an explicit expired answer.
  const Case cases[] = {
      {"denied", [](fakes::FakeService& s) { s.deny(); }, "denied"},
      {"expired", [](fakes::FakeService& s) { s.expire(); }, "expired"},
      {"404", [](fakes::FakeService& s) { s.script_always(kPoll, {.status = 404}); }, "expired"},
      {"410", [](fakes::FakeService& s) { s.script_always(kPoll, {.status = 410}); }, "expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Unlinked u;
    auto& t = u.t;
    ASSERT_TRUE(agent::begin_pairing(t.agent));
    ASSERT_TRUE(t.svc.wait_for_requests(kPoll, 1, 5s));
    c.answer(t.svc);
    // begin_pairing has already published the pairing state, so this can't be satisfied by the
    // unlinked state from before the attempt.
    ASSERT_TRUE(t.wait_snapshot([](const auto& s) { return s.link == api::LinkState::unlinked; }));
    const auto snap = t.snapshot();
    EXPECT_EQ(snap.pairing, std::nullopt);
    EXPECT_EQ(snap.pairing_error, std::optional<std::string>(c.error));
    EXPECT_FALSE(t.agent->api->has_token());
    EXPECT_EQ(t.secrets->get(store::token_key(t.agent->paths.server_key)).value(), std::nullopt);
    EXPECT_TRUE(u.polling_stopped());
  }
}

TEST(Pairing, FailedPollsAreLoggedUntilTheDeadline) {
  struct Case {
    const char* name;
    fakes::ServiceReply reply;
    const char* line;
  };
  // The text of a failed request is quoted in the log, but a 200 answer that can't be read is only
  // named in general words, since it may hold a token. The lines are compared whole, so anything
  // added to them fails the count.
  const Case cases[] = {
      {"500",
       {.status = 500, .body = "boom", .content_type = "text/plain"},
       "debug vesk_core::agent: pairing poll: server answered 500: boom"},
      {"capital status",
       {.status = 200, .body = R"({"status":"PENDING","secret":"do-not-show"})"},
       "debug vesk_core::agent: pairing poll: unexpected answer: the pairing answer"},
      {"approved without account",
       {.status = 200, .body = R"({"status":"approved","agentId":"a","token":"do-not-show"})"},
       "debug vesk_core::agent: pairing poll: unexpected answer: the pairing answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Unlinked u;
    auto& t = u.t;
    LogCapture logs;
    // The deadline is 10 * 20 ms = 200 ms away with a poll due every 20 ms. Asking for only three
    // polls below leaves room for a slow machine.
    t.svc.set_pairing({.expires_in = 10, .interval = 1});  // ten polls at most
    t.svc.script_always(kPoll, c.reply);
    ASSERT_TRUE(agent::begin_pairing(t.agent));
    ASSERT_TRUE(t.wait_snapshot([](const auto& s) { return s.link == api::LinkState::unlinked; }));
    EXPECT_EQ(t.snapshot().pairing_error, std::optional<std::string>("expired"));
    EXPECT_GE(u.polls(), 3u);
    EXPECT_GE(logs.count(c.line), 3u);
    // Looks through every captured line, not just the expected ones, so a token logged elsewhere
    // at debug level or above is found too.
    for (const auto& l : logs.lines()) EXPECT_EQ(l.find("do-not-show"), std::string::npos) << l;
  }
}

TEST(Pairing, ExpiresInZeroEndsAfterTheFirstPeriodWithoutAPoll) {
  Unlinked u;
  auto& t = u.t;
  t.svc.set_pairing({.expires_in = 0});
  auto info = agent::begin_pairing(t.agent);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->expires_at_unix, static_cast<std::uint64_t>(kNowUnix));
  ASSERT_TRUE(t.wait_snapshot([](const auto& s) { return s.pairing_error == std::optional<std::string>("expired"); }));
  // The deadline has already passed when the first poll falls due, and it's checked before a
  // request is sent.
  EXPECT_EQ(u.polls(), 0u);
}

TEST(Pairing, HugeExpiresInSaturates) {
  Unlinked u;
  auto& t = u.t;
  // Added plainly to the current time, this would wrap round to 1'699'999'999, a moment already
  // past. The sum must stop at the largest value instead.
  t.svc.set_pairing({.expires_in = std::numeric_limits<std::uint64_t>::max()});
  auto info = agent::begin_pairing(t.agent);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->expires_at_unix, std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(t.svc.wait_for_requests(kPoll, 2, 5s));  // the deadline didn't wrap into the past
  EXPECT_EQ(t.snapshot().link, api::LinkState::pairing);
}

TEST(Pairing, PollPeriodFollowsTheInterval) {
  struct Case {
    std::optional<std::uint64_t> interval;
    int seconds;
  };
  // A missing interval means 2 seconds, 0 is raised to 1 and 60 is cut to 10. With 20 ms to the
  // second the periods are 40, 20, 60 and 200 ms.
  for (auto [interval, seconds] : {Case{std::nullopt, 2}, {0, 1}, {3, 3}, {60, 10}}) {
    SCOPED_TRACE(interval ? std::to_string(*interval) : "absent");
    Unlinked u;
    auto& t = u.t;
    t.svc.set_pairing({.interval = interval});
    // Taken before the call, so the time to the first poll also includes the pairing request and
    // can't come out shorter than the period.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(agent::begin_pairing(t.agent));
    ASSERT_TRUE(t.svc.wait_for_requests(kPoll, 3, 10s));
    agent::cancel_pairing(*t.agent);
    const auto polls = t.svc.requests_to(kPoll);
    const auto period = kSecond * seconds;
    // Never sooner than the period, from the start and between polls; never far later.
    EXPECT_GE(polls[0].at - started, period);
    for (std::size_t i = 1; i < 3; ++i) {
      const auto gap = polls[i].at - polls[i - 1].at;
      // Times are taken on arrival, so an earlier poll that was slow to arrive can shorten the gap
      // a little; hence the 2 ms.
      EXPECT_GE(gap, period - 2ms) << i;
      // Wide enough for a busy machine, yet it still notices a missing upper limit: 60 seconds
      // would be 1200 ms, far over 200 + 400.
      EXPECT_LT(gap, period + 400ms) << i;
    }
  }
}

TEST(Pairing, ALinkThatIsNotAWebPageOrAFailedRequestChangesNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> url;
    std::optional<fakes::ServiceReply> reply;
    std::string error;
  };
  // Each case sets either the link or the whole reply. In the last one the reported column is that
  // of the closing brace, the 14th character of the body, which is where the missing field is
  // noticed.
  const Case cases[] = {
      {"ftp", "ftp://q.example/pair", std::nullopt, "The server sent a link that isn't a web page"},
      {"bare word", "pair-here", std::nullopt, "The server sent a link that isn't a web page"},
      {"javascript", "javascript:alert(1)", std::nullopt, "The server sent a link that isn't a web page"},
      {"500", std::nullopt, fakes::ServiceReply{.status = 500, .body = "nope", .content_type = "text/plain"},
       "server answered 500: nope"},
      {"not a pair answer", std::nullopt, fakes::ServiceReply{.status = 200, .body = R"({"pairId":"p"})"},
       R"(unexpected answer: missing field `code` at line 1 column 14: {"pairId":"p"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Unlinked u;
    auto& t = u.t;
    // An earlier attempt is showing; a failed start leaves it shown (its polling ends).
    ASSERT_TRUE(agent::begin_pairing(t.agent));
    const auto before = t.snapshot();
    if (c.url) t.svc.set_pairing({.verification_url = *c.url});
    if (c.reply) t.svc.script("/api/vesk/pair", *c.reply);
    auto got = agent::begin_pairing(t.agent);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    // Whole snapshots are compared, so the earlier code stays on show and no error is set; the
    // failure is reported only through the return value.
    EXPECT_EQ(t.snapshot(), before);
    EXPECT_TRUE(u.polling_stopped());
  }
}

TEST(Pairing, AnUpperCaseSchemeIsAcceptedAndKeptAsSent) {
  Unlinked u;
  auto& t = u.t;
  // The scheme is matched without regard to case, but the link isn't normalised: the shown text
  // and the QR code both carry it exactly as sent.
  t.svc.set_pairing({.verification_url = "HTTPS://Q.Example/Pair?c=AB"});
  auto info = agent::begin_pairing(t.agent);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->verification_url, "HTTPS://Q.Example/Pair?c=AB");
  EXPECT_EQ(info->qr_svg, agent::qr_svg("HTTPS://Q.Example/Pair?c=AB"));
}

TEST(Pairing, ALinkTooLongForAQrCodeStillPairs) {
  Unlinked u;
  auto& t = u.t;
  // The link is 25 + 3000 = 3025 bytes, over the 2331 that the largest code holds at level M. The
  // attempt goes on without a picture, since the user can still open the link or type the code.
  t.svc.set_pairing({.verification_url = "https://q.example/pair?c=" + std::string(3000, 'x')});
  auto info = agent::begin_pairing(t.agent);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->qr_svg, "");
  EXPECT_EQ(t.snapshot().link, api::LinkState::pairing);
}

TEST(Pairing, CancellingDuringAPollDropsEvenAnApproval) {
  Unlinked u;
  auto& t = u.t;
  // The delay keeps the poll open while Cancel is pressed, so the approval is already on its way
  // when the attempt ends.
  t.svc.script(kPoll, {.status = 200,
                       .body = R"({"status":"approved","agentId":"a","token":"t","account":{"name":"Eve"}})",
                       .delay = 300ms});
  ASSERT_TRUE(agent::begin_pairing(t.agent));
  ASSERT_TRUE(t.svc.wait_for_requests(kPoll, 1, 5s));
  agent::cancel_pairing(*t.agent);
  // Read at once, because cancel_pairing publishes the unlinked state before it returns.
  auto snap = t.snapshot();
  EXPECT_EQ(snap.link, api::LinkState::unlinked);
  EXPECT_EQ(snap.pairing, std::nullopt);
  // Its sleeps add up to 800 ms, well past the 300 ms delay, so the checks after it see what a
  // late approval would have done.
  EXPECT_TRUE(u.polling_stopped());
  EXPECT_EQ(t.snapshot().link, api::LinkState::unlinked);
  EXPECT_EQ(t.snapshot().pairing_error, std::nullopt);
  EXPECT_FALSE(t.agent->api->has_token());
  EXPECT_EQ(t.secrets->get(store::token_key(t.agent->paths.server_key)).value(), std::nullopt);
  EXPECT_FALSE(t.agent->session_token.lock()->has_value());
}

TEST(Pairing, CancelLeavesALinkAloneAndKeepsTheLastError) {
  Unlinked u;
  auto& t = u.t;
  t.agent->status.lock()->pairing_error = "denied";
  // Snapshots show only what was published, so the error set directly in the status has to be
  // published before it can be read back.
  agent::publish_status(*t.agent);
  agent::cancel_pairing(*t.agent);
  EXPECT_EQ(t.snapshot().pairing_error, std::optional<std::string>("denied"));
  t.agent->status.lock()->link = api::LinkState::linked;
  agent::cancel_pairing(*t.agent);
  // The linked state was set without publishing, so it's read from the status itself and not from
  // a snapshot.
  EXPECT_EQ(t.agent->status.lock()->link, api::LinkState::linked);
}

TEST(Pairing, ANewAttemptEndsTheOlderOneAndOnlyTheNewestChangesTheStatus) {
  Unlinked u;
  auto& t = u.t;
  ASSERT_TRUE(agent::begin_pairing(t.agent));
  ASSERT_TRUE(t.svc.wait_for_requests(kPoll, 1, 5s));
  // The service forgets the first attempt (its polls would now answer 404, "expired").
  t.svc.set_pairing({.pair_id = "pair-2", .code = "QF-2222", .poll_secret = "poll-secret-2"});
  auto second = agent::begin_pairing(t.agent);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->code, "QF-2222");
  // Drops the first attempt's polls from the record. Any it sent from here on would fail the loop
  // below, so its polling must already be over when the second begin_pairing returns.
  t.svc.clear_requests();
  ASSERT_TRUE(t.svc.wait_for_requests(kPoll, 4, 5s));
  for (const auto& r : t.svc.requests_to(kPoll)) EXPECT_NE(r.body.find("pair-2"), std::string::npos) << r.body;
  auto snap = t.snapshot();
  EXPECT_EQ(snap.link, api::LinkState::pairing);
  EXPECT_EQ(snap.pairing, std::optional(*second));

  t.svc.approve("agent-2", "tok-2", "Bo");
  ASSERT_TRUE(t.wait_snapshot([](const auto& s) { return s.link == api::LinkState::linked; }));
  EXPECT_EQ(t.saved_config().agent_id, std::optional<std::string>("agent-2"));
}

TEST(Pairing, ASecretStoreThatRefusesTheTokenEndsTheAttempt) {
  Unlinked u;
  auto& t = u.t;
  // Swapped in before the attempt starts, so the approval meets this store when it saves the
  // token.
  t.agent->secrets = std::make_shared<RefusingStore>();
  const auto config_before = t.saved_config();
  ASSERT_TRUE(agent::begin_pairing(t.agent));
  t.svc.approve("agent-9", "tok-new", "Grace");
  ASSERT_TRUE(t.wait_snapshot([](const auto& s) { return s.link == api::LinkState::unlinked; }));
  const auto snap = t.snapshot();
  EXPECT_EQ(snap.pairing_error,
            std::optional<std::string>("Couldn't save the link: Platform secure storage failure: locked"));
  EXPECT_EQ(snap.pairing, std::nullopt);
  EXPECT_EQ(snap.account, std::nullopt);
  // Unchanged settings show that the token is stored first: if that fails, no account or agent id
  // is written without a token to go with it.
  EXPECT_EQ(t.saved_config(), config_before);
  EXPECT_FALSE(t.agent->api->has_token());
  EXPECT_FALSE(t.agent->session_token.lock()->has_value());
}

TEST(Pairing, CancelEndsAnApprovalWhoseStoreDoesNotAnswer) {
  Unlinked u;
  auto& t = u.t;
  auto stuck = std::make_shared<StuckStore>();
  t.agent->secrets = stuck;
  const auto config_before = t.saved_config();
  ASSERT_TRUE(agent::begin_pairing(t.agent));
  t.svc.approve("agent-9", "tok-new", "Grace");
  // From here the approval is blocked inside the store, so Cancel has to take effect without
  // waiting for it.
  ASSERT_TRUE(stuck->wait_entered(10s));
  agent::cancel_pairing(*t.agent);
  ASSERT_TRUE(t.wait_snapshot([](const auto& s) { return s.link == api::LinkState::unlinked; }));
  // The store answering late links nothing.
  stuck->release();
  // Without this wait the checks could pass before the late success was handled. Once no task is
  // left, nothing can still turn it into a link.
  ASSERT_TRUE(eventually([] { return rt::live_tasks() == 0; }, 10s));
  const auto snap = t.snapshot();
  EXPECT_EQ(snap.link, api::LinkState::unlinked);
  EXPECT_EQ(snap.pairing, std::nullopt);
  EXPECT_EQ(snap.account, std::nullopt);
  EXPECT_EQ(t.saved_config(), config_before);
  EXPECT_FALSE(t.agent->api->has_token());
  EXPECT_FALSE(t.agent->session_token.lock()->has_value());
}

TEST(Pairing, ASettingsFileThatCantBeWrittenStillLinksForThisRun) {
  Unlinked u;
  auto& t = u.t;
  // A plain file where a folder is needed makes the save fail for any user; taking away write
  // permission wouldn't stop root.
  const auto blocker = t.home() / "blocker";
  std::ofstream(blocker) << "x";
  t.agent->paths.config_dir = blocker / "config";
  LogCapture logs;
  ASSERT_TRUE(agent::begin_pairing(t.agent));
  t.svc.approve("agent-9", "tok-new", "Grace");
  ASSERT_TRUE(t.wait_snapshot([](const auto& s) { return s.link == api::LinkState::linked; }));
  bool warned = false;
  // Only the start is compared, as the rest is the reason for the failure. Unlike a token that
  // can't be stored, this is a warning and doesn't end the attempt.
  for (const auto& l : logs.lines()) warned |= l.starts_with("warning vesk_core::agent: couldn't save settings: ");
  EXPECT_TRUE(warned);
  // Read from memory, since nothing could be written to the folder that saved_config would load
  // from.
  EXPECT_EQ(t.agent->config.lock()->account, std::optional(api::Account{"Grace"}));
}
