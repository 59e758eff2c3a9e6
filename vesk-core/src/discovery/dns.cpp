/*
 * Turns DNS packets into Message values and back. parse() checks the header and its counts, then
 * walks the questions and the three record lists in wire order with one Reader, whose position
 * each helper moves on. encode() does the reverse through one Writer, which remembers where names
 * were written so that later ones can point at them. Both stop at the first error and return its
 * text. Reader's number methods do no bounds check, so lengths have to be tested before they are
 * called.
 */
#include "discovery/dns.hpp"
#include "text/ascii.hpp"

#include <map>
#include <utility>

namespace vesk::discovery::dns {
namespace {

constexpr std::size_t kHeaderSize = 12;
// More pointer hops than any honest name needs; the backwards rule already ends every chain.
constexpr int kMaxPointerHops = 128;

// DNS compares names with ASCII letters folded.
bool same_label(std::string_view a, std::string_view b) { return text::ascii_iequals(a, b); }

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> p) : p_(p) {}

  std::size_t pos() const { return pos_; }
  void seek(std::size_t pos) { pos_ = pos; }
  // Order matters: with the position past the end, the unsigned subtraction would wrap to a huge
  // number and pass.
  bool has(std::size_t n) const { return pos_ <= p_.size() && p_.size() - pos_ >= n; }

