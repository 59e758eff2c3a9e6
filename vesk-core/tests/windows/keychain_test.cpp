// The keychain backend against Wine's real credential store.
#include <windows.h>
#include <wincred.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/keychain_windows.hpp"
#include "store/secrets.hpp"

using vesk::store::KeychainStore;
namespace kw = vesk::store::keychain_windows;

namespace {

// The limit is 2560 bytes of blob, which is 1,280 UTF-16 units of two bytes each.
const std::string kTooLong = "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";

// A get's answer as one comparable text: "<none>", "=" and the value, or "error: " and the text.
std::string read(KeychainStore& store, std::string_view key) {
  auto r = store.get(key);
  if (!r) return "error: " + r.error();
  if (!*r) return "<none>";
  return "=" + **r;
}

// Has to give the same target name as the store does, or the checks and raw writes below would
// look at other entries. EntryHasTheDocumentedShape pins that name with a literal.
std::wstring target_of(const std::wstring& key) { return key + L".Quillforge Vesk"; }

// Asks Windows directly, so a test needn't take the store's word that an entry is there or gone.
// Any failure to read counts as absent.
bool credential_exists(const std::wstring& key) {
  PCREDENTIALW c = nullptr;
  if (!CredReadW(target_of(key).c_str(), CRED_TYPE_GENERIC, 0, &c)) return false;
  CredFree(c);
  return true;
}

// Writes a raw blob under a key's entry, as another program could.
void write_raw(const std::wstring& key, const std::vector<unsigned char>& blob) {
  // The structure takes pointers to writable memory, so the constant arguments are copied first.
  // The copies must live until CredWriteW returns.
  std::wstring target = target_of(key);
  std::wstring user = key;
  std::vector<unsigned char> data = blob;
  CREDENTIALW c{};
  c.Type = CRED_TYPE_GENERIC;
  c.TargetName = target.data();
  c.UserName = user.data();
  // The size is in bytes, which lets a test write an odd number of them.
  c.CredentialBlobSize = static_cast<DWORD>(data.size());
  c.CredentialBlob = data.data();
  c.Persist = CRED_PERSIST_ENTERPRISE;
  // ASSERT_TRUE needs a function that returns void, and on failure it leaves only this helper; the
  // calling test goes on.
  ASSERT_TRUE(CredWriteW(&c, 0)) << GetLastError();
}

// Each test gets its own store object, but the credentials behind it belong to the Windows user
// and outlast the test and the process.
class Keychain : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so one test's entries don't reach the next.
  void TearDown() override {
    // A test that stores under another key has to add it here. Removing a key that has no entry
    // succeeds, so the list can name keys the test never wrote.
    for (const char* key : {"srv/token", "srv/printer/p1", "limit", "odd", "surrogate", "empty"}) {
      (void)store.remove(key);
    }
  }
  KeychainStore store;
};

}  // namespace

TEST_F(Keychain, SetGetRemoveAndMissingKeys) {
  EXPECT_EQ(store.name(), "keychain");
  // The checks below need a clean start, so an entry left over from elsewhere stops the test here.
  ASSERT_EQ(read(store, "srv/token"), "<none>");
  // Removing what isn't there is a success, before the first set as well as after a remove.
  ASSERT_TRUE(store.remove("srv/token").has_value());

  ASSERT_TRUE(store.set("srv/token", "first").has_value());
  EXPECT_EQ(read(store, "srv/token"), "=first");
  ASSERT_TRUE(store.set("srv/token", "second").has_value());  // replaces
  EXPECT_EQ(read(store, "srv/token"), "=second");
  ASSERT_TRUE(store.set("srv/printer/p1", "{\"apiKey\":\"k\"}").has_value());
  EXPECT_EQ(read(store, "srv/printer/p1"), "={\"apiKey\":\"k\"}");

  ASSERT_TRUE(store.remove("srv/token").has_value());
  EXPECT_EQ(read(store, "srv/token"), "<none>");
  EXPECT_FALSE(credential_exists(L"srv/token"));
  ASSERT_TRUE(store.remove("srv/token").has_value());
  // The other entry is untouched.
  EXPECT_EQ(read(store, "srv/printer/p1"), "={\"apiKey\":\"k\"}");
}

