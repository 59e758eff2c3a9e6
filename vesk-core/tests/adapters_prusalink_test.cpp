// PrusaLink over real HTTP against the fake printer.

#include <gtest/gtest.h>

#include "adapters/printer_http.hpp"
#include "adapters/prusalink.hpp"
#include "adapters_test_util.hpp"
#include "fakes/fake_printers.hpp"

namespace vesk::adapters {
namespace {

using fakes::FakePrusaLink;
using State = api::PrinterState;

// Checks the adapter's status, send and cancel calls against a fake printer, by their results and
// by the exact requests they cause. With an API key each request carries the key and no digest
// takes place; without one, a 401 with a digest challenge is answered once using the password.
// Status calls also remember the last valid job id, which cancel uses later. Request counts are
// exact throughout, so an added or dropped round trip in the adapter shows up here.
struct Fixture {
  FakePrusaLink printer;
  std::shared_ptr<http::Client> http = make_printer_http_client();

  // Either credential may be absent; with both absent the adapter can still talk to a printer that
  // asks for none. Adapters made from one fixture share its HTTP client.
  std::unique_ptr<PrusaLinkAdapter> adapter(std::optional<std::string> key, std::optional<std::string> password,
                                            std::string user = "maker") {
    return std::make_unique<PrusaLinkAdapter>(printer.base_url(), std::move(user), std::move(key), std::move(password),
                                              http);
  }
};

TEST(PrusaLink, StateMapping) {
  struct Case {
    const char* json;
    // Percentages are divided by 100 and held within 0 to 1: 42.5 gives 0.425, 150 gives 1.0 and
    // -3 gives 0.0. Values of the wrong type or sign, such as "50", 12.5 seconds or -5 seconds,
    // are left out without failing the status. An unknown or missing state reads as idle, and the
    // idle and error rows drop progress even when the printer sends it.
    AdapterStatus expected;
  } cases[] = {
      {R"({"printer":{"state":"PRINTING"},"job":{"id":3,"progress":42,"time_remaining":300}})",
       make(State::printing, 0.42, 300)},
      {R"({"printer":{"state":"PAUSED"},"job":{"progress":10.0,"time_remaining":60}})", make(State::paused, 0.1, 60)},
      {R"({"printer":{"state":"ATTENTION"},"job":{"progress":42.5}})",
       make(State::paused, 0.425, {}, {}, "The printer needs you (check its screen)")},
      {R"({"printer":{"state":"FINISHED"},"job":{"progress":100,"time_remaining":0}})",
       make(State::finished, 1.0, {}, PrintOutcome::done)},
      {R"({"printer":{"state":"ERROR"},"job":{"progress":50,"time_remaining":9}})",
       make(State::error, {}, {}, PrintOutcome::failed)},
      {R"({"printer":{"state":"STOPPED"},"job":{"progress":50}})", make(State::idle, {}, {}, PrintOutcome::cancelled)},
      {R"({"printer":{"state":"IDLE"}})", make(State::idle)},
      {R"({"printer":{"state":"BUSY"},"job":{"progress":5}})", make(State::idle)},
      {R"({"printer":{"state":"printing"}})", make(State::idle)},  // exact, case-sensitive
      {R"({"printer":{}})", make(State::idle)},
      {R"({"printer":{"state":7}})", make(State::idle)},
      {R"({})", make(State::idle)},
      {R"({"printer":{"state":"PRINTING"},"job":{"progress":150}})", make(State::printing, 1.0)},
      {R"({"printer":{"state":"PRINTING"},"job":{"progress":-3}})", make(State::printing, 0.0)},
      {R"({"printer":{"state":"PRINTING"},"job":{"progress":"50","time_remaining":12.5}})", make(State::printing)},
      {R"({"printer":{"state":"PRINTING"},"job":{"time_remaining":-5}})", make(State::printing)},
      // 0 left before the end is PrusaLink's "no estimate"; at the end it is 0.
      {R"({"printer":{"state":"PRINTING"},"job":{"progress":17,"time_remaining":0}})", make(State::printing, 0.17)},
      {R"({"printer":{"state":"PAUSED"},"job":{"progress":50,"time_remaining":0}})", make(State::paused, 0.5)},
      {R"({"printer":{"state":"PRINTING"},"job":{"time_remaining":0}})", make(State::printing)},
      {R"({"printer":{"state":"PRINTING"},"job":{"progress":100,"time_remaining":0}})", make(State::printing, 1.0, 0)},
      {R"({"printer":{"state":"PRINTING"},"job":{"progress":17,"time_remaining":120}})",
       make(State::printing, 0.17, 120)},
  };
  Fixture f;
  // One adapter serves the whole table. It has sent no print, so no reading is held back as
  // belonging to an earlier job.
  auto adapter = f.adapter("key", std::nullopt);
  f.printer.set_api_key("key");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    f.printer.set_status_json(c.json);
    auto s = adapter->status({});
    ASSERT_TRUE(s.has_value()) << fmt_adapter_error(s.error());
    EXPECT_EQ(*s, c.expected);
    EXPECT_EQ(s->job_name, std::nullopt);
  }
}

TEST(PrusaLink, ApiKeyOnlyNeverSendsAuthorization) {
  Fixture f;
  f.printer.set_api_key("secret-key");
  // Both a key and a password are given, and the key wins. The wrong key below must not make the
  // adapter fall back to the password, even after the 401.
  auto good = f.adapter("secret-key", "pw");
  ASSERT_TRUE(good->status({}).has_value());
  auto wrong = f.adapter("wrong-key", "pw");
  auto refused = wrong->status({});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, AdapterError::Kind::refused);

