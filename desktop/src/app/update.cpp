/*
 * Decides whether a newer release exists, fetches it and lets only bytes signed by the configured
 * key reach the installer. Data runs from the manifest text through parse_manifest into an
 * UpdateRecord, which the caller passes back to download and then to install. Both call
 * verified_package_name, which checks the signature over the bytes and then reads version and file
 * name from the signed comment. The manifest's own version counts only once that comment agrees
 * with it. Updater::build must succeed first: it checks the settings that the const methods rely
 * on, and these keep no state between calls.
 */
#include "app/update.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include <fmt/format.h>
#include <sodium.h>

#include "http/url.hpp"
#include "json/value.hpp"

namespace vesk::desktop {
namespace {

// Empty input gives false, so callers may read s[0] once this holds. The cast is needed because
// isdigit is undefined for negative values, which bytes above 127 become where char is signed.
bool all_digits(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Refusing an empty identifier is what rejects "1.0.0-", "1.0.0+" and "1.0.0-a..b": split hands
// over an empty part for each of them.
bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
}

// Accepts one spelling per value: "0" and "10" pass, while "01", "+1" and "" don't.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A digit run too large for 64 bits, such as 18446744073709551616, ends here as an error instead
  // of wrapping round.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Gives one part more than there are separators, empty ones included: "1..2" gives "1", "" and
// "2", and "" gives a single empty part. The parts are views into `s`, so its storage must outlive
// them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    // On the last round pos is npos and the count is huge; substr cuts it down to what is left.
    parts.push_back(s.substr(start, pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

// False when the library can't start; then nothing can be verified and nothing is accepted.
bool ensure_sodium() {
  // The local static runs sodium_init once, even when several threads arrive together. The library
  // returns 1 when it was already initialised, hence >= 0 and not == 0.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

constexpr std::string_view kNoSodium = "the signature library can't start";

std::optional<std::string> base64_decode(std::string_view text) {
  if (!ensure_sodium()) return std::nullopt;
  // Four characters give at most three bytes, and the extra three cover an incomplete last group:
  // 56 characters get a 45-byte buffer, cut to the decoded length below.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // White space is skipped. Because `end` is passed, the decoder may stop at a foreign character
  // and still report success, so the comparison with the text's end is what refuses trailing junk.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \t\r\n",
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// The lines of a small text file, without their line ends; blank lines dropped.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  for (auto line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

// The id only tells keys apart; the signature checks rest on `key` alone.
struct PublicKey {
  std::array<unsigned char, 8> key_id;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key;
};

// There are two layers of base64: the setting decodes to a two-line file, whose second line
// decodes to 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key.
std::expected<PublicKey, std::string> read_public_key(std::string_view b64) {
  auto file = base64_decode(b64);
  if (!file) return std::unexpected("the update key isn't base64 text");
  auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:")) {
    return std::unexpected("the update key isn't a minisign public key");
  }
  auto raw = base64_decode(lines[1]);
  if (!raw || raw->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || raw->substr(0, 2) != "Ed") {
    return std::unexpected("the update key isn't an Ed25519 minisign public key");
  }
  PublicKey key{};
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, crypto_sign_PUBLICKEYBYTES, key.key.begin());
  return key;
}

// The library takes no length for `sig`, so it must hold crypto_sign_BYTES bytes; verify_with
// checks the sizes before it calls this.
bool verify(const PublicKey& key, std::string_view sig, std::string_view message) {
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     key.key.data()) == 0;
}

// The trusted comment once the file and the comment verify.
std::expected<std::string, std::string> verify_with(const PublicKey& key, std::string_view signature_b64,
                                                    std::string_view data) {
  auto file = base64_decode(signature_b64);
  if (!file) return std::unexpected("the update signature isn't base64 text");
  auto lines = lines_of(*file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  // The four lines are a free comment, the file's signature, the trusted comment and a second
  // signature over that comment.
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted)) {
    return std::unexpected("the update signature isn't a minisign signature");
  }
  auto raw = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // Line two must decode to 2 + 8 + 64 = 74 bytes and line four to 64. The offsets used below
  // depend on these checks.
  if (!raw || raw->size() != 2 + 8 + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES) {
    return std::unexpected("the update signature isn't a minisign signature");
  }
  const std::string_view alg = std::string_view(*raw).substr(0, 2);
  if (alg != "Ed" && alg != "ED") return std::unexpected("the update signature uses an unknown algorithm");
  // Compared first so that a wrong key gets its own message. A matching id proves nothing; the
  // signature check does.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), reinterpret_cast<const unsigned char*>(raw->data() + 2))) {
    return std::unexpected("the update is signed with another key");
  }
  const std::string_view sig = std::string_view(*raw).substr(10);
  bool ok;
  // "ED" signs the 64-byte BLAKE2b digest of the file, "Ed" the file's bytes themselves. The
  // digest length goes into the hash, so a shorter digest wouldn't be a prefix of this one and no
  // signature would match.
  if (alg == "ED") {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    ok = verify(key, sig, std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  } else {
    ok = verify(key, sig, data);
  }
  if (!ok) return std::unexpected("the update's signature doesn't match the file");
  const std::string_view comment = std::string_view(lines[2]).substr(kTrusted.size());
  // The second signature covers the 64 bytes of the first one followed by the comment without its
  // prefix. A comment taken from another signature file therefore fails, and callers can rely on
  // the version and file name in it.
  std::string signed_comment(sig);
  signed_comment += comment;
  if (!verify(key, *global, signed_comment))
    return std::unexpected("the update signature's trusted comment doesn't verify");
  return std::string(comment);
}

// The value of `key` among the comment's "key:value" fields; none when it isn't there.
std::optional<std::string_view> comment_field(std::string_view comment, std::string_view key) {
  std::size_t pos = 0;
  while (pos < comment.size()) {
    while (pos < comment.size() && (comment[pos] == ' ' || comment[pos] == '\t')) ++pos;
    std::size_t end = pos;
    while (end < comment.size() && comment[end] != ' ' && comment[end] != '\t') ++end;
    const std::string_view field = comment.substr(pos, end - pos);
    // The colon must follow the key directly, so "file" doesn't match "filename:x". The first
    // match wins, and "file:" gives an empty value rather than none.
    if (field.size() > key.size() && field.starts_with(key) && field[key.size()] == ':') {
      return field.substr(key.size() + 1);
    }
    pos = end;
  }
  return std::nullopt;
}

}  // namespace

// Peels the text from the back: "1.2.3-rc.1+b-7" loses build "b-7", then pre-release "rc" and "1",
// and leaves the core "1.2.3". The build goes first because it may contain a '-' that would
// otherwise start a pre-release.
std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
    for (auto id : split(v.build, '.')) {
      if (!identifier_chars(id)) return std::nullopt;
    }
  }
  // Only the first '-' separates, so "1.0.0-x-y" has the single identifier "x-y".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : split(text.substr(dash + 1), '.')) {
      // Leading zeros are refused only in all-digit identifiers: "01" fails, "0" and "0a1" pass.
      // The length comparison in compare depends on this.
      if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto a = number(core[0]), b = number(core[1]), c = number(core[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

std::string SemVer::to_string() const {
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  for (std::size_t i = 0; i < pre.size(); ++i) s += (i == 0 ? "-" : ".") + pre[i];
  if (!build.empty()) s += "+" + build;
  return s;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // A version without a pre-release part ranks above one with it.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  // "rc.2" ranks below "rc.10", since one digit is fewer than two; comparing them as text would
  // turn that round.
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const bool an = all_digits(a.pre[i]), bn = all_digits(b.pre[i]);
    if (an && bn) {
      // Numeric identifiers have no leading zeros, so the longer one is the larger.
      if (auto c = a.pre[i].size() <=> b.pre[i].size(); c != 0) return c;
      if (auto c = a.pre[i] <=> b.pre[i]; c != 0) return c;
    } else if (an != bn) {
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a.pre[i] <=> b.pre[i]; c != 0) {
      return c;
    }
  }
  // With all shared identifiers equal, the longer list ranks higher: "rc" comes before "rc.1".
  if (auto c = a.pre.size() <=> b.pre.size(); c != 0) return c;
  // This is plain text order, so build "10" comes before "9". It also means that two versions are
  // equal only when their builds match too, which signed_package_name uses.
  return a.build <=> b.build;
}

std::string_view update_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

std::expected<std::optional<UpdateRecord>, std::string> parse_manifest(std::string_view text, std::string_view target,
                                                                       const SemVer& running) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(fmt::format("the update manifest isn't JSON: {}", doc.error().message));
  if (!doc->is_object()) return std::unexpected("the update manifest isn't a JSON object");
  const auto* version = doc->find("version");
  if (!version || !version->as_string()) return std::unexpected("the update manifest has no version");
  std::string_view version_text = *version->as_string();
  // "v1.2.3" is accepted, but the record gets its version from to_string and so never carries the
  // 'v'.
  if (version_text.starts_with('v')) version_text.remove_prefix(1);
  auto offered = SemVer::parse(version_text);
  if (!offered)
    return std::unexpected(fmt::format("the update manifest's version {} isn't a version", *version->as_string()));
  // Equal and lower versions end here, before the platform entry is looked at, so a program that
  // is up to date gets "no update" even from a manifest without its platform.
  if (compare(*offered, running) != std::strong_ordering::greater) return std::optional<UpdateRecord>{};

  const auto* platform = doc->find("platforms", target);
  if (!platform || !platform->is_object()) {
    return std::unexpected(fmt::format("the update manifest has no entry for {}", target));
  }
  const auto* url = platform->find("url");
  const auto* signature = platform->find("signature");
  if (!url || !url->as_string() || !signature || !signature->as_string()) {
    return std::unexpected(fmt::format("the update manifest's entry for {} needs a url and a signature", target));
  }
  if (!updater_url_allowed(*url->as_string())) {
    return std::unexpected(fmt::format("the update's address {} isn't https", *url->as_string()));
  }
  UpdateRecord record{offered->to_string(), std::string(*url->as_string()), std::string(*signature->as_string()),
                      std::nullopt};
  // Notes of another type are ignored rather than failing the update.
  if (const auto* notes = doc->find("notes"); notes && notes->as_string())
    record.notes = std::string(*notes->as_string());
  return record;
}