  // u8(), u16() and u32() rely on the caller having checked has() or an equal length test. Numbers
  // are big-endian, so the bytes 0x01 0x2C read as 300.
  std::uint8_t u8() { return p_[pos_++]; }
  std::uint16_t u16() {
    const auto v = static_cast<std::uint16_t>((p_[pos_] << 8) | p_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  std::uint32_t u32() {
    const std::uint32_t v = (std::uint32_t{p_[pos_]} << 24) | (std::uint32_t{p_[pos_ + 1]} << 16) |
                            (std::uint32_t{p_[pos_ + 2]} << 8) | std::uint32_t{p_[pos_ + 3]};
    pos_ += 4;
    return v;
  }

  // Reads a possibly compressed name starting at the current position; afterwards the
  // position is just past the name's inline part.
  std::expected<Name, std::string> name() {
    Name out;
    std::size_t cur = pos_;
    std::size_t limit = pos_;  // a pointer must go below every position read so far
    bool jumped = false;
    int hops = 0;
    // Counts the expanded name, labels reached through pointers included: "a.local." costs 1 + 2 +
    // 6 = 9.
    std::size_t wire = 1;  // the final zero
    for (;;) {
      if (cur >= p_.size()) return fail("truncated name");
      const std::uint8_t len = p_[cur];
      // Two top bits set mark a pointer whose other 14 bits are an offset from the packet's start:
      // 0xC0 0x0C gives 12, the first byte after the header.
      if ((len & 0xC0) == 0xC0) {
        if (cur + 1 >= p_.size()) return fail("truncated name");
        const std::size_t target = (std::size_t{len & 0x3Fu} << 8) | p_[cur + 1];
        // limit starts at the name's first byte and drops to each target, so a pointer back into
        // the run of labels just read is refused too, and the chain has to end.
        if (target >= limit) return fail("compression pointer does not point backwards");
        if (++hops > kMaxPointerHops) return fail("compression loop");
        // The inline part ends with the first pointer, two bytes long; later pointers lie
        // elsewhere in the packet and must not move the position.
        if (!jumped) pos_ = cur + 2;
        jumped = true;
        limit = target;
        cur = target;
        continue;
      }
      // The prefixes 01 and 10 are refused, so a length that gets past here is at most 63.
      if ((len & 0xC0) != 0) return fail("bad label type");
      if (len == 0) {
        if (!jumped) pos_ = cur + 1;
        return out;
      }
      if (cur + 1 + len > p_.size()) return fail("truncated label");
      wire += 1 + std::size_t{len};
      if (wire > kMaxNameWire) return fail("name too long");
      out.labels.emplace_back(reinterpret_cast<const char*>(p_.data() + cur + 1), len);
      cur += 1 + std::size_t{len};
    }
  }

 private:
  std::span<const std::uint8_t> p_;
  std::size_t pos_ = 0;
};

// Leaves the reader after the class, where the next question or the first record starts. The
// class's top bit is split off: 0x8001 becomes unicast_response with klass 1.
std::expected<Question, std::string> read_question(Reader& r) {
  auto name = r.name();
  if (!name) return std::unexpected(name.error());
  if (!r.has(4)) return fail("truncated question");
  Question q;
  q.name = std::move(*name);
  q.type = r.u16();
  const std::uint16_t klass = r.u16();
  q.unicast_response = (klass & 0x8000) != 0;
  q.klass = klass & 0x7FFF;
  return q;
}

// Needs len bytes to be present from the current position, which read_record() checks. On success
// the position is exactly at end, whatever the type, so the next record can follow.
std::expected<RData, std::string> read_rdata(Reader& r, std::uint16_t type, std::size_t len) {
  const std::size_t end = r.pos() + len;
  // A name is bounded by the packet, not by the record, so its inline part is compared with end
  // afterwards. Bytes reached through a pointer don't count: a compressed PTR target can have len
  // 2.
  auto name_within = [&]() -> std::expected<Name, std::string> {
    auto n = r.name();
    if (!n) return n;
    if (r.pos() > end) return fail("name runs past record data");
    return n;
  };
  switch (type) {
    case kTypePtr: {
      auto n = name_within();
      if (!n) return std::unexpected(n.error());
      if (r.pos() != end) return fail("bad PTR record length");
      return Ptr{std::move(*n)};
    }
    case kTypeSrv: {
      if (len < 7) return fail("bad SRV record length");
      Srv s;
      s.priority = r.u16();
      s.weight = r.u16();
      s.port = r.u16();
      auto n = name_within();
      if (!n) return std::unexpected(n.error());
      if (r.pos() != end) return fail("bad SRV record length");
      s.target = std::move(*n);
      return s;
    }
    case kTypeTxt: {
      Txt t;
      // Strings follow each other, each behind its length byte, until the data is used up; len 0
      // gives no strings. Five bytes holding 4 and then "a=12" give one string.
      while (r.pos() < end) {
        const std::size_t n = r.u8();
        if (r.pos() + n > end) return fail("bad TXT record length");
        std::string s;
        s.reserve(n);
        for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(r.u8()));
        t.strings.push_back(std::move(s));
      }
      return t;
    }
    case kTypeA: {
      if (len != 4) return fail("bad A record length");
      A a;
      for (auto& b : a.address) b = r.u8();
      return a;
    }
    case kTypeAaaa: {
      if (len != 16) return fail("bad AAAA record length");
      Aaaa a;
      for (auto& b : a.address) b = r.u8();
      return a;
    }
    default: {
      Raw raw;
      raw.bytes.reserve(len);
      for (std::size_t i = 0; i < len; ++i) raw.bytes.push_back(r.u8());
      return raw;
    }
  }
}

std::expected<Record, std::string> read_record(Reader& r) {
  auto name = r.name();
  if (!name) return std::unexpected(name.error());
  if (!r.has(10)) return fail("truncated record");
  Record rec;
  rec.name = std::move(*name);
  rec.type = r.u16();
  const std::uint16_t klass = r.u16();
  rec.cache_flush = (klass & 0x8000) != 0;
  rec.klass = klass & 0x7FFF;
  rec.ttl = r.u32();
  const std::size_t len = r.u16();
  if (!r.has(len)) return fail("truncated record data");
  const std::size_t end = r.pos() + len;
  auto data = read_rdata(r, rec.type, len);
  if (!data) return std::unexpected(data.error());
  rec.data = std::move(*data);
  r.seek(end);
  return rec;
}

// Output buffer with name compression. Offsets are counted from the start of out, so the header
// must go through the same Writer and come first.
class Writer {
 public:
  std::vector<std::uint8_t> out;

  void u8(std::uint8_t v) { out.push_back(v); }
  void u16(std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }

