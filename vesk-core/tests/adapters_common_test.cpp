// The shared printer-HTTP helpers, the error texts, the status equality, the timeout wrapper,
// Bambu Connect and the factory.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>
#include <thread>

#include "adapters/adapter.hpp"
#include "adapters/bambu_connect.hpp"
#include "adapters/factory.hpp"
#include "adapters/moonraker.hpp"
#include "adapters/octoprint.hpp"
#include "adapters/printer_http.hpp"
#include "adapters/prusalink.hpp"
#include "adapters_test_util.hpp"
#include "fakes/fake_printers.hpp"
#include "rt/task.hpp"

namespace vesk::adapters {
namespace {

using namespace std::chrono_literals;

// Host and port are passed on as given, std::nullopt included, so that the defaults under test
// come from the code that reads the config, not from here.
api::PrinterConfig config(api::PrinterKind kind, std::optional<std::string> host, std::optional<std::uint16_t> port) {
  api::PrinterConfig c;
  c.id = "p1";
  c.kind = kind;
  c.name = "Printer";
  c.host = std::move(host);
  c.port = port;
  return c;
}

// The port is left out when it is 80, http's own default, and not when it equals default_port:
// 7125 is spelled out even where it is the default. A bare IPv6 address gains brackets, one that
// has them keeps a single pair, and the '%' before a zone becomes "%25", as a raw '%' would start
// an escape in a URL.
TEST(PrinterHttp, BaseUrls) {
  struct Case {
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::uint16_t default_port;
    std::string expected;
  } cases[] = {
      {"fe80::1", std::nullopt, 7125, "http://[fe80::1]:7125"},
      {"[fe80::1]", std::nullopt, 7125, "http://[fe80::1]:7125"},
      {"fe80::1%eth0", 80, 80, "http://[fe80::1%25eth0]"},
      {"192.168.1.20", 80, 80, "http://192.168.1.20"},
      {"192.168.1.20", 8080, 80, "http://192.168.1.20:8080"},
      {std::nullopt, std::nullopt, 80, "http://127.0.0.1"},
      {"voron.local", std::nullopt, 7125, "http://voron.local:7125"},
      {"Prusa-MK4.local.", 7125, 80, "http://Prusa-MK4.local.:7125"},
      {"Caf\xC3\xA9-Prusa.local", std::nullopt, 80, "http://Caf\xC3\xA9-Prusa.local"},  // mDNS names may be UTF-8
  };
  for (const auto& c : cases) {
    auto url = printer_base_url(config(api::PrinterKind::moonraker, c.host, c.port), c.default_port);
    ASSERT_TRUE(url.has_value()) << c.expected;
    EXPECT_EQ(*url, c.expected);
  }
}

// Put into a URL unchecked, these would move its parts: '/', '?' and '#' end the host, '@' turns
// what precedes it into user information, and a line break could end the request line. "::1%z/y"
// shows that the zone of an IPv6 address is checked as well as the address.
TEST(PrinterHttp, HostsThatWouldChangeTheUrlAreRefused) {
  const char* bad[] = {"evil.com/x", "user@host", "host?x=1", "host#frag", "a b",        "host\r\nX: y",
                       "",           "host:80",   "[::1",     "[nothost]", "-bad.local", "a..b",
                       "h\x01st",    "h\x7fst",   "[::1]/x",  "::1%z/y"};
  for (const char* h : bad) {
    auto url = printer_base_url(config(api::PrinterKind::octoprint, std::string(h), std::nullopt), 80);
    ASSERT_FALSE(url.has_value()) << h;
    EXPECT_EQ(url.error().kind, AdapterError::Kind::other);
    EXPECT_NE(url.error().text.find("is not a host name or an IP address"), std::string::npos);
  }
}

TEST(PrinterHttp, InvalidHostFailsEveryRequestWithoutNetwork) {
  auto http = make_printer_http_client();
  DefaultAdapterFactory factory("/tmp/jobs", http, nullptr);
  // Bambu Connect is left out because its adapter takes no host; the factory test below builds one
  // from a host that is not valid.
  for (auto kind : {api::PrinterKind::moonraker, api::PrinterKind::prusalink, api::PrinterKind::octoprint}) {
    api::Credentials creds;
    creds.api_key = "k";
    auto adapter = factory.make_adapter(config(kind, "127.0.0.1@evil", 80), creds);
    auto s = adapter->status({});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind, AdapterError::Kind::other);
    EXPECT_FALSE(adapter->cancel({}).has_value());
  }
}

// Only unreachable puts words in front of its detail. The texts of answer and other are shown as
// they are, so whoever creates those errors must write a full message.
TEST(PrinterHttp, ErrorTexts) {
  struct Case {
    AdapterError error;
    std::string text;
  } cases[] = {
      {AdapterError::unreachable("Connection refused"), "can't reach the printer: Connection refused"},
      {AdapterError::refused(), "the printer refused the password or API key"},
      {AdapterError::busy(), "the printer is busy"},
      {AdapterError::answer("PrusaLink answered 500: x"), "PrusaLink answered 500: x"},
      {AdapterError::other("disk on fire"), "disk on fire"},
      {AdapterError::no_print(), "the printer has no print to cancel"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_adapter_error(c.error), c.text);
}

TEST(PrinterHttp, PathSegmentsAndFirstCharacters) {
  EXPECT_EQ(encode_path_segment("a b#.gcode"), "a%20b%23.gcode");
  // Both slashes and the colon are encoded, so a file name stays one path segment; the unreserved
  // marks '-', '.', '_' and '~' are kept.
  EXPECT_EQ(encode_path_segment("Az09-._~/\\:"), "Az09-._~%2F%5C%3A");
  EXPECT_EQ(first_chars(std::string(300, 'x'), 200), std::string(200, 'x'));
  EXPECT_EQ(first_chars("\xC3\xA4\xC3\xB6\xC3\xBC", 2), "\xC3\xA4\xC3\xB6");  // characters, not bytes
  EXPECT_EQ(first_chars("short", 200), "short");
  // Two kinds of damage: 0xE9 wants continuation bytes but meets a space, and the last three bytes
  // are a four-byte character cut short. Each gives one U+FFFD, not one per byte.
  EXPECT_EQ(first_chars("Caf\xE9 \xF0\x9F\x98", 200), "Caf\xEF\xBF\xBD \xEF\xBF\xBD");  // always valid text
}

// Both multipart printers take the part's file name as its header spells it: the multipart
// escape "%22" stays in the stored name, OctoPrint drops '"' from names, and a path in the
// name makes folders. The name sent is one both keep as it is.
TEST(PrinterHttp, MultipartFileNamesAreTheNamesThePrintersKeep) {
  struct Case {
    std::string name;
    std::string stored;
  };
  // Each slash, backslash or control character becomes one '_', so "\r\n" gives two, and a double
  // quote becomes a single one. Spaces, '%', '#' and letters beyond ASCII stay, since this name is
  // not percent-encoded as a URL path is.
  const Case cases[] = {
      {"Say \"hi\".gcode", "Say 'hi'.gcode"},
      {"sub/dir/../x y.gcode", "sub_dir_.._x y.gcode"},
      {"/abs.gcode", "_abs.gcode"},
      {"prints\\a.gcode", "prints_a.gcode"},
      {"two\r\nlines\t.gcode", "two__lines_.gcode"},
      {"Würfel 20% (v2) #3.gcode", "Würfel 20% (v2) #3.gcode"},
  };
  TempDir dir;
  auto file = write_file(dir.path() / "x.gcode", "G28\n");
  fakes::FakeOctoPrint octo;
  fakes::FakeMoonraker moon;
  auto http = make_printer_http_client();
  OctoPrintAdapter octo_adapter(octo.base_url(), "k", http);
  MoonrakerAdapter moon_adapter(moon.base_url(), std::nullopt, http);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printer_file_name(c.name), c.stored);
    ASSERT_TRUE(octo_adapter.send(file, c.name, {}).has_value());
    ASSERT_TRUE(moon_adapter.send(file, c.name, {}).has_value());
    for (const auto& req : {octo.requests().back(), moon.requests().back()}) {
      // Both adapters send two form fields before the file, so the file is part 2; a field added
      // or moved in either adapter breaks these indexes.
      ASSERT_EQ(req.parts.size(), 3u);
      EXPECT_EQ(req.parts[2].name, "file");
      EXPECT_EQ(req.parts[2].filename, c.stored);
      EXPECT_EQ(req.parts[2].data, "G28\n");
    }
  }
}

