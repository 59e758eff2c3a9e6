/*
 * Reads JSON text through one index, i_, that moves over s_, and works out line and column only
 * when an error is built. The parsers for strings, literals and negative numbers start after the
 * caller has eaten the opening quote, first letter or minus sign, while a number without a sign is
 * still whole. ignore_value walks a complete value with a stack of its own, and invalid_type reads
 * a value just to name it in the message. error and peek_error differ by one byte, so the choice
 * between them must match whether the offending byte has been eaten.
 */
#include "json/reader.hpp"

#include "json/writer.hpp"
#include "text/utf8.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace vesk::json {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a number text whose conversion left the double range is too large (else too small):
// the decimal exponent of its first significant digit decides.
bool overflows(std::string_view t) {
  // "123e400" has three integer digits, so lead is 2 and the sum 402 means too large. "0.001e-400"
  // has two zeros after the point, so lead is -3 and the sum -403 means too small.
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  long long lead = 0;  // exponent of the first significant digit, before the e part
  bool found = false;
  long long int_digits = 0;
  while (i < t.size() && is_digit(t[i])) {
    if (!found && t[i] != '0') {
      found = true;
      int_digits = 0;
    }
    if (found) ++int_digits;
    ++i;
  }
  if (found) {
    lead = int_digits - 1;
  } else if (i < t.size() && t[i] == '.') {
    ++i;
    long long zeros = 0;
    while (i < t.size() && t[i] == '0') {
      ++zeros;
      ++i;
    }
    lead = -zeros - 1;
  }
  while (i < t.size() && (is_digit(t[i]) || t[i] == '.')) ++i;
  long long exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    while (i < t.size() && is_digit(t[i])) {
      // Growth stops once the exponent reaches 10^9, so a very long exponent can't overflow the
      // counter; the remaining digits are still stepped over.
      if (exp < 1000000000) exp = exp * 10 + (t[i] - '0');
      ++i;
    }
    if (neg) exp = -exp;
  }
  // The conversion has already failed on range, so the value is either huge or tiny and the sign
  // of the sum is enough to tell which.
  return lead + exp >= 0;
}

}  // namespace

std::string_view to_string(Category c) {
  switch (c) {
    case Category::syntax: return "Syntax";
    case Category::eof: return "Eof";
    case Category::data: return "Data";
    case Category::io: return "Io";
  }
  return "Data";
}

std::string ReadError::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string_view message_of(Code code) {
  switch (code) {
    case Code::eof_while_parsing_list: return "EOF while parsing a list";
    case Code::eof_while_parsing_object: return "EOF while parsing an object";
    case Code::eof_while_parsing_string: return "EOF while parsing a string";
    case Code::eof_while_parsing_value: return "EOF while parsing a value";
    case Code::expected_colon: return "expected `:`";
    case Code::expected_list_comma_or_end: return "expected `,` or `]`";
    case Code::expected_object_comma_or_end: return "expected `,` or `}`";
    case Code::expected_some_ident: return "expected ident";
    case Code::expected_some_value: return "expected value";
    case Code::invalid_escape: return "invalid escape";
    case Code::invalid_number: return "invalid number";
    case Code::number_out_of_range: return "number out of range";
    case Code::invalid_unicode_code_point: return "invalid unicode code point";
    case Code::control_character_while_parsing_string:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::key_must_be_a_string: return "key must be a string";
    case Code::lone_leading_surrogate_in_hex_escape: return "lone leading surrogate in hex escape";
    case Code::trailing_comma: return "trailing comma";
    case Code::trailing_characters: return "trailing characters";
    case Code::unexpected_end_of_hex_escape: return "unexpected end of hex escape";
    case Code::recursion_limit_exceeded: return "recursion limit exceeded";
  }
  return "invalid JSON";
}

Category category_of(Code code) {
  // Input that stopped too early gets its own category, apart from malformed input. A code not
  // listed here, a newly added one included, counts as syntax.
  switch (code) {
    case Code::eof_while_parsing_list:
    case Code::eof_while_parsing_object:
    case Code::eof_while_parsing_string:
    case Code::eof_while_parsing_value: return Category::eof;
    default: return Category::syntax;
  }
}

// For messages: unlike format_number it names the non-finite values and doesn't switch to exponent
// form, so 1e20 prints as 1 followed by twenty zeros and ".0".
std::string plain_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  const auto [negative, digits, exp] = shortest_digits(v);
  std::string out = negative ? "-" : "";
  // digits d1 d2 ... dn mean d1.d2...dn x 10^exp: exp + 1 digits stand before the decimal point.
  append_plain_digits(out, digits, exp + 1);
  return out;
}

std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::u64: return fmt::format("integer `{}`", n.u);
    case Number::Kind::i64: return fmt::format("integer `{}`", n.i);
    case Number::Kind::f64: return fmt::format("floating point `{}`", plain_float(n.f));
  }
  return "number";
}

