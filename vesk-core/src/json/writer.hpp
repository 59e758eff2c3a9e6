#pragma once
// JSON writers: compact (no white space) unless given an indented layout, members in the order
// they are written, texts escaped minimally (quote, backslash, control characters; everything
// else as its UTF-8 bytes). Everything appends to a std::string in memory and cannot fail.
//
//   std::string out;
//   {
//     json::ObjectWriter o(out);
//     json::write_text_field(o, "id", id);
//     json::write_optional_number_field(o, "progress", progress);
//     auto nested = o.object("pairing");   // closes itself at the end of scope
//   }

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/number.hpp"

namespace vesk::json {

class Value;

// A JSON string: \" \\ \b \t \n \f \r, other characters below U+0020 as \u00XX (lower-case hex).
void write_string(std::string& out, std::string_view text);
std::string quote(std::string_view text);

// format_number, or null when `v` is NaN or infinite.
void write_number(std::string& out, double v);
void write_unsigned(std::string& out, std::uint64_t v);

// The value compactly, members in their stored order.
void write_value(std::string& out, const Value& v);
std::string to_text(const Value& v);

class ArrayWriter;

// How a container is laid out. Compact by default; with a `step` above zero, indented: each
// member or element on a line of its own, `step` spaces a level, ": " after a key, an empty
// container as "{}" or "[]". `depth` is the level of the container being written.
struct Layout {
  int step = 0;
  int depth = 0;
  // The layout of a container that is a value inside this one.
  Layout inner() const { return {step, depth + 1}; }
};

// An object being written: "{" at construction, "}" at close() or destruction. It remembers
// whether a member has been written, so each member knows whether a "," goes first.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out, Layout layout = {});
  ~ObjectWriter();
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Writes the separator, the key and ":"; the caller appends the value to the result.
  std::string& key(std::string_view key);
  // A nested object or array as the value of `key`.
  ObjectWriter object(std::string_view key);
  ArrayWriter array(std::string_view key);
  // A member whose value is already JSON text.
  void raw(std::string_view key, std::string_view json_text);
  void null(std::string_view key);

  void close();
  std::string& out() { return *out_; }
  // The layout for a container written as one of this one's values.
  Layout value_layout() const { return layout_.inner(); }

 private:
  std::string* out_;
  Layout layout_;
  bool first_ = true;
  bool closed_ = false;
};

// An array being written: "[" at construction, "]" at close() or destruction.
class ArrayWriter {
 public:
  explicit ArrayWriter(std::string& out, Layout layout = {});
  ~ArrayWriter();
  ArrayWriter(const ArrayWriter&) = delete;
  ArrayWriter& operator=(const ArrayWriter&) = delete;

  // Writes the separator; the caller appends the value to the result.
  std::string& next();
  ObjectWriter object();
  ArrayWriter array();
  void string(std::string_view text);

  void close();
  std::string& out() { return *out_; }
  // The layout for a container written as one of this one's values.
  Layout value_layout() const { return layout_.inner(); }

 private:
  std::string* out_;
  Layout layout_;
  bool first_ = true;
  bool closed_ = false;
};

// Member writers: each appends one member to the object being written.
void write_text_field(ObjectWriter& o, std::string_view key, std::string_view text);
void write_optional_text_field(ObjectWriter& o, std::string_view key, const std::optional<std::string>& text);
void write_bool_field(ObjectWriter& o, std::string_view key, bool flag);
void write_integer_field(ObjectWriter& o, std::string_view key, std::uint64_t value);
// null when absent.
void write_optional_integer_field(ObjectWriter& o, std::string_view key, std::optional<std::uint64_t> value);
// null when absent, NaN or infinite; else format_number.
void write_optional_number_field(ObjectWriter& o, std::string_view key, std::optional<double> value);

}  // namespace vesk::json
