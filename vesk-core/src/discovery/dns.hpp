#pragma once
// DNS message codec for our mDNS querier: questions and the record types a service browse
// needs (PTR, SRV, TXT, A, AAAA; anything else is kept as raw bytes). The reader checks every
// length against the packet, follows compression pointers only backwards and caps names, so a
// hostile packet gives an error and never a read out of bounds or a loop.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesk::discovery::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeSrv = 33;
inline constexpr std::uint16_t kTypeAny = 255;
inline constexpr std::uint16_t kClassIn = 1;

inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;

// The largest packet we read or write (the mDNS limit for a datagram on a jumbo link).
inline constexpr std::size_t kMaxPacket = 9000;
inline constexpr std::size_t kMaxLabel = 63;
// Wire length of a name, length bytes and final zero included.
inline constexpr std::size_t kMaxNameWire = 255;

// A domain name as its labels, without the empty root label. Labels may hold any byte,
// dots included; compare names with `same_name` (ASCII case-insensitive, as DNS does).
struct Name {
  std::vector<std::string> labels;

  // Presentation form with a trailing dot: "a.b.local."; '.' and '\' inside a label are
  // escaped as "\." and "\\".
  std::string text() const;
  // Reads a presentation form as written by text() (the trailing dot is optional).
  static std::expected<Name, std::string> from_text(std::string_view text);
  bool operator==(const Name&) const = default;
};

bool same_name(const Name& a, const Name& b);
// Lower-cased presentation form: a key for maps that compare names like DNS does.
std::string name_key(const Name& n);

struct Question {
  Name name;
  std::uint16_t type = kTypePtr;
  std::uint16_t klass = kClassIn;
  bool unicast_response = false;  // the top bit of the class (the mDNS "QU" bit)
  bool operator==(const Question&) const = default;
};

struct Ptr {
  Name target;
  bool operator==(const Ptr&) const = default;
};
struct Srv {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  Name target;
  bool operator==(const Srv&) const = default;
};
struct Txt {
  std::vector<std::string> strings;
  bool operator==(const Txt&) const = default;
};
struct A {
  std::array<std::uint8_t, 4> address{};
  bool operator==(const A&) const = default;
};
struct Aaaa {
  std::array<std::uint8_t, 16> address{};
  bool operator==(const Aaaa&) const = default;
};
struct Raw {
  std::vector<std::uint8_t> bytes;
  bool operator==(const Raw&) const = default;
};

using RData = std::variant<Ptr, Srv, Txt, A, Aaaa, Raw>;

struct Record {
  Name name;
  std::uint16_t type = kTypeA;
  std::uint16_t klass = kClassIn;
  bool cache_flush = false;  // the top bit of the class in an mDNS answer
  std::uint32_t ttl = 120;
  RData data;
  bool operator==(const Record&) const = default;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool is_response() const { return (flags & kFlagResponse) != 0; }
  bool operator==(const Message&) const = default;
};

// Reads one message. Errors name what was wrong ("truncated record", "compression loop", ...).
std::expected<Message, std::string> parse(std::span<const std::uint8_t> packet);

// Writes one message, compressing repeated name endings. Fails when a label or a name is too
// long, a record's data does not fit its type, or the message would exceed kMaxPacket.
std::expected<std::vector<std::uint8_t>, std::string> encode(const Message& message);

// A record whose data matches its type (PTR with Ptr, and so on).
Record make_record(Name name, RData data, std::uint32_t ttl = 120, bool cache_flush = false);

}  // namespace vesk::discovery::dns
