/*
 * Builds the status, type and body of the replies the fakes return, leaving other fields at
 * ScriptedAnswer's defaults, and folds text to lower case for comparing.
 */
#pragma once
// Small answer builders the fake printers share.

#include <cctype>
#include <string>
#include <string_view>
#include <utility>

#include "fakes/fake_printers.hpp"

namespace vesk::fakes::answers {

inline std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

inline ScriptedAnswer json_answer(int status, std::string body) {
  ScriptedAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

inline ScriptedAnswer empty_answer(int status) {
  ScriptedAnswer a;
  a.status = status;
  // With body and type both empty, handle sets no content on the response.
  a.content_type.clear();
  return a;
}

inline ScriptedAnswer not_found() { return json_answer(404, R"({"error":"not found"})"); }

}  // namespace vesk::fakes::answers