// Each changed field is tried on a fresh copy of a, so that an earlier difference can't hide a
// field missing from the comparison.
TEST(AdapterStatusEquality, ComparesEveryFieldAndNaNNeverMatches) {
  AdapterStatus a;
  a.progress = 0.5;
  a.state = api::PrinterState::printing;
  AdapterStatus b = a;
  EXPECT_EQ(a, b);
  b.time_left = 3;
  EXPECT_NE(a, b);
  b = a;
  b.outcome = PrintOutcome::done;
  EXPECT_NE(a, b);
  AdapterStatus n;
  n.progress = std::nan("");
  // NaN is unequal even to itself, so a status with such a progress counts as changed at each
  // comparison, even against the same object.
  EXPECT_NE(n, n);
  AdapterStatus none1, none2;
  EXPECT_EQ(none1, none2);
}

// One adapter goes through all four failures in turn, which also shows that a failed request
// leaves it usable. Stopping the printer has to come last, as no scripted answer can be served
// after it.
TEST(PrinterHttp, NetworkFailuresAreClassified) {
  auto http = make_printer_http_client({std::chrono::milliseconds(2000), std::chrono::milliseconds(300)});
  fakes::FakeOctoPrint printer;
  printer.set_api_key("k");
  const std::string base = printer.base_url();
  OctoPrintAdapter adapter(base, "k", http, {std::chrono::milliseconds(2000), std::chrono::milliseconds(300)});

  // A body that is not JSON: other.
  fakes::ScriptedAnswer garbage;
  garbage.body = "<html>not json</html>";
  garbage.content_type = "text/html";
  printer.push_answer("GET", "/api/job", garbage);
  auto not_json = adapter.status({});
  ASSERT_FALSE(not_json.has_value());
  EXPECT_EQ(not_json.error().kind, AdapterError::Kind::other);

  // A body over 1 MiB: an answer error, not a buffered megabyte.
  fakes::ScriptedAnswer huge;
  // Blanks between brackets are valid JSON, so the parser has nothing to object to; the size,
  // kMaxPrinterBody + 12 bytes, is what fails. The kind shows it: answer here, but other for the
  // body that would not parse.
  huge.body = "[" + std::string(kMaxPrinterBody + 10, ' ') + "]";
  printer.push_answer("GET", "/api/job", huge);
  auto too_big = adapter.status({});
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().kind, AdapterError::Kind::answer);
  EXPECT_NE(too_big.error().text.find("OctoPrint"), std::string::npos);

  // An answer slower than the request limit: unreachable.
  fakes::ScriptedAnswer slow;
  // Longer than both limits given to the adapter (2000 ms and 300 ms), so the call must give up
  // before the answer comes.
  slow.delay = 3s;
  slow.body = "{}";
  printer.push_answer("GET", "/api/job", slow);
  auto timed_out = adapter.status({});
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind, AdapterError::Kind::unreachable);

  // Nobody listening: unreachable.
  printer.stop();
  auto refused = adapter.status({});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, AdapterError::Kind::unreachable);
  // Only the start is compared, because the words after it describe the system's network error and
  // can differ between platforms.
  EXPECT_TRUE(fmt_adapter_error(refused.error()).starts_with("can't reach the printer: "));
}

