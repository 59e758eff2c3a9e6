// Update versions, the manifest, minisign signatures (with a key made here) and the updater
// against the fake service on loopback.

#include <gtest/gtest.h>
#include <sodium.h>

#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fakes/fake_service.hpp"
#include "app/update.hpp"

namespace vesk::desktop {
namespace {

std::string b64(std::string_view bytes) {
  // The length sodium reports includes the terminating NUL: three bytes need four characters and a
  // buffer of five. The last resize removes that NUL, which would otherwise end up inside the
  // texts built from this.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// A minisign key pair and the files it makes.
struct SigningKey {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  // Eight bytes, the width minisign gives a key id. Key and signature carry it unchanged, so
  // another length would shift the bytes that follow it.
  std::string id;

  // Every object draws a new random pair, so two keys with the same id still differ. sodium_init
  // comes first and returns 1 when the library is already set up, hence the check for not
  // negative. It is an EXPECT because ASSERT can't be used in a constructor.
  explicit SigningKey(std::string key_id = "KEYID-01") : id(std::move(key_id)) {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk.data(), sk.data());
  }

  // The key line holds 42 bytes: 2 for the algorithm, 8 for the id and 32 for the key. It is
  // base64 inside a text file, and the setting is the base64 of that whole file, so a reader has
  // to decode twice.
  std::string public_key_setting() const {
    std::string raw = "Ed" + id + std::string(reinterpret_cast<const char*>(pk.data()), pk.size());
    return b64("untrusted comment: minisign public key\n" + b64(raw) + "\n");
  }

  // Returns the 64 raw signature bytes, which may contain NUL, so the length is passed on
  // explicitly.
  std::string sign(std::string_view message) const {
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         sk.data());
    return std::string(reinterpret_cast<const char*>(sig.data()), sig.size());
  }

  // The base64 of a signature file; `prehashed` signs the BLAKE2b-512 digest ("ED").
  std::string signature_setting(
      std::string_view data, bool prehashed = false,
      std::string trusted = "timestamp:1\tfile:quillforge-vesk_0.1.3_amd64.deb\tversion:0.1.3") const {
    std::string signature;
    if (prehashed) {
      // The longest digest, 64 bytes, is what makes this BLAKE2b-512; a shorter buffer would
      // produce a different hash, not a prefix of this one.
      std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
      crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         nullptr, 0);
      signature = sign(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    } else {
      signature = sign(data);
    }
    // The two-letter tag tells the verifier whether the signature covers the data or its digest;
    // the tags differ in the case of one letter. With the id and the signature the line holds 2 +
    // 8 + 64 = 74 bytes.
    const std::string raw = std::string(prehashed ? "ED" : "Ed") + id + signature;
    // The second signature covers the first one's 64 bytes followed by the comment's text, without
    // the "trusted comment: " label. This ties the comment to this very file.
    const std::string global = sign(signature + trusted);
    return b64("untrusted comment: signature from minisign secret key\n" + b64(raw) + "\ntrusted comment: " + trusted +
               "\n" + b64(global) + "\n");
  }
};

// Numbers compare as numbers, so 0.1.10 is above 0.1.9. A pre-release is below its own release but
// above the release before, a shorter pre-release is below its extension, and a numeric part is
// below a word. The order is total because build metadata, which the SemVer standard ignores,
// decides the last tie.
TEST(SemVerOrder, PrecedenceRules) {
  struct Case {
    const char* a;
    const char* b;
    int expected;  // sign of a <=> b
  };
  const Case cases[] = {
      {"0.1.3", "0.1.2", 1},
      {"0.1.2", "0.1.2", 0},
      {"0.1.10", "0.1.9", 1},
      {"1.0.0", "0.99.99", 1},
      {"0.1.3-beta.1", "0.1.2", 1},
      {"0.1.2-beta.1", "0.1.2", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"1.0.0+b2", "1.0.0+b1", 1},  // build metadata breaks the last tie
  };
  for (const auto& c : cases) {
    auto a = SemVer::parse(c.a), b = SemVer::parse(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    auto order = compare(*a, *b);
    // Brings the ordering down to -1, 0 or 1, so it can be compared with the table and printed.
    const int sign = order < 0 ? -1 : order > 0 ? 1 : 0;
    EXPECT_EQ(sign, c.expected) << c.a << " vs " << c.b;
  }
  // All three numbers are required, leading zeros are refused in the numbers and in a numeric
  // pre-release part, and a dash or plus must be followed by something.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "a.b.c", "1.2.3+"}) {
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
  }
  EXPECT_EQ(SemVer::parse("1.2.3-rc.1+abc")->to_string(), "1.2.3-rc.1+abc");
}

// The entry is filed under update_target(), so it is found on whichever platform the tests run.
// The arguments go into the JSON unescaped and must not contain quotes or backslashes. The default
// signature is a filler, which parsing accepts because it doesn't verify signatures.
std::string manifest(std::string_view version, std::string_view url = "https://example.test/u.bin",
                     std::string_view signature = "c2ln") {
  return std::string(R"({"version":")") + std::string(version) + R"(","notes":"n","platforms":{")" +
         std::string(update_target()) + R"(":{"url":")" + std::string(url) + R"(","signature":")" +
         std::string(signature) + R"("}}})";
}

