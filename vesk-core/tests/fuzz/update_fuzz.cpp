// The updater's readers on any input. A manifest offers only a higher version, at an address
// the updater may fetch, under the version's own text. A version written out reads back the
// same, and versions compare as an order. A signature made with the update key verifies and
// gives its trusted comment, and stops verifying once a byte of the file or the comment
// changes; no other signature text verifies. A signed package name is always one the
// installer may be handed.
#include <fuzzer/FuzzedDataProvider.h>

#include <sodium.h>

#include <array>
#include <compare>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "app/update.hpp"
#include "linux/deb_installer.hpp"

namespace d = vesk::desktop;

namespace {

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

std::string sign(std::string_view message, const unsigned char* secret) {
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(), secret);
  return sig;
}

// One key for the whole run, as minisign writes it.
struct UpdateKey {
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
  std::string key_id = "\x01\x02\x03\x04\x05\x06\x07\x08";
  std::string public_b64;

  UpdateKey() {
    if (sodium_init() < 0) std::abort();
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pub{};
    crypto_sign_keypair(pub.data(), secret.data());
    const std::string raw = "Ed" + key_id + std::string(reinterpret_cast<const char*>(pub.data()), pub.size());
    public_b64 = base64("untrusted comment: minisign public key\n" + base64(raw) + "\n");
  }

  // A minisign signature file of `data` (prehashed when `prehash`), as base64. The file shows
  // `shown` as its trusted comment; the comment signed is `comment`.
  std::string signature(std::string_view data, std::string_view comment, bool prehash,
                        std::optional<std::string_view> shown = std::nullopt) const {
    std::string sig;
    if (prehash) {
      std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
      crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         nullptr, 0);
      sig = sign(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()), secret.data());
    } else {
      sig = sign(data, secret.data());
    }
    const std::string global = sign(sig + std::string(comment), secret.data());
    return base64("untrusted comment: signature\n" + base64((prehash ? "ED" : "Ed") + key_id + sig) +
                  "\ntrusted comment: " + std::string(shown.value_or(comment)) + "\n" + base64(global) + "\n");
  }
};

const UpdateKey& update_key() {
  static const UpdateKey key;
  return key;
}

d::SemVer version_or_zero(std::string_view text) {
  auto v = d::SemVer::parse(text);
  return v ? *v : d::SemVer{};
}

void check_manifest(FuzzedDataProvider& input) {
  const d::SemVer running = version_or_zero(input.ConsumeRandomLengthString(32));
  const std::string text = input.ConsumeRemainingBytesAsString();
  auto offered = d::parse_manifest(text, d::update_target(), running);
  if (!offered || !*offered) return;
  const auto& record = **offered;
  auto version = d::SemVer::parse(record.version);
  if (!version || d::compare(*version, running) != std::strong_ordering::greater) std::abort();
  if (version->to_string() != record.version) std::abort();
  if (!d::updater_url_allowed(record.url)) std::abort();
}

void check_versions(FuzzedDataProvider& input) {
  const std::string a_text = input.ConsumeRandomLengthString(64);
  const std::string b_text = input.ConsumeRemainingBytesAsString();
  auto a = d::SemVer::parse(a_text);
  auto b = d::SemVer::parse(b_text);
  for (const auto* v : {&a, &b}) {
    if (!*v) continue;
    auto again = d::SemVer::parse((*v)->to_string());
    if (!again || d::compare(*again, **v) != std::strong_ordering::equal) std::abort();
    if (again->to_string() != (*v)->to_string()) std::abort();
  }
  if (a && b) {
    const auto ab = d::compare(*a, *b);
    const auto ba = d::compare(*b, *a);
    if ((ab < 0) != (ba > 0) || (ab == 0) != (ba == 0)) std::abort();
    if ((ab == 0) != (a->to_string() == b->to_string())) std::abort();
  }
}

void check_package_name(std::string_view comment, std::string_view version) {
  auto name = d::signed_package_name(comment, version);
  if (name && !d::valid_package_file_name(*name)) std::abort();
}

void check_signed(FuzzedDataProvider& input) {
  const bool prehash = input.ConsumeBool();
  const auto flip = input.ConsumeIntegral<std::uint32_t>();
  std::string comment = input.ConsumeRandomLengthString(200);
  const std::string data = input.ConsumeRemainingBytesAsString();
  // A comment is one line of the signature file.
  if (comment.find('\n') != std::string::npos || comment.ends_with('\r')) return;
  const UpdateKey& key = update_key();
  const std::string signature = key.signature(data, comment, prehash);

  auto verified = d::verify_minisign(key.public_b64, signature, data);
  if (!verified || *verified != comment) std::abort();
  check_package_name(comment, "1.2.3");

  if (!data.empty()) {
    std::string changed = data;
    changed[flip % changed.size()] ^= static_cast<char>(1 + (flip >> 24) % 255);
    if (d::verify_minisign(key.public_b64, signature, changed)) std::abort();
  }
  if (!comment.empty()) {
    std::string changed = comment;
    auto& c = changed[flip % changed.size()];
    c = c == 'x' ? 'y' : 'x';
    if (d::verify_minisign(key.public_b64, key.signature(data, comment, prehash, changed), data)) std::abort();
  }
}

void check_any_signature(FuzzedDataProvider& input) {
  const std::string file = input.ConsumeRandomLengthString(1000);
  const std::string data = input.ConsumeRemainingBytesAsString();
  if (d::verify_minisign(update_key().public_b64, base64(file), data)) std::abort();
  if (d::verify_minisign(update_key().public_b64, file, data)) std::abort();
  check_package_name(file, data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0: check_manifest(input); break;
    case 1: check_versions(input); break;
    case 2: check_signed(input); break;
    default: check_any_signature(input); break;
  }
  return 0;
}