// Sent as it is, the CR LF in the key would end its header line and start a second header. The
// request count of zero shows that the call fails before anything reaches the printer.
TEST(PrinterHttp, AKeyThatIsNoHeaderValueFailsWithoutSending) {
  fakes::FakeOctoPrint printer;
  OctoPrintAdapter adapter(printer.base_url(), "bad\r\nX-Injected: 1", make_printer_http_client());
  auto s = adapter.status({});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind, AdapterError::Kind::other);
  EXPECT_EQ(printer.request_count(), 0u);
}

// The answer takes 8 s and the cancel comes after about 100 ms, so returning in under 5 s means
// that the call did not wait for the answer. The 5 s leave room for a slow test machine.
TEST(PrinterHttp, ACancelledTokenEndsARequestAtOnce) {
  fakes::FakeMoonraker printer;
  fakes::ScriptedAnswer slow;
  slow.delay = std::chrono::seconds(8);
  slow.body = "{}";
  printer.set_answer("GET", "/printer/objects/query", slow);
  MoonrakerAdapter adapter(printer.base_url(), std::nullopt, make_printer_http_client());
  rt::CancellationToken token;
  // The lambda holds its own copy of the token, so the test relies on copies sharing one cancelled
  // state.
  std::thread canceller([token] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    token.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto s = adapter.status(token);
  // The join must come before the first ASSERT: a failed ASSERT returns from the test, and
  // destroying a std::thread that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind, AdapterError::Kind::other);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(PrinterHttp, RedirectsAreNotFollowedSoNoKeyLeavesThePrinter) {
  // A printer answering with a redirect to another address: the key stays with the printer.
  fakes::FakeMoonraker elsewhere;
  struct Case {
    const char* what;
    // Each function sets up its printer's redirect, makes one call and checks its error; the loop
    // below then compares the count it returns.
    std::function<std::size_t()> redirect_and_call;  // the number of requests the printer saw
  };
  fakes::FakeOctoPrint octo;
  fakes::FakeMoonraker moon;
  fakes::FakePrusaLink prusa;
  auto http = make_printer_http_client();
  fakes::ScriptedAnswer moved;
  moved.status = 302;
  moved.headers = {{"Location", elsewhere.base_url() + "/api/job"}};
  moved.content_type = "text/plain";
  Case cases[] = {
      {"OctoPrint",
       [&] {
         octo.set_answer("GET", "/api/job", moved);
         auto s = OctoPrintAdapter(octo.base_url(), "octo-key", http).status({});
         // The whole error is compared: the scripted redirect sets no body, so nothing follows the
         // colon.
         EXPECT_EQ(s.error(), AdapterError::answer("OctoPrint answered 302: "));
         return octo.request_count();
       }},
      {"Moonraker",
       [&] {
         // This case goes through cancel, so a redirected POST is covered as well as the two GETs.
         moon.set_answer("POST", "/printer/print/cancel", moved);
         auto c = MoonrakerAdapter(moon.base_url(), "moon-key", http).cancel({});
         EXPECT_EQ(c.error().kind, AdapterError::Kind::answer);
         return moon.request_count();
       }},
      {"PrusaLink",
       [&] {
         prusa.set_answer("GET", "/api/v1/status", moved);
         auto s = PrusaLinkAdapter(prusa.base_url(), "maker", "prusa-key", std::nullopt, http).status({});
         EXPECT_EQ(s.error(), AdapterError::answer("PrusaLink answered 302: "));
         return prusa.request_count();
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Exactly one request: the redirect is neither followed back to the same printer nor answered
    // with a retry.
    EXPECT_EQ(c.redirect_and_call(), 1u);
  }
  // This loop is for the failure message: if the stricter check on the count below fails, it has
  // already named the requests that carried a key.
  for (const auto& r : elsewhere.requests()) EXPECT_FALSE(r.has_header("X-Api-Key")) << r.method << " " << r.target;
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

// The value is compared whole, version included, so raising the version in the client means
// changing it here too.
TEST(PrinterHttp, UserAgentIsFixed) {
  fakes::FakeMoonraker printer;
  MoonrakerAdapter adapter(printer.base_url(), std::nullopt, make_printer_http_client());
  ASSERT_TRUE(adapter.status({}).has_value());
  auto reqs = printer.requests();
  // A status call on Moonraker takes a single request here; reqs[0] is read only after this has
  // been confirmed.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("User-Agent"), "Quillforge-Vesk/0.1.2");
}

// The error texts are the system's own POSIX messages, passed on without the path or a prefix. A
// directory needs its own case because opening one for reading can succeed on POSIX systems.
TEST(PrinterHttp, ReadPrintFileFailures) {
  TempDir dir;
  auto missing = read_print_file(dir.path() / "nope.gcode");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), AdapterError::other("No such file or directory"));
  auto folder = read_print_file(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), AdapterError::other("Is a directory"));
  auto ok = read_print_file(write_file(dir.path() / "a.gcode", "G28\n"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size, 4u);
}

// The result has two layers: the outer one is empty when the time ran out, the inner one is what
// the call itself returned. A call that fails in time therefore gives a filled outer value holding
// an error, as the busy case shows.
TEST(WithPrinterTimeout, GivesTheResultOrMarksTheTimeAndCancelsTheCall) {
  rt::CancellationToken parent;
  auto quick = with_printer_timeout<int>([](const rt::CancellationToken&) -> AdapterResult<int> { return 7; }, parent,
                                         std::chrono::milliseconds(2000));
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(**quick, 7);

  auto failing = with_printer_timeout<int>([](const rt::CancellationToken&)
                                               -> AdapterResult<int> { return std::unexpected(AdapterError::busy()); },
                                           parent, std::chrono::milliseconds(2000));
  ASSERT_TRUE(failing.has_value());
  EXPECT_EQ(failing->error().kind, AdapterError::Kind::busy);

  // Shared ownership, because the wrapper returns after 100 ms while the call may still be running
  // and about to write the flag.
  auto saw_cancel = std::make_shared<std::atomic<bool>>(false);
  auto start = std::chrono::steady_clock::now();
  auto slow = with_printer_timeout<int>(
      [saw_cancel](const rt::CancellationToken& t) -> AdapterResult<int> {
        // True only when the token is cancelled within the 20 s; running out the wait leaves the
        // flag false.
        if (t.wait_for(std::chrono::seconds(20))) saw_cancel->store(true);
        return 1;
      },
      parent, std::chrono::milliseconds(100));
  EXPECT_FALSE(slow.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The flag may be read only once the abandoned call has ended; without this wait the load below
  // could come before the store.
  EXPECT_TRUE(rt::wait_for_no_tasks(std::chrono::seconds(10)));
  EXPECT_TRUE(saw_cancel->load());
  // The timeout cancels a token of the call's own, not the caller's, so other work under the same
  // parent goes on.
  EXPECT_FALSE(parent.is_cancelled());
}

// Stands in for the system's link opener: it keeps each target instead of opening it, and can be
// told to fail. A target is recorded before the failure is returned, so failed attempts count in
// targets() too.
class RecordingOpener final : public launcher::Opener {
 public:
  std::expected<void, std::string> open_target(std::string_view target) const override {
    std::lock_guard lock(mutex_);
    targets_.emplace_back(target);
    if (fail_) return std::unexpected(std::string("no handler for bambu-connect"));
    return {};
  }
  std::expected<void, std::string> open_in_slicer(const std::filesystem::path&,
                                                  const launcher::FoundSlicer&) const override {
    return std::unexpected(std::string("not here"));
  }
  std::vector<std::string> targets() const {
    // Returns a copy made under the lock, so a caller can go through it while further targets are
    // added.
    std::lock_guard lock(mutex_);
    return targets_;
  }
  bool fail_ = false;

 private:
  // Mutable because open_target is const in the interface, yet has to lock and record.
  mutable std::mutex mutex_;
  mutable std::vector<std::string> targets_;
};

// The adapter only hands over a link, so success means Handover::elsewhere, status is a default
// value rather than an error, and cancel is refused with a text that sends the user to the other
// program.
TEST(BambuConnect, ImportLinkAndAbsolutePathRule) {
  auto opener = std::make_shared<RecordingOpener>();
  BambuConnectAdapter adapter(opener);
  EXPECT_FALSE(adapter.reports_status());

  auto status = adapter.status({});
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, AdapterStatus{});

  // Windows paths are encoded whole ('\', ':' and ' ' included); here the same rule on a POSIX path.
  EXPECT_EQ(bambu_connect_link("C:\\Users\\a b\\x.3mf", "x.3mf"),
            "bambu-connect://import-file?path=C%3A%5CUsers%5Ca%20b%5Cx.3mf&name=x.3mf&version=1.0.0");
  auto sent = adapter.send("/home/a b/jobs/x.3mf", "my part.3mf", {});
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, Handover::elsewhere);
  ASSERT_EQ(opener->targets().size(), 1u);
  EXPECT_EQ(opener->targets()[0],
            "bambu-connect://import-file?path=%2Fhome%2Fa%20b%2Fjobs%2Fx.3mf&name=my%20part.3mf&version=1.0.0");

  // Invalid UTF-8 in the path becomes U+FFFD before encoding.
  EXPECT_EQ(bambu_connect_link("/tmp/\xFF.3mf", "n"),
            "bambu-connect://import-file?path=%2Ftmp%2F%EF%BF%BD.3mf&name=n&version=1.0.0");

  // A relative path would mean something else in the receiving program's working directory, so it
  // is refused before the opener is called.
  auto relative = adapter.send("jobs/x.3mf", "x.3mf", {});
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error(), AdapterError::other("Bambu Connect needs an absolute path"));
  EXPECT_EQ(opener->targets().size(), 1u);  // nothing opened

  // From here on the opener fails; its message must come back after the adapter's own words, so
  // the user sees the cause.
  opener->fail_ = true;
  auto failed = adapter.send("/tmp/x.3mf", "x.3mf", {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), AdapterError::other("couldn't open Bambu Connect: no handler for bambu-connect"));

  auto cancelled = adapter.cancel({});
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), AdapterError::other("Bambu Connect has the print now; cancel it there"));
}

