#pragma once
// Lenient reads of printer answers: a missing member, or one of another type, reads as absent.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace vesk::adapters::jv {

using Value = json::Value;

std::expected<Value, std::string> parse(std::string_view text);

// The member `key` of an object; nullptr when `v` is null, not an object, or has no such key.
const Value* at(const Value* v, std::string_view key);

template <class... Keys>
const Value* path(const Value* v, Keys... keys) {
  ((v = at(v, keys)), ...);
  return v;
}

std::optional<std::string> string(const Value* v);
// Any JSON number, integer or not.
std::optional<double> number(const Value* v);
// A number whose text is an integer that fits in 64 bits unsigned.
std::optional<std::uint64_t> non_negative_integer(const Value* v);
bool is_true(const Value* v);
bool is_object(const Value* v);

}  // namespace vesk::adapters::jv