TEST_F(Keychain, EntryHasTheDocumentedShape) {
  // The é is two bytes in UTF-8 but one UTF-16 unit, E9 00, so the blob shows which encoding was
  // written.
  ASSERT_TRUE(store.set("srv/token", "t\xc3\xa9").has_value());
  PCREDENTIALW c = nullptr;
  ASSERT_TRUE(CredReadW(L"srv/token.Quillforge Vesk", CRED_TYPE_GENERIC, 0, &c));
  EXPECT_EQ(c->Type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  EXPECT_STREQ(c->UserName, L"srv/token");
  EXPECT_STREQ(c->TargetName, L"srv/token.Quillforge Vesk");
  EXPECT_EQ(c->Persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
  EXPECT_EQ(c->AttributeCount, 0u);
  EXPECT_TRUE(c->TargetAlias == nullptr || c->TargetAlias[0] == L'\0');
  // UTF-16LE code units, no terminator.
  const std::vector<unsigned char> expected = {'t', 0, 0xE9, 0};
  // The size is asserted first, so the comparison below stays inside the blob.
  ASSERT_EQ(c->CredentialBlobSize, expected.size());
  EXPECT_EQ(std::memcmp(c->CredentialBlob, expected.data(), expected.size()), 0);
  CredFree(c);
}

TEST_F(Keychain, TextRoundTrips) {
  const std::vector<std::string> values = {
      "",
      "plain ascii",
      "Gr\xc3\xbc\xc3\x9f"
      "e \xe6\x97\xa5\xe6\x9c\xac",                     // Latin-1 and CJK
      "\xf0\x9f\x96\xa8\xef\xb8\x8f \xf0\x9d\x84\x9e",  // astral plane
      std::string("a\0b", 3),                           // an embedded NUL is a character
  };
  // Every value replaces the one before under the same key. A shorter text after a longer one
  // would show leftover units at its end.
  for (const auto& v : values) {
    ASSERT_TRUE(store.set("srv/token", v).has_value()) << v;
    EXPECT_EQ(read(store, "srv/token"), "=" + std::string(v)) << v;
  }
}

TEST_F(Keychain, SizeLimitInUtf16Units) {
  const std::string astral = "\xf0\x9f\x96\xa8";  // two UTF-16 units
  struct Case {
    std::string value;
    bool fits;
  };
  // 640 characters of two units make 1,280, exactly the limit. One more makes 1,282, as a pair
  // can't be halved to reach 1,281.
  std::string astral_1280, astral_1282;
  for (int i = 0; i < 640; ++i) astral_1280 += astral;
  astral_1282 = astral_1280 + astral;
  const std::vector<Case> cases = {
      {std::string(1280, 'a'), true},
      {std::string(1281, 'a'), false},
      {astral_1280, true},
      {astral_1282, false},
      {std::string(1279, 'a') + astral, false},     // 1,281 units in 1,283 bytes of UTF-8
      {std::string(1279, 'a') + "\xc3\xa9", true},  // 1,280 units in 1,281 bytes of UTF-8
  };
  // The entry is removed before each case, or a value stored by an earlier one would make a
  // refused case look as if it had been written.
  for (const auto& c : cases) {
    (void)store.remove("limit");
    auto r = store.set("limit", c.value);
    if (c.fits) {
      // The streamed text is evaluated only when the assertion fails, which is when there is an
      // error to read.
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(read(store, "limit"), "=" + std::string(c.value));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), kTooLong);
      // Refused before the write: nothing was stored.
      EXPECT_FALSE(credential_exists(L"limit"));
    }
  }
}