  auto reqs = f.printer.requests();
  ASSERT_EQ(reqs.size(), 2u);  // the 401 is not repeated
  for (const auto& r : reqs) {
    EXPECT_FALSE(r.has_header("Authorization"));
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/api/v1/status");
  }
  EXPECT_EQ(reqs[0].header("X-Api-Key"), "secret-key");
  EXPECT_EQ(reqs[1].answered_status, 401);
}

TEST(PrusaLink, DigestChallengesVerifiedByThePrinter) {
  struct Case {
    // The rows take different routes through the digest: the -sess forms mix the nonces into the
    // first hash, and without qop the request count and client nonce stay out of the response.
    const char* algorithm;
    bool qop;
  } cases[] = {{"MD5", true},      {"SHA-256", true},      {"SHA-512-256", true},
               {"MD5-sess", true}, {"SHA-256-sess", true}, {"MD5", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algorithm);
    Fixture f;
    FakePrusaLink::DigestAccount account;
    account.password = "correct horse";
    account.algorithm = c.algorithm;
    account.qop = c.qop;
    f.printer.set_digest(account);
    f.printer.set_status_json(R"({"printer":{"state":"PRINTING"}})");
    auto s = f.adapter(std::nullopt, "correct horse")->status({});
    ASSERT_TRUE(s.has_value()) << fmt_adapter_error(s.error());
    EXPECT_EQ(s->state, State::printing);
    auto reqs = f.printer.requests();
    // The first request goes out bare, because the nonce needed for the answer comes with the 401;
    // the second repeats it with the digest.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_FALSE(reqs[0].has_header("Authorization"));
    EXPECT_EQ(reqs[0].answered_status, 401);
    ASSERT_TRUE(reqs[1].has_header("Authorization"));
    EXPECT_EQ(reqs[1].answered_status, 200);
    // Counts digests the printer itself worked out and matched, so a header that is merely present
    // isn't enough.
    EXPECT_EQ(f.printer.digest_accepted(), 1u);
  }
}

