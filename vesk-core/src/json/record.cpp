#include "json/record.hpp"

namespace vesk::json::detail {

std::string one_of(std::span<const std::string_view> texts) {
  if (texts.empty()) return "nothing";
  if (texts.size() == 1) return fmt::format("`{}`", texts[0]);
  if (texts.size() == 2) return fmt::format("`{}` or `{}`", texts[0], texts[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", texts[i]);
  }
  return out;
}

Result<std::string> read_string(Reader& r, std::string_view expected) {
  auto c = r.skip_ws();
  if (!c) return std::unexpected(r.peek_error(Code::eof_while_parsing_value));
  if (*c != '"') return std::unexpected(r.invalid_type(expected));
  r.eat();
  return r.parse_string();
}

Result<bool> read_bool(Reader& r) {
  auto c = r.skip_ws();
  if (!c) return std::unexpected(r.peek_error(Code::eof_while_parsing_value));
  if (*c == 't' || *c == 'f') {
    r.eat();
    if (auto e = r.parse_ident(*c == 't' ? "rue" : "alse"); !e) return std::unexpected(e.error());
    return *c == 't';
  }
  return std::unexpected(r.invalid_type("a boolean"));
}

Result<std::uint64_t> read_unsigned(Reader& r, std::uint64_t max, std::string_view name) {
  auto c = r.skip_ws();
  if (!c) return std::unexpected(r.peek_error(Code::eof_while_parsing_value));
  Result<Number> n;
  if (*c == '-') {
    r.eat();
    n = r.parse_number(false);
  } else if (*c >= '0' && *c <= '9') {
    n = r.parse_number(true);
  } else {
    return std::unexpected(r.invalid_type(name));
  }
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    case Number::Kind::u64:
      if (n->u <= max) return n->u;
      [[fallthrough]];
    case Number::Kind::i64:
      return std::unexpected(r.fix(Reader::custom(fmt::format("invalid value: {}, expected {}", describe(*n), name))));
    case Number::Kind::f64: break;
  }
  return std::unexpected(r.fix(Reader::custom(fmt::format("invalid type: {}, expected {}", describe(*n), name))));
}

namespace {

// The variant's name: a string that must be one of `texts`.
Result<std::size_t> read_variant_name(Reader& r, std::span<const std::string_view> texts) {
  auto s = read_string(r, "variant identifier");
  if (!s) return std::unexpected(s.error());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The caller casts this index straight to the enumeration, so the order of `texts` must match
    // the enumerator values.
    if (texts[i] == *s) return i;
  }
  return std::unexpected(r.fix(Reader::custom(fmt::format("unknown variant `{}`, expected {}", *s, one_of(texts)))));
}

}  // namespace

Result<std::size_t> read_enum(Reader& r, std::span<const std::string_view> texts) {
  auto c = r.skip_ws();
  if (!c) return std::unexpected(r.peek_error(Code::eof_while_parsing_value));
  if (*c == '"') return read_variant_name(r, texts);
  if (*c != '{') return std::unexpected(r.peek_error(Code::expected_some_value));
  // {"text": null}
  if (auto e = r.enter(); !e) return std::unexpected(e.error());
  r.eat();
  auto i = read_variant_name(r, texts);
  Status st;
  if (i) st = r.parse_colon();
  if (i && st) {
    auto n = r.skip_ws();
    if (!n) {
      st = std::unexpected(r.peek_error(Code::eof_while_parsing_value));
    } else if (*n == 'n') {
      r.eat();
      st = r.parse_ident("ull");
    } else {
      st = std::unexpected(r.invalid_type("unit"));
    }
  }
  r.leave();
  if (!i) return i;
  if (!st) return std::unexpected(st.error());
  auto close = r.skip_ws();
  if (close == '}') {
    r.eat();
    return i;
  }
  return std::unexpected(r.error(close ? Code::expected_some_value : Code::eof_while_parsing_object));
}

Status end_map(Reader& r) {
  auto c = r.skip_ws();
  if (!c) return std::unexpected(r.peek_error(Code::eof_while_parsing_object));
  if (*c == '}') {
    r.eat();
    return {};
  }
  return std::unexpected(r.peek_error(*c == ',' ? Code::trailing_comma : Code::trailing_characters));
}

Status end_seq(Reader& r) {
  auto c = r.skip_ws();
  if (!c) return std::unexpected(r.peek_error(Code::eof_while_parsing_list));
  if (*c == ']') {
    r.eat();
    return {};
  }
  if (*c == ',') {
    r.eat();
    auto n = r.skip_ws();
    return std::unexpected(r.peek_error(n == ']' ? Code::trailing_comma : Code::trailing_characters));
  }
  return std::unexpected(r.peek_error(Code::trailing_characters));
}

Result<bool> next_item(Reader& r, bool& first, bool map) {
  const char close = map ? '}' : ']';
  auto c = r.skip_ws();
  if (!c) return std::unexpected(r.peek_error(map ? Code::eof_while_parsing_object : Code::eof_while_parsing_list));
  if (*c == close) return true;
  if (*c == ',' && !first) {
    r.eat();
    c = r.skip_ws();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(r.peek_error(map ? Code::expected_object_comma_or_end : Code::expected_list_comma_or_end));
  }
  if (!c) return std::unexpected(r.peek_error(Code::eof_while_parsing_value));
  if (*c == close) return std::unexpected(r.peek_error(Code::trailing_comma));
  if (map && *c != '"') return std::unexpected(r.peek_error(Code::key_must_be_a_string));
  return false;
}

}  // namespace vesk::json::detail
