#pragma once
// The web UI carried inside the program: every file of the UI build, brotli-compressed, with the
// script hash sources that the page's security policy needs. Built from the UI's build output at
// compile time; constant, so any thread may read it without a lock.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::ui_assets {

enum class Directive { script_src, style_src };

struct HashSource {
  Directive directive;
  std::string_view text;  // "'sha256-<base64>'"
  bool operator==(const HashSource&) const = default;
};

struct UiAsset {
  std::string_view key;    // "/index.html", "/assets/…"
  std::string_view data;   // one brotli stream
  std::size_t plain_size;  // bytes after decompression
};

// Every UI file, sorted by key.
using UiAssetTable = std::span<const UiAsset>;

struct PageHashSources {
  std::string_view key;
  std::span<const HashSource> sources;
};

// A lookup with no collisions: slot = key_hash(seed, key) % slots.size(), -1 for an empty slot.
struct PerfectIndex {
  std::uint64_t seed;
  std::span<const std::int16_t> slots;
};

struct UiAssetSet {
  UiAssetTable table;
  std::span<const HashSource> common_hash_sources;
  std::span<const PageHashSources> page_hash_sources;
  PerfectIndex table_index;
  PerfectIndex page_index;

  // The entry of `key` (compared exactly), or null.
  const UiAsset* find(std::string_view key) const noexcept;
  // The file's decompressed bytes, or nothing for a key that isn't in the table.
  std::optional<std::string> get(std::string_view key) const;
  // For an HTML file: its own hash sources, then the common ones.
  std::vector<HashSource> hash_sources_for(std::string_view html_key) const;
};

// The set built into this program.
const UiAssetSet& ui_asset_set() noexcept;

// The media type to serve a file with, from its key's extension and, for fonts, from the bytes
// themselves: WOFF2 and WOFF files announce their format in their first four bytes.
std::string_view content_type(std::string_view key, std::string_view bytes) noexcept;

}  // namespace vesk::ui_assets
