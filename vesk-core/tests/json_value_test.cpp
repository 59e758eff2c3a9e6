// The JSON DOM and the compact writers on their own.

#include <string>

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace vesk::json {
namespace {

TEST(JsonValue, ParsesEveryKindAndKeepsOrder) {
  // 18446744073709551616 is 2^64, one more than the largest unsigned 64-bit integer, so it parses
  // as a number but has no as_u64 result.
  auto v = parse(R"( {"b":[1,-2,3.50,true,null,"x"],"a":{"n":18446744073709551616},"b":"last"} )");
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_TRUE(v->is_object());
  // Both "b" members are kept as separate entries in source order, which makes three. Only the
  // lookup by key settles on one of them.
  ASSERT_EQ(v->object()->size(), 3u);
  EXPECT_EQ((*v->object())[0].key, "b");
  EXPECT_EQ((*v->object())[1].key, "a");
  EXPECT_EQ(v->find("b")->as_string(), "last");  // a repeated key: the last one counts
  // Taken by index, since find("b") would return the later string and not this array.
  const auto& arr = *(*v->object())[0].value.array();
  EXPECT_EQ(arr[0].as_u64(), 1u);
  EXPECT_EQ(arr[1].as_i64(), -2);
  // Conversions that do not fit return an empty optional: a negative number is not wrapped round
  // to unsigned, and 3.50 below is not cut to 3.
  EXPECT_EQ(arr[1].as_u64(), std::nullopt);
  // A number keeps its source spelling, here with the trailing zero, which lets the writer give it
  // back unchanged.
  EXPECT_EQ(arr[2].number_text(), "3.50");
  EXPECT_EQ(arr[2].as_double(), 3.5);
  EXPECT_EQ(arr[2].as_u64(), std::nullopt);
  EXPECT_EQ(arr[3].as_bool(), true);
  EXPECT_TRUE(arr[4].is_null());
  // Several keys walk down nested objects. A key that is not there, or a value that is no object,
  // gives a null pointer.
  const Value* big = v->find("a", "n");
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->as_u64(), std::nullopt);
  // An exact comparison works because a power of two has an exact double.
  EXPECT_EQ(big->as_double(), 18446744073709551616.0);
  EXPECT_EQ(v->find("a", "missing"), nullptr);
  EXPECT_EQ(arr[0].find("x"), nullptr);
}

TEST(JsonValue, SyntaxErrorsCarryPositionAndCategory) {
  struct Case {
    const char* in;
    const char* text;
    Category category;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0", Category::eof},
      {"[1,2", "EOF while parsing a list at line 1 column 4", Category::eof},
      {"[1,]", "trailing comma at line 1 column 4", Category::syntax},
      {"[1 2]", "expected `,` or `]` at line 1 column 4", Category::syntax},
      {"{\"a\":1,}", "trailing comma at line 1 column 8", Category::syntax},
      {"{\"a\" 1}", "expected `:` at line 1 column 6", Category::syntax},
      {"01", "invalid number at line 1 column 2", Category::syntax},
      {"-x", "invalid number at line 1 column 2", Category::syntax},
      {"1.", "EOF while parsing a value at line 1 column 2", Category::eof},
      {"1e", "invalid number at line 1 column 2", Category::syntax},
      {"1e999", "number out of range at line 1 column 5", Category::syntax},
      {"nul", "EOF while parsing a value at line 1 column 3", Category::eof},
      {"nulL", "expected ident at line 1 column 4", Category::syntax},
      {"\"\\x\"", "invalid escape at line 1 column 3", Category::syntax},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6", Category::eof},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8", Category::syntax},
      {"[\n1,\n x]", "expected value at line 3 column 2", Category::syntax},
      {"{} {}", "trailing characters at line 1 column 4", Category::syntax},
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().text(), c.text) << c.in;
    EXPECT_EQ(v.error().category, c.category) << c.in;
  }
  EXPECT_TRUE(parse("1e-999"));  // too small is zero, not an error
  EXPECT_EQ(parse("1e-999")->as_double(), 0.0);
}

