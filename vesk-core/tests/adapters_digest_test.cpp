/*
 * Checks Digest authentication from a server's challenge to the Authorization value that answers
 * it. Most tests parse a challenge, pass the result to digest_authorization with a request count
 * of 1, and read the answer back as text, so quoting and the choice of parameters are tested along
 * with the hash. Published examples pin whole responses; the other forms are recomputed with
 * digest_hex, whose own results are pinned separately.
 */
#include "adapters/digest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::adapters {
namespace {

// Pulls one parameter's value out of an Authorization value (quoted or bare).
std::string param(const std::string& auth, const std::string& name) {
  // The separator in front is part of the search, so that "nonce" is not found inside "cnonce".
  auto at = auth.find(" " + name + "=");
  if (at == std::string::npos) at = auth.find("," + name + "=");
  if (at == std::string::npos) return "<absent>";
  // The 2 covers the separator and the '=': for "nc" found at position 10, the value starts at 14.
  auto start = at + name.size() + 2;
  if (auth[start] == '"') {
    auto end = auth.find('"', start + 1);
    return auth.substr(start + 1, end - start - 1);
  }
  auto end = auth.find(',', start);
  return auth.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// sent_username is kept apart from username because the header need not carry the name as typed;
// with userhash it is a hash.
struct Vector {
  const char* name;
  std::string challenge;
  std::string username;
  std::string password;
  std::string method;
  std::string uri;
  std::string cnonce;
  std::string response;
  std::string sent_username;
};

// Published examples: RFC 2617 section 3.5 and RFC 7616 section 3.9.1.
TEST(Digest, PublishedExamples) {
  // The first challenge names no algorithm, which has to be taken as MD5. All three offer auth and
  // auth-int, and auth must be chosen.
  const Vector vectors[] = {
      {"rfc2617-md5",
       R"(Digest realm="testrealm@host.com", qop="auth,auth-int", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", opaque="5ccc069c403ebaf9f0171e9517f40e41")",
       "Mufasa", "Circle Of Life", "GET", "/dir/index.html", "0a4f113b", "6629fae49393a05397450978507c4ef1", "Mufasa"},
      {"rfc7616-md5",
       R"(Digest realm="http-auth@example.org", qop="auth, auth-int", algorithm=MD5, nonce="7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", opaque="FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS")",
       "Mufasa", "Circle of Life", "GET", "/dir/index.html", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
       "8ca523f5e9506fed4657c9700eebdbec", "Mufasa"},
      {"rfc7616-sha256",
       R"(Digest realm="http-auth@example.org", qop="auth, auth-int", algorithm=SHA-256, nonce="7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", opaque="FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS")",
       "Mufasa", "Circle of Life", "GET", "/dir/index.html", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
       "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1", "Mufasa"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    auto ch = parse_digest_challenge(v.challenge);
    ASSERT_TRUE(ch.has_value()) << ch.error();
    // The cnonce is given, not random, because the response hashes it; the count 1 must appear as
    // eight hex digits, "00000001".
    auto auth = digest_authorization(*ch, {v.username, v.password, v.method, v.uri, v.cnonce, 1});
    ASSERT_TRUE(auth.has_value()) << auth.error();
    EXPECT_TRUE(auth->starts_with("Digest ")) << *auth;
    EXPECT_EQ(param(*auth, "response"), v.response) << *auth;
    EXPECT_EQ(param(*auth, "username"), v.sent_username) << *auth;
    EXPECT_EQ(param(*auth, "uri"), v.uri);
    EXPECT_EQ(param(*auth, "qop"), "auth");
    EXPECT_EQ(param(*auth, "nc"), "00000001");
    EXPECT_EQ(param(*auth, "cnonce"), v.cnonce);
    // Both sides fall back to "<absent>", so a challenge without opaque would require an answer
    // without it.
    EXPECT_EQ(param(*auth, "opaque"), ch->opaque.value_or("<absent>"));
  }
}

// Responses computed by hand from the RFC formulas for the forms the examples don't cover.
TEST(Digest, SessionAndNoQopForms) {
  const std::string realm = "Printer API", nonce = "abc123", user = "maker", pass = "secret";
  const std::string method = "PUT", uri = "/api/v1/files/usb/x.gcode", cnonce = "c0ffee";
  // hash and sess are written out rather than derived from the algorithm's name, so a parsing
  // mistake can't slip into the expected value as well.
  struct Case {
    const char* algorithm;
    DigestHash hash;
    bool sess;
    bool qop;
  } cases[] = {
      {"MD5", DigestHash::md5, false, false},
      {"MD5-sess", DigestHash::md5, true, true},
      {"SHA-256-sess", DigestHash::sha256, true, true},
      {"SHA-512-256", DigestHash::sha512_256, false, true},
      {"SHA-512-256-sess", DigestHash::sha512_256, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algorithm);
    std::string header = "Digest realm=\"" + realm + "\", nonce=\"" + nonce + "\", algorithm=" + c.algorithm;
    if (c.qop) header += ", qop=\"auth\"";
    auto ch = parse_digest_challenge(header);
    ASSERT_TRUE(ch.has_value()) << ch.error();
    EXPECT_EQ(ch->session, c.sess);
    auto auth = digest_authorization(*ch, {user, pass, method, uri, cnonce, 1});
    ASSERT_TRUE(auth.has_value()) << auth.error();
    auto H = [&](const std::string& s) { return digest_hex(c.hash, s); };
    std::string ha1 = H(user + ":" + realm + ":" + pass);
    // A session form hashes the first result again with nonce and cnonce, so the cnonce enters the
    // response twice.
    if (c.sess) ha1 = H(ha1 + ":" + nonce + ":" + cnonce);
    std::string ha2 = H(method + ":" + uri);
    std::string expected =
        c.qop ? H(ha1 + ":" + nonce + ":00000001:" + cnonce + ":auth:" + ha2) : H(ha1 + ":" + nonce + ":" + ha2);
    EXPECT_EQ(param(*auth, "response"), expected) << *auth;
    EXPECT_EQ(param(*auth, "qop"), c.qop ? "auth" : "<absent>");
    // The name goes back as the server spelled it, "-sess" included.
    EXPECT_EQ(param(*auth, "algorithm"), c.algorithm);
  }
}

TEST(Digest, UserHashAndUtf8UserName) {
  const std::string user = "J\xC3\xA4s\xC3\xB8n Doe", realm = "api@example.org";
  auto hashed = parse_digest_challenge(
      R"(Digest realm="api@example.org", qop=auth, algorithm=SHA-512-256, nonce="5TsQ", charset=UTF-8, userhash=true)");
  ASSERT_TRUE(hashed.has_value()) << hashed.error();
  auto a = digest_authorization(*hashed, {user, "pw", "GET", "/doe.json", "c", 1});
  ASSERT_TRUE(a.has_value());
  // The name is hashed together with the realm, by the challenge's own algorithm.
  EXPECT_EQ(param(*a, "username"), digest_hex(DigestHash::sha512_256, user + ":" + realm));
  EXPECT_EQ(param(*a, "userhash"), "true");

  auto plain = parse_digest_challenge(R"(Digest realm="api@example.org", qop=auth, nonce="5TsQ", charset=UTF-8)");
  ASSERT_TRUE(plain.has_value());
  auto b = digest_authorization(*plain, {user, "pw", "GET", "/doe.json", "c", 1});
  ASSERT_TRUE(b.has_value());
  // Without userhash, a name beyond ASCII goes out in the extended "username*" form,
  // percent-encoded. param looks for "username=" and would miss it, hence the plain search.
  EXPECT_NE(b->find("username*=UTF-8''J%C3%A4s%C3%B8n%20Doe"), std::string::npos) << *b;
}

// The session test builds its expected values with digest_hex, so a fault there would cancel out;
// these constants catch it. SHA-512/256 has its own starting values, so a SHA-512 result cut to 32
// bytes would not match.
TEST(Digest, KnownDigestsOfEmptyText) {
  EXPECT_EQ(digest_hex(DigestHash::md5, ""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(digest_hex(DigestHash::sha256, ""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest_hex(DigestHash::sha512_256, ""), "c672b8d1ef56ed28ab87c3622c5114069bdd3ad7b8f9737498d0c01ecef0967a");
}

TEST(Digest, ParsingEdges) {
  // Keyword in any case, bare values, escapes inside quotes, a trailing challenge of another scheme.
  auto ch = parse_digest_challenge(R"(DIGEST realm="a \"q\" b",nonce=xyz , stale=FALSE, Basic realm="other")");
  ASSERT_TRUE(ch.has_value()) << ch.error();
  // The backslashes are gone from the parsed value. The realm of the Basic challenge that follows
  // must not replace this one.
  EXPECT_EQ(ch->realm, "a \"q\" b");
  // The blank before the comma is not part of a bare value.
  EXPECT_EQ(ch->nonce, "xyz");
  EXPECT_TRUE(ch->qop.empty());
  // Quotes in the realm are escaped again in the answer.
  auto auth = digest_authorization(*ch, {"maker", "pw", "GET", "/", "n", 1});
  ASSERT_TRUE(auth.has_value());
  EXPECT_NE(auth->find(R"(realm="a \"q\" b")"), std::string::npos) << *auth;

  const char* bad[] = {
      R"(Digest nonce="n")",                              // no realm
      R"(Digest realm="r")",                              // no nonce
      R"(Digest realm="r", nonce="n", algorithm=SHA-1)",  // unknown algorithm
      R"(Digest realm="r, nonce="n")",                    // unterminated quote
      "Digest realm=\"r\x01\", nonce=\"n\"",              // control character
      R"(Digest realm="r", nonce="n" @)",                 // junk
  };
  for (const char* h : bad) {
    EXPECT_FALSE(parse_digest_challenge(h).has_value()) << h;
  }
}

// Parsing succeeds for each challenge here; the refusal comes from digest_authorization, so
// callers must check both results.
TEST(Digest, RefusesWhatCannotBeAnswered) {
  auto only_unknown_qop = parse_digest_challenge(R"(Digest realm="r", nonce="n", qop="weird")");
  ASSERT_TRUE(only_unknown_qop.has_value());
  EXPECT_FALSE(digest_authorization(*only_unknown_qop, {"u", "p", "GET", "/", "c", 1}).has_value());

  // A session hash needs the cnonce, but an answer without qop has no place to send it, so the
  // server could not check the response.
  auto sess_without_qop = parse_digest_challenge(R"(Digest realm="r", nonce="n", algorithm=MD5-sess)");
  ASSERT_TRUE(sess_without_qop.has_value());
  EXPECT_FALSE(digest_authorization(*sess_without_qop, {"u", "p", "GET", "/", "c", 1}).has_value());

  // A user name with a line break could add header lines; it is refused.
  auto ok = parse_digest_challenge(R"(Digest realm="r", nonce="n", qop=auth)");
  ASSERT_TRUE(ok.has_value());
  EXPECT_FALSE(digest_authorization(*ok, {"u\r\nX-Evil: 1", "p", "GET", "/", "c", 1}).has_value());

  // auth-int alone is answered over an empty body; a random cnonce is used when none is given.
  auto int_only = parse_digest_challenge(R"(Digest realm="r", nonce="n", qop="auth-int")");
  ASSERT_TRUE(int_only.has_value());
  auto a = digest_authorization(*int_only, {"u", "p", "GET", "/", "", 1});
  auto b = digest_authorization(*int_only, {"u", "p", "GET", "/", "", 1});
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(param(*a, "qop"), "auth-int");
  // Two answers to one challenge must differ in their cnonce, which shows that it is made anew for
  // each call.
  EXPECT_NE(param(*a, "cnonce"), param(*b, "cnonce"));
  EXPECT_GE(param(*a, "cnonce").size(), 16u);
}

}  // namespace
}  // namespace vesk::adapters