  // Checks the whole name before writing a byte, then writes label by label until the remaining
  // ending is one already in the message, and closes with a pointer to it. With "_tcp.local." at
  // offset 12, "_http._tcp.local." becomes 5, "_http", 0xC0 0x0C.
  std::expected<void, std::string> name(const Name& n) {
    std::size_t wire = 1;
    for (const auto& l : n.labels) {
      if (l.empty()) return fail("empty label");
      if (l.size() > kMaxLabel) return fail("label too long");
      wire += 1 + l.size();
    }
    if (wire > kMaxNameWire) return fail("name too long");
    for (std::size_t i = 0; i < n.labels.size(); ++i) {
      // text() escapes dots inside labels, so the label "a.b" can't share a key with the two
      // labels "a" and "b".
      Name suffix{{n.labels.begin() + static_cast<std::ptrdiff_t>(i), n.labels.end()}};
      // Exact bytes, so a name's letter case survives the round trip.
      const std::string key = suffix.text();
      if (auto it = offsets_.find(key); it != offsets_.end()) {
        u16(static_cast<std::uint16_t>(0xC000 | it->second));
        return {};
      }
      // A pointer has 14 bits for the offset; endings written further on are spelled out but not
      // remembered.
      if (out.size() < 0x3FFF) offsets_.emplace(key, out.size());
      u8(static_cast<std::uint8_t>(n.labels[i].size()));
      out.insert(out.end(), n.labels[i].begin(), n.labels[i].end());
    }
    u8(0);
    return {};
  }

 private:
  std::map<std::string, std::size_t> offsets_;
};

std::expected<void, std::string> write_record(Writer& w, const Record& rec) {
  if (auto ok = w.name(rec.name); !ok) return ok;
  w.u16(rec.type);
  w.u16(static_cast<std::uint16_t>((rec.klass & 0x7FFF) | (rec.cache_flush ? 0x8000 : 0)));
  w.u32(rec.ttl);
  const std::size_t len_at = w.out.size();
  // Placeholder: the data length is known only after compression has decided how long the names
  // are.
  w.u16(0);
  const std::size_t start = w.out.size();
  // The type number and the variant must agree before data is written. Raw is accepted for any
  // type but the five that have a struct, so whatever parse() produced passes.
  const bool fits = std::visit(
      [&](const auto& d) -> bool {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, Ptr>) return rec.type == kTypePtr;
        if constexpr (std::is_same_v<T, Srv>) return rec.type == kTypeSrv;
        if constexpr (std::is_same_v<T, Txt>) return rec.type == kTypeTxt;
        if constexpr (std::is_same_v<T, A>) return rec.type == kTypeA;
        if constexpr (std::is_same_v<T, Aaaa>) return rec.type == kTypeAaaa;
        if constexpr (std::is_same_v<T, Raw>) {
          return rec.type != kTypePtr && rec.type != kTypeSrv && rec.type != kTypeTxt && rec.type != kTypeA &&
                 rec.type != kTypeAaaa;
        }
        return false;
      },
      rec.data);
  if (!fits) return fail("record data does not match its type");
  std::expected<void, std::string> ok;
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, Ptr>) {
          ok = w.name(d.target);
        } else if constexpr (std::is_same_v<T, Srv>) {
          w.u16(d.priority);
          w.u16(d.weight);
          w.u16(d.port);
          ok = w.name(d.target);
        } else if constexpr (std::is_same_v<T, Txt>) {
          for (const auto& s : d.strings) {
            if (s.size() > 255) {
              ok = fail("TXT string too long");
              return;
            }
            w.u8(static_cast<std::uint8_t>(s.size()));
            w.out.insert(w.out.end(), s.begin(), s.end());
          }
        } else if constexpr (std::is_same_v<T, A> || std::is_same_v<T, Aaaa>) {
          w.out.insert(w.out.end(), d.address.begin(), d.address.end());
        } else {
          w.out.insert(w.out.end(), d.bytes.begin(), d.bytes.end());
        }
      },
      rec.data);
  if (!ok) return ok;
  const std::size_t len = w.out.size() - start;
  if (len > 0xFFFF) return fail("record data too long");
  w.out[len_at] = static_cast<std::uint8_t>(len >> 8);
  w.out[len_at + 1] = static_cast<std::uint8_t>(len);
  return {};
}

}  // namespace