// Quotes and escapes the text so that a line break or control character in the input can't disturb
// the message it is put into.
std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      // C1 control characters are shown escaped as well.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
      // In UTF-8 these characters are C2 followed by a byte equal to the code point (C2 85 is
      // U+0085). That second byte is consumed here, or it would be written again on its own.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Returns the next character that isn't JSON whitespace without consuming it, or nullopt at the
// end of the text.
std::optional<char> Reader::skip_ws() {
  while (i_ < s_.size()) {
    char c = s_[i_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++i_;
  }
  return std::nullopt;
}

Reader::Position Reader::position_of(std::size_t index) const {
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  for (std::size_t k = 0; k < index && k < s_.size(); ++k) {
    if (s_[k] == '\n') {
      ++line;
      start_of_line = k + 1;
    }
  }
  return {line, index - start_of_line};
}

// For an offending byte that has already been eaten: i_ stands just after it, so the column counts
// it.
ReadError Reader::error(Code code) const {
  auto p = position_of(i_);
  return ReadError{std::string(message_of(code)), p.line, p.column, category_of(code)};
}

// For an offending byte still at i_: one more is added so that the column counts it too. The clamp
// keeps the position inside the text when nothing is left.
ReadError Reader::peek_error(Code code) const {
  auto p = position_of(std::min(s_.size(), i_ + 1));
  return ReadError{std::string(message_of(code)), p.line, p.column, category_of(code)};
}

ReadError Reader::custom(std::string message) { return ReadError{std::move(message), 0, 0, Category::data}; }

// Fills in the current position only when the error has none, so an error that already knows its
// place keeps it. It has to run before i_ moves on to other input.
ReadError Reader::fix(ReadError e) const {
  if (e.line == 0) {
    auto p = position_of(i_);
    e.line = p.line;
    e.column = p.column;
  }
  return e;
}

// The caller has eaten the first letter and passes the rest, such as "ull". What follows the word
// isn't looked at: after "nullx" the 'x' is left for the next step to refuse.
Status Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (i_ >= s_.size()) return std::unexpected(error(Code::eof_while_parsing_value));
    char c = s_[i_++];
    if (c != expected) return std::unexpected(error(Code::expected_some_ident));
  }
  return {};
}

// Checks the JSON number grammar and moves past the number without converting it. A '-' is refused
// here, so the caller must have eaten it.
Status Reader::skip_number() {
  if (i_ >= s_.size()) return std::unexpected(error(Code::eof_while_parsing_value));
  const char first = s_[i_++];
  if (first == '0') {
    // A leading zero must stand alone before the point or exponent: "0" and "0.5" pass, "01"
    // doesn't.
    if (auto n = peek(); n && is_digit(*n)) return std::unexpected(peek_error(Code::invalid_number));
  } else if (first >= '1' && first <= '9') {
    while (peek() && is_digit(*peek())) eat();
  } else {
    return std::unexpected(error(Code::invalid_number));
  }
  if (peek() == '.') {
    eat();
    if (!peek() || !is_digit(*peek())) {
      // "1." at the end of the text is reported as input that stopped early, "1.x" as an invalid
      // number.
      return std::unexpected(peek_error(peek() ? Code::invalid_number : Code::eof_while_parsing_value));
    }
    while (peek() && is_digit(*peek())) eat();
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    auto d = peek();
    if (!d || !is_digit(*d)) {
      // Eating the wrong byte makes error() count it in the column. Unlike after a decimal point,
      // the end of the text is an invalid number here as well.
      if (d) eat();
      return std::unexpected(error(Code::invalid_number));
    }
    while (peek() && is_digit(*peek())) eat();
  }
  return {};
}

Result<Number> Reader::parse_number(bool positive, std::string_view* text) {
  // With positive false the '-' lies just before i_, so the number's text starts one byte back and
  // includes it.
  const std::size_t start = positive ? i_ : i_ - 1;
  if (auto st = skip_number(); !st) return std::unexpected(st.error());
  std::string_view t = s_.substr(start, i_ - start);
  if (text) *text = t;
  const std::string_view digits = positive ? t : t.substr(1);
  const bool is_float = digits.find_first_of(".eE") != std::string_view::npos;
  Number n;
  if (!is_float) {
    std::uint64_t sig = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), sig);
    // Fails for integers above 18446744073709551615, which then go on to the floating-point read
    // below.
    if (ec == std::errc{} && end == digits.data() + digits.size()) {
      if (positive) {
        n.kind = Number::Kind::u64;
        n.u = sig;
        return n;
      }
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (sig == 0 || sig > kMinMagnitude) {
        // -0 and negatives below the 64-bit range are floating point.
        n.kind = Number::Kind::f64;
        // For zero this gives -0.0, keeping a sign that an integer can't hold.
        n.f = -static_cast<double>(sig);
        return n;
      }
      n.kind = Number::Kind::i64;
      // The magnitude 2^63 doesn't fit a signed 64-bit integer, so the minimum is written directly
      // instead of being negated.
      n.i = sig == kMinMagnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(sig);
      return n;
    }
    // Beyond 64 bits: read as a floating-point number.
  }
  n.kind = Number::Kind::f64;
  auto r = std::from_chars(t.data(), t.data() + t.size(), n.f);
  if (r.ec == std::errc::result_out_of_range) {
    if (overflows(t)) return std::unexpected(error(Code::number_out_of_range));
    // A number too small for a double becomes zero with its sign kept, so "-1e-400" reads as -0.0,
    // while "1e400" is an error.
    n.f = positive ? 0.0 : -0.0;
  } else if (r.ec != std::errc{}) {
    return std::unexpected(error(Code::invalid_number));
  }
  return n;
}

