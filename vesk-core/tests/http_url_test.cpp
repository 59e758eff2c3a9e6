#include <gtest/gtest.h>

#include "http/client.hpp"
#include "http/url.hpp"

namespace vesk::http {
namespace {

struct ParseCase {
  const char* text;
  const char* scheme;
  const char* host;
  int port;  // effective port, -1 for none
  const char* origin;
  const char* path;
};

TEST(Url, ParsesAbsoluteUrls) {
  const ParseCase cases[] = {
      {"https://quillforge.example/api", "https", "quillforge.example", 443, "https://quillforge.example", "/api"},
      {"HTTP://Example.COM:80/A/b?x=1#f", "http", "example.com", 80, "http://example.com", "/A/b"},
      {"http://127.0.0.1:8080", "http", "127.0.0.1", 8080, "http://127.0.0.1:8080", "/"},
      {"http://[::1]:9/x", "http", "[::1]", 9, "http://[::1]:9", "/x"},
      {"http://[0:0:0:0:0:0:0:1]/", "http", "[::1]", 80, "http://[::1]", "/"},
      {"https://host:443/", "https", "host", 443, "https://host", "/"},
      {"https://host:8443", "https", "host", 8443, "https://host:8443", "/"},
      {"ftp://files.example/x", "ftp", "files.example", -1, "ftp://files.example", "/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = Url::parse(c.text);
    // Stops the test before u is dereferenced. The streamed u.error() is evaluated only when the
    // assertion fails, which is when there is an error to read.
    ASSERT_TRUE(u.has_value()) << u.error();
    EXPECT_EQ(u->scheme(), c.scheme);
    EXPECT_EQ(u->host(), c.host);
    // The ftp row names no port, and port() must then be empty instead of falling back to a
    // number.
    if (c.port < 0) {
      EXPECT_FALSE(u->port().has_value());
    } else {
      EXPECT_EQ(u->port(), c.port);
    }
    EXPECT_EQ(u->origin(), c.origin);
    EXPECT_EQ(u->path(), c.path);
  }
}

TEST(Url, RefusesWhatIsNoAbsoluteUrl) {
  for (const char* text :
       {"", "benchy", "/api/vesk/jobs", "http://", "http://host:99999/", "http://ho st/", "http://host/\r\nX: y"}) {
    SCOPED_TRACE(text);
    auto u = Url::parse(text);
    ASSERT_FALSE(u.has_value());
    EXPECT_FALSE(u.error().empty());
  }
}

TEST(Url, ComparesOrigins) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"https://q.example/a", "https://Q.EXAMPLE:443/b?c", true},
      {"http://q.example/", "https://q.example/", false},
      {"http://127.0.0.1:8000/", "http://127.0.0.1:8001/", false},
      {"http://localhost/", "http://127.0.0.1/", false},
      {"http://[::1]:80/", "http://[0::1]/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto a = Url::parse(c.a);
    auto b = Url::parse(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->same_origin(*b), c.same);
  }
}

TEST(Url, AbsolutePathReplacesPathQueryAndFragment) {
  // User, host and port must survive with_path, while /portal/, ?x=1 and #top must all go.
  auto base = Url::parse("https://user@q.example:8443/portal/?x=1#top");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->with_path("/api/vesk/jobs").to_string(), "https://user@q.example:8443/api/vesk/jobs");
  // The argument may bring its own query: its question mark still separates and is not encoded as
  // %3F.
  EXPECT_EQ(base->with_path("/api/vesk/jobs?since=2").to_string(), "https://user@q.example:8443/api/vesk/jobs?since=2");
}

