// PrusaLink uploads as each PrusaLink takes them: the storage the printer lists, the content
// type, the names it refuses, the wait after a print ended, and the first answers of a new
// print that still show the job before it.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "adapters/printer_http.hpp"
#include "adapters/prusalink.hpp"
#include "adapters_test_util.hpp"
#include "fakes/fake_prusalink.hpp"

namespace vesk::adapters {
namespace {

using namespace std::chrono_literals;
using fakes::FakePrusaLink;
using State = api::PrinterState;

// Drives the PrusaLink adapter against a fake printer and checks both the requests the printer
// gets and the statuses the adapter then reports. A send reads the printer's state, then its
// storage list, then uploads with a PUT; if the previous print has just ended, it polls the state
// and starts the stored file with a POST. Status calls after a send hold back progress that may
// still belong to the job before. That memory lives in the adapter, so a test that sends and then
// reads statuses has to keep one adapter for both.
struct Fixture {
  FakePrusaLink printer;
  TempDir dir;
  std::filesystem::path file = write_file(dir.path() / "x.gcode", "G28\n");

  // Gives the printer the same key the adapter will send, so calls are authenticated at once and
  // the request counts below hold no digest round trips. Each call builds a fresh adapter that
  // knows of no earlier job.
  std::unique_ptr<PrusaLinkAdapter> adapter(PrinterTimings timings = {}) {
    printer.set_api_key("k");
    return std::make_unique<PrusaLinkAdapter>(printer.base_url(), "maker", "k", std::nullopt,
                                              make_printer_http_client(), timings);
  }
  // Copies out the uploads in the order they arrived, leaving out state reads, storage reads and
  // the POST that starts a stored file.
  std::vector<fakes::RecordedRequest> puts() const {
    std::vector<fakes::RecordedRequest> out;
    for (auto& r : printer.requests())
      if (r.method == "PUT") out.push_back(r);
    return out;
  }
};

// The uploads the adapter used to send, as PrusaLink 0.8.1 answers them: what the printer
// answers and keeps.
TEST(PrusaLinkUpload, WhatPrusaLink081DoesWithEachUpload) {
  using Files = std::map<std::string, std::string>;
  // Differs from the uploaded "G28\n", so the map of files tells an overwritten file from one that
  // was kept.
  const std::string old_file = "G28 ; the user's\n";
  struct Case {
    const char* name;
    const char* path;
    std::string_view type;
    // Matters because a refusal can still cost the old file: in the 415 row x.gcode exists before
    // the upload and the printer holds nothing afterwards.
    bool existing;  // a file of that name is on the printer already
    int status;
    const char* answer_starts;
    Files after;
  } cases[] = {
      {"usb storage", "/api/v1/files/usb/x.gcode", "text/x.gcode", false, 404, "Location Not Found", {}},
      {"octet-stream, a new name",
       "/api/v1/files/local/x.gcode",
       "application/octet-stream",
       false,
       500,
       "Internal Server Error",
       {{"local/x.gcode.part", "G28\n"}}},
      {"octet-stream over the user's file",
       "/api/v1/files/local/x.gcode",
       "application/octet-stream",
       true,
       415,
       "Unsupported Media Type",
       {}},
      {"a forbidden character",
       "/api/v1/files/local/Say%20%22hi%22.gcode",
       "text/x.gcode",
       false,
       400,
       "Forbidden Characters",
       {}},
      {"the G-code type over the user's file",
       "/api/v1/files/local/x.gcode",
       "text/x.gcode",
       true,
       201,
       "",
       {{"local/x.gcode", "G28\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new printer for each row, so files and started prints don't carry over into the next one.
    Fixture f;
    f.printer.set_flavor(FakePrusaLink::Flavor::prusalink_0_8);
    if (c.existing) f.printer.add_file("local/x.gcode", old_file);
    auto adapter = f.adapter();
    // Goes below send on purpose: send picks the storage, cleans the name and chooses the content
    // type itself, so it couldn't produce most of these requests.
    auto answer = adapter->prusalink_request("PUT", c.path, {{"Print-After-Upload", "?1"}, {"Overwrite", "?1"}}, f.file,
                                             {}, c.type);
    ASSERT_TRUE(answer.has_value()) << fmt_adapter_error(answer.error());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_TRUE(answer->body.starts_with(c.answer_starts)) << answer->body;
    // Compares the whole map, so leftovers count too: the octet-stream upload under a new name
    // answers 500 and still leaves local/x.gcode.part behind.
    EXPECT_EQ(f.printer.files(), c.after);
    EXPECT_EQ(f.printer.prints_started(), c.status == 201 ? 1 : 0);
  }
}

TEST(PrusaLinkUpload, GoesToTheStorageThePrinterLists) {
  const std::string local =
      R"({"name":"PrusaLink gcodes","type":"LOCAL","path":"/local","available":true,"read_only":false})";
  // Listed ahead of the local storage in the first row, so an adapter that simply took the first
  // entry would upload to sdcard and fail there.
  const std::string sd_ro = R"({"name":"SD Card","type":"SDCARD","path":"/sdcard","available":true,"read_only":true})";
  struct Case {
    const char* name;
    int status;
    std::string body;
    // The listed path loses its outer slashes and is percent-encoded as one segment: "/usb/" gives
    // usb, "sd" stays sd, "/my disk" gives my%20disk. An entry without read_only counts as
    // writable. When no entry qualifies, or the list is missing or unreadable, the target falls
    // back to usb.
    std::string target;
  } cases[] = {
      {"PrusaLink 0.8.1: local, the SD card read-only", 200, R"({"storage_list":[)" + sd_ro + "," + local + "]}",
       "/api/v1/files/local/x.gcode"},
      {"the firmware's own list", 200,
       R"({"storage_list":[{"path":"/usb/","name":"usb","type":"USB","read_only":false,"available":true}]})",
       "/api/v1/files/usb/x.gcode"},
      {"no list at all", 404, R"({"error":"not found"})", "/api/v1/files/usb/x.gcode"},
      {"nothing writable", 200,
       R"({"storage_list":[)" + sd_ro + R"(,{"path":"/local","type":"LOCAL","available":false,"read_only":false}]})",
       "/api/v1/files/usb/x.gcode"},
      {"a path deeper than one name is passed over", 200,
       R"({"storage_list":[{"path":"/a/b","type":"USB","available":true},{"path":"sd","type":"SDCARD","available":true}]})",
       "/api/v1/files/sd/x.gcode"},
      {"a name that needs encoding", 200, R"({"storage_list":[{"path":"/my disk","type":"USB","available":true}]})",
       "/api/v1/files/my%20disk/x.gcode"},
      {"not JSON", 200, "<html>", "/api/v1/files/usb/x.gcode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Replaces just the storage answer; the state read and the upload are still served by the
    // fake's usual handling.
    f.printer.set_answer("GET", "/api/v1/storage", {c.status, c.body});
    auto sent = f.adapter()->send(f.file, "x.gcode", {});
    ASSERT_TRUE(sent.has_value()) << fmt_adapter_error(sent.error());
    auto puts = f.puts();
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].target, c.target);
  }
  // A storage list the printer refuses us ends the send before any upload.
  Fixture f;
  f.printer.set_answer("GET", "/api/v1/storage", {403, R"({"title":"Forbidden"})"});
  auto sent = f.adapter()->send(f.file, "x.gcode", {});
  ASSERT_FALSE(sent.has_value());
  // A 403 is not treated like the 404 row above, which falls back to usb: the printer has refused
  // access, so an upload would be pointless.
  EXPECT_EQ(sent.error().kind, AdapterError::Kind::refused);
  EXPECT_TRUE(f.puts().empty());
}

TEST(PrusaLinkUpload, ContentTypeAndNameOnThePrinter) {
  // The last extension decides, in either case of letters: a.gcode.3mf is a 3mf file and not
  // G-code, and a bare "gcode" without a dot has no extension at all.
  struct Type {
    const char* name;
    std::string_view type;
  } types[] = {{"x.gcode", "text/x.gcode"},
               {"X.GCODE", "text/x.gcode"},
               {"a.gco", "text/x.gcode"},
               {"a.gc", "text/x.gcode"},
               {"a.g", "text/x.gcode"},
               {"a.bgcode", "application/octet-stream"},
               {"a.3mf", "application/octet-stream"},
               {"a.gcode.3mf", "application/octet-stream"},
               {"gcode", "application/octet-stream"}};
  for (const auto& t : types) EXPECT_EQ(prusalink_content_type(t.name), t.type) << t.name;

  // A refused character becomes one underscore even when it takes two bytes in UTF-8, and a double
  // quote becomes a single quote. The first literal is split before the "f" because a hex escape
  // takes in every hex digit that follows it, so \xAF and f would run together.
  struct Name {
    std::string given;
    std::string stored;
  } names[] = {
      {"a\\b?c\"d%e\xC2\xAF"
       "f\xC2\xB0g#h\xCB\x87i.gcode",
       "a_b_c'd_e_f_g_h_i.gcode"},
      {"sub/dir.gcode", "sub_dir.gcode"},
      {"100%.gcode", "100_.gcode"},
      // Other characters beyond ASCII stay, the ones sharing a lead byte with ¯ and ° too.
      {"\xC5\xBDlu\xC5\xA5ou\xC4\x8Dk\xC3\xBD \xC2\xB1.gcode", "\xC5\xBDlu\xC5\xA5ou\xC4\x8Dk\xC3\xBD \xC2\xB1.gcode"},
      {"plain name.gcode", "plain name.gcode"},
  };
  for (const auto& n : names) EXPECT_EQ(prusalink_file_name(n.given), n.stored) << n.given;
}

TEST(PrusaLinkUpload, AfterAPrintJustEndedWaitsThenStartsTheStoredFile) {
  for (auto how : {FakePrusaLink::Ended::finished, FakePrusaLink::Ended::stopped}) {
    SCOPED_TRACE(how == FakePrusaLink::Ended::finished ? "FINISHED" : "STOPPED");
    Fixture f;
    f.printer.set_flavor(FakePrusaLink::Flavor::prusalink_0_8);
    // For this long after the end, the printer keeps an upload but answers 409 to printing it.
    f.printer.set_end_window(200ms);
    f.printer.set_previous_print(7, 100, how);
    PrinterTimings timings;
    // Far longer than the 200 ms window, so a slow machine doesn't make the adapter give up early;
    // the 20 ms poll leaves room for several looks within the window.
    timings.ended_wait = 5s;
    timings.ended_poll = 20ms;
    auto sent = f.adapter(timings)->send(f.file, "x.gcode", {});
    ASSERT_TRUE(sent.has_value()) << fmt_adapter_error(sent.error());
    EXPECT_EQ(f.printer.prints_started(), 1);
    // The upload is kept but refused to print; looks at the ended print until it is idle, then
    // the stored file is started: the body went out once.
    auto reqs = f.printer.requests();
    // Five is the least possible: state, storage list, refused PUT, at least one look at the
    // state, and the POST. The number of looks depends on timing, so it isn't fixed.
    ASSERT_GE(reqs.size(), 5u);
    EXPECT_EQ(reqs[1].target, "/api/v1/storage");
    EXPECT_EQ(reqs[2].method, "PUT");
    EXPECT_EQ(reqs[2].answered_status, 409);
    // Stops one short of the end, as the last request is the POST checked below.
    for (std::size_t i = 3; i + 1 < reqs.size(); ++i) EXPECT_EQ(reqs[i].target, "/api/v1/status");
    EXPECT_EQ(reqs.back().method, "POST");
    EXPECT_EQ(reqs.back().target, "/api/v1/files/local/x.gcode");
    EXPECT_EQ(reqs.back().answered_status, 204);
    EXPECT_EQ(f.puts().size(), 1u);
  }
  // A printer busy printing isn't waited for: its 409 is the answer.
  Fixture f;
  f.printer.set_status_json(R"({"printer":{"state":"PRINTING"},"job":{"id":2,"progress":30}})");
  f.printer.set_upload_status(409);
  auto sent = f.adapter()->send(f.file, "x.gcode", {});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind, AdapterError::Kind::busy);
  // No state read follows the 409, so the decision not to wait rests on the state read before the
  // upload.
  EXPECT_EQ(f.printer.request_count(), 3u);  // state, storages, the upload
}

TEST(PrusaLinkUpload, TheJobBeforeOursIsntReportedAsOurs) {
  {
    // PrusaLink 0.8.1: the first answers of the new print carry job 7 at 17%.
    Fixture f;
    f.printer.set_flavor(FakePrusaLink::Flavor::prusalink_0_8);
    f.printer.set_end_window(100ms);
    f.printer.set_previous_print(7, 17, FakePrusaLink::Ended::stopped);
    f.printer.set_progress_step(10);
    PrinterTimings timings;
    timings.ended_poll = 20ms;
    auto adapter = f.adapter(timings);
    ASSERT_TRUE(adapter->send(f.file, "x.gcode", {}).has_value());
    // Job 7's 17% is held back in the first two answers, which show a bare printing state; then
    // job 8 appears at 0% and moves by the step of 10 to 10%.
    const AdapterStatus expected[] = {make(State::printing), make(State::printing), make(State::printing, 0.0),
                                      make(State::printing, 0.1)};
    for (const auto& e : expected) {
      auto s = adapter->status({});
      ASSERT_TRUE(s.has_value());
      EXPECT_EQ(*s, e);
    }
    // Cancel deletes the job with this id, so it has to be the new print's 8 and not the 7 seen
    // during the first answers.
    EXPECT_EQ(adapter->last_job_id(), 8u);
  }
  {
    // No job shown before the upload: the first reading of the print isn't taken as its own
    // until it moves or another job shows.
    const char* first[] = {R"({"printer":{"state":"PRINTING"},"job":{"id":4,"progress":100,"time_remaining":0}})",
                           R"({"printer":{"state":"PRINTING"},"job":{"id":5,"progress":0,"time_remaining":0}})"};
    const char* moving[] = {R"({"printer":{"state":"PRINTING"},"job":{"id":4,"progress":0,"time_remaining":900}})",
                            R"({"printer":{"state":"PRINTING"},"job":{"id":4,"progress":1,"time_remaining":880}})"};
    // Two ways out of the doubt: in the first list job 4 at 100% gives way to job 5 at 0%, in the
    // second job 4 stays but goes from 0% to 1%. The 0 seconds left at job 5's 0% means no
    // estimate, so that status has no time.
    struct Case {
      const char** statuses;
      AdapterStatus second;
    } cases[] = {{first, make(State::printing, 0.0)}, {moving, make(State::printing, 0.01, 880)}};
    for (const auto& c : cases) {
      Fixture f;
      // The same reading is served twice to show that repetition alone proves nothing; the third
      // one differs in id or progress and is reported.
      f.printer.set_statuses_after_start({c.statuses[0], c.statuses[0], c.statuses[1]});
      auto adapter = f.adapter();
      ASSERT_TRUE(adapter->send(f.file, "x.gcode", {}).has_value());
      for (const auto& e : {make(State::printing), make(State::printing), c.second}) {
        auto s = adapter->status({});
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(*s, e);
      }
    }
  }
  {
    // A printer that keeps the job id for the new print: once the progress under it moves, it
    // is the print's own, even back at the old value.
    Fixture f;
    f.printer.set_status_json(R"({"printer":{"state":"IDLE"},"job":{"id":3,"progress":100}})");
    f.printer.set_statuses_after_start({R"({"printer":{"state":"PRINTING"},"job":{"id":3,"progress":100}})",
                                        R"({"printer":{"state":"PRINTING"},"job":{"id":3,"progress":5}})",
                                        R"({"printer":{"state":"PRINTING"},"job":{"id":3,"progress":100}})"});
    auto adapter = f.adapter();
    ASSERT_TRUE(adapter->send(f.file, "x.gcode", {}).has_value());
    // 100% equals the value from before the upload and is held back, 5% shows that the job moved,
    // and the second 100% is then reported as 1.0. Comparing each reading with the old value alone
    // would wrongly hide that last one.
    const AdapterStatus expected[] = {make(State::printing), make(State::printing, 0.05), make(State::printing, 1.0)};
    for (const auto& e : expected) {
      auto s = adapter->status({});
      ASSERT_TRUE(s.has_value());
      EXPECT_EQ(*s, e);
    }
  }
}

}  // namespace
}  // namespace vesk::adapters
