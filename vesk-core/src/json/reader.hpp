#pragma once
// The strict JSON reader's cursor (RFC 8259). It reads one text from memory, byte by byte,
// and reports every failure as a ReadError whose message and position follow the reading
// rules of our records: the message is a fixed text, the position the line and byte column
// (both from 1) at which reading stopped. Nothing here throws; every input is safe, and
// nesting is bounded (kMaxDepth) so a hostile text can't exhaust the stack.
//
// The DOM (value.hpp) and the record reader (record.hpp) are both built on this cursor.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::json {

enum class Category : std::uint8_t {
  syntax,  // malformed JSON, trailing characters, "expected value"
  eof,     // the text ends before the value is complete
  data,    // well-formed JSON that doesn't fit the record
  io,      // the input itself failed (never for texts in memory)
};

std::string_view to_string(Category c);

struct ReadError {
  std::string message;     // without the position, e.g. "missing field `id`"
  std::size_t line = 0;    // from 1; 0 while the position is not yet known
  std::size_t column = 0;  // bytes from the start of the line (the stop character's column)
  Category category = Category::data;

  // The display text: "{message} at line {line} column {column}" (just the message when the
  // error carries no position, which only happens for io).
  std::string text() const;
  bool operator==(const ReadError&) const = default;
};

// The fixed texts of malformed input.
enum class Code : std::uint8_t {
  eof_while_parsing_list,
  eof_while_parsing_object,
  eof_while_parsing_string,
  eof_while_parsing_value,
  expected_colon,
  expected_list_comma_or_end,
  expected_object_comma_or_end,
  expected_some_ident,
  expected_some_value,
  invalid_escape,
  invalid_number,
  number_out_of_range,
  invalid_unicode_code_point,
  control_character_while_parsing_string,
  key_must_be_a_string,
  lone_leading_surrogate_in_hex_escape,
  trailing_comma,
  trailing_characters,
  unexpected_end_of_hex_escape,
  recursion_limit_exceeded,
};

std::string_view message_of(Code code);
Category category_of(Code code);

// A number as read: an unsigned or negative integer when its text is an integer that fits in
// 64 bits, else a double.
struct Number {
  enum class Kind : std::uint8_t { u64, i64, f64 };
  Kind kind = Kind::u64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  bool operator==(const Number&) const = default;
};

// How a found value is named in "invalid type" messages: "integer `5`", "floating point `80.0`".
std::string describe(const Number& n);
// "string " and the text in double quotes with escapes.
std::string describe_string(std::string_view s);
// A double as a plain decimal, shortest round-trip digits, ".0" when there is no fraction.
std::string plain_float(double v);

template <class T>
using Result = std::expected<T, ReadError>;
using Status = std::expected<void, ReadError>;

class Reader {
 public:
  static constexpr int kMaxDepth = 128;

  explicit Reader(std::string_view text) : s_(text) {}

  // The next byte, without consuming it.
  std::optional<char> peek() const {
    if (i_ < s_.size()) return s_[i_];
    return std::nullopt;
  }
  // Skips space, tab, line feed and carriage return; returns the next byte.
  std::optional<char> skip_ws();
  void eat() { ++i_; }
  std::size_t offset() const { return i_; }
  std::string_view text() const { return s_; }

  // An error placed at the last consumed byte.
  ReadError error(Code code) const;
  // An error placed at the byte that was peeked (the next one).
  ReadError peek_error(Code code) const;
  // A Data error without a position yet; fix() gives it one.
  static ReadError custom(std::string message);
  // Gives an error without a position the current one.
  ReadError fix(ReadError e) const;

  // After 'n', 't' or 'f' was consumed: the rest of the word.
  Status parse_ident(std::string_view rest);
  // At the first digit (positive) or just after the '-' (negative). `text` receives the
  // number's text when given.
  Result<Number> parse_number(bool positive, std::string_view* text = nullptr);
  // The same place and the same syntax errors, but the number is only checked, not converted:
  // a skipped value need only be well-formed, so 1e999 there is no error.
  Status skip_number();
  // After the opening quote was consumed: the unescaped text; the closing quote is consumed.
  Result<std::string> parse_string();
  // Reads and drops one well-formed value of any kind (no depth limit: it keeps its own stack).
  Status ignore_value();
  // After the whole value: only white space may follow.
  Status end();

  // Where a value of another kind was expected: consumes a scalar found there and describes
  // it ("invalid type: integer `5`, expected a string"), positioned after it.
  ReadError invalid_type(std::string_view expected);

  // ':' between a key and its value.
  Status parse_colon();

  // Nesting bound: enter before consuming '[' or '{', leave after the container.
  Status enter();
  void leave() { ++depth_left_; }

 private:
  struct Position {
    std::size_t line;
    std::size_t column;
  };
  Position position_of(std::size_t index) const;
  Status parse_escape(std::string& out);
  Status parse_unicode_escape(std::string& out);
  Result<std::uint16_t> hex4();

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_left_ = kMaxDepth;
};

}  // namespace vesk::json
