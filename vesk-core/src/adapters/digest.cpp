/*
 * Answers an HTTP Digest challenge: `parse_digest_challenge` turns the header's text into a
 * `DigestChallenge`, and `digest_authorization` combines that with the request's data into the
 * value of an Authorization header. Parsing runs on one `Cursor` that moves forward through the
 * header, and fails unless realm, nonce and a supported algorithm are found. Every hash goes
 * through `digest_hex` with the algorithm chosen while parsing. Nothing is kept between calls, so
 * the caller supplies the nonce count.
 */
#include "adapters/digest.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>

#include "text/ascii.hpp"

namespace vesk::adapters {
namespace {

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

// A read position in a header it doesn't own; the text must outlive the cursor and the views
// `token` returns. `peek` doesn't check the end, so test `done` first.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool done() const { return i >= s.size(); }
  char peek() const { return s[i]; }
  void skip_ows() {
    while (!done() && is_ows(s[i])) ++i;
  }
  // Stops at the first character outside the token set, such as '=', ',' or a blank. The result is
  // empty, and the position unmoved, when the first character is already one of those.
  std::string_view token() {
    std::size_t start = i;
    while (!done() && is_tchar(s[i])) ++i;
    return s.substr(start, i - start);
  }
};

// Expects the cursor on the opening quote and leaves it after the closing one. Returns a copy
// rather than a view because backslashes are dropped: `"a\"b"` yields `a"b`. An escaped control
// character is rejected like a plain one.
std::expected<std::string, std::string> quoted_string(Cursor& c) {
  ++c.i;  // opening quote
  std::string out;
  while (!c.done()) {
    char ch = c.s[c.i++];
    if (ch == '"') return out;
    if (ch == '\\') {
      // A backslash as the last character has nothing to escape, so the value counts as
      // unterminated.
      if (c.done()) break;
      ch = c.s[c.i++];
    }
    auto u = static_cast<unsigned char>(ch);
    if ((u < 0x20 && ch != '\t') || u == 0x7f) return std::unexpected("control character in a quoted value");
    out.push_back(ch);
  }
  return std::unexpected("unterminated quoted value");
}

const EVP_MD* md_for(DigestHash hash) {
  switch (hash) {
    case DigestHash::md5: return EVP_md5();
    case DigestHash::sha256: return EVP_sha256();
    case DigestHash::sha512_256: return EVP_sha512_256();
  }
  return nullptr;
}

// The reverse of `quoted_string`: quotes and backslashes get their backslash back. The hashes use
// the bare value, so quoting belongs only where the header is put together.
std::string quote(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

bool has_control(std::string_view v) {
  return std::any_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

bool is_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// RFC 8187 ext-value for a UTF-8 user name.
std::string ext_value(std::string_view v) {
  std::string out = "UTF-8''";
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    bool attr_char = (u < 0x80) && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                    std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos);
    // Other bytes are percent-encoded one at a time, so "é" (C3 A9) becomes `UTF-8''%C3%A9`.
    if (attr_char) {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

std::string random_cnonce() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Falls back to the clock; a cnonce only has to differ between requests.
    auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    // Padded to 32 digits, the same length as 16 random bytes give.
    return fmt::format("{:032x}", static_cast<unsigned long long>(t));
  }
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

std::string digest_hex(DigestHash hash, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md_for(hash), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) {
    // Empty means failure, which can't be confused with a result since no digest has zero length.
    return {};
  }
  std::string hex;
  hex.reserve(std::size_t{len} * 2);
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

std::expected<DigestChallenge, std::string> parse_digest_challenge(std::string_view header) {
  Cursor c{header};
  c.skip_ows();
  {
    // The scheme word is optional. It is taken only when a blank or the end follows; otherwise the
    // cursor goes back, so that `realm="x", ...` is read from its first parameter.
    std::size_t save = c.i;
    auto scheme = c.token();
    if (text::ascii_iequals(scheme, "digest") && (c.done() || is_ows(c.peek()))) {
      // keyword taken
    } else {
      c.i = save;
    }
  }
  DigestChallenge ch;
  bool have_realm = false, have_nonce = false;
  while (true) {
    while (!c.done() && (is_ows(c.peek()) || c.peek() == ',')) ++c.i;
    if (c.done()) break;
    std::size_t param_start = c.i;
    auto name = c.token();
    if (name.empty()) return std::unexpected(fmt::format("unexpected character at {}", c.i));
    c.skip_ows();
    if (c.done() || c.peek() != '=') {
      // Another scheme's challenge begins here.
      if (param_start == 0) return std::unexpected("no parameters in the challenge");
      // A name without '=' is taken as the next scheme's name. In `Digest realm="x", nonce="y",
      // Basic realm="z"` reading stops at `Basic`, so its realm can't overwrite the first one.
      break;
    }
    ++c.i;
    c.skip_ows();
    std::string value;
    if (!c.done() && c.peek() == '"') {
      auto q = quoted_string(c);
      if (!q) return std::unexpected(q.error());
      value = std::move(*q);
    } else {
      value = std::string(c.token());
    }
    std::string key = text::ascii_lower(name);
    if (key == "realm") {
      ch.realm = value;
      have_realm = true;
    } else if (key == "nonce") {
      ch.nonce = value;
      have_nonce = true;
    } else if (key == "opaque") {
      ch.opaque = value;
    } else if (key == "algorithm") {
      ch.algorithm = value;
    } else if (key == "qop") {
      // A repeated qop replaces the earlier list. For "auth, auth-int" the first pass cuts at
      // index 4 and stores "auth"; the second trims the blank and stores "auth-int".
      ch.qop.clear();
      std::string_view rest = value;
      while (!rest.empty()) {
        auto comma = rest.find(',');
        auto item = rest.substr(0, comma);
        while (!item.empty() && is_ows(item.front())) item.remove_prefix(1);
        while (!item.empty() && is_ows(item.back())) item.remove_suffix(1);
        if (!item.empty()) ch.qop.push_back(text::ascii_lower(item));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    } else if (key == "userhash") {
      ch.userhash = text::ascii_iequals(value, "true");
    } else if (key == "charset") {
      ch.charset_utf8 = text::ascii_iequals(value, "utf-8");
    }
    // stale, domain and unknown parameters change nothing here.
  }
  if (!have_realm) return std::unexpected("the challenge has no realm");
  if (!have_nonce) return std::unexpected("the challenge has no nonce");

  std::string alg = text::ascii_lower(ch.algorithm);
  if (alg.ends_with("-sess")) {
    ch.session = true;
    // Drops the five characters of "-sess": "md5-sess" becomes "md5", so one comparison below
    // serves both forms. `ch.algorithm` keeps the printer's spelling for the reply.
    alg.resize(alg.size() - 5);
  }
  if (alg == "md5") {
    ch.hash = DigestHash::md5;
  } else if (alg == "sha-256") {
    ch.hash = DigestHash::sha256;
  } else if (alg == "sha-512-256") {
    ch.hash = DigestHash::sha512_256;
  } else {
    return std::unexpected(fmt::format("unsupported digest algorithm {}", ch.algorithm));
  }
  return ch;
}

// Control characters are refused, not escaped, and that includes the tab `quoted_string` lets
// through. The password isn't checked because it reaches the header only inside a hash.
std::expected<std::string, std::string> digest_authorization(const DigestChallenge& ch, const DigestRequest& rq) {
  // Header values must stay on one line whatever the credentials or the printer hold.
  if (has_control(rq.username) || has_control(rq.uri) || has_control(rq.method) || has_control(ch.realm) ||
      has_control(ch.nonce) || (ch.opaque && has_control(*ch.opaque)) || has_control(rq.cnonce)) {
    return std::unexpected("control character in a digest parameter");
  }
  std::string qop;
  // Plain "auth" wins when both are offered. An empty list is no error: it selects the older
  // response without nc and cnonce. A list with only unknown entries is refused.
  if (std::find(ch.qop.begin(), ch.qop.end(), "auth") != ch.qop.end()) {
    qop = "auth";
  } else if (std::find(ch.qop.begin(), ch.qop.end(), "auth-int") != ch.qop.end()) {
    qop = "auth-int";
  } else if (!ch.qop.empty()) {
    return std::unexpected("the challenge offers no known qop");
  }
  const bool with_qop = !qop.empty();
  // The session hash below mixes in the cnonce, which is sent only along with a qop; without it
  // the printer couldn't repeat the calculation.
  if (!with_qop && ch.session) return std::unexpected("a session algorithm needs a qop");

  const std::string cnonce = rq.cnonce.empty() ? random_cnonce() : std::string(rq.cnonce);
  // Eight hex digits, so a count of 1 is `00000001`. The same `nc` and `cnonce` strings are hashed
  // and sent; if they differed, the response wouldn't match.
  const std::string nc = fmt::format("{:08x}", rq.nonce_count);
  auto hash_hex = [&](std::string_view s) { return digest_hex(ch.hash, s); };

  std::string ha1 = hash_hex(fmt::format("{}:{}:{}", rq.username, ch.realm, rq.password));
  // A session algorithm hashes the first result again with both nonces.
  if (ch.session) ha1 = hash_hex(fmt::format("{}:{}:{}", ha1, ch.nonce, cnonce));
  std::string a2 = fmt::format("{}:{}", rq.method, rq.uri);
  if (qop == "auth-int") a2 += ":" + hash_hex("");
  std::string ha2 = hash_hex(a2);
  std::string response = with_qop ? hash_hex(fmt::format("{}:{}:{}:{}:{}:{}", ha1, ch.nonce, nc, cnonce, qop, ha2))
                                  : hash_hex(fmt::format("{}:{}:{}", ha1, ch.nonce, ha2));
  if (ha1.empty() || response.empty()) return std::unexpected("the digest could not be computed");

  std::string out = "Digest ";
  if (ch.userhash) {
    // With userhash the printer gets a hash of name and realm in place of the name, while the
    // response above is still computed from the plain name.
    out += "username=" + quote(hash_hex(fmt::format("{}:{}", rq.username, ch.realm)));
  } else if (!is_ascii(rq.username) && ch.charset_utf8) {
    // The extended form carries its own encoding and takes no quotes. It is used only if the
    // printer announced UTF-8; otherwise the name's bytes go out quoted as they are.
    out += "username*=" + ext_value(rq.username);
  } else {
    out += "username=" + quote(rq.username);
  }
  out += ", realm=" + quote(ch.realm);
  out += ", uri=" + quote(rq.uri);
  // Can go unquoted because parsing accepted only the known algorithm names, in any letter case.
  out += ", algorithm=" + ch.algorithm;
  out += ", nonce=" + quote(ch.nonce);
  if (with_qop) {
    out += ", nc=" + nc;
    out += ", cnonce=" + quote(cnonce);
    out += ", qop=" + qop;
  }
  out += ", response=" + quote(response);
  // Sent back unchanged apart from quoting, and left out when the challenge had none; an empty
  // opaque is still returned.
  if (ch.opaque) out += ", opaque=" + quote(*ch.opaque);
  if (ch.userhash) out += ", userhash=true";
  return out;
}

}  // namespace vesk::adapters