std::string Name::text() const {
  std::string out;
  for (const auto& l : labels) {
    for (char c : l) {
      if (c == '.' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('.');
  }
  if (out.empty()) out = ".";
  return out;
}

// A backslash takes the next character literally, so "a\.b.local" gives the labels "a.b" and
// "local". Empty text and "." both give the root. Label and name lengths are not checked here but
// when the name is encoded.
std::expected<Name, std::string> Name::from_text(std::string_view text) {
  Name n;
  std::string label;
  bool any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      if (i + 1 >= text.size()) return fail("name ends in a backslash");
      label.push_back(text[++i]);
      any = true;
    } else if (c == '.') {
      if (!any) {
        if (text.size() == 1) return n;  // the root
        return fail("empty label");
      }
      n.labels.push_back(std::move(label));
      label.clear();
      any = false;
    } else {
      label.push_back(c);
      any = true;
    }
  }
  if (any) n.labels.push_back(std::move(label));
  return n;
}

bool same_name(const Name& a, const Name& b) {
  if (a.labels.size() != b.labels.size()) return false;
  for (std::size_t i = 0; i < a.labels.size(); ++i) {
    if (!same_label(a.labels[i], b.labels[i])) return false;
  }
  return true;
}

// Two names get equal keys exactly when same_name() holds, because escaping keeps label borders
// visible.
std::string name_key(const Name& n) { return text::ascii_lower(n.text()); }

std::expected<Message, std::string> parse(std::span<const std::uint8_t> packet) {
  if (packet.size() > kMaxPacket) return fail("packet too large");
  if (packet.size() < kHeaderSize) return fail("truncated header");
  Reader r(packet);
  Message m;
  m.id = r.u16();
  m.flags = r.u16();
  const std::size_t qd = r.u16();
  const std::size_t an = r.u16();
  const std::size_t ns = r.u16();
  const std::size_t ar = r.u16();
  // Every question takes at least 5 bytes and every record 11: counts the packet can't hold
  // are refused before anything is reserved.
  if (qd * 5 + (an + ns + ar) * 11 > packet.size() - kHeaderSize) return fail("counts exceed the packet");
  for (std::size_t i = 0; i < qd; ++i) {
    auto q = read_question(r);
    if (!q) return std::unexpected(q.error());
    m.questions.push_back(std::move(*q));
  }
  for (auto [count, list] : {std::pair{an, &m.answers}, std::pair{ns, &m.authorities}, std::pair{ar, &m.additionals}}) {
    for (std::size_t i = 0; i < count; ++i) {
      auto rec = read_record(r);
      if (!rec) return std::unexpected(rec.error());
      list->push_back(std::move(*rec));
    }
  }
  return m;
}

std::expected<std::vector<std::uint8_t>, std::string> encode(const Message& m) {
  // The counts are 16-bit fields; without this test the casts below would cut 65536 to 0.
  if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF || m.authorities.size() > 0xFFFF ||
      m.additionals.size() > 0xFFFF) {
    return fail("too many entries");
  }
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  w.u16(static_cast<std::uint16_t>(m.questions.size()));
  w.u16(static_cast<std::uint16_t>(m.answers.size()));
  w.u16(static_cast<std::uint16_t>(m.authorities.size()));
  w.u16(static_cast<std::uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    if (auto ok = w.name(q.name); !ok) return std::unexpected(ok.error());
    w.u16(q.type);
    w.u16(static_cast<std::uint16_t>((q.klass & 0x7FFF) | (q.unicast_response ? 0x8000 : 0)));
  }
  for (const auto* list : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& rec : *list) {
      if (auto ok = write_record(w, rec); !ok) return std::unexpected(ok.error());
    }
  }
  if (w.out.size() > kMaxPacket) return fail("message too large");
  // out is a member of w, so a plain return would copy it.
  return std::move(w.out);
}

// Raw carries no type of its own and gets 0; set type afterwards for such a record.
Record make_record(Name name, RData data, std::uint32_t ttl, bool cache_flush) {
  Record r;
  r.name = std::move(name);
  r.ttl = ttl;
  r.cache_flush = cache_flush;
  r.type = std::visit(
      [](const auto& d) -> std::uint16_t {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, Ptr>) return kTypePtr;
        if constexpr (std::is_same_v<T, Srv>) return kTypeSrv;
        if constexpr (std::is_same_v<T, Txt>) return kTypeTxt;
        if constexpr (std::is_same_v<T, A>) return kTypeA;
        if constexpr (std::is_same_v<T, Aaaa>) return kTypeAaaa;
        return 0;
      },
      data);
  r.data = std::move(data);
  return r;
}

}  // namespace vesk::discovery::dns
