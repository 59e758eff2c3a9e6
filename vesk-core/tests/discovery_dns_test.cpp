/*
 * Checks the DNS message codec from both ends: names go to text and back, whole messages are
 * encoded and parsed again, and hand-built packets must be refused with an exact error.
 * sample_response supplies one message for the round trip and, cut short or with a byte
 * overwritten, for the damage test. Most refusal cases start from header, which writes the fixed
 * 12 bytes, and append raw bytes to it. The first name then sits at offset 12, and compression
 * pointers in those bytes count from the start of the packet.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "discovery/dns.hpp"

namespace dns = vesk::discovery::dns;

namespace {

dns::Name name(std::string_view text) { return dns::Name::from_text(text).value(); }

dns::Message sample_response() {
  dns::Message m;
  m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  m.questions.push_back({name("_moonraker._tcp.local."), dns::kTypePtr, dns::kClassIn, true});
  const auto instance = name("Voron\\.2._moonraker._tcp.local.");
  m.answers.push_back(dns::make_record(name("_moonraker._tcp.local."), dns::Ptr{instance}, 4500));
  m.additionals.push_back(dns::make_record(instance, dns::Srv{0, 0, 7125, name("voron.local.")}, 120, true));
  // The empty string in the middle and the byte 0xff, which is not valid UTF-8, must both survive:
  // TXT strings are bytes, not text.
  m.additionals.push_back(dns::make_record(instance, dns::Txt{{"path=/", "", "x=\xff"}}, 4500, true));
  m.additionals.push_back(dns::make_record(name("voron.local."), dns::A{{10, 231, 0, 1}}, 120, true));
  dns::Aaaa v6;
  v6.address[0] = 0xfe;
  v6.address[1] = 0x80;
  v6.address[15] = 1;
  // The owner differs from the A record's only in case, so the round trip also covers names that
  // are the same host but spelled differently.
  m.additionals.push_back(dns::make_record(name("VORON.local."), v6, 120, true));
  // Type 47 (NSEC) travels as Raw. Its first two bytes look like a compression pointer to offset
  // 12, yet they have to come back unchanged.
  dns::Record nsec = dns::make_record(name("voron.local."), dns::Raw{{0xc0, 0x0c, 0x00, 0x01, 0x40}});
  nsec.type = 47;
  m.additionals.push_back(nsec);
  return m;
}

// The flags are 0x8400, an authoritative response. Counts go out high byte first: 5000 is 0x1388,
// so it becomes 0x13, 0x88. Nothing ties the counts to what is appended later, which lets a case
// lie about them.
std::vector<std::uint8_t> header(std::uint16_t qd, std::uint16_t an, std::uint16_t ns = 0, std::uint16_t ar = 0) {
  return {0,
          0,
          0x84,
          0,
          static_cast<std::uint8_t>(qd >> 8),
          static_cast<std::uint8_t>(qd),
          static_cast<std::uint8_t>(an >> 8),
          static_cast<std::uint8_t>(an),
          static_cast<std::uint8_t>(ns >> 8),
          static_cast<std::uint8_t>(ns),
          static_cast<std::uint8_t>(ar >> 8),
          static_cast<std::uint8_t>(ar)};
}

void append(std::vector<std::uint8_t>& v, std::initializer_list<int> bytes) {
  for (int b : bytes) v.push_back(static_cast<std::uint8_t>(b));
}

// Writes the length byte and the filler but no closing zero, so the caller decides how the name
// ends. Keep len at 63 or less: the top two bits of that byte mark other label types.
void append_label(std::vector<std::uint8_t>& v, std::size_t len, char fill = 'a') {
  v.push_back(static_cast<std::uint8_t>(len));
  v.insert(v.end(), len, static_cast<std::uint8_t>(fill));
}

}  // namespace

TEST(DnsName, TextFormEscapesDotsAndBackslashes) {
  dns::Name n{{"Voron.2", "back\\slash", "_moonraker", "_tcp", "local"}};
  EXPECT_EQ(n.text(), "Voron\\.2.back\\\\slash._moonraker._tcp.local.");
  EXPECT_EQ(dns::Name::from_text(n.text()).value(), n);
  EXPECT_EQ(dns::Name::from_text("a.b").value(), (dns::Name{{"a", "b"}}));
  // The root name has no labels, and its text is a single dot. Elsewhere the final dot is optional
  // on input, but text() writes it.
  EXPECT_EQ(dns::Name::from_text(".").value(), dns::Name{});
  EXPECT_EQ(dns::Name{}.text(), ".");
  EXPECT_FALSE(dns::Name::from_text("a..b").has_value());
  EXPECT_FALSE(dns::Name::from_text("a\\").has_value());
  EXPECT_TRUE(dns::same_name(name("VoRon.LOCAL."), name("voron.local")));
  EXPECT_FALSE(dns::same_name(name("voron.local."), name("voron2.local")));
  EXPECT_EQ(dns::name_key(name("A.Local.")), "a.local.");
}

TEST(DnsCodec, ResponseRoundTripsWithCompression) {
  const dns::Message m = sample_response();
  auto bytes = dns::encode(m);
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  auto back = dns::parse(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, m);
  EXPECT_TRUE(back->is_response());
  EXPECT_TRUE(back->questions[0].unicast_response);
  EXPECT_TRUE(back->additionals[0].cache_flush);
  // On the wire the cache-flush flag is the top bit of the class field, so the parser has to split
  // 0x8001 into the flag and class 1.
  EXPECT_EQ(back->additionals[0].klass, dns::kClassIn);
  // "_moonraker._tcp.local." appears five times; with compression the packet stays small.
  EXPECT_LT(bytes->size(), 220u);
}

TEST(DnsCodec, QueryRoundTrips) {
  dns::Message q;
  for (auto t : {"_moonraker._tcp.local.", "_octoprint._tcp.local.", "_http._tcp.local."}) {
    q.questions.push_back({name(t), dns::kTypePtr, dns::kClassIn, false});
  }
  // A query may carry answers the asker already knows. is_response must therefore go by the flags
  // and not by whether there are answers.
  q.answers.push_back(dns::make_record(name("_http._tcp.local."), dns::Ptr{name("known._http._tcp.local.")}, 3000));
  auto bytes = dns::encode(q).value();
  EXPECT_EQ(dns::parse(bytes).value(), q);
  EXPECT_FALSE(dns::parse(bytes)->is_response());
}

TEST(DnsCodec, EncodeRefusesWhatDoesNotFit) {
  struct Case {
    const char* what;
    dns::Message m;
  };
  std::vector<Case> cases;
  {
    dns::Message m;
    m.questions.push_back({dns::Name{{std::string(64, 'x'), "local"}}});
    cases.push_back({"label of 64 bytes", m});
  }
  {
    dns::Message m;
    // One byte too many: 63 + 63 + 63 + 62 = 251 bytes of text, 4 length bytes and the closing
    // zero make 256, and the limit is 255. No single label is too long here.
    m.questions.push_back(
        {dns::Name{{std::string(63, 'a'), std::string(63, 'b'), std::string(63, 'c'), std::string(62, 'd')}}});
    cases.push_back({"name of 256 bytes", m});
  }
  {
    dns::Message m;
    // Written out, an empty label would be a zero byte, which ends the name and would cut off
    // "local".
    m.questions.push_back({dns::Name{{"a", "", "local"}}});
    cases.push_back({"empty label", m});
  }
  {
    dns::Message m;
    auto r = dns::make_record(name("x.local."), dns::A{});
    r.type = dns::kTypeSrv;
    m.answers.push_back(r);
    cases.push_back({"data not matching the type", m});
  }
  {
    dns::Message m;
    m.answers.push_back(dns::make_record(name("x.local."), dns::Txt{{std::string(256, 't')}}));
    cases.push_back({"TXT string of 256 bytes", m});
  }
  {
    dns::Message m;
    // Each 255-byte string is legal by itself. Only the sum is too much: 40 strings with their
    // length bytes are already 10240 bytes.
    for (int i = 0; i < 40; ++i)
      m.answers.push_back(dns::make_record(name("x.local."), dns::Txt{{std::string(255, 't')}}));
    cases.push_back({"message over the size cap", m});
  }
  for (const auto& c : cases) EXPECT_FALSE(dns::encode(c.m).has_value()) << c.what;
}

TEST(DnsCodec, MalformedPacketsAreRefused) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> packet;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"short header", {0, 0, 0x84, 0, 0, 1}, "truncated header"});
  {
    auto p = header(0, 5000);
    // This is one complete record of the smallest size, 11 bytes. 5000 of them would need 55000,
    // so the counts alone are enough to refuse the packet.
    append(p, {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0});
    cases.push_back({"counts the packet can't hold", p, "counts exceed the packet"});
  }
  {
    auto p = header(1, 0);
    append(p, {0xc0, 12, 0, 12, 0, 1});
    cases.push_back({"pointer to itself", p, "compression pointer does not point backwards"});
  }
  {
    // Name at 12 is "a" then a pointer to 16, which points back to 12: a two-step loop.
    auto p = header(1, 0);
    append(p, {1, 'a', 0xc0, 16, 0xc0, 12, 0, 12, 0, 1});
    cases.push_back({"pointer forward", p, "compression pointer does not point backwards"});
  }
  {
    auto p = header(2, 0);
    append(p, {1, 'a', 0, 0, 12, 0, 1});         // question 1 at 12: "a."
    // The pointer sits at 21 and its target 19 is behind it, but 19 is where this same name began.
    // The bound must be the start of the name, not the position of the pointer, or reading would
    // loop.
    append(p, {1, 'b', 0xc0, 19, 0, 12, 0, 1});  // question 2 at 19 points at itself
    cases.push_back({"pointer into the name being read", p, "compression pointer does not point backwards"});
  }
  {
    auto p = header(1, 0);
    append(p, {0x40, 'a', 0, 0, 1, 0, 1});
    cases.push_back({"reserved label type", p, "bad label type"});
  }
  {
    auto p = header(1, 0);
    append(p, {10, 'a', 'b', 'c', 'd'});
    cases.push_back({"label past the end", p, "truncated label"});
  }
  {
    auto p = header(1, 0);
    // Unlike the case before, the label fits exactly. What is lacking is the zero byte that closes
    // the name, hence the other error.
    append(p, {4, 'a', 'b', 'c', 'd'});
    cases.push_back({"name without its end", p, "truncated name"});
  }
  {
    auto p = header(1, 0);
    append(p, {1, 'a', 1, 'b', 0xc0});
    cases.push_back({"half a pointer", p, "truncated name"});
  }
  {
    // 3 x 63-byte labels (193 bytes of wire) and then a name of one more 63-byte label that
    // points at it: 257 bytes in all.
    auto p = header(2, 0);
    for (int i = 0; i < 3; ++i) append_label(p, 63);
    append(p, {0, 0, 1, 0, 1});
    append_label(p, 63, 'b');
    // The second name takes only 66 bytes in the packet, so the limit has to be applied to the
    // expanded name.
    append(p, {0xc0, 12, 0, 1, 0, 1});
    cases.push_back({"name over 255 bytes through a pointer", p, "name too long"});
  }
  {
    auto p = header(1, 0);
    append(p, {1, 'a', 0, 0, 1});
    cases.push_back({"question without its class", p, "truncated question"});
  }
  {
    auto p = header(0, 1);
    append(p, {0, 0, 1, 0, 1, 0, 0, 0, 120, 0, 9, 1, 2, 3});
    cases.push_back({"record data past the end", p, "truncated record data"});
  }
  {
    auto p = header(0, 1);
    append(p, {0, 0, 1, 0, 1, 0, 0, 0, 120, 0, 3, 1, 2, 3});
    cases.push_back({"A record of 3 bytes", p, "bad A record length"});
  }
  {
    auto p = header(0, 1);
    append(p, {0, 0, 28, 0, 1, 0, 0, 0, 120, 0, 4, 1, 2, 3, 4});
    cases.push_back({"AAAA record of 4 bytes", p, "bad AAAA record length"});
  }
  {
    auto p = header(0, 1);
    // The record claims 3 bytes and the string inside claims 5. The packet does hold those 5, so
    // only a check against the record's own length finds this.
    append(p, {0, 0, 16, 0, 1, 0, 0, 0, 120, 0, 3, 5, 'a', 'b', 'c', 'd', 'e'});
    cases.push_back({"TXT string past its record", p, "bad TXT record length"});
  }
  {
    auto p = header(0, 1);
    // After 6 fixed bytes the record has 2 left, but the name needs 5 (3, 'a', 'b', 'c', 0). Again
    // the packet is long enough and the record is not.
    append(p, {0, 0, 33, 0, 1, 0, 0, 0, 120, 0, 8, 0, 0, 0, 0, 0, 80, 3, 'a', 'b', 'c', 0});
    cases.push_back({"SRV target past its record", p, "name runs past record data"});
  }
  {
    auto p = header(0, 1);
    append(p, {0, 0, 33, 0, 1, 0, 0, 0, 120, 0, 5, 0, 0, 0, 0, 0});
    cases.push_back({"SRV too short", p, "bad SRV record length"});
  }
  {
    auto p = header(0, 1);
    append(p, {0, 0, 12, 0, 1, 0, 0, 0, 120, 0, 4, 1, 'a', 0, 0});
    cases.push_back({"PTR with trailing bytes inside", p, "bad PTR record length"});
  }
  {
    std::vector<std::uint8_t> p(dns::kMaxPacket + 1, 0);
    cases.push_back({"oversized packet", p, "packet too large"});
  }
  for (const auto& c : cases) {
    auto r = dns::parse(c.packet);
    ASSERT_FALSE(r.has_value()) << c.what;
    // The text is compared too, so a packet refused for some other reason than the one its case is
    // about still fails.
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

TEST(DnsCodec, EveryTruncationAndEveryByteFlipIsHandled) {
  const auto bytes = dns::encode(sample_response()).value();
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(dns::parse(cut).has_value()) << "prefix of " << n << " bytes";
  }
  // Under the sanitizers a read past the buffer would stop the test; the results themselves
  // may be messages or errors.
  std::size_t parsed = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // These values hit the parser's branches: 0x00 ends a name, 0xc0 and 0xff start a pointer, and
    // 0x3f is the longest plain label, 63.
    for (std::uint8_t v : {std::uint8_t{0x00}, std::uint8_t{0xc0}, std::uint8_t{0xff}, std::uint8_t{0x3f}}) {
      auto copy = bytes;
      copy[i] = v;
      if (dns::parse(copy)) ++parsed;
    }
  }
  EXPECT_GT(parsed, 0u);
}
