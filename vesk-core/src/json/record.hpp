#pragma once
// Records read from and written to JSON through one field table per record.
//
// A record declares its table once:
//
//   template <> struct vesk::json::Record<api::JobSummary> {
//     static constexpr std::string_view name = "JobSummary";
//     static constexpr auto fields = std::make_tuple(json::req("id", &api::JobSummary::id),
//                                                    json::req("status", &api::JobSummary::status));
//   };
//
// and then `from_json<T>(text)` reads it, `write_record(out, value)` writes it.
//
// Reading rules: a record is an object (keys matched exactly; unknown keys skipped with their
// value, which must be well-formed; a known key twice fails "duplicate field `k`"; the first
// missing required key in table order fails "missing field `k`") or an array of its values in
// table order (too short before a required value: "invalid length i, expected struct R with
// N elements"; too long: "trailing characters"). Fields that are not required take the
// member's initial value when missing. A std::optional member also takes null as absent.
// Texts must be strings; unsigned members take integers in range only; booleans only true or
// false; enumerations (types with an ADL-visible `wire_texts(E)`) one of their wire texts, or
// the object {"text":null}. Every error names the position at which reading stopped.

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace vesk::json {

template <class T>
struct Record;  // specialised per record: `name` and `fields`

template <class C, class M>
struct Field {
  std::string_view key;
  M C::* member;
  bool required;
};

// A key that must be present.
template <class C, class M>
constexpr Field<C, M> req(std::string_view key, M C::* member) {
  return {key, member, true};
}
// A key that may be missing (the member keeps its initial value).
template <class C, class M>
constexpr Field<C, M> opt(std::string_view key, M C::* member) {
  return {key, member, false};
}

template <class T>
concept IsRecord = requires {
  Record<T>::name;
  Record<T>::fields;
};

template <class E>
concept IsWireEnum = std::is_enum_v<E> && requires(E e) {
  { wire_texts(e) } -> std::convertible_to<std::span<const std::string_view>>;
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class Tuple, class F, std::size_t... I>
constexpr void for_each_field(const Tuple& t, F&& f, std::index_sequence<I...>) {
  (f(std::integral_constant<std::size_t, I>{}, std::get<I>(t)), ...);
}
template <class Tuple, class F>
constexpr void for_each_field(const Tuple& t, F&& f) {
  for_each_field(t, std::forward<F>(f), std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <class T>
constexpr std::string_view unsigned_name() {
  if constexpr (sizeof(T) == 1) return "u8";
  if constexpr (sizeof(T) == 2) return "u16";
  if constexpr (sizeof(T) == 4) return "u32";
  return "u64";
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> texts);

Result<std::string> read_string(Reader& r, std::string_view expected);
Result<bool> read_bool(Reader& r);
Result<std::uint64_t> read_unsigned(Reader& r, std::uint64_t max, std::string_view name);
// Index into `texts` of an enumeration value.
Result<std::size_t> read_enum(Reader& r, std::span<const std::string_view> texts);
Status end_map(Reader& r);
Status end_seq(Reader& r);

// The separator step of a sequence or map: true when the container is at its end (closing
// bracket peeked, not consumed); false when a value (or key) stands next.
Result<bool> next_item(Reader& r, bool& first, bool map);

}  // namespace detail

template <class T>
Result<T> read(Reader& r);

namespace detail {

// Reads the value of field `f` at the reader's position into `value`.
template <class T, class F>
Status read_member(Reader& r, T& value, const F& f) {
  using M = std::remove_cvref_t<decltype(value.*(f.member))>;
  auto v = read<M>(r);
  if (!v) return std::unexpected(v.error());
  value.*(f.member) = std::move(*v);
  return {};
}

template <class T>
Result<T> visit_map(Reader& r) {
  constexpr auto& fields = Record<T>::fields;
  constexpr std::size_t kN = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  T value{};
  std::array<bool, kN> seen{};
  bool first = true;
  while (true) {
    auto at_end = next_item(r, first, true);
    if (!at_end) return std::unexpected(at_end.error());
    if (*at_end) break;
    r.eat();  // the key's opening quote
    auto key = r.parse_string();
    if (!key) return std::unexpected(key.error());
    Status st;
    bool matched = false;
    for_each_field(fields, [&](auto index, const auto& f) {
      if (matched || f.key != *key) return;
      matched = true;
      if (seen[index]) {
        st = std::unexpected(Reader::custom(fmt::format("duplicate field `{}`", f.key)));
        return;
      }
      seen[index] = true;
      if (st = r.parse_colon(); !st) return;
      st = read_member(r, value, f);
    });
    if (!matched) {
      if (st = r.parse_colon(); st) st = r.ignore_value();
    }
    if (!st) return std::unexpected(st.error());
  }
  Status missing;
  for_each_field(fields, [&](auto index, const auto& f) {
    if (missing && f.required && !seen[index]) {
      missing = std::unexpected(Reader::custom(fmt::format("missing field `{}`", f.key)));
    }
  });
  if (!missing) return std::unexpected(missing.error());
  return value;
}

template <class T>
Result<T> visit_seq(Reader& r) {
  constexpr auto& fields = Record<T>::fields;
  constexpr std::size_t kN = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  T value{};
  bool first = true;
  Status st;
  for_each_field(fields, [&](auto index, const auto& f) {
    if (!st) return;
    auto at_end = next_item(r, first, false);
    if (!at_end) {
      st = std::unexpected(at_end.error());
      return;
    }
    if (*at_end) {
      if (f.required) {
        st = std::unexpected(Reader::custom(fmt::format("invalid length {}, expected struct {} with {} element{}",
                                                        index(), Record<T>::name, kN, kN == 1 ? "" : "s")));
      }
      return;
    }
    st = read_member(r, value, f);
  });
  if (!st) return std::unexpected(st.error());
  return value;
}

template <class T>
Result<T> read_record(Reader& r) {
  auto c = r.skip_ws();
  if (!c) return std::unexpected(r.peek_error(Code::eof_while_parsing_value));
  Result<T> ret;
  if (*c == '[' || *c == '{') {
    const bool is_seq = *c == '[';
    if (auto e = r.enter(); !e) return std::unexpected(e.error());
    r.eat();
    ret = is_seq ? visit_seq<T>(r) : visit_map<T>(r);
    r.leave();
    // The container is closed even after a failure; the first failure is the one reported.
    auto end = is_seq ? end_seq(r) : end_map(r);
    if (ret && !end) ret = std::unexpected(end.error());
  } else {
    ret = std::unexpected(r.invalid_type(fmt::format("struct {}", Record<T>::name)));
  }
  if (!ret) return std::unexpected(r.fix(std::move(ret.error())));
  return ret;
}

template <class U>
Result<std::vector<U>> read_vector(Reader& r) {
  auto c = r.skip_ws();
  if (!c) return std::unexpected(r.peek_error(Code::eof_while_parsing_value));
  Result<std::vector<U>> ret;
  if (*c == '[') {
    if (auto e = r.enter(); !e) return std::unexpected(e.error());
    r.eat();
    std::vector<U> items;
    bool first = true;
    while (true) {
      auto at_end = next_item(r, first, false);
      if (!at_end) {
        ret = std::unexpected(at_end.error());
        break;
      }
      if (*at_end) {
        ret = std::move(items);
        break;
      }
      auto v = read<U>(r);
      if (!v) {
        ret = std::unexpected(v.error());
        break;
      }
      items.push_back(std::move(*v));
    }
    r.leave();
    auto end = end_seq(r);
    if (ret && !end) ret = std::unexpected(end.error());
  } else {
    ret = std::unexpected(r.invalid_type("a sequence"));
  }
  if (!ret) return std::unexpected(r.fix(std::move(ret.error())));
  return ret;
}

}  // namespace detail

// Reads one value of type T at the reader's position.
template <class T>
Result<T> read(Reader& r) {
  if constexpr (std::is_same_v<T, std::string>) {
    return detail::read_string(r, "a string");
  } else if constexpr (std::is_same_v<T, bool>) {
    return detail::read_bool(r);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    auto v = detail::read_unsigned(r, std::numeric_limits<T>::max(), detail::unsigned_name<T>());
    if (!v) return std::unexpected(v.error());
    return static_cast<T>(*v);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (r.skip_ws() == 'n') {
      r.eat();
      if (auto e = r.parse_ident("ull"); !e) return std::unexpected(e.error());
      return T{};
    }
    auto v = read<typename T::value_type>(r);
    if (!v) return std::unexpected(v.error());
    return T{std::move(*v)};
  } else if constexpr (detail::IsVector<T>::value) {
    return detail::read_vector<typename T::value_type>(r);
  } else if constexpr (IsWireEnum<T>) {
    auto i = detail::read_enum(r, wire_texts(T{}));
    if (!i) return std::unexpected(i.error());
    return static_cast<T>(*i);
  } else if constexpr (IsRecord<T>) {
    return detail::read_record<T>(r);
  } else {
    static_assert(IsRecord<T>, "no JSON form for this type");
  }
}

// Reads one complete JSON text (white space around it allowed) as a T.
template <class T>
Result<T> from_json(std::string_view text) {
  Reader r(text);
  auto v = read<T>(r);
  if (!v) return v;
  if (auto e = r.end(); !e) return std::unexpected(e.error());
  return v;
}

// ---- Writing through the same tables. ----

enum class Absent : std::uint8_t {
  null,  // an absent optional member is written as null
  omit,  // an absent optional member is left out
};

// `layout` lays out the record and the containers inside it (compact by default).
template <class T>
void write_record(std::string& out, const T& value, Absent absent = Absent::null, Layout layout = {});

template <class T>
void write_json_value(std::string& out, const T& v, Absent absent = Absent::null, Layout layout = {}) {
  if constexpr (std::is_same_v<T, std::string>) {
    write_string(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    write_unsigned(out, v);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v) {
      write_json_value(out, *v, absent, layout);
    } else {
      out += "null";
    }
  } else if constexpr (detail::IsVector<T>::value) {
    ArrayWriter a(out, layout);
    for (const auto& item : v) write_json_value(a.next(), item, absent, a.value_layout());
  } else if constexpr (IsWireEnum<T>) {
    auto texts = wire_texts(T{});
    auto i = static_cast<std::size_t>(v);
    write_string(out, i < texts.size() ? texts[i] : std::string_view{});
  } else if constexpr (IsRecord<T>) {
    write_record(out, v, absent, layout);
  } else {
    static_assert(IsRecord<T>, "no JSON form for this type");
  }
}

// The record as an object, members in table order.
template <class T>
void write_record(std::string& out, const T& value, Absent absent, Layout layout) {
  ObjectWriter o(out, layout);
  detail::for_each_field(Record<T>::fields, [&](auto, const auto& f) {
    const auto& m = value.*(f.member);
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (detail::IsOptional<M>::value) {
      if (!m && absent == Absent::omit) return;
    }
    write_json_value(o.key(f.key), m, absent, o.value_layout());
  });
}

template <class T>
std::string to_json(const T& value, Absent absent = Absent::null, Layout layout = {}) {
  std::string out;
  write_json_value(out, value, absent, layout);
  return out;
}

}  // namespace vesk::json