TEST(Manifest, OffersOnlyHigherVersions) {
  const auto running = *SemVer::parse("0.1.2");
  struct Case {
    // A manifest can be good and still offer nothing. ok says whether it could be read, offered
    // whether it holds a version above the running one.
    std::string text;
    bool ok;
    std::optional<std::string> offered;
  };
  // A leading v is dropped, so "v0.2.0" is offered as "0.2.0". 0.1.2-beta.1 is below the running
  // 0.1.2 and isn't offered, while 0.1.3-beta.1 is. A platform entry that is absent or lacks a
  // signature is an error, not a lack of updates.
  const Case cases[] = {
      {manifest("0.1.3"), true, "0.1.3"},
      {manifest("v0.2.0"), true, "0.2.0"},
      {manifest("0.1.3-beta.1"), true, "0.1.3-beta.1"},
      {manifest("0.1.2"), true, std::nullopt},
      {manifest("0.1.2-beta.1"), true, std::nullopt},
      {manifest("0.0.9"), true, std::nullopt},
      {manifest("0.1.3", "http://example.test/u.bin"), false, std::nullopt},  // not https
      {R"({"version":"0.2.0","platforms":{}})", false, std::nullopt},
      {R"({"version":"0.2.0","platforms":{")" + std::string(update_target()) + R"(":{"url":"https://x.test/a"}}})",
       false, std::nullopt},
      {R"({"version":"later"})", false, std::nullopt},
      {"[]", false, std::nullopt},
      {"{", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_manifest(c.text, update_target(), running);
    // The error is read only when there is no value, since asking an expected that holds a value
    // for its error is undefined.
    ASSERT_EQ(r.has_value(), c.ok) << c.text << (r ? "" : " -> " + r.error());
    if (!r) continue;
    EXPECT_EQ(*r ? std::optional<std::string>((*r)->version) : std::nullopt, c.offered) << c.text;
  }
}

TEST(Minisign, VerifiesAndRefuses) {
  const SigningKey key;
  const SigningKey other("KEYID-02");
  // Shares its id with the first key but not its key bytes, so comparing ids can't refuse its
  // signature; the cryptographic check has to.
  const SigningKey same_id_other_key("KEYID-01");
  const std::string data = "the update file\x01\x02";

  EXPECT_TRUE(verify_minisign(key.public_key_setting(), key.signature_setting(data), data));
  // The verifier isn't told which form it gets; it has to choose by the tag in the signature.
  EXPECT_TRUE(verify_minisign(key.public_key_setting(), key.signature_setting(data, true), data));

  struct Case {
    std::string what;
    std::string key;
    std::string signature;
    std::string data;
  };
  // Each row spoils one part of an otherwise good set of key, signature and data, so a row that
  // passes verification points to the check that was lost.
  const Case cases[] = {
      {"tampered file", key.public_key_setting(), key.signature_setting(data), data + "!"},
      {"another key id", key.public_key_setting(), other.signature_setting(data), data},
      {"same id, another key", key.public_key_setting(), same_id_other_key.signature_setting(data), data},
      {"signature isn't base64", key.public_key_setting(), "%%%", data},
      {"key isn't a key", b64("hello\nworld\n"), key.signature_setting(data), data},
      {"empty signature", key.public_key_setting(), "", data},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(verify_minisign(c.key, c.signature, c.data)) << c.what;
  }

  // The trusted comment is signed too: changing it breaks the signature.
  auto file = key.signature_setting(data, false, "timestamp:1");
  // The decoded bytes are fewer than the base64 characters, so a buffer of the same size is large
  // enough; the resize below cuts it to the real length.
  std::string decoded(file.size(), '\0');
  std::size_t len = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), file.data(),
                              file.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  decoded.resize(len);
  // One digit changes and the length stays, so the file's own signature remains good. Just the
  // second signature can fail, and the exact error text below confirms that it was the one.
  decoded.replace(decoded.find("timestamp:1"), 11, "timestamp:2");
  auto r = verify_minisign(key.public_key_setting(), b64(decoded), data);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the update signature's trusted comment doesn't verify");
}

