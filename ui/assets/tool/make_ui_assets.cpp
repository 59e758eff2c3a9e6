// Turns the UI's build output into the C++ source of the embedded asset set:
//   make_ui_assets <build output folder> <generated .cpp>
// Every file becomes one brotli stream keyed by "/" + its path; every script adds a script-src
// hash source of its SHA-256; every HTML file gets its own (empty) list of page hash sources.

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ui_assets/key_hash.hpp"

namespace fs = std::filesystem;
using vesk::ui_assets::key_hash;

namespace {

struct Fail {
  std::string text;
};

struct File {
  std::string key;
  std::string plain;
  std::string packed;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Fail{"can't read " + path.string()};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw Fail{"can't read " + path.string()};
  return bytes;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::string compress(const std::string& plain, std::string_view key) {
  const BrotliEncoderMode mode = ends_with(key, ".woff") || ends_with(key, ".woff2") ? BROTLI_MODE_FONT
                                 : ends_with(key, ".html") || ends_with(key, ".css") || ends_with(key, ".js")
                                     ? BROTLI_MODE_TEXT
                                     : BROTLI_MODE_GENERIC;
  std::string packed(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
  std::size_t size = packed.size();
  if (packed.empty() || !BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, plain.size(),
                                               reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                                               reinterpret_cast<std::uint8_t*>(packed.data()))) {
    throw Fail{"brotli couldn't compress " + std::string(key)};
  }
  packed.resize(size);
  return packed;
}

std::string sha256_source(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    throw Fail{"SHA-256 failed"};
  }
  unsigned char base64[64] = {};
  const int written = EVP_EncodeBlock(base64, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(base64), static_cast<std::size_t>(written)) + "'";
}

// A C++ string literal holding exactly `bytes`; every byte that isn't plain text is written as a
// three-digit octal escape, so no following digit can extend it.
void write_literal(std::ostream& out, std::string_view bytes) {
  constexpr std::size_t kPerLine = 96;
  out << '"';
  std::size_t column = 0;
  for (unsigned char c : bytes) {
    if (column >= kPerLine) {
      out << "\"\n    \"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
      column += 1;
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\%03o", c);
      out << escaped;
      column += 4;
    }
  }
  out << '"';
}

struct Index {
  std::uint64_t seed;
  std::vector<int> slots;
};

// Finds a seed under which every key has a slot of its own; widens the table if none is found.
Index perfect_index(const std::vector<std::string>& keys) {
  std::size_t size = 4;
  while (size < keys.size() * 4) size *= 2;
  for (int widen = 0; widen < 8; ++widen, size *= 2) {
    for (std::uint64_t seed = 0; seed < 200000; ++seed) {
      std::vector<int> slots(size, -1);
      bool clash = false;
      for (std::size_t i = 0; i < keys.size() && !clash; ++i) {
        int& slot = slots[key_hash(seed, keys[i]) % size];
        clash = slot >= 0;
        slot = static_cast<int>(i);
      }
      if (!clash) return {seed, slots};
    }
  }
  throw Fail{"no perfect hash found for the keys"};
}

void write_index(std::ostream& out, std::string_view name, const Index& index) {
  out << "constexpr std::int16_t " << name << "[] = {";
  for (std::size_t i = 0; i < index.slots.size(); ++i) out << (i % 24 == 0 ? "\n    " : " ") << index.slots[i] << ",";
  out << "\n};\n";
}

std::vector<File> collect(const fs::path& root) {
  std::vector<File> files;
  std::set<std::string> keys;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory()) continue;
    if (!it->is_regular_file() || it->is_symlink()) {
      throw Fail{"not a plain file in the UI build: " + it->path().string()};
    }
    std::string key = "/" + fs::relative(it->path(), root).generic_string();
    if (!keys.insert(key).second) throw Fail{"two files with the key " + key};
    File file{key, read_file(it->path()), {}};
    file.packed = compress(file.plain, file.key);
    files.push_back(std::move(file));
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
  return files;
}

std::string generate(const std::vector<File>& files) {
  std::vector<std::string> keys;
  std::vector<std::string> scripts;
  std::vector<std::string> pages;
  for (const File& file : files) {
    keys.push_back(file.key);
    if (ends_with(file.key, ".js")) scripts.push_back(sha256_source(file.plain));
    if (ends_with(file.key, ".html")) pages.push_back(file.key);
  }
  if (std::find(keys.begin(), keys.end(), "/index.html") == keys.end()) throw Fail{"the UI build has no index.html"};
  if (scripts.empty()) throw Fail{"the UI build has no script"};
  if (files.size() > 0x7fff) throw Fail{"too many files in the UI build"};

  std::ostringstream out;
  out << "// Generated by make_ui_assets from the UI build. Do not edit.\n"
         "#include <cstdint>\n#include \"ui_assets/ui_assets.hpp\"\n\n"
         "namespace vesk::ui_assets {\nnamespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "// " << files[i].key << "\nconstexpr char kData" << i << "[] =\n    ";
    write_literal(out, files[i].packed);
    out << ";\n\n";
  }
  out << "constexpr UiAsset kTable[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "    {";
    write_literal(out, files[i].key);
    out << ", {kData" << i << ", " << files[i].packed.size() << "}, " << files[i].plain.size() << "},\n";
  }
  out << "};\n\nconstexpr HashSource kCommon[] = {\n";
  for (const std::string& source : scripts) {
    out << "    {Directive::script_src, ";
    write_literal(out, source);
    out << "},\n";
  }
  out << "};\n\n";
  // Every page's own list is empty; they all point at the same empty span.
  out << "constexpr PageHashSources kPages[] = {\n";
  for (const std::string& page : pages) {
    out << "    {";
    write_literal(out, page);
    out << ", {}},\n";
  }
  out << "};\n\n";
  const Index table_index = perfect_index(keys);
  const Index page_index = perfect_index(pages);
  write_index(out, "kTableSlots", table_index);
  write_index(out, "kPageSlots", page_index);
  out << "\nconstexpr UiAssetSet kSet{kTable, kCommon, kPages, {" << table_index.seed << "ULL, kTableSlots}, {"
      << page_index.seed << "ULL, kPageSlots}};\n\n"
      << "}  // namespace\n\nconst UiAssetSet& ui_asset_set() noexcept { return kSet; }\n\n"
         "}  // namespace vesk::ui_assets\n";
  return out.str();
}

// Written whole: a temporary file beside the target, flushed to the disk, then renamed over it,
// so an interrupted build never leaves half a source file behind.
void write_whole(const fs::path& target, const std::string& text) {
  const fs::path temp = target.string() + ".tmp";
  std::FILE* out = std::fopen(temp.c_str(), "wb");
  if (out == nullptr) throw Fail{"can't write " + temp.string()};
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0 &&
                       ::fsync(::fileno(out)) == 0;
  if (std::fclose(out) != 0 || !written) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw Fail{"can't write " + temp.string()};
  }
  fs::rename(temp, target);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_ui_assets <UI build folder> <output .cpp>\n");
    return 2;
  }
  try {
    const fs::path root = argv[1];
    if (!fs::is_directory(root)) throw Fail{"no UI build at " + root.string()};
    write_whole(argv[2], generate(collect(root)));
  } catch (const Fail& fail) {
    std::fprintf(stderr, "make_ui_assets: %s\n", fail.text.c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_ui_assets: %s\n", e.what());
    return 1;
  }
  return 0;
}
