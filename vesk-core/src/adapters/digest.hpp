#pragma once
// HTTP Digest access authentication (RFC 7616, with the older challenge form without qop):
// parsing a WWW-Authenticate challenge and computing the Authorization value for a request.
// Hashes come from OpenSSL. Every failure is a text saying what was wrong with the challenge.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::adapters {

enum class DigestHash : std::uint8_t { md5, sha256, sha512_256 };

struct DigestChallenge {
  std::string realm;
  std::string nonce;
  std::optional<std::string> opaque;
  // The algorithm as the challenge names it ("MD5" when the challenge names none).
  std::string algorithm = "MD5";
  DigestHash hash = DigestHash::md5;
  bool session = false;          // one of the "-sess" algorithms
  std::vector<std::string> qop;  // offered qop values, lower-cased; empty: the form without qop
  bool userhash = false;
  bool charset_utf8 = false;
};

// Parses one challenge. The leading "Digest" keyword is accepted (any case) and may be absent;
// parameters follow as token=value or token="quoted string", separated by commas. Parsing stops
// at a following challenge of another scheme.
std::expected<DigestChallenge, std::string> parse_digest_challenge(std::string_view header);

struct DigestRequest {
  std::string_view username;
  std::string_view password;
  std::string_view method;
  std::string_view uri;     // the request target, e.g. "/api/v1/status"
  std::string_view cnonce;  // client nonce; empty picks a fresh random one
  std::uint32_t nonce_count = 1;
};

// The value of the Authorization header answering `challenge`. Picks qop "auth" when offered,
// else "auth-int" (over an empty body), else the form without qop.
std::expected<std::string, std::string> digest_authorization(const DigestChallenge& challenge,
                                                             const DigestRequest& request);

// The hex digest of `data` with the given hash (lower-case hex).
std::string digest_hex(DigestHash hash, std::string_view data);

}  // namespace vesk::adapters