// An endpoint must be https, except that plain http is accepted for a loopback address, which the
// tests with the fake service rely on. At least one endpoint, a real minisign key and a running
// version that parses are required as well.
TEST(UpdaterSettingsCheck, RefusesWhatCanNotBeTrusted) {
  const SigningKey key;
  EXPECT_TRUE(Updater::build({{"https://example.test/vesk/latest.json"}, key.public_key_setting()}, "0.1.2"));
  EXPECT_TRUE(Updater::build({{"http://127.0.0.1:1/vesk/latest.json"}, key.public_key_setting()}, "0.1.2"));
  EXPECT_FALSE(Updater::build({{"http://example.test/vesk/latest.json"}, key.public_key_setting()}, "0.1.2"));
  EXPECT_FALSE(Updater::build({{}, key.public_key_setting()}, "0.1.2"));
  EXPECT_FALSE(Updater::build({{"https://example.test/x"}, "bm8="}, "0.1.2"));
  EXPECT_FALSE(Updater::build({{"https://example.test/x"}, key.public_key_setting()}, "zero"));
}

// A file signature says nothing about the version a manifest claims for it, so the version comes
// from the signed comment and must equal the offered one exactly, build metadata included. The
// signed file name is returned for use as the package's name.
TEST(SignedComment, BindsTheFileToTheOfferedVersion) {
  struct Case {
    std::string comment;
    std::string offered;
    std::expected<std::string, std::string> expected;
  };
  const std::string file = "quillforge-vesk_0.1.3_amd64.deb";
  // Field names match whole, so "subversion:" isn't taken for "version:". The name must be a plain
  // Debian package name, which rules out a path such as "../../etc/x.deb" that would lead out of
  // the folder the package is written to. A Debian name writes a pre-release with a tilde, so it
  // can differ from the version field.
  const Case cases[] = {
      {"timestamp:1\tfile:" + file + "\tversion:0.1.3", "0.1.3", file},
      {"version:0.1.3 file:" + file, "0.1.3", file},  // any order, spaces apart
      {"file:quillforge-vesk_0.1.3~beta.1_amd64.deb\tversion:0.1.3-beta.1", "0.1.3-beta.1",
       "quillforge-vesk_0.1.3~beta.1_amd64.deb"},
      // A manifest that offers an older signed file as a newer version is refused.
      {"file:" + file + "\tversion:0.1.2", "0.1.3",
       std::unexpected("the update's signature is for version 0.1.2, not for the offered version 0.1.3")},
      {"file:" + file + "\tversion:0.1.3+rebuilt", "0.1.3",
       std::unexpected("the update's signature is for version 0.1.3+rebuilt, not for the offered version 0.1.3")},
      {"timestamp:1\tfile:" + file, "0.1.3", std::unexpected("the update's signature names no version")},
      {"file:" + file + "\tsubversion:0.1.3", "0.1.3", std::unexpected("the update's signature names no version")},
      {"version:0.1.3", "0.1.3", std::unexpected("the update's signature names no file")},
      {"file:../../etc/x.deb version:0.1.3", "0.1.3",
       std::unexpected("the update's signed file name \"../../etc/x.deb\" isn't a Debian package's")},
      {"file:update.bin version:0.1.3", "0.1.3",
       std::unexpected("the update's signed file name \"update.bin\" isn't a Debian package's")},
  };
  for (const auto& c : cases) EXPECT_EQ(signed_package_name(c.comment, c.offered), c.expected) << c.comment;
}

