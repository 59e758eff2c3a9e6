/*
 * Looks up embedded files and per-page hash sources through the same seeded perfect index, then
 * decompresses a file or joins a page's sources with the common ones. Each get() decompresses
 * again into a string the caller owns, while find() returns a pointer into the table itself.
 */
#include "ui_assets/ui_assets.hpp"

#include <brotli/decode.h>

#include "ui_assets/key_hash.hpp"

namespace vesk::ui_assets {

namespace {

template <typename Entry>
const Entry* lookup(const PerfectIndex& index, std::span<const Entry> entries, std::string_view key) noexcept {
  // An empty index would otherwise mean a division by zero in the modulo below.
  if (index.slots.empty()) return nullptr;
  const std::int16_t at = index.slots[key_hash(index.seed, key) % index.slots.size()];
  if (at < 0 || static_cast<std::size_t>(at) >= entries.size()) return nullptr;
  const Entry& entry = entries[static_cast<std::size_t>(at)];
  // Only keys known when the seed was picked are free of collisions; an unknown key can land on an
  // occupied slot, so the key itself must match.
  return entry.key == key ? &entry : nullptr;
}

bool ends_with(std::string_view text, std::string_view tail) noexcept {
  // The size check comes first because the unsigned subtraction would wrap for a text shorter than
  // the tail.
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

const UiAsset* UiAssetSet::find(std::string_view key) const noexcept { return lookup(table_index, table, key); }

std::optional<std::string> UiAssetSet::get(std::string_view key) const {
  const UiAsset* asset = find(key);
  if (asset == nullptr) return std::nullopt;
  std::string plain(asset->plain_size, '\0');
  // Goes in as the buffer's capacity and comes back as the bytes produced, so a stream that is too
  // short shows up even when decoding succeeds.
  std::size_t written = plain.size();
  const auto result =
      BrotliDecoderDecompress(asset->data.size(), reinterpret_cast<const std::uint8_t*>(asset->data.data()), &written,
                              reinterpret_cast<std::uint8_t*>(plain.data()));
  // A stream that doesn't give back exactly the recorded bytes is not served at all.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || written != asset->plain_size) return std::nullopt;
  return plain;
}

std::vector<HashSource> UiAssetSet::hash_sources_for(std::string_view html_key) const {
  std::vector<HashSource> sources;
  // A page without an entry of its own still gets the common sources.
  if (const PageHashSources* page = lookup(page_index, page_hash_sources, html_key)) {
    sources.assign(page->sources.begin(), page->sources.end());
  }
  sources.insert(sources.end(), common_hash_sources.begin(), common_hash_sources.end());
  return sources;
}

std::string_view content_type(std::string_view key, std::string_view bytes) noexcept {
  // Extensions are compared case-sensitively and before the bytes, so the font signatures matter
  // only for other keys.
  if (ends_with(key, ".html")) return "text/html";
  if (ends_with(key, ".css")) return "text/css";
  // The JavaScript media type, which module scripts must be served with.
  if (ends_with(key, ".js")) return "text/javascript";
  if (bytes.starts_with("wOF2")) return "font/woff2";
  if (bytes.starts_with("wOFF")) return "font/woff";
  return "application/octet-stream";
}

}  // namespace vesk::ui_assets
