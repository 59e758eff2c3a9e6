/*
 * Parses printer answers and reads single values from them. A null pointer gives null, nullopt or
 * false in these readers, so chained lookups need no test between steps.
 */
#include "adapters/json_view.hpp"

namespace vesk::adapters::jv {

std::expected<Value, std::string> parse(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error().text());
  return std::move(*v);
}

const Value* at(const Value* v, std::string_view key) { return v ? v->find(key) : nullptr; }

std::optional<std::string> string(const Value* v) {
  if (!v) return std::nullopt;
  // Builds an owned string, so the result outlives the JSON value.
  if (auto s = v->as_string()) return std::string(*s);
  return std::nullopt;
}

std::optional<double> number(const Value* v) { return v ? v->as_double() : std::nullopt; }

std::optional<std::uint64_t> non_negative_integer(const Value* v) { return v ? v->as_u64() : std::nullopt; }

bool is_true(const Value* v) { return v && v->as_bool() == true; }

bool is_object(const Value* v) { return v && v->is_object(); }

}  // namespace vesk::adapters::jv