// A missing file reads as empty text, so when the installer didn't run the comparisons below fail
// instead of the helper.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(UpdaterOverHttp, ChecksDownloadsVerifiesAndInstalls) {
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time apart. The folder is cleared
  // first because an ASSERT that fails returns early and skips the removal at the end.
  const fs::path dir = fs::temp_directory_path() / ("vesk-updater-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "tmp");
  const SigningKey key;
  fakes::FakeService svc;
  // 204803 bytes, with an ending unlike the rest, so a download that stops early or loses its tail
  // doesn't compare equal.
  const std::string file = std::string(200 * 1024, 'u') + "end";
  const std::string file_url = svc.base_url() + "/files/quillforge-vesk_0.1.3_amd64.deb";
  svc.script_always("/files/quillforge-vesk_0.1.3_amd64.deb",
                    {.status = 200, .body = file, .content_type = "application/vnd.debian.binary-package"});
  svc.script_always("/vesk/latest.json",
                    {.status = 200, .body = manifest("0.1.3", file_url, key.signature_setting(file))});

  // The installer here copies what it is handed and notes the folder's mode.
  const std::string script =
      "stat -c %a \"$(dirname \"$1\")\" > \"$0/mode\"; basename \"$1\" > \"$0/name\"; "
      "cp \"$1\" \"$0/got\"";
  auto installer =
      std::make_shared<PackageInstaller>(std::vector<std::string>{"sh", "-c", script, dir.string(), "{package}"},
                                         dir / "tmp");
  auto updater =
      Updater::build({{svc.base_url() + "/vesk/latest.json"}, key.public_key_setting()}, "0.1.2", nullptr, installer);
  ASSERT_TRUE(updater) << updater.error();
  // The result is an optional inside an expected: the outer one tells whether the check worked,
  // the inner one whether there is an update. Both are asserted before **offered is used.
  auto offered = updater->check();
  ASSERT_TRUE(offered) << offered.error();
  ASSERT_TRUE(*offered);
  EXPECT_EQ((*offered)->version, "0.1.3");
  auto bytes = updater->download(**offered);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, file);

  auto installed = updater->install(**offered, *bytes);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_text(dir / "got"), file);
  EXPECT_EQ(read_text(dir / "name"), "quillforge-vesk_0.1.3_amd64.deb\n");
  // Mode 700 lets nobody but the owner into the folder while the installer reads the package from
  // it.
  EXPECT_EQ(read_text(dir / "mode"), "700\n");
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));  // the private folder is gone

  // Install verifies again: a changed file, or the file offered as another version, never
  // reaches the installer.
  fs::remove(dir / "got");
  // Only the version changes, while address, signature and bytes stay good. The refusal must
  // therefore come from comparing the version in the signed comment.
  UpdateRecord renamed = **offered;
  renamed.version = "0.1.4";
  struct Refused {
    UpdateRecord update;
    std::string bytes;
    std::string reason;
  };
  // The second row's reason is used again for the download below, so new rows belong at the end.
  const Refused refused[] = {
      {**offered, *bytes + "x", "the update's signature doesn't match the file"},
      {renamed, *bytes, "the update's signature is for version 0.1.3, not for the offered version 0.1.4"},
  };
  for (const auto& r : refused) {
    auto no = updater->install(r.update, r.bytes);
    ASSERT_FALSE(no) << r.reason;
    EXPECT_EQ(no.error(), r.reason);
    EXPECT_FALSE(fs::exists(dir / "got")) << r.reason;
  }
  // Nor is the renamed one downloaded, so the tray never offers it.
  auto not_downloaded = updater->download(renamed);
  ASSERT_FALSE(not_downloaded);
  EXPECT_EQ(not_downloaded.error(), refused[1].reason);

  // A file that doesn't match its signature is never returned.
  UpdateRecord wrong = **offered;
  // A genuine signature by the right key, but over other data: key and id match, and the file's
  // content is what fails.
  wrong.signature = key.signature_setting("something else");
  auto not_matching = updater->download(wrong);
  ASSERT_FALSE(not_matching);
  EXPECT_EQ(not_matching.error(), "the update's signature doesn't match the file");

  // The running version or a newer one: nothing offered.
  auto same = Updater::build({{svc.base_url() + "/vesk/latest.json"}, key.public_key_setting()}, "0.1.3");
  ASSERT_TRUE(same);
  auto none = same->check();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // A manifest that isn't there is a check error naming the status.
  svc.clear_scripts();
  auto missing = updater->check();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("404"), std::string::npos) << missing.error();
  fs::remove_all(dir);
}

