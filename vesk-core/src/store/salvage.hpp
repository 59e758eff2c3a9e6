#pragma once
// What a damaged state file still holds: the whole members of its top-level object, or the
// whole items of its top-level array, in text order, up to the first place the text breaks off
// (a file cut short, junk written over its end).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace vesk::store {

struct Salvaged {
  std::vector<json::Member> members;  // of an object
  std::vector<json::Value> items;     // of an array
  // Why the text isn't one well-formed value of the kind asked for; none when it is.
  std::optional<std::string> fault;
};

// The text as the object it should be.
Salvaged salvage_object(std::string_view text);
// The text as the array it should be.
Salvaged salvage_array(std::string_view text);

}  // namespace vesk::store