TEST(PrusaLink, DigestRefusals) {
  {
    // A wrong password: one digest answer, then refused.
    Fixture f;
    FakePrusaLink::DigestAccount account;
    account.password = "right";
    f.printer.set_digest(account);
    auto s = f.adapter(std::nullopt, "wrong")->status({});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind, AdapterError::Kind::refused);
    // The bare request and one answered challenge. A second 401 ends the call; answering each new
    // challenge would go on for as long as the password is wrong.
    EXPECT_EQ(f.printer.request_count(), 2u);
  }
  {
    // A challenge but no password to answer it with.
    Fixture f;
    FakePrusaLink::DigestAccount account;
    account.password = "right";
    f.printer.set_digest(account);
    auto s = f.adapter(std::nullopt, std::nullopt)->status({});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind, AdapterError::Kind::refused);
    // With no password a repeat couldn't succeed, so the first 401 is final.
    EXPECT_EQ(f.printer.request_count(), 1u);
  }
  {
    // 401 without any challenge (a Basic one doesn't count).
    Fixture f;
    fakes::ScriptedAnswer basic;
    basic.status = 401;
    basic.headers = {{"WWW-Authenticate", "Basic realm=\"x\""}};
    f.printer.set_answer("GET", "/api/v1/status", basic);
    auto s = f.adapter(std::nullopt, "pw")->status({});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind, AdapterError::Kind::refused);
    // The password is not offered in the Basic form either, which would send it readable to
    // whoever asks.
    EXPECT_EQ(f.printer.request_count(), 1u);
  }
}

TEST(PrusaLink, FindsOnlyAVisibleDigestChallenge) {
  http::Response r;
  r.headers = {{"WWW-Authenticate", "Basic realm=\"a\""},
               {"www-authenticate", "Digest realm=\"bad\x01\", nonce=\"n\""},
               {"WWW-Authenticate", "DiGeSt realm=\"ok\", nonce=\"n\""}};
  // The Basic header is passed over, and so is the Digest one with a control character in its
  // realm. The scheme matches in any letter case and the value comes back unchanged.
  EXPECT_EQ(find_digest_challenge(r), "DiGeSt realm=\"ok\", nonce=\"n\"");
  // Takes away the one usable challenge, leaving the Basic header and the one with the control
  // character.
  r.headers.pop_back();
  EXPECT_EQ(find_digest_challenge(r), std::nullopt);
}

TEST(PrusaLink, KeylessUploadLearnsTheChallengeFirstAndSendsTheBodyOnce) {
  Fixture f;
  TempDir dir;
  FakePrusaLink::DigestAccount account;
  account.password = "pw";
  account.algorithm = "SHA-256";
  f.printer.set_digest(account);
  auto file = write_file(dir.path() / "part.gcode", "G28\nG1 X10\n");
  // Tests both steps on the name: '#' is first replaced by an underscore, then the space is
  // percent-encoded, giving a%20b_.gcode. In the other order '#' would become %23 and reach the
  // printer as part of the name.
  auto sent = f.adapter(std::nullopt, "pw")->send(file, "a b#.gcode", {});
  ASSERT_TRUE(sent.has_value()) << fmt_adapter_error(sent.error());
  EXPECT_EQ(*sent, Handover::starting);  // the answer doesn't say the print started

  // Before the upload: the printer's state and its storages, each answered after the digest;
  // then the pre-flight that learns the challenge, and the upload sent once.
  auto reqs = f.printer.requests();
  // Two each for state and storage, a bare request and its digest repeat, then the pre-flight and
  // the PUT.
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[0].target, "/api/v1/status");
  EXPECT_EQ(reqs[1].target, "/api/v1/status");
  EXPECT_EQ(reqs[2].target, "/api/v1/storage");
  EXPECT_EQ(reqs[3].target, "/api/v1/storage");
  EXPECT_EQ(reqs[4].method, "GET");
  EXPECT_EQ(reqs[4].target, "/api/v1/status");
  // Sent without credentials on purpose: the 401 supplies the challenge for the PUT, so the file's
  // body doesn't have to go out once just to be refused.
  EXPECT_FALSE(reqs[4].has_header("Authorization"));
  const auto& put = reqs[5];
  EXPECT_EQ(put.method, "PUT");
  // The firmware lists no storage: its own, usb. '#' is no character of a PrusaLink name.
  EXPECT_EQ(put.target, "/api/v1/files/usb/a%20b_.gcode");
  EXPECT_TRUE(put.has_header("Authorization"));
  EXPECT_EQ(put.answered_status, 201);
  // "?1" is how a structured header field writes true.
  EXPECT_EQ(put.header("Print-After-Upload"), "?1");
  EXPECT_EQ(put.header("Overwrite"), "?1");
  EXPECT_EQ(put.header("Content-Type"), "text/x.gcode");
  EXPECT_FALSE(put.has_header("X-Api-Key"));
  EXPECT_EQ(put.body, "G28\nG1 X10\n");
  // State, storage list and upload; the pre-flight carries no digest and doesn't count.
  EXPECT_EQ(f.printer.digest_accepted(), 3u);
}

