// Reading and writing the shared records: one table of reading cases (value or exact message
// with its position), golden strings for the writers.

#include <cmath>
#include <limits>
#include <string>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "api/records.hpp"

namespace vesk::api {
namespace {

using json::Category;

// `std::function` hides the record type, so a single table can hold cases for Job, PrinterConfig,
// JobData and the others. The check returns a text instead of asserting, which lets the loop add
// the case's name and input to the failure.
struct Case {
  const char* name;
  std::string input;
  // Reads `input` as the record and returns the display text of the error, or "" on success
  // with the value compared to the expected one.
  std::function<std::string(const std::string&)> check;
};

// T is deduced from the expected value, so the table needn't name it. The comparison uses the
// record's own `==`, and thus covers members the input leaves out: they must be empty in both.
template <class T>
std::function<std::string(const std::string&)> reads_as(T expected) {
  // The expected value is captured by copy because the lambda is stored in the table and runs long
  // after this function has returned.
  return [expected](const std::string& in) -> std::string {
    auto r = from_json<T>(in);
    if (!r) return "unexpected error: " + r.error().text();
    if (!(*r == expected)) return "read a different value";
    return "";
  };
}

// T appears in no parameter, so the caller has to name it. The category follows the reader's own
// split: input that ends too soon is eof, a value that doesn't fit the record is data, and a
// broken text is syntax. `["j","x"]` also counts as syntax, although it is well-formed JSON: the
// one-element record is complete, and the second value is trailing text.
template <class T>
std::function<std::string(const std::string&)> fails_with(std::string text, Category category) {
  return [text, category](const std::string& in) -> std::string {
    auto r = from_json<T>(in);
    if (r) return "read without error";
    // The text is compared before the category, so a wrong category is reported only once the
    // message and its position are right.
    if (r.error().text() != text) return "got \"" + r.error().text() + "\"";
    if (r.error().category != category) return "wrong category " + std::string(json::to_string(r.error().category));
    return "";
  };
}

// Only the three required members are set. The optional ones stay empty, so a comparison with this
// value also proves that absent or null keys read as empty.
PrinterConfig printer(std::string id, PrinterKind kind, std::string name) {
  PrinterConfig p;
  p.id = std::move(id);
  p.kind = kind;
  p.name = std::move(name);
  return p;
}

// Takes and returns the record by value, so it can wrap `printer(...)` inside a table row without
// a named variable.
PrinterConfig with_port(PrinterConfig p, std::uint16_t port) {
  p.port = port;
  return p;
}

// This prefix is 47 characters long, so the port's first character is at column 48 and the
// expected columns follow from that: `65536` ends at 52, `-1` at 49, `80.0` at 51. Changing the
// prefix shifts them all. A port must be written as an integer: `8e1` is refused as floating point
// `80.0` although its value is whole.
const std::string kPortPrefix = R"({"id":"p","kind":"moonraker","name":"n","port":)";

// In an object, a known key may appear once, even if the values are equal, while unknown keys may
// repeat and are skipped. Skipping still checks the grammar: `[1,]` and `-01` fail inside an
// unknown key, but `1e999` passes there because it is never converted. Integers are exact up to
// 18446744073709551615; one more turns into floating point and no longer fits a u64.
TEST(RecordReading, TableOfCases) {
  Job short_job;
  // A record may also be given as an array of its values in field order. Optional members count as
  // null once the array has ended, and the message gives the index of the first required one that
  // is missing. `["j","print","queued"]` has three values, but printer and slicer may be absent,
  // so reading stops at the file, the sixth member, with "invalid length 5".
  const std::vector<Case> cases = {
      {"object with unknown key and null port",
       R"({"id":"p1","kind":"octoprint","name":"Desk","port":null,"color":"red"})",
       reads_as(printer("p1", PrinterKind::octoprint, "Desk"))},
      {"array of the required values", R"(["p1","moonraker","Voron"])",
       reads_as(printer("p1", PrinterKind::moonraker, "Voron"))},
      {"array too short", R"(["p1","moonraker"])",
       fails_with<PrinterConfig>("invalid length 2, expected struct PrinterConfig with 8 elements at line 1 column 18",
                                 Category::data)},
      {"array too long", R"(["j","x"])",
       fails_with<JobData>("trailing characters at line 1 column 6", Category::syntax)},
      {"array with trailing comma", R"(["j",])",
       fails_with<JobData>("trailing comma at line 1 column 6", Category::syntax)},
      {"empty array for a one-key record", "[]",
       fails_with<JobData>("invalid length 0, expected struct JobData with 1 element at line 1 column 2",
                           Category::data)},
      {"job array stops after status", R"(["j","print","queued"])",
       fails_with<Job>("invalid length 5, expected struct Job with 7 elements at line 1 column 22", Category::data)},
      {"duplicate key with equal values", R"({"id":"a","id":"a","kind":"octoprint","name":"n"})",
       fails_with<PrinterConfig>("duplicate field `id` at line 1 column 14", Category::data)},
      {"unknown key may repeat", R"({"x":1,"x":[2,{"y":null}],"id":"p","kind":"moonraker","name":"n"})",
       reads_as(printer("p", PrinterKind::moonraker, "n"))},
      {"unknown key must still be well-formed", R"({"x":[1,],"id":"p","kind":"moonraker","name":"n"})",
       fails_with<PrinterConfig>("expected value at line 1 column 9", Category::syntax)},
      // A skipped number is only checked, never converted: beyond double range is no error there.
      {"unknown key holds numbers beyond double range",
       R"({"exp":1e999,"x":[-1e999,1e-999999,123456789012345678901234567890e400],"id":"p","kind":"moonraker","name":"n"})",
       reads_as(printer("p", PrinterKind::moonraker, "n"))},
      {"unknown key holds a malformed number", R"({"exp":1e+,"id":"p","kind":"moonraker","name":"n"})",
       fails_with<PrinterConfig>("invalid number at line 1 column 11", Category::syntax)},
      {"unknown key holds a number with a leading zero", R"({"exp":-01,"id":"p","kind":"moonraker","name":"n"})",
       fails_with<PrinterConfig>("invalid number at line 1 column 10", Category::syntax)},
      {"a record's own number beyond double range still fails", kPortPrefix + "1e999}",
       fails_with<PrinterConfig>("number out of range at line 1 column 52", Category::syntax)},
      {"wire text in the wrong case", R"({"id":"p","kind":"Moonraker","name":"n"})",
       fails_with<PrinterConfig>("unknown variant `Moonraker`, expected one of `bambu_connect`, `moonraker`, "
                                 "`prusalink`, `octoprint` at line 1 column 28",
                                 Category::data)},
      {"two wire texts", R"(["j","show","queued",null,null,["u","n","f"]])",
       fails_with<Job>("unknown variant `show`, expected `print` or `open` at line 1 column 11", Category::data)},
      {"enumeration as object with null", R"({"id":"p","kind":{"moonraker":null},"name":"n"})",
       reads_as(printer("p", PrinterKind::moonraker, "n"))},
      {"enumeration object with more after null", R"({"id":"p","kind":{"moonraker":null,"x":1},"name":"n"})",
       fails_with<PrinterConfig>("expected value at line 1 column 34", Category::syntax)},
      {"enumeration null", R"({"id":"p","kind":null,"name":"n"})",
       fails_with<PrinterConfig>("expected value at line 1 column 18", Category::syntax)},
      {"port at its maximum", kPortPrefix + "65535}",
       reads_as(with_port(printer("p", PrinterKind::moonraker, "n"), 65535))},
      {"port above u16", kPortPrefix + "65536}",
       fails_with<PrinterConfig>("invalid value: integer `65536`, expected u16 at line 1 column 52", Category::data)},
      {"negative port", kPortPrefix + "-1}",
       fails_with<PrinterConfig>("invalid value: integer `-1`, expected u16 at line 1 column 49", Category::data)},
      {"port with a fraction", kPortPrefix + "80.0}",
       fails_with<PrinterConfig>("invalid type: floating point `80.0`, expected u16 at line 1 column 51",
                                 Category::data)},
      {"port with an exponent", kPortPrefix + "8e1}",
       fails_with<PrinterConfig>("invalid type: floating point `80.0`, expected u16 at line 1 column 50",
                                 Category::data)},
      {"port as a string", kPortPrefix + "\"80\"}",
       fails_with<PrinterConfig>("invalid type: string \"80\", expected u16 at line 1 column 51", Category::data)},
      {"text given as a number", R"({"id":5})",
       fails_with<PrinterConfig>("invalid type: integer `5`, expected a string at line 1 column 7", Category::data)},
      {"record given as a string", R"({"printer":"x"})",
       fails_with<PrinterData>("invalid type: string \"x\", expected struct PrinterConfig at line 1 column 14",
                               Category::data)},
      {"job without id and file reports id", R"({"action":"open","status":"done"})",
       fails_with<Job>("missing field `id` at line 1 column 33", Category::data)},
      {"missing key on a later line", "{\n  \"x\": 1\n}",
       fails_with<HelloData>("missing field `agentId` at line 3 column 1", Category::data)},
      {"wrong type on a later line", "{\n  \"jobId\": 5\n}",
       fails_with<JobData>("invalid type: integer `5`, expected a string at line 2 column 12", Category::data)},
      {"one unknown job status fails the list", R"({"jobs":[{"id":"a","status":"queued"},{"id":"b","status":"lost"}]})",
       fails_with<JobsResponse>(
           "unknown variant `lost`, expected one of `queued`, `sending`, `handed_off`, `printing`, "
           "`done`, `failed`, `cancelled`, `expired` at line 1 column 63",
           Category::data)},
      {"jobs must be an array", R"({"jobs":{}})",
       fails_with<JobsResponse>("invalid type: map, expected a sequence at line 1 column 8", Category::data)},
      {"jobs list", R"({"jobs":[{"id":"a","status":"queued"},["b","handed_off"]]})",
       reads_as(JobsResponse{{{"a", JobStatus::queued}, {"b", JobStatus::handed_off}}})},
      {"printers list", R"({"printers":[["p","prusalink","n","Prusa","MK4","10.0.0.2",8080,"SN1"]]})",
       reads_as(PrintersResponse{
           {PrinterConfig{"p", PrinterKind::prusalink, "n", "Prusa", "MK4", "10.0.0.2", 8080, "SN1"}}})},
      {"credentials null", R"({"printer":["p","octoprint","n"],"credentials":null})",
       reads_as(PrinterData{printer("p", PrinterKind::octoprint, "n"), std::nullopt})},
      {"credentials present", R"({"credentials":{"apiKey":"k"},"printer":["p","octoprint","n"]})",
       reads_as(PrinterData{printer("p", PrinterKind::octoprint, "n"), Credentials{"k", std::nullopt, std::nullopt}})},
      {"printer data without printer", R"({"credentials":null})",
       fails_with<PrinterData>("missing field `printer` at line 1 column 20", Category::data)},
      {"empty report answer", "{}", reads_as(ReportResponse{false, std::nullopt})},
      {"empty report array", "[]", reads_as(ReportResponse{false, std::nullopt})},
      {"report answer", R"({"ok":true,"reportIn":30})", reads_as(ReportResponse{true, 30})},
      {"ok null", R"({"ok":null})",
       fails_with<ReportResponse>("invalid type: null, expected a boolean at line 1 column 10", Category::data)},
      {"u64 beyond 64 bits is floating point", R"({"reportIn":18446744073709551616})",
       fails_with<ReportResponse>(
           "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 32", Category::data)},
      {"u64 at its maximum", R"({"reportIn":18446744073709551615})",
       reads_as(ReportResponse{false, std::numeric_limits<std::uint64_t>::max()})},
      {"empty credentials array", "[]", reads_as(Credentials{})},
      {"trailing letter", R"({"jobId":"j"}x)",
       fails_with<JobData>("trailing characters at line 1 column 14", Category::syntax)},
      {"trailing line feed", "{\"jobId\":\"j\"}\n", reads_as(JobData{"j"})},
      {"leading byte-order mark", "\xEF\xBB\xBF{\"jobId\":\"j\"}",
       fails_with<JobData>("expected value at line 1 column 1", Category::syntax)},
      {"unterminated object", R"({"jobId":"j")",
       fails_with<JobData>("EOF while parsing an object at line 1 column 12", Category::eof)},
      {"empty text", "", fails_with<JobData>("EOF while parsing a value at line 1 column 0", Category::eof)},
      {"unterminated string", R"({"jobId":"j)",
       fails_with<JobData>("EOF while parsing a string at line 1 column 11", Category::eof)},
      {"escaped key matches", R"({"job\u0049d":"j"})", reads_as(JobData{"j"})},
      {"escapes in a value", R"({"agentId":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})",
       reads_as(HelloData{"a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80"})},
      {"lone surrogate", R"({"agentId":"\udc00"})",
       fails_with<HelloData>("lone leading surrogate in hex escape at line 1 column 18", Category::syntax)},
      {"raw control character", "{\"agentId\":\"a\x01\"}",
       fails_with<HelloData>("control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14",
                             Category::syntax)},
      {"invalid UTF-8", "{\"agentId\":\"\xFF\"}",
       fails_with<HelloData>("invalid unicode code point at line 1 column 14", Category::syntax)},
      {"missing colon", R"({"jobId" "j"})", fails_with<JobData>("expected `:` at line 1 column 10", Category::syntax)},
      {"object trailing comma", R"({"jobId":"j",})",
       fails_with<JobData>("trailing comma at line 1 column 14", Category::syntax)},
      {"key must be a string", R"({jobId:"j"})",
       fails_with<JobData>("key must be a string at line 1 column 2", Category::syntax)},
      {"account", R"({"name":"Ada","plan":"pro"})", reads_as(Account{"Ada"})},
      {"printer id data", R"({"printerId":"p9"})", reads_as(PrinterIdData{"p9"})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.check(c.input), "") << c.name << ": " << c.input;
  }
}

TEST(RecordReading, FullJobAndEventHelpers) {
  // The raw strings are joined into one object. The nested printer gives only its required keys,
  // and the null slicer has to read as empty, not as an error.
  auto job = from_json<Job>(
      R"({"id":"j1","action":"print","status":"sending","printer":{"id":"p","kind":"bambu_connect","name":"X1"},)"
      R"("slicer":null,"file":{"url":"http://h/f","name":"a.3mf","format":"3mf","size":12},"expiresAt":"2030"})");
  ASSERT_TRUE(job) << job.error().text();
  EXPECT_EQ(job->printer->kind, PrinterKind::bambu_connect);
  EXPECT_FALSE(job->slicer);
  EXPECT_EQ(job->file.size, 12u);
  EXPECT_EQ(job->expires_at, "2030");

  // Six of seven values are given: the null in fourth place leaves the printer out, and the
  // missing seventh leaves the expiry empty. The file is itself an array inside the array.
  auto open_job = from_json<Job>(R"(["j2","open","queued",null,"orcaslicer",["u","n","stl"]])");
  ASSERT_TRUE(open_job) << open_job.error().text();
  EXPECT_EQ(open_job->slicer, Slicer::orcaslicer);
  EXPECT_FALSE(open_job->expires_at);

  EXPECT_EQ(parse_job_data(R"({"jobId":"x"})")->job_id, "x");
  // The text stops right after the colon, so the error is eof and its column, 11, equals the
  // length of the input.
  auto bad = parse_printer_data("{\"printer\":");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().category, Category::eof);
  EXPECT_EQ(bad.error().column, 11u);
}

// These checks tie the code to the declared order of the enumerators, not just to their names: `<`
// compares positions and `linked` must keep the value 2. Inserting or moving an enumerator can
// break them even when every wire text stays the same.
TEST(RecordReading, EnumerationsKeepTheirWireOrder) {
  EXPECT_EQ(to_wire(PrinterState::needs_approval), "needs_approval");
  EXPECT_EQ(to_wire(JobStatus::handed_off), "handed_off");
  EXPECT_LT(JobStatus::handed_off, JobStatus::expired);
  EXPECT_EQ(parse_wire<Slicer>("cura"), Slicer::cura);
  // Wire texts are matched with their exact case, and an unknown text gives an empty optional
  // instead of some default value.
  EXPECT_EQ(parse_wire<Slicer>("Cura"), std::nullopt);
  EXPECT_EQ(static_cast<int>(LinkState::linked), 2);
  EXPECT_EQ(sizeof(JobStatus), 1u);
}

TEST(RecordReading, DeepNestingIsRefusedNotCrashing) {
  // Inside an unknown key the skipper keeps its own stack; as a record value the depth bound holds.
  std::string deep(100000, '[');
  // No bracket is ever closed, so the correct result is a plain end-of-input error after all
  // levels have been read.
  auto r = from_json<JobData>(R"({"x":)" + deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().category, Category::eof);

  // The same depth, properly closed, must succeed: there is no depth limit for a skipped value,
  // and reading has to resume at the right place to find `jobId` behind it.
  auto closed = from_json<JobData>(R"({"x":)" + deep + std::string(100000, ']') + R"(,"jobId":"j"})");
  ASSERT_TRUE(closed) << closed.error().text();
  EXPECT_EQ(closed->job_id, "j");
}

// ---- Writing ----

std::string object_with(auto&& fill) {
  std::string out;
  {
    // `fill` writes fields only, so the closing brace has to come from the writer when it is
    // destroyed. The inner block makes that happen before `out` is returned; without it the text
    // could leave the function unfinished.
    json::ObjectWriter o(out);
    fill(o);
  }
  return out;
}

TEST(RecordWriting, GoldenStrings) {
  // This printer lacks every optional member and the next one has them all. Together they show
  // that the list writes an absent member as null and keeps its key, while credentials leave such
  // keys out altogether.
  DiscoveredPrinter bare{"mdns:x",   PrinterKind::moonraker, std::nullopt, std::nullopt,  "Voron",
                         "10.0.0.5", std::nullopt,           std::nullopt, Needs::nothing};
  DiscoveredPrinter full{"ssdp:1",       PrinterKind::bambu_connect, "Bambu Lab", "X1C", "X1", "10.0.0.6", 990, "SN",
                         Needs::approval};
  std::string out;
  write_discovered_printers(out, std::vector<DiscoveredPrinter>{bare, full});
  EXPECT_EQ(
      out,
      R"([{"key":"mdns:x","kind":"moonraker","vendor":null,"model":null,"name":"Voron","host":"10.0.0.5",)"
      R"("port":null,"serial":null,"needs":"nothing"},{"key":"ssdp:1","kind":"bambu_connect","vendor":"Bambu Lab",)"
      R"("model":"X1C","name":"X1","host":"10.0.0.6","port":990,"serial":"SN","needs":"approval"}])");
  // Cleared so that the second expectation sees only what the second call writes. An empty list
  // must still give a complete array, not an empty text.
  out.clear();
  write_discovered_printers(out, {});
  EXPECT_EQ(out, "[]");

  // JSON has no notation for NaN or the infinities. Writing them as null, just like an absent
  // value, keeps the document readable.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct NumberCase {
    std::optional<double> v;
    const char* text;
  };
  // Whole numbers keep a `.0`, so they still read as floating point. The rows around the limits
  // pin where the notation changes: 0.00001 is written out but 0.000001 becomes `1e-6`, and 1e15
  // is written out but 1e16 is not. The sum 0.1 + 0.2 needs all 17 digits, since a shorter text
  // such as 0.3 would read back as a different double.
  const NumberCase numbers[] = {
      {std::nullopt, "null"},
      {nan, "null"},
      {inf, "null"},
      {-inf, "null"},
      {1.0, "1.0"},
      {0.5, "0.5"},
      {0.0, "0.0"},
      {1e-7, "1e-7"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e20, "1.5e20"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {-2.5, "-2.5"},
  };
  for (const auto& n : numbers) {
    // Each number is written as the only field of an object, so the expected text is built around
    // `n.text` and a stray comma or a missing brace would show up too.
    EXPECT_EQ(object_with([&](auto& o) { json::write_optional_number_field(o, "progress", n.v); }),
              std::string(R"({"progress":)") + n.text + "}");
  }

  // A zero and a false must be written as values; only an empty optional becomes null. A writer
  // that tested the value instead of its presence would turn the 0 seconds into null.
  EXPECT_EQ(object_with([](auto& o) {
              json::write_optional_integer_field(o, "timeLeftSeconds", 0);
              json::write_optional_integer_field(o, "other", std::nullopt);
              json::write_bool_field(o, "b", false);
              json::write_optional_text_field(o, "t", std::nullopt);
              write_printer_kind_field(o, "kind", PrinterKind::prusalink);
              write_printer_state_field(o, "state", PrinterState::needs_approval);
              // The list is written in the order of the vector, not sorted by enumerator or by
              // name, and an empty one gives `[]`, not null.
              std::vector<Slicer> slicers{Slicer::cura, Slicer::bambu_studio};
              write_slicers_field(o, "slicers", slicers);
              write_slicers_field(o, "none", {});
            }),
            R"({"timeLeftSeconds":0,"other":null,"b":false,"t":null,"kind":"prusalink","state":"needs_approval",)"
            R"("slicers":["cura","bambu_studio"],"none":[]})");

  EXPECT_EQ(object_with([](auto& o) {
              // The literal is split after `\x01` because a hex escape takes in every hex digit
              // that follows. Written in one piece, `\x01d` would be the single character 0x1D.
              json::write_text_field(o, "s",
                                     "q\"t\tc\x01"
                                     "d\xC3\xA9\x7F\\/\b\f\n\r\x1F");
            }),
            "{\"s\":\"q\\\"t\\tc\\u0001d\xC3\xA9\x7F\\\\/\\b\\f\\n\\r\\u001f\"}");
}

TEST(RecordWriting, CredentialsLeaveAbsentMembersOutAndReadBack) {
  // The cases cover one member, none and all three. With none set the result is `{}`, which has to
  // read back as empty credentials.
  const Credentials cases[] = {
      {std::nullopt, std::nullopt, "pw"},
      {},
      {"key", "user", "pä\"ss"},
  };
  // Entry i is the expected text for `cases[i]`, so the two arrays must be kept in the same order
  // and at the same length.
  const char* texts[] = {R"({"password":"pw"})", "{}", R"({"apiKey":"key","username":"user","password":"pä\"ss"})"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto text = credentials_to_json(cases[i]);
    EXPECT_EQ(text, texts[i]);
    // Reading the text back guards against a writer and a reader that disagree, for instance over
    // the escaped quote in the last password or over a key that was left out.
    auto back = from_json<Credentials>(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, cases[i]);
  }
}

}  // namespace
}  // namespace vesk::api