Result<std::uint16_t> Reader::hex4() {
  // Relies on i_ not being past the end, since the unsigned difference would wrap.
  if (s_.size() - i_ < 4) {
    i_ = s_.size();
    return std::unexpected(error(Code::eof_while_parsing_string));
  }
  std::uint16_t v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(s_[i_ + static_cast<std::size_t>(k)]);
    if (h < 0) ok = false;
    v = static_cast<std::uint16_t>((v << 4) | (h < 0 ? 0 : h));
  }
  // All four characters are consumed even when one isn't a hex digit, so the error is placed after
  // the whole group.
  i_ += 4;
  if (!ok) return std::unexpected(error(Code::invalid_escape));
  return v;
}

Status Reader::parse_unicode_escape(std::string& out) {
  auto n1 = hex4();
  if (!n1) return std::unexpected(n1.error());
  char32_t cp = *n1;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error(Code::lone_leading_surrogate_in_hex_escape));
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    for (char expected : {'\\', 'u'}) {
      if (i_ >= s_.size()) return std::unexpected(error(Code::eof_while_parsing_string));
      if (s_[i_++] != expected) return std::unexpected(error(Code::unexpected_end_of_hex_escape));
    }
    auto n2 = hex4();
    if (!n2) return std::unexpected(n2.error());
    if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(error(Code::lone_leading_surrogate_in_hex_escape));
    // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*n2 - 0xDC00);
  }
  text::append_utf8(out, cp);
  return {};
}

Status Reader::parse_escape(std::string& out) {
  if (i_ >= s_.size()) return std::unexpected(error(Code::eof_while_parsing_string));
  char c = s_[i_++];
  switch (c) {
    case '"': out += '"'; break;
    case '\\': out += '\\'; break;
    case '/': out += '/'; break;
    case 'b': out += '\b'; break;
    case 'f': out += '\f'; break;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    case 'u': return parse_unicode_escape(out);
    default: return std::unexpected(error(Code::invalid_escape));
  }
  return {};
}

// Starts after the opening quote and, on success, leaves i_ after the closing one.
Result<std::string> Reader::parse_string() {
  std::string out;
  while (true) {
    if (i_ >= s_.size()) return std::unexpected(error(Code::eof_while_parsing_string));
    auto c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      ++i_;
      break;
    }
    if (c == '\\') {
      ++i_;
      if (auto e = parse_escape(out); !e) return std::unexpected(e.error());
      continue;
    }
    if (c < 0x20) {
      ++i_;
      return std::unexpected(error(Code::control_character_while_parsing_string));
    }
    // Copies a run of ordinary bytes in one go. The checks above have ruled out the characters
    // that end a run, so it holds at least one byte and the loop moves on.
    std::size_t j = i_;
    while (j < s_.size() && s_[j] != '"' && s_[j] != '\\' && static_cast<unsigned char>(s_[j]) >= 0x20) ++j;
    out.append(s_.substr(i_, j - i_));
    i_ = j;
  }
  // Raw bytes were copied unchecked, so the finished string is checked once as a whole. The error
  // is therefore placed after the closing quote, not at the bad byte.
  if (!text::valid_utf8(out)) return std::unexpected(error(Code::invalid_unicode_code_point));
  return out;
}

Status Reader::parse_colon() {
  auto c = skip_ws();
  if (!c) return std::unexpected(peek_error(Code::eof_while_parsing_object));
  if (*c != ':') return std::unexpected(peek_error(Code::expected_colon));
  eat();
  return {};
}

Status Reader::enter() {
  if (--depth_left_ == 0) {
    // The level that failed wasn't entered, so its count is given back. With depth_left_ at 3, two
    // nested levels open and the third is refused. After a success, giving the level back is left
    // to the caller.
    ++depth_left_;
    return std::unexpected(peek_error(Code::recursion_limit_exceeded));
  }
  return {};
}