std::expected<std::string, std::string> verify_minisign(std::string_view public_key_b64, std::string_view signature_b64,
                                                        std::string_view data) {
  // base64_decode would fail too, but the caller would then blame the key's encoding.
  if (!ensure_sodium()) return std::unexpected(std::string(kNoSodium));
  auto key = read_public_key(public_key_b64);
  if (!key) return std::unexpected(key.error());
  return verify_with(*key, signature_b64, data);
}

std::expected<std::string, std::string> signed_package_name(std::string_view comment,
                                                            std::string_view offered_version) {
  auto version = comment_field(comment, "version");
  if (!version) return std::unexpected("the update's signature names no version");
  auto signed_version = SemVer::parse(*version);
  auto offered = SemVer::parse(offered_version);
  // The comparison includes the build, so a comment for "0.1.3+b1" doesn't cover an offered
  // "0.1.3".
  if (!signed_version || !offered || compare(*signed_version, *offered) != std::strong_ordering::equal) {
    return std::unexpected(fmt::format("the update's signature is for version {}, not for the offered version {}",
                                       *version, offered_version));
  }
  auto file = comment_field(comment, "file");
  if (!file) return std::unexpected("the update's signature names no file");
  if (!valid_package_file_name(*file)) {
    return std::unexpected(fmt::format("the update's signed file name {:?} isn't a Debian package's", *file));
  }
  return std::string(*file);
}

