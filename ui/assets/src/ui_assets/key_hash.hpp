#pragma once
// The hash of the asset set's perfect lookup. Shared by the build tool, which picks a seed under
// which no two keys meet, and the library, which looks keys up with that seed.

#include <cstdint>
#include <string_view>

namespace vesk::ui_assets {

// FNV-1a over the key, started from a seeded basis, with a final mix so that the low bits used
// as a slot number depend on every byte.
constexpr std::uint64_t key_hash(std::uint64_t seed, std::string_view key) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

}  // namespace vesk::ui_assets
