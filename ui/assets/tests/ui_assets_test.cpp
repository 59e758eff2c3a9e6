// The embedded asset set against the UI build it was made from.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "ui_assets/ui_assets.hpp"

namespace fs = std::filesystem;
using vesk::ui_assets::content_type;
using vesk::ui_assets::Directive;
using vesk::ui_assets::HashSource;
using vesk::ui_assets::ui_asset_set;

namespace {

std::string read_file(const fs::path& path) {
  // A file that can't be opened reads as empty, which then shows up as a mismatch against any
  // non-empty asset.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A missing page becomes an empty string, so callers must check for that before they search it.
std::string page() {
  auto bytes = ui_asset_set().get("/index.html");
  return bytes.value_or("");
}

// Returns the first key in table order that the pattern matches from end to end, or an empty
// string, which is itself no key in the table.
std::string key_matching(const std::regex& pattern) {
  for (const auto& asset : ui_asset_set().table) {
    if (std::regex_match(std::string(asset.key), pattern)) return std::string(asset.key);
  }
  return {};
}

// The eight characters before the extension are matched by shape, so the tests don't depend on the
// file names of one particular build.
std::string bundle_key() { return key_matching(std::regex(R"(/assets/index-[A-Za-z0-9_-]{8}\.js)")); }
std::string sheet_key() { return key_matching(std::regex(R"(/assets/index-[A-Za-z0-9_-]{8}\.css)")); }

std::string sha256_base64(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char text[64] = {};
  // 32 digest bytes become 44 base64 characters; the NUL that EVP_EncodeBlock adds also fits in
  // the buffer and isn't part of the returned count.
  const int written = EVP_EncodeBlock(text, digest, static_cast<int>(length));
  return std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(written));
}

// Collects group 1 of each match, in text order. A pattern without a group yields one empty string
// per match, so only the number of results means anything then.
std::vector<std::string> captures(const std::string& text, const std::regex& pattern) {
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
    found.push_back((*it)[1].str());
  }
  return found;
}

}  // namespace

TEST(UiAssets, HoldsThePageTheBundleTheSheetAndEveryFontFace) {
  const auto& set = ui_asset_set();
  // 56 font files (7 subsets, 4 weights, 2 formats) plus the page, the script and the sheet.
  ASSERT_EQ(set.table.size(), 59u);
  EXPECT_FALSE(bundle_key().empty());
  EXPECT_FALSE(sheet_key().empty());

  const std::regex font(R"(/assets/alegreya-sans-([a-z-]+)-(\d+)-normal-[A-Za-z0-9_-]{8}\.(woff2?))");
  std::set<std::string> faces;
  std::set<std::string> keys;
  for (const auto& asset : set.table) {
    const std::string key(asset.key);
    EXPECT_TRUE(keys.insert(key).second) << "duplicate " << key;
    EXPECT_TRUE(key.starts_with("/")) << key;
    std::smatch m;
    // For example, "latin-ext", "400" and "woff2" in a key give the face "latin-ext 400 woff2";
    // keys that aren't fonts are passed over.
    if (std::regex_match(key, m, font)) faces.insert(m[1].str() + " " + m[2].str() + " " + m[3].str());
  }
  std::set<std::string> expected;
  for (const char* subset : {"cyrillic-ext", "cyrillic", "greek-ext", "greek", "vietnamese", "latin-ext", "latin"}) {
    for (const char* weight : {"400", "500", "700", "800"}) {
      for (const char* format : {"woff2", "woff"}) expected.insert(std::string(subset) + " " + weight + " " + format);
    }
  }
  EXPECT_EQ(faces, expected);
  EXPECT_TRUE(keys.contains("/index.html"));
}

TEST(UiAssets, EveryKeyDecompressesToTheFileOfTheBuild) {
  const fs::path dist = VESK_UI_DIST;
  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    // generic_string puts forward slashes on every platform, so the result has the same form as
    // the table's keys.
    if (entry.is_regular_file()) on_disk.insert("/" + fs::relative(entry.path(), dist).generic_string());
  }
  std::set<std::string> in_table;
  std::size_t stored = 0;
  std::size_t plain = 0;
  for (const auto& asset : ui_asset_set().table) {
    const std::string key(asset.key);
    in_table.insert(key);
    const auto bytes = ui_asset_set().get(key);
    ASSERT_TRUE(bytes.has_value()) << key;
    // The leading slash has to go: joining dist with an absolute path would drop dist and read
    // from the file system's root.
    EXPECT_EQ(*bytes, read_file(dist / key.substr(1))) << key;
    EXPECT_EQ(bytes->size(), asset.plain_size) << key;
    // Compares addresses, so the index must lead back to this very entry and not merely to one
    // with equal contents.
    EXPECT_EQ(ui_asset_set().find(key), &asset) << key;
    stored += asset.data.size();
    plain += asset.plain_size;
    // A font's content says the format its name promises.
    if (key.ends_with(".woff2")) {
      EXPECT_TRUE(bytes->starts_with("wOF2")) << key;
    } else if (key.ends_with(".woff")) {
      EXPECT_TRUE(bytes->starts_with("wOFF")) << key;
    }
  }
  // Equality works both ways: it fails for a build file left out of the table and for a table key
  // with no file behind it.
  EXPECT_EQ(in_table, on_disk);
  // Text shrinks a lot; stored as a whole the set is smaller than the files.
  EXPECT_LT(stored, plain);
  const auto* bundle = ui_asset_set().find(bundle_key());
  ASSERT_NE(bundle, nullptr);
  // The script alone has to shrink to less than half its size.
  EXPECT_LT(bundle->data.size() * 2, bundle->plain_size);
}