TEST_F(Keychain, StoredBlobThatIsNotUtf16) {
  // Three bytes can't be split into two-byte units.
  write_raw(L"odd", {'a', 0, 'b'});
  auto odd = store.get("odd");
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error(), "Data is not UTF-8 encoded");

  // In little-endian order 00 D8 is D800, and the unit after it is a plain b and no low surrogate.
  write_raw(L"surrogate", {'a', 0, 0x00, 0xD8, 'b', 0});  // an unpaired high surrogate
  auto lone = store.get("surrogate");
  ASSERT_FALSE(lone.has_value());
  EXPECT_EQ(lone.error(), "Data is not UTF-8 encoded");

  // An entry with an empty blob reads as the empty text.
  write_raw(L"empty", {});
  EXPECT_EQ(read(store, "empty"), "=");
  // Such entries can still be removed.
  EXPECT_TRUE(store.remove("odd").has_value());
  EXPECT_FALSE(credential_exists(L"odd"));
}

TEST_F(Keychain, ProbeIsOnlyRead) {
  ASSERT_FALSE(credential_exists(L"probe"));
  EXPECT_EQ(read(store, vesk::store::kProbeKey), "<none>");
  // The second read would find an entry if the first had made one.
  EXPECT_EQ(read(store, vesk::store::kProbeKey), "<none>");
  EXPECT_FALSE(credential_exists(L"probe"));
}

TEST_F(Keychain, BadKeysAndValuesAreRefused) {
  // Gives the error text, or "<stored>" if the store took the value, so both outcomes compare as
  // text.
  const auto set_error = [&](std::string_view key, std::string_view value) {
    auto r = store.set(key, value);
    return r ? std::string("<stored>") : r.error();
  };
  // The same broken byte is refused in a value here and in a key on the next line.
  EXPECT_EQ(set_error("srv/token", "bad \xff"), "Data is not UTF-8 encoded");
  EXPECT_EQ(read(store, "bad \xff"), "error: Data is not UTF-8 encoded");
  // One character over the limit for keys. Set and get both refuse it with the same text, while
  // 513 characters pass and are simply not found.
  const std::string long_key(514, 'k');
  const std::string too_long = "Attribute 'user name' is longer than platform limit of 513 chars";
  EXPECT_EQ(set_error(long_key, "v"), too_long);
  EXPECT_EQ(read(store, long_key), "error: " + too_long);
  EXPECT_EQ(read(store, std::string(513, 'k')), "<none>");
}

// Needs no stored entry, so it doesn't use the fixture.
TEST(KeychainErrors, WindowsCodesMapToTheTexts) {
  struct Case {
    unsigned long code;
    std::string text;
  };
  // The named codes come again as plain numbers, which ties the constants to their values. Only
  // the missing logon session counts as no access; a code without a name of its own, such as 5, is
  // given by its number.
  const std::vector<Case> cases = {
      {ERROR_NO_SUCH_LOGON_SESSION, "Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION"},
      {ERROR_BAD_USERNAME, "Platform secure storage failure: Windows ERROR_BAD_USERNAME"},
      {ERROR_INVALID_FLAGS, "Platform secure storage failure: Windows ERROR_INVALID_FLAGS"},
      {ERROR_INVALID_PARAMETER, "Platform secure storage failure: Windows ERROR_INVALID_PARAMETER"},
      {5, "Platform secure storage failure: Windows error code 5"},
      {1312, "Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION"},
      {2202, "Platform secure storage failure: Windows ERROR_BAD_USERNAME"},
      {1004, "Platform secure storage failure: Windows ERROR_INVALID_FLAGS"},
      {87, "Platform secure storage failure: Windows ERROR_INVALID_PARAMETER"},
  };
  for (const auto& c : cases) EXPECT_EQ(kw::error_text(c.code), c.text) << c.code;
}