TEST(Url, WrittenOutReadsBackAsTheSameUrl) {
  struct Case {
    const char* text;
    const char* host;     // as read
    const char* written;  // to_string
  };
  const Case cases[] = {
      {"https://q.example/a?b#c", "q.example", "https://q.example/a?b#c"},
      // A decoded '%' is encoded again, or the name would decode a second time ("aa").
      {"http://a%2541/", "a%41", "http://a%2541/"},
      {"http://a%25/", "a%", "http://a%25/"},
      // A name the parser takes only encoded is written encoded.
      {"http://a%7Fb/",
       "a\x7f"
       "b",
       "http://a%7Fb/"},
      {"http://ex%41mple.com/", "example.com", "http://example.com/"},
      // Decoded to the digits of an IPv4 number: the host is that address, as any reading takes it.
      {"p://%303", "0.0.0.3", "p://0.0.0.3/"},
      {"http://%30x7f.1:8080/", "127.0.0.1", "http://127.0.0.1:8080/"},
      {"http://%31%32%37.0.0.1/", "127.0.0.1", "http://127.0.0.1/"},
      {"http://[fe80::1%25eth0]:80/x", "[fe80::1%25eth0]", "http://[fe80::1%25eth0]/x"},
      {"http://u:p%40@h/", "h", "http://u:p%40@h/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = Url::parse(c.text);
    ASSERT_TRUE(u.has_value()) << u.error();
    EXPECT_EQ(u->host(), c.host);
    EXPECT_EQ(u->to_string(), c.written);
    auto again = Url::parse(u->to_string());
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, *u);
    EXPECT_EQ(again->with_path("/api").to_string(), u->with_path("/api").to_string());
  }
}

TEST(Url, EncodesPathSegments) {
  EXPECT_EQ(encode_path_segment("benchy.3mf"), "benchy.3mf");
  // A slash inside a segment has to be encoded, or it would split the segment in two.
  EXPECT_EQ(encode_path_segment("a/b c~_-."), "a%2Fb%20c~_-.");
  // Encoding works on UTF-8 bytes: é is C3 A9 and becomes two escapes.
  EXPECT_EQ(encode_path_segment("C:\\Users\\é"), "C%3A%5CUsers%5C%C3%A9");
  // The input counts as raw text, so a percent sign is encoded too, and a segment that is already
  // encoded would be encoded twice.
  EXPECT_EQ(encode_path_segment("?#%"), "%3F%23%25");
  EXPECT_EQ(encode_path_segment(""), "");
}

TEST(Headers, ValidatesNamesAndValues) {
  struct Case {
    // A std::string with an explicit length, because a plain C string would end at the NUL and the
    // "nul\0byte" row would test only its first three bytes.
    std::string text;
    bool name_ok;
    bool value_ok;
  };
  // Names follow the stricter rule: they may not be empty or hold spaces or tabs, which values
  // may. Line breaks, NUL, DEL and non-ASCII bytes are refused in both.
  const Case cases[] = {
      {"Authorization", true, true},
      {"X-Api-Key", true, true},
      {"", false, true},
      {"Bad Name", false, true},
      {"Bearer abc\tdef", false, true},
      {"line\r\nbreak", false, false},
      {std::string("nul\0byte", 8), false, false},
      {"caf\xC3\xA9", false, false},
      {"del\x7F", false, false},
      {"~!#$%&'*+-.^_`|", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(valid_header_name(c.text), c.name_ok);
    EXPECT_EQ(valid_header_value(c.text), c.value_ok);
  }
}

TEST(Headers, BadHeaderMarksTheRequestFailedWithoutItsValue) {
  Request r("GET", "http://127.0.0.1/");
  // A bad header does not throw; the request remembers the failure for whoever looks at it later.
  r.header("Authorization", "Bearer secret\r\nX-Evil: 1", true);
  ASSERT_TRUE(r.failure.has_value());
  EXPECT_EQ(r.failure->kind, ErrorKind::invalid_request);
  // The message must not quote the value, which may be a credential and could end up in a log.
  EXPECT_EQ(r.failure->message.find("secret"), std::string::npos);
  EXPECT_TRUE(r.headers.empty());
}

}  // namespace
}  // namespace vesk::http