namespace {

// The updater's rule for every address it asks and every one a redirect leads to: https, or
// plain http on a loopback host.
const http::SchemeRule kUpdaterRule{};

// A request that keeps to the updater's rule.
http::Request updater_request(const std::string& url) {
  http::Request req("GET", url);
  // The rule travels with the request, so the client applies it to redirects as well; check and
  // download see a refusal as ErrorKind::refused.
  req.scheme_rule = kUpdaterRule;
  return req;
}

}  // namespace

bool updater_url_allowed(std::string_view text) {
  auto url = http::Url::parse(text);
  return url && kUpdaterRule.check(*url).has_value();
}

std::expected<Updater, std::string> Updater::build(const UpdaterSettings& settings, std::string_view running_version,
                                                   std::shared_ptr<const http::Client> client,
                                                   std::shared_ptr<const PackageInstaller> installer) {
  if (!ensure_sodium()) return std::unexpected(std::string(kNoSodium));
  // Read here only to fail early: the settings keep the text, and each verification reads it
  // again.
  if (auto key = read_public_key(settings.public_key); !key) return std::unexpected(key.error());
  if (settings.endpoints.empty()) return std::unexpected("no update endpoint is configured");
  for (const auto& e : settings.endpoints) {
    if (!updater_url_allowed(e)) return std::unexpected(fmt::format("the update endpoint {} isn't https", e));
  }
  // Parsed before the user agent is put together, so that header gets only letters, digits, '.',
  // '-' and '+' from the version.
  auto running = SemVer::parse(running_version);
  if (!running) return std::unexpected(fmt::format("the running version {} isn't a version", running_version));
  Updater u;
  u.settings_ = settings;
  u.running_ = *running;
  u.client_ = client ? std::move(client)
                     : std::make_shared<const http::Client>(http::ClientOptions{
                           .user_agent = fmt::format("Quillforge-Vesk/{} (linux)", running_version)});
  u.installer_ = installer ? std::move(installer) : std::make_shared<const PackageInstaller>();
  return u;
}

