/*
 * Produces JSON by appending to one caller-owned string, either from a Value tree or piece by
 * piece through the container writers. key() and next() put down the separator and hand back that
 * same string, and the caller must append exactly one value before the next call. Nested writers
 * share the string with their parent, so an inner one has to be closed before the parent writes
 * again; scopes normally see to that. Commas and closing brackets depend on two flags in each
 * writer.
 */
#include "json/writer.hpp"

#include <fmt/format.h>

#include "json/value.hpp"

namespace vesk::json {

void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the stretch that needs no escape
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned matters: where char is signed, UTF-8 bytes from 0x80 up would be negative, fall
    // below 0x20 and be escaped as control characters.
    auto c = static_cast<unsigned char>(text[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\t': esc = "\\t"; break;
      case '\n': esc = "\\n"; break;
      case '\f': esc = "\\f"; break;
      case '\r': esc = "\\r"; break;
      default:
        // This continues the for loop, not the switch: the byte stays in the pending run and is
        // copied later with its neighbours.
        if (c >= 0x20) continue;
    }
    // Flushes the plain stretch before the escape. For a, line feed, b: at i = 1 "a" is appended,
    // run becomes 2, the escape follows, and "b" is added after the loop.
    out.append(text.substr(run, i - run));
    run = i + 1;
    if (esc) {
      out += esc;
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  out.append(text.substr(run));
  out += '"';
}

std::string quote(std::string_view text) {
  std::string out;
  write_string(out, text);
  return out;
}

void write_number(std::string& out, double v) { out += format_number(v); }

void write_unsigned(std::string& out, std::uint64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

void write_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null: out += "null"; return;
    case Value::Kind::boolean: out += *v.as_bool() ? "true" : "false"; return;
    // Writes the stored text rather than formatting the number again, so 80.0 read from a text
    // goes out as 80.0.
    case Value::Kind::number: out += v.number()->text; return;
    case Value::Kind::string: write_string(out, *v.as_string()); return;
    case Value::Kind::array: {
      // The writer takes the default layout, so a Value comes out compact even inside an indented
      // container. Its destructor adds the bracket on return.
      ArrayWriter a(out);
      for (const auto& item : *v.array()) write_value(a.next(), item);
      return;
    }
    case Value::Kind::object: {
      ObjectWriter o(out);
      for (const auto& m : *v.object()) write_value(o.key(m.key), m.value);
      return;
    }
  }
}

std::string to_text(const Value& v) {
  std::string out;
  write_value(out, v);
  return out;
}

namespace {

// Indented layout only: the line break and indentation before a member or element (`depth` is
// then one more than the container's) or before the closing bracket.
void new_line(std::string& out, const Layout& layout, int depth) {
  // A step of zero or less means compact, and nothing is added. With step 2, members of the
  // outermost container (depth 0) get 2 spaces, those one container further in get 4.
  if (layout.step <= 0) return;
  out += '\n';
  out.append(static_cast<std::size_t>(layout.step) * static_cast<std::size_t>(depth), ' ');
}

}  // namespace

ObjectWriter::ObjectWriter(std::string& out, Layout layout) : out_(&out), layout_(layout) { *out_ += '{'; }
ObjectWriter::~ObjectWriter() { close(); }

std::string& ObjectWriter::key(std::string_view key) {
  if (!first_) *out_ += ',';
  first_ = false;
  new_line(*out_, layout_, layout_.depth + 1);
  write_string(*out_, key);
  *out_ += layout_.step > 0 ? ": " : ":";
  return *out_;
}

// Writers can't be copied or moved; returning the temporary directly builds it in the caller's
// variable, so "}" is written once, when that variable closes.
ObjectWriter ObjectWriter::object(std::string_view k) { return ObjectWriter(key(k), value_layout()); }
ArrayWriter ObjectWriter::array(std::string_view k) { return ArrayWriter(key(k), value_layout()); }
// The text goes in unchecked and unescaped, so it must be one complete JSON value.
void ObjectWriter::raw(std::string_view k, std::string_view json_text) { key(k) += json_text; }
void ObjectWriter::null(std::string_view k) { key(k) += "null"; }

void ObjectWriter::close() {
  if (!closed_) {
    // An empty container gets no line break, which keeps it as "{}". Otherwise the bracket lines
    // up with the container's own level, one step left of its members.
    if (!first_) new_line(*out_, layout_, layout_.depth);
    *out_ += '}';
    // Makes an early close() and the later destructor call add one bracket between them. key()
    // doesn't look at this flag, so no member may be written after closing.
    closed_ = true;
  }
}

ArrayWriter::ArrayWriter(std::string& out, Layout layout) : out_(&out), layout_(layout) { *out_ += '['; }
ArrayWriter::~ArrayWriter() { close(); }

std::string& ArrayWriter::next() {
  if (!first_) *out_ += ',';
  first_ = false;
  new_line(*out_, layout_, layout_.depth + 1);
  return *out_;
}

ObjectWriter ArrayWriter::object() { return ObjectWriter(next(), value_layout()); }
ArrayWriter ArrayWriter::array() { return ArrayWriter(next(), value_layout()); }
void ArrayWriter::string(std::string_view text) { write_string(next(), text); }

void ArrayWriter::close() {
  if (!closed_) {
    if (!first_) new_line(*out_, layout_, layout_.depth);
    *out_ += ']';
    closed_ = true;
  }
}

void write_text_field(ObjectWriter& o, std::string_view key, std::string_view text) { write_string(o.key(key), text); }

void write_optional_text_field(ObjectWriter& o, std::string_view key, const std::optional<std::string>& text) {
  if (text) {
    write_string(o.key(key), *text);
  } else {
    o.null(key);
  }
}

void write_bool_field(ObjectWriter& o, std::string_view key, bool flag) { o.key(key) += flag ? "true" : "false"; }

void write_integer_field(ObjectWriter& o, std::string_view key, std::uint64_t value) {
  write_unsigned(o.key(key), value);
}

void write_optional_integer_field(ObjectWriter& o, std::string_view key, std::optional<std::uint64_t> value) {
  if (value) {
    write_unsigned(o.key(key), *value);
  } else {
    o.null(key);
  }
}

void write_optional_number_field(ObjectWriter& o, std::string_view key, std::optional<double> value) {
  if (value) {
    write_number(o.key(key), *value);
  } else {
    o.null(key);
  }
}

}  // namespace vesk::json