// make_adapter returns the base type, so each result is cast to the class expected. A wrong class
// gives a null pointer, which ASSERT_TRUE catches before its fields are read.
TEST(Factory, BuildsTheAdapterOfEachKind) {
  auto http = make_printer_http_client();
  auto opener = std::make_shared<RecordingOpener>();
  DefaultAdapterFactory factory("/tmp/jobs", http, opener);

  // PrusaLink with only a password gets the user name "maker"; no port means port 80.
  api::Credentials only_password;
  only_password.password = "pw";
  auto prusa = std::dynamic_pointer_cast<PrusaLinkAdapter>(
      factory.make_adapter(config(api::PrinterKind::prusalink, "10.0.0.5", std::nullopt), only_password));
  ASSERT_TRUE(prusa);
  EXPECT_EQ(prusa->username, "maker");
  EXPECT_EQ(prusa->password, "pw");
  EXPECT_EQ(prusa->api_key, std::nullopt);
  EXPECT_EQ(prusa->base_url, "http://10.0.0.5");
  EXPECT_EQ(prusa->last_job_id(), std::nullopt);

  auto no_creds = std::dynamic_pointer_cast<PrusaLinkAdapter>(
      factory.make_adapter(config(api::PrinterKind::prusalink, "10.0.0.5", 8080), std::nullopt));
  ASSERT_TRUE(no_creds);
  EXPECT_EQ(no_creds->username, "maker");
  EXPECT_EQ(no_creds->password, std::nullopt);
  EXPECT_EQ(no_creds->base_url, "http://10.0.0.5:8080");

  // Moonraker without a port: 7125.
  api::Credentials key;
  key.api_key = "abc";
  // Set on purpose although these two adapters are checked only for their key: a user name among
  // the credentials must not get in the way.
  key.username = "ignored";
  auto moon = std::dynamic_pointer_cast<MoonrakerAdapter>(
      factory.make_adapter(config(api::PrinterKind::moonraker, "10.0.0.6", std::nullopt), key));
  ASSERT_TRUE(moon);
  EXPECT_EQ(moon->base_url, "http://10.0.0.6:7125");
  EXPECT_EQ(moon->api_key, "abc");

  auto octo = std::dynamic_pointer_cast<OctoPrintAdapter>(
      factory.make_adapter(config(api::PrinterKind::octoprint, "10.0.0.7", std::nullopt), key));
  ASSERT_TRUE(octo);
  EXPECT_EQ(octo->base_url, "http://10.0.0.7");
  EXPECT_EQ(octo->api_key, "abc");

  // Bambu Connect: an adapter whatever the host, port and credentials.
  auto bambu = factory.make_adapter(config(api::PrinterKind::bambu_connect, "not a host/at all", 1), key);
  ASSERT_TRUE(std::dynamic_pointer_cast<BambuConnectAdapter>(bambu));
  EXPECT_FALSE(bambu->reports_status());

  // A new adapter per call.
  auto again = factory.make_adapter(config(api::PrinterKind::octoprint, "10.0.0.7", std::nullopt), key);
  // octo is still held here, so its address can't have been reused and different pointers do mean
  // different adapters.
  EXPECT_NE(again.get(), octo.get());
}

}  // namespace
}  // namespace vesk::adapters