TEST(JsonValue, NestingIsBounded) {
  // 127 levels are the deepest that pass; the 128th opening bracket is refused, which is why the
  // error below is at column 128.
  auto ok = parse(std::string(127, '[') + std::string(127, ']'));
  EXPECT_TRUE(ok);
  auto deep = parse(std::string(100000, '['));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  EXPECT_EQ(deep.error().column, 128u);
  // A second brace stands where a key belongs, so this fails before depth plays a part. Nesting
  // objects takes a key at each level, as in the text built next.
  auto objects = parse(std::string(50000, '{'));
  ASSERT_FALSE(objects);
  EXPECT_EQ(objects.error().message, "key must be a string");
  std::string nested_objects;
  for (int i = 0; i < 1000; ++i) nested_objects += "{\"a\":";
  // The objects are never closed, so the text could not parse anyway. The message shows that the
  // depth limit stops it before the end of input is reached.
  EXPECT_EQ(parse(nested_objects).error().message, "recursion limit exceeded");
}

TEST(JsonValue, DescriptionsOfFoundValues) {
  EXPECT_EQ(plain_float(80.0), "80.0");
  EXPECT_EQ(plain_float(-0.0), "-0.0");
  EXPECT_EQ(plain_float(1e-7), "0.0000001");
  EXPECT_EQ(plain_float(1.5e20), "150000000000000000000.0");
  EXPECT_EQ(plain_float(0.1), "0.1");
  EXPECT_EQ(describe_string("a\"b\\c\n\x01\x7F"
                            "\xC3\xA9"),
            "string \"a\\\"b\\\\c\\n\\u{1}\\u{7f}\xC3\xA9\"");
}

TEST(JsonWriter, ValuesRoundTripCompactly) {
  const char* text = R"({"a":[1,-2,3.50,true,null,"x\n\u0001"],"b":{},"c":[]})";
  auto v = parse(text);
  ASSERT_TRUE(v);
  // Comparing with the source text works because it is already compact and 3.50 keeps its
  // spelling.
  EXPECT_EQ(to_text(*v), text);

  Value built(Value::Object{{"n", Value::unsigned_integer(7)},
                            {"f", Value::real(0.25)},
                            {"bad", Value::real(std::numeric_limits<double>::quiet_NaN())},
                            {"s", "é"},
                            {"l", Value::Array{Value::integer(-3), nullptr, false}}});
  EXPECT_EQ(to_text(built), R"({"n":7,"f":0.25,"bad":null,"s":"é","l":[-3,null,false]})");
}

TEST(JsonWriter, NestedWritersPlaceSeparators) {
  std::string out;
  {
    // A writer adds its closing bracket when it is destroyed, hence the blocks: each inner writer
    // has to end before its parent writes again, and this one before out is compared.
    ObjectWriter o(out);
    write_text_field(o, "a", "x");
    {
      auto inner = o.object("p");
      write_bool_field(inner, "on", true);
      inner.null("none");
    }
    {
      auto list = o.array("l");
      list.string("s");
      { auto e = list.object(); }
      // next() places the comma if one is due and returns the output, so the caller appends the
      // item's text itself.
      list.next() += "1";
    }
    o.raw("r", "[1,2]");
  }
  EXPECT_EQ(out, R"({"a":"x","p":{"on":true,"none":null},"l":["s",{},1],"r":[1,2]})");
}

TEST(JsonWriter, IndentedLayoutPutsEachItemOnItsLine) {
  std::string out;
  {
    // The step is the number of spaces added per nesting level.
    ObjectWriter o(out, Layout{.step = 2});
    write_text_field(o, "a", "x");
    { auto empty = o.object("e"); }
    {
      auto list = o.array("l");
      list.string("s");
      {
        auto e = list.object();
        e.null("none");
      }
      {
        auto nested = list.array();
        nested.next() += "1";
        { auto empty = nested.array(); }
      }
    }
    o.raw("r", "[1,2]");
  }
  // Empty containers stay closed up as {} and [], without a line break inside. Text passed to
  // raw() is copied as it stands, so [1,2] is not spread over lines.
  EXPECT_EQ(out,
            "{\n"
            "  \"a\": \"x\",\n"
            "  \"e\": {},\n"
            "  \"l\": [\n"
            "    \"s\",\n"
            "    {\n"
            "      \"none\": null\n"
            "    },\n"
            "    [\n"
            "      1,\n"
            "      []\n"
            "    ]\n"
            "  ],\n"
            "  \"r\": [1,2]\n"
            "}");
}

}  // namespace
}  // namespace vesk::json
