#include "store/salvage.hpp"

namespace vesk::store {
namespace {

// Reads the container that opens with `open` element by element; `element` reads one (and
// returns its error, if any). Stops at the first fault, keeping what came before.
template <class ReadElement>
Salvaged salvage(std::string_view text, char open, char close, std::string_view kind, json::Code eof, json::Code comma,
                 ReadElement element) {
  Salvaged out;
  json::Reader r(text);
  auto c = r.skip_ws();
  if (!c || *c != open) {
    // Not even the start of the container: nothing to keep. The strict reader says why.
    auto whole = json::parse(text);
    out.fault = whole ? std::string("not an ") + std::string(kind) : whole.error().text();
    return out;
  }
  r.eat();
  bool first = true;
  while (true) {
    auto n = r.skip_ws();
    if (!n) {
      out.fault = r.peek_error(eof).text();
      return out;
    }
    if (*n == close) {
      r.eat();
      break;
    }
    if (!first) {
      if (*n != ',') {
        out.fault = r.peek_error(comma).text();
        return out;
      }
      r.eat();
    }
    first = false;
    if (auto e = element(r, out); e) {
      out.fault = e->text();
      return out;
    }
  }
  if (auto e = r.end(); !e) out.fault = e.error().text();
  return out;
}

}  // namespace

Salvaged salvage_object(std::string_view text) {
  return salvage(text, '{', '}', "object", json::Code::eof_while_parsing_object,
                 json::Code::expected_object_comma_or_end,
                 [](json::Reader& r, Salvaged& out) -> std::optional<json::ReadError> {
                   auto q = r.skip_ws();
                   if (!q || *q != '"') return r.peek_error(json::Code::key_must_be_a_string);
                   r.eat();
                   auto key = r.parse_string();
                   if (!key) return key.error();
                   if (auto colon = r.parse_colon(); !colon) return colon.error();
                   auto value = json::read_value(r);
                   if (!value) return value.error();
                   out.members.push_back(json::Member{std::move(*key), std::move(*value)});
                   return std::nullopt;
                 });
}

Salvaged salvage_array(std::string_view text) {
  return salvage(text, '[', ']', "array", json::Code::eof_while_parsing_list, json::Code::expected_list_comma_or_end,
                 [](json::Reader& r, Salvaged& out) -> std::optional<json::ReadError> {
                   auto value = json::read_value(r);
                   if (!value) return value.error();
                   out.items.push_back(std::move(*value));
                   return std::nullopt;
                 });
}

}  // namespace vesk::store