// Nesting is kept in a vector instead of recursion, so depth_left_ plays no part here. Strings are
// fully decoded and checked, but numbers only for their grammar: "1e999" passes, though
// parse_number refuses it.
Status Reader::ignore_value() {
  std::vector<char> open;  // the containers we are inside, innermost last
  auto key_and_colon = [&]() -> Status {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error(Code::eof_while_parsing_object));
    if (*c != '"') return std::unexpected(peek_error(Code::key_must_be_a_string));
    eat();
    if (auto k = parse_string(); !k) return std::unexpected(k.error());
    return parse_colon();
  };
  while (true) {
    // A value is expected here.
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error(Code::eof_while_parsing_value));
    // Turns false when a container with content has just been opened; the next round then reads
    // its first value.
    bool value_done = true;
    switch (*c) {
      case 'n':
        eat();
        if (auto e = parse_ident("ull"); !e) return e;
        break;
      case 't':
        eat();
        if (auto e = parse_ident("rue"); !e) return e;
        break;
      case 'f':
        eat();
        if (auto e = parse_ident("alse"); !e) return e;
        break;
      case '-':
        eat();
        if (auto e = skip_number(); !e) return e;
        break;
      case '"':
        eat();
        if (auto e = parse_string(); !e) return std::unexpected(e.error());
        break;
      case '[':
      case '{': {
        const char kind = *c;
        eat();
        open.push_back(kind);
        auto n = skip_ws();
        // At the end of the text n is empty and matches neither bracket, so the next read, of a
        // key or a value, reports the early end.
        if (n == (kind == '[' ? ']' : '}')) {
          eat();
          open.pop_back();
        } else if (kind == '{') {
          if (auto e = key_and_colon(); !e) return e;
          value_done = false;
        } else {
          value_done = false;
        }
        break;
      }
      default:
        if (is_digit(*c)) {
          if (auto e = skip_number(); !e) return e;
          break;
        }
        return std::unexpected(peek_error(Code::expected_some_value));
    }
    if (!value_done) continue;
    // After a value: close finished containers, or take a comma and go on.
    while (true) {
      // The outermost value is complete. Whatever follows it stays unread.
      if (open.empty()) return {};
      const char top = open.back();
      auto n = skip_ws();
      if (!n) {
        return std::unexpected(peek_error(top == '[' ? Code::eof_while_parsing_list : Code::eof_while_parsing_object));
      }
      if (*n == ',') {
        eat();
        if (top == '{') {
          if (auto e = key_and_colon(); !e) return e;
        }
        // Leaves the inner loop because a value must follow the comma: "[1,]" then fails with
        // "expected value". In an object the key is read first, so a '}' after the comma fails as
        // a key that isn't a string.
        break;
      }
      if (*n == (top == '[' ? ']' : '}')) {
        eat();
        open.pop_back();
        // A closed container is itself a finished value of its parent, so the same checks run
        // again one level up.
        continue;
      }
      return std::unexpected(
          peek_error(top == '[' ? Code::expected_list_comma_or_end : Code::expected_object_comma_or_end));
    }
  }
}

// To be called after the top-level value: anything but whitespace left over is an error.
Status Reader::end() {
  if (skip_ws()) return std::unexpected(peek_error(Code::trailing_characters));
  return {};
}

// Expects i_ on the first character of the value, with whitespace already skipped. Scalars are
// read in full, so a broken one such as "nul" returns its own syntax error instead of a type
// mismatch.
ReadError Reader::invalid_type(std::string_view expected) {
  auto c = peek();
  std::string found;
  if (!c) return peek_error(Code::eof_while_parsing_value);
  switch (*c) {
    case 'n':
      eat();
      if (auto e = parse_ident("ull"); !e) return e.error();
      found = "null";
      break;
    case 't':
      eat();
      if (auto e = parse_ident("rue"); !e) return e.error();
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (auto e = parse_ident("alse"); !e) return e.error();
      found = "boolean `false`";
      break;
    case '-': {
      eat();
      auto n = parse_number(false);
      if (!n) return n.error();
      found = describe(*n);
      break;
    }
    case '"': {
      eat();
      auto s = parse_string();
      if (!s) return s.error();
      found = describe_string(*s);
      break;
    }
    // Containers are named from their bracket alone and not read, so errors inside them don't show
    // up here.
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (is_digit(*c)) {
        auto n = parse_number(true);
        if (!n) return n.error();
        found = describe(*n);
        break;
      }
      return peek_error(Code::expected_some_value);
  }
  // The position is where i_ stands now: after a scalar that was read, but still before the
  // bracket of a container.
  return fix(custom(fmt::format("invalid type: {}, expected {}", found, expected)));
}

}  // namespace vesk::json
