#pragma once
// A JSON value in memory (DOM), for the places that read answers leniently (printer status
// answers, probes) or build a value to write. Objects keep their members in text order,
// repeated keys included; find() gives the last one, as a map would.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/reader.hpp"

namespace vesk::json {

struct Member;

class Value {
 public:
  enum class Kind : std::uint8_t { null, boolean, number, string, array, object };
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  // A number keeps its text as written beside the value read from it.
  struct NumberValue {
    Number number;
    std::string text;
    bool operator==(const NumberValue&) const = default;
  };

  // Defined below Member: clang instantiates the variant's constructor where a constructor is
  // defined, and libstdc++'s needs every alternative complete there (g++ defers it).
  Value() = default;
  Value(std::nullptr_t);
  Value(bool b);
  Value(const char* s);
  Value(std::string s);
  Value(std::string_view s);
  Value(Array a);
  Value(Object o);
  Value(NumberValue n);

  static Value unsigned_integer(std::uint64_t u);
  static Value integer(std::int64_t i);
  // Non-finite numbers have no JSON form and become null.
  static Value real(double d);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_number() const { return kind() == Kind::number; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  std::optional<bool> as_bool() const;
  // The text of a string value.
  std::optional<std::string_view> as_string() const;
  // An integer number that fits (no fraction, no exponent in its text).
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  // Any number, as a double.
  std::optional<double> as_double() const;
  // A number's text as written, e.g. "80.0".
  std::optional<std::string_view> number_text() const;
  const NumberValue* number() const { return std::get_if<NumberValue>(&v_); }

  const Array* array() const { return std::get_if<Array>(&v_); }
  Array* array() { return std::get_if<Array>(&v_); }
  const Object* object() const { return std::get_if<Object>(&v_); }
  Object* object() { return std::get_if<Object>(&v_); }

  // The member's value in an object (the last one when the key repeats); nullptr when this
  // is not an object or has no such member.
  const Value* find(std::string_view key) const;
  // A chain of keys: find("a", "b") is find("a")->find("b").
  template <class... Keys>
  const Value* find(std::string_view key, std::string_view next, Keys... rest) const {
    const Value* v = find(key);
    return v ? v->find(next, rest...) : nullptr;
  }

  bool operator==(const Value& other) const;

 private:
  std::variant<std::monostate, bool, NumberValue, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(NumberValue n) : v_(std::move(n)) {}

// Parses one complete JSON text: white space may stand around the value, nothing else.
Result<Value> parse(std::string_view text);

// Reads one value at the reader's position (the building block of parse).
Result<Value> read_value(Reader& r);

}  // namespace vesk::json