std::expected<std::optional<UpdateRecord>, std::string> Updater::check(const rt::CancellationToken& token) const {
  std::string last_error;
  // Endpoints are asked in order; a refusal, a failed request or a status other than 200 moves on
  // to the next.
  for (const auto& endpoint : settings_.endpoints) {
    http::Request req = updater_request(endpoint);
    req.header("Accept", "application/json");
    req.max_body = kMaxManifestBytes;
    auto resp = client_->send(std::move(req), token);
    if (!resp && resp.error().kind == http::ErrorKind::refused) {
      // Nothing is asked of an address the updater wouldn't ask itself, redirected there or not.
      last_error = fmt::format("the update manifest was sent on to {}, which isn't https", resp.error().refused_url);
      continue;
    }
    if (!resp) {
      last_error = resp.error().text();
      continue;
    }
    if (resp->status != 200) {
      last_error = fmt::format("the update manifest at {} answered with status {}", endpoint, resp->status);
      continue;
    }
    // The first 200 settles the matter: a manifest that doesn't parse is returned as an error,
    // without asking the remaining endpoints.
    return parse_manifest(resp->body, update_target(), running_);
  }
  // build refuses an empty endpoint list, so at least one round has set last_error.
  return std::unexpected(last_error);
}

std::expected<std::string, std::string> Updater::download(const UpdateRecord& update,
                                                          const rt::CancellationToken& token) const {
  if (!updater_url_allowed(update.url))
    return std::unexpected(fmt::format("the update's address {} isn't https", update.url));
  auto stream = client_->open(updater_request(update.url), token);
  if (!stream && stream.error().kind == http::ErrorKind::refused) {
    return std::unexpected(
        fmt::format("the update download was sent on to {}, which isn't https", stream.error().refused_url));
  }
  if (!stream) return std::unexpected(stream.error().text());
  if (stream->status() != 200) {
    return std::unexpected(fmt::format("the update download answered with status {}", stream->status()));
  }
  const std::string too_large = fmt::format("the update is larger than {} bytes", kMaxUpdateBytes);
  // One buffer for the whole file, sized once: the announced length, else the cap (pages that
  // are never written take no memory), so the file is never copied while it grows.
  std::uint64_t announced = 0;
  if (auto length = stream->header("Content-Length")) {
    auto [p, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
    // A length that doesn't read counts as not announced. It is only a hint for the buffer; the
    // loop below enforces the cap.
    if (ec != std::errc() || p != length->data() + length->size()) announced = 0;
    if (announced > kMaxUpdateBytes) return std::unexpected(too_large);
  }
  std::string body;
  body.reserve(announced > 0 ? static_cast<std::size_t>(announced) : kMaxUpdateBytes);
  for (;;) {
    auto chunk = stream->read(std::nullopt, token);
    if (!chunk) return std::unexpected(chunk.error().text());
    if (!*chunk) break;
    // body never exceeds the cap, so the subtraction can't wrap. A file of exactly 536870912 bytes
    // passes; one byte more fails before it is appended.
    if ((*chunk)->size() > kMaxUpdateBytes - body.size()) return std::unexpected(too_large);
    body += **chunk;
  }
  // The name is dropped here; only the success of the check matters. A body cut short fails here
  // too.
  if (auto name = verified_package_name(update, body); !name) return std::unexpected(name.error());
  return body;
}

std::expected<std::string, std::string> Updater::verified_package_name(const UpdateRecord& update,
                                                                       std::string_view bytes) const {
  // The comment is read only after both signatures verify, so no unsigned text decides the version
  // or the name.
  auto comment = verify_minisign(settings_.public_key, update.signature, bytes);
  if (!comment) return std::unexpected(comment.error());
  return signed_package_name(*comment, update.version);
}

std::expected<void, std::string> Updater::install(const UpdateRecord& update, const std::string& bytes) const {
  // The bytes come from the caller, so nothing ties them to the check in download. The name comes
  // from the signed comment, never from the url.
  auto name = verified_package_name(update, bytes);
  if (!name) return std::unexpected(name.error());
  return installer_->install(*name, bytes);
}

}  // namespace vesk::desktop