// Neither the manifest nor the file is asked of an address the updater wouldn't ask itself when a
// redirect leads there (here a plain-http name that isn't a loopback address, though it reaches
// the same fake).
TEST(UpdaterOverHttp, RedirectsOnlyToAddressesTheUpdaterAccepts) {
  const SigningKey key;
  fakes::FakeService svc;
  const std::string file = "the package";
  // Same port as the fake, so a request sent there would be recorded and the counts of zero below
  // mean something.
  const std::string elsewhere = "http://vesk.localhost:" + std::to_string(svc.port());
  auto moved = [](std::string to) {
    return fakes::ServiceReply{.status = 302, .body = "", .content_type = "text/plain", .headers = {{"Location", to}}};
  };
  // The target holds a good manifest, and the package below is served too. Had the redirects been
  // followed, the check would succeed, so the refusals come from the address alone.
  svc.script_always("/other/latest.json",
                    {.status = 200, .body = manifest("0.1.3", svc.base_url() + "/u.deb", key.signature_setting(file))});
  svc.script_always("/other/u.deb", {.status = 200, .body = file, .content_type = "application/octet-stream"});
  svc.script_always("/vesk/latest.json", moved(elsewhere + "/other/latest.json"));
  svc.script_always("/u.deb", moved(elsewhere + "/other/u.deb"));
  svc.script_always("/here/latest.json", moved(svc.base_url() + "/other/latest.json"));

  auto updater = Updater::build({{svc.base_url() + "/vesk/latest.json"}, key.public_key_setting()}, "0.1.2");
  ASSERT_TRUE(updater);
  auto offered = updater->check();
  ASSERT_FALSE(offered);
  EXPECT_EQ(offered.error(),
            "the update manifest was sent on to " + elsewhere + "/other/latest.json, which isn't https");
  // The refusal has to happen before the request is sent; checking the final address after
  // following the redirect would leave a count of one.
  EXPECT_EQ(svc.requests_to("/other/latest.json").size(), 0u);  // nothing was asked of it

  // A redirect to an address the updater accepts is followed.
  auto here = Updater::build({{svc.base_url() + "/here/latest.json"}, key.public_key_setting()}, "0.1.2");
  ASSERT_TRUE(here);
  auto found = here->check();
  ASSERT_TRUE(found && *found) << (found ? "none" : found.error());
  auto downloaded = here->download(**found);
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error(), "the update download was sent on to " + elsewhere + "/other/u.deb, which isn't https");
  EXPECT_EQ(svc.requests_to("/other/u.deb").size(), 0u);
}

}  // namespace
}  // namespace vesk::desktop
