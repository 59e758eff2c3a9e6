/*
 * Builds JSON values from C++ values or from text, and reads them back through typed accessors. A
 * number carries a parsed form and a text side by side, and every factory here fills both so that
 * the accessors and number_text() agree. parse() wraps read_value(), which picks a branch from the
 * first character after white space and calls itself for elements and members. The first error
 * stops the whole read and is handed up unchanged through the nested calls.
 */
#include "json/value.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <ranges>

#include <fmt/format.h>

#include "json/number.hpp"

namespace vesk::json {

Value::Value(Array a) : v_(std::move(a)) {}
Value::Value(Object o) : v_(std::move(o)) {}

Value Value::unsigned_integer(std::uint64_t u) {
  Number n;
  n.kind = Number::Kind::u64;
  n.u = u;
  return Value(NumberValue{n, fmt::format("{}", u)});
}

// Non-negative input takes the u64 kind, as as_u64() accepts no other: integer(5) can be read by
// as_u64() and as_i64(), integer(-5) only by as_i64().
Value Value::integer(std::int64_t i) {
  if (i >= 0) return unsigned_integer(static_cast<std::uint64_t>(i));
  Number n;
  n.kind = Number::Kind::i64;
  n.i = i;
  return Value(NumberValue{n, fmt::format("{}", i)});
}

// The kind stays f64 even for a whole number, so real(2.0) is readable with as_double() but gives
// nullopt from as_u64() and as_i64().
Value Value::real(double d) {
  if (!std::isfinite(d)) return Value();
  Number n;
  n.kind = Number::Kind::f64;
  n.f = d;
  return Value(NumberValue{n, format_number(d)});
}

std::optional<bool> Value::as_bool() const {
  if (auto b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

// The view points into this value's own string, so it must not outlive the value or a change to
// it.
std::optional<std::string_view> Value::as_string() const {
  if (auto s = std::get_if<std::string>(&v_)) return std::string_view(*s);
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const {
  auto n = number();
  if (n && n->number.kind == Number::Kind::u64) return n->number.u;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
  auto n = number();
  if (!n) return std::nullopt;
  if (n->number.kind == Number::Kind::i64) return n->number.i;
  // The bound is tested in unsigned form before the cast: 9223372036854775807 passes,
  // 9223372036854775808 gives nullopt instead of turning negative.
  if (n->number.kind == Number::Kind::u64 &&
      n->number.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(n->number.u);
  }
  return std::nullopt;
}

std::optional<double> Value::as_double() const {
  auto n = number();
  if (!n) return std::nullopt;
  switch (n->number.kind) {
    // Integers above 2^53 may lose their low digits here; 9007199254740993 comes back as
    // 9007199254740992.
    case Number::Kind::u64: return static_cast<double>(n->number.u);
    case Number::Kind::i64: return static_cast<double>(n->number.i);
    case Number::Kind::f64: return n->number.f;
  }
  return std::nullopt;
}

std::optional<std::string_view> Value::number_text() const {
  if (auto n = number()) return std::string_view(n->text);
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
  auto o = object();
  if (!o) return nullptr;
  // Searching from the back makes the last repeat win: in {"a":1,"a":2} the key "a" gives 2. The
  // returned pointer is into the stored vector, so adding or removing members can invalidate it.
  for (const auto& member : std::views::reverse(*o)) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

// Compares stored form, not meaning: number texts count, so 1.0 and 1.00 differ, and so does the
// order of an object's members.
bool Value::operator==(const Value& other) const { return v_ == other.v_; }

Result<Value> read_value(Reader& r) {
  auto c = r.skip_ws();
  if (!c) return std::unexpected(r.peek_error(Code::eof_while_parsing_value));
  switch (*c) {
    case 'n':
      r.eat();
      if (auto e = r.parse_ident("ull"); !e) return std::unexpected(e.error());
      return Value();
    case 't':
      r.eat();
      if (auto e = r.parse_ident("rue"); !e) return std::unexpected(e.error());
      return Value(true);
    case 'f':
      r.eat();
      if (auto e = r.parse_ident("alse"); !e) return std::unexpected(e.error());
      return Value(false);
    case '"': {
      r.eat();
      auto s = r.parse_string();
      if (!s) return std::unexpected(s.error());
      return Value(std::move(*s));
    }
    case '[': {
      // enter() is matched by leave() on the success path alone. An error return skips it, so a
      // reader that has failed shouldn't be used for another value.
      if (auto e = r.enter(); !e) return std::unexpected(e.error());
      r.eat();
      Value::Array items;
      bool first = true;
      while (true) {
        auto n = r.skip_ws();
        if (!n) return std::unexpected(r.peek_error(Code::eof_while_parsing_list));
        if (*n == ']') {
          r.eat();
          break;
        }
        // A comma is looked for only from the second element on. In "[,1]" the comma therefore
        // reaches read_value(), which answers expected_some_value.
        if (!first) {
          if (*n != ',') return std::unexpected(r.peek_error(Code::expected_list_comma_or_end));
          r.eat();
          n = r.skip_ws();
          // If the text ends after the comma, `n` is empty and this comparison is false;
          // read_value() then reports the end of input.
          if (n == ']') return std::unexpected(r.peek_error(Code::trailing_comma));
        }
        first = false;
        auto item = read_value(r);
        if (!item) return item;
        items.push_back(std::move(*item));
      }
      r.leave();
      return Value(std::move(items));
    }
    case '{': {
      if (auto e = r.enter(); !e) return std::unexpected(e.error());
      r.eat();
      Value::Object members;
      bool first = true;
      while (true) {
        auto n = r.skip_ws();
        if (!n) return std::unexpected(r.peek_error(Code::eof_while_parsing_object));
        if (*n == '}') {
          r.eat();
          break;
        }
        if (!first) {
          if (*n != ',') return std::unexpected(r.peek_error(Code::expected_object_comma_or_end));
          r.eat();
          n = r.skip_ws();
        }
        first = false;
        // `n` was read again after a comma and may be empty now, so it is tested before the
        // dereferences below.
        if (!n) return std::unexpected(r.peek_error(Code::eof_while_parsing_value));
        // Reached only after a comma, as in {"a":1,}; the "}" of an empty object was taken above.
        if (*n == '}') return std::unexpected(r.peek_error(Code::trailing_comma));
        if (*n != '"') return std::unexpected(r.peek_error(Code::key_must_be_a_string));
        r.eat();
        auto key = r.parse_string();
        if (!key) return std::unexpected(key.error());
        if (auto e = r.parse_colon(); !e) return std::unexpected(e.error());
        auto value = read_value(r);
        if (!value) return value;
        members.push_back(Member{std::move(*key), std::move(*value)});
      }
      r.leave();
      return Value(std::move(members));
    }
    default: break;
  }
  if (*c == '-' || (*c >= '0' && *c <= '9')) {
    bool positive = *c != '-';
    // The sign is consumed here and passed on as `positive`, so parse_number() starts at the
    // digits.
    if (!positive) r.eat();
    std::string_view text;
    auto n = r.parse_number(positive, &text);
    if (!n) return std::unexpected(n.error());
    return Value(Value::NumberValue{*n, std::string(text)});
  }
  return std::unexpected(r.peek_error(Code::expected_some_value));
}

Result<Value> parse(std::string_view text) {
  Reader r(text);
  auto v = read_value(r);
  if (!v) return v;
  // read_value() stops behind its value, so for "1 2" it succeeds with 1 and this check turns the
  // rest into an error.
  if (auto e = r.end(); !e) return std::unexpected(e.error());
  return v;
}

}  // namespace vesk::json