TEST(UiAssets, UnknownKeysFindNothing) {
  // Near misses of a real key: no slash, a cut extension, other case, a trailing space, a path
  // with "..". Keys are compared as they stand, with no normalising.
  for (const char* key : {"", "/", "index.html", "/index.htm", "/INDEX.HTML", "/index.html ", "/assets/",
                          "/assets/../index.html", "/favicon.ico"}) {
    EXPECT_EQ(ui_asset_set().find(key), nullptr) << key;
    EXPECT_FALSE(ui_asset_set().get(key).has_value()) << key;
  }
}

TEST(UiAssets, TheHashSourceIsTheBundlesSha256) {
  const auto& set = ui_asset_set();
  // Fatal on failure, since the next line reads element 0.
  ASSERT_EQ(set.common_hash_sources.size(), 1u);
  const HashSource& source = set.common_hash_sources[0];
  EXPECT_EQ(source.directive, Directive::script_src);
  const auto bundle = set.get(bundle_key());
  ASSERT_TRUE(bundle.has_value());
  // The hash covers the decompressed script, not the stored brotli stream.
  EXPECT_EQ(source.text, "'sha256-" + sha256_base64(*bundle) + "'");
  // 8 characters of "'sha256-", 44 of base64 and the closing quote.
  EXPECT_EQ(source.text.size(), 53u);

  ASSERT_EQ(set.page_hash_sources.size(), 1u);
  EXPECT_EQ(set.page_hash_sources[0].key, "/index.html");
  EXPECT_TRUE(set.page_hash_sources[0].sources.empty());
  // The page's policy carries the bundle's source once.
  EXPECT_EQ(set.hash_sources_for("/index.html"), std::vector<HashSource>{source});
}

TEST(UiAssets, EveryReferenceIsAKeyAndEveryKeyIsReferenced) {
  const auto& set = ui_asset_set();
  const std::string html = page();
  ASSERT_FALSE(html.empty());
  // The leading \s keeps the pattern from matching inside a longer attribute name such as
  // data-src.
  const auto page_refs = captures(html, std::regex(R"re(\s(?:src|href)="([^"]*)")re"));
  // Order counts here: the script's reference comes before the sheet's, and the page has no other
  // src or href.
  EXPECT_EQ(page_refs, (std::vector<std::string>{bundle_key(), sheet_key()}));
  EXPECT_NE(html.find(R"(<script type="module" crossorigin src=")" + bundle_key() + "\"></script>"), std::string::npos);
  EXPECT_NE(html.find(R"(<link rel="stylesheet" crossorigin href=")" + sheet_key() + "\">"), std::string::npos);
  EXPECT_NE(html.find(R"(<div id="root"></div>)"), std::string::npos);
  // An inline style block would have no matching hash source, as the set's only source is for
  // scripts.
  EXPECT_EQ(html.find("<style"), std::string::npos);
  EXPECT_EQ(captures(html, std::regex(R"(<script)")).size(), 1u);

  const auto sheet = set.get(sheet_key());
  ASSERT_TRUE(sheet.has_value());
  // Quotes around the address are optional and stay out of the capture: url("/a.woff2") and
  // url(/a.woff2) both give /a.woff2.
  const auto sheet_refs = captures(*sheet, std::regex(R"re(url\(\s*["']?([^"')]+)["']?\s*\))re"));
  EXPECT_EQ(sheet_refs.size(), 56u);

  // Seeded by hand, because no reference leads to the page itself.
  std::set<std::string> referenced = {"/index.html"};
  for (const auto& ref : page_refs) referenced.insert(ref);
  for (const auto& ref : sheet_refs) {
    // find does no path resolving, so the sheet must name its fonts by their full keys.
    EXPECT_NE(set.find(ref), nullptr) << ref;
    referenced.insert(ref);
  }
  std::set<std::string> keys;
  for (const auto& asset : set.table) keys.insert(std::string(asset.key));
  EXPECT_EQ(referenced, keys);

  // The bundle loads nothing further.
  const auto bundle = set.get(bundle_key());
  ASSERT_TRUE(bundle.has_value());
  // A script loaded this way would escape the reference check above, which reads only the page and
  // the sheet.
  EXPECT_EQ(bundle->find("import("), std::string::npos);
  EXPECT_EQ(std::regex_search(*bundle, std::regex(R"(\bimport\s*[\{\*"'])")), false);
}

TEST(UiAssets, ContentTypes) {
  const auto& set = ui_asset_set();
  const std::map<std::string, std::string> expected = {
      {"/index.html", "text/html"},
      {bundle_key(), "text/javascript"},
      {sheet_key(), "text/css"},
  };
  for (const auto& asset : set.table) {
    const std::string key(asset.key);
    const auto bytes = set.get(key).value_or("");
    std::string want;
    // A file of any other kind leaves want empty and fails below, because content_type has a
    // non-empty answer for everything.
    if (expected.contains(key)) want = expected.at(key);
    else if (key.ends_with(".woff2")) want = "font/woff2";
    else if (key.ends_with(".woff")) want = "font/woff";
    EXPECT_EQ(content_type(key, bytes), want) << key;
  }
  // Fonts are typed by what they hold, not by their names.
  EXPECT_EQ(content_type("/assets/a.woff", "wOF2\x00\x01"), "font/woff2");
  // The literal becomes a string_view that ends at its first NUL, so the four signature bytes
  // alone decide the type.
  EXPECT_EQ(content_type("/assets/a.woff2", "wOFF\x00\x01"), "font/woff");
  EXPECT_EQ(content_type("/assets/a.bin", "\x00\x01"), "application/octet-stream");
  // With no bytes to go by, a font's extension alone isn't enough and the generic type is
  // returned.
  EXPECT_EQ(content_type("/assets/a.woff2", ""), "application/octet-stream");
}