TEST(PrusaLink, UploadWithKeyAndWithoutAuthentication) {
  // Shared by the blocks below, each of which has its own printer, so requests are counted from
  // zero every time.
  TempDir dir;
  auto file = write_file(dir.path() / "x.gcode", "M104 S200\n");
  {
    Fixture f;
    f.printer.set_api_key("k");
    ASSERT_TRUE(f.adapter("k", "pw")->send(file, "x.gcode", {}).has_value());
    auto reqs = f.printer.requests();
    ASSERT_EQ(reqs.size(), 3u);  // state, storages, upload: no pre-flight with a key
    for (const auto& r : reqs) {
      EXPECT_EQ(r.header("X-Api-Key"), "k");
      EXPECT_FALSE(r.has_header("Authorization"));
    }
    EXPECT_EQ(reqs[2].method, "PUT");
    EXPECT_EQ(reqs[2].body, "M104 S200\n");
  }
  {
    // A printer that asks for nothing: state, storages, pre-flight, then a plain PUT.
    Fixture f;
    ASSERT_TRUE(f.adapter(std::nullopt, std::nullopt)->send(file, "x.gcode", {}).has_value());
    auto reqs = f.printer.requests();
    // The pre-flight happens even here, since without a key the adapter can't know beforehand
    // whether the printer will ask for a digest.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[3].method, "PUT");
    EXPECT_FALSE(reqs[3].has_header("Authorization"));
  }
  {
    // An unreadable file fails after the pre-flight and before any upload.
    Fixture f;
    auto r = f.adapter(std::nullopt, "pw")->send(dir.path() / "missing.gcode", "m.gcode", {});
    ASSERT_FALSE(r.has_value());
    // The system's own text for a file that doesn't exist, passed on unchanged.
    EXPECT_EQ(r.error(), AdapterError::other("No such file or directory"));
    auto reqs = f.printer.requests();
    // State, storage list and pre-flight have all gone out by the time the file turns out to be
    // missing, but the printer has been asked to store nothing.
    ASSERT_EQ(reqs.size(), 3u);
    for (const auto& q : reqs) EXPECT_EQ(q.method, "GET");
  }
  {
    // The printer is busy.
    Fixture f;
    f.printer.set_upload_status(409);
    auto r = f.adapter(std::nullopt, std::nullopt)->send(file, "x.gcode", {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, AdapterError::Kind::busy);
  }
}

TEST(PrusaLink, CancelUsesTheLastJobSeen) {
  Fixture f;
  auto adapter = f.adapter(std::nullopt, std::nullopt);
  f.printer.set_status_json(R"({"printer":{"state":"PRINTING"},"job":{"id":17,"progress":20}})");
  ASSERT_TRUE(adapter->status({}).has_value());
  // An id of -1 is no job. It must not replace the 17 already known, or cancel would lose its
  // target.
  f.printer.set_status_json(R"({"printer":{"state":"IDLE"},"job":{"id":-1}})");
  ASSERT_TRUE(adapter->status({}).has_value());
  EXPECT_EQ(adapter->last_job_id(), 17u);
  // Drops the two status reads, so what remains was caused by cancel.
  f.printer.clear_requests();
  ASSERT_TRUE(adapter->cancel({}).has_value());
  auto reqs = f.printer.requests();
  // A known id is used directly, without asking for the status first.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "DELETE");
  EXPECT_EQ(reqs[0].target, "/api/v1/job/17");
  EXPECT_EQ(adapter->last_job_id(), 17u);
}

TEST(PrusaLink, CancelWithoutAnyJob) {
  Fixture f;
  auto adapter = f.adapter(std::nullopt, std::nullopt);
  f.printer.set_status_json(R"({"printer":{"state":"IDLE"}})");
  auto r = adapter->cancel({});
  ASSERT_FALSE(r.has_value());
  // With no id remembered, cancel reads the status once and gives up when that names no job
  // either; no DELETE is sent.
  EXPECT_EQ(r.error(), AdapterError::answer("no print to cancel"));
  auto reqs = f.printer.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v1/status");

  // A job named by the status that cancel itself asks for is used at once.
  f.printer.set_status_json(R"({"printer":{"state":"PRINTING"},"job":{"id":5}})");
  f.printer.clear_requests();
  ASSERT_TRUE(adapter->cancel({}).has_value());
  reqs = f.printer.requests();
  // The failed cancel left no id behind, so the same adapter asks for the status again, finds job
  // 5 and deletes it.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/api/v1/job/5");
}

TEST(PrusaLink, AnswerMapping) {
  // Longer than the 200 characters kept in the message, so the cut is visible in the expected
  // text.
  const std::string long_body(300, 'e');
  struct Case {
    int status;
    std::string body;
    // 403 and 409 become their own kinds and drop the body; the other codes here keep the number
    // and the start of the body in the text.
    AdapterError expected;
  } cases[] = {
      {500, long_body, AdapterError::answer("PrusaLink answered 500: " + long_body.substr(0, 200))},
      {404, "nope", AdapterError::answer("PrusaLink answered 404: nope")},
      // A body that is not UTF-8 gives a valid text all the same.
      {500, "Caf\xE9", AdapterError::answer("PrusaLink answered 500: Caf\xEF\xBF\xBD")},
      {503, "", AdapterError::answer("PrusaLink answered 503: ")},
      {403, "no", AdapterError::refused()},
      {409, "busy", AdapterError::busy()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Fixture f;
    fakes::ScriptedAnswer a;
    a.status = c.status;
    a.body = c.body;
    a.content_type = "text/plain";
    f.printer.set_answer("GET", "/api/v1/status", a);
    // Set up before any job is known; it comes into play when cancel deletes job 1 further down.
    f.printer.set_answer("DELETE", "/api/v1/job/1", a);
    auto adapter = f.adapter("k", std::nullopt);
    auto s = adapter->status({});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), c.expected);
    // The cancel of the job a later status names is mapped the same way.
    f.printer.clear_answer("GET", "/api/v1/status");
    // The status has to succeed once so that the adapter learns id 1; otherwise cancel would have
    // no job to delete and the second mapping would go untested.
    f.printer.set_status_json(R"({"printer":{"state":"PRINTING"},"job":{"id":1}})");
    ASSERT_TRUE(adapter->status({}).has_value());
    auto x = adapter->cancel({});
    ASSERT_FALSE(x.has_value());
    EXPECT_EQ(x.error(), c.expected);
    // Confirms that the error just compared came from the DELETE and not from another status read.
    EXPECT_EQ(f.printer.requests().back().target, "/api/v1/job/1");
  }
  // A status body that is not JSON.
  Fixture f;
  fakes::ScriptedAnswer html;
  html.body = "<html>";
  html.content_type = "text/html";
  f.printer.set_answer("GET", "/api/v1/status", html);
  auto s = f.adapter("k", std::nullopt)->status({});
  ASSERT_FALSE(s.has_value());
  // Compares the kind alone, so the wording of the message may change without breaking this test.
  EXPECT_EQ(s.error().kind, AdapterError::Kind::other);
}

}  // namespace
}  // namespace vesk::adapters
