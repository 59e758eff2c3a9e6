#include <gtest/gtest.h>

#include "platform/registry.hpp"
#include "platform/registry_memory.hpp"
#include "platform/utf.hpp"

namespace vesk::platform {
namespace {

// Splits each UTF-16 unit low byte first, so U+00E9 becomes E9 00. No terminator is added, which
// leaves the NULs in a case exactly as written. The result always has an even byte count, so the
// odd-length case has to build its value by hand.
RegistryValue raw(std::uint32_t type, std::u16string units) {
  RegistryValue v{type, {}};
  for (char16_t u : units) {
    v.data.push_back(static_cast<std::uint8_t>(u & 0xFF));
    v.data.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return v;
}

TEST(RegistryText, TypesNulsAndBadText) {
  struct Case {
    const char* what;
    RegistryValue value;
    std::optional<std::string> want;
  };
  // Strings with NULs inside are built with an explicit length, because a bare literal would be
  // cut at its first NUL. Trailing NULs are dropped however many there are, while an inner one
  // survives as part of the text.
  const Case cases[] = {
      {"plain text", raw(1, u"C:\\Apps"), "C:\\Apps"},
      {"one trailing NUL", raw(1, std::u16string(u"Orca\0", 5)), "Orca"},
      {"several trailing NULs", raw(1, std::u16string(u"Orca\0\0\0", 7)), "Orca"},
      {"inner NUL kept", raw(1, std::u16string(u"a\0b", 3)), std::string("a\0b", 3)},
      {"expandable text as stored", raw(2, u"%ProgramFiles%\\Orca"), "%ProgramFiles%\\Orca"},
      {"non-ASCII text", raw(1, u"Caf\u00e9 \U0001F600"), "Caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"empty text", raw(1, u""), ""},
      {"DWORD is not text", RegistryValue{4, {1, 0, 0, 0}}, std::nullopt},
      {"binary is not text", raw(3, u"Orca"), std::nullopt},
      {"multi-string is not text", raw(7, std::u16string(u"a\0b\0\0", 5)), std::nullopt},
      {"lone surrogate", raw(1, u"bad \xD800 unit"), std::nullopt},
      {"odd byte count", RegistryValue{1, {'a', 0, 'b'}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registry_text(c.value), c.want) << c.what;
  }
}

TEST(RegistryText, TextValueRoundTrips) {
  auto v = registry_text_value("Bambu Studio \u00e9", RegistryType::expand_sz);
  EXPECT_EQ(v.type, 2u);
  // Must stop the test on failure: with fewer than two bytes the indexes below would wrap around.
  // The two zero bytes are one UTF-16 NUL, which registry_text() strips again on the way back.
  ASSERT_GE(v.data.size(), 2u);
  EXPECT_EQ(v.data[v.data.size() - 1], 0);
  EXPECT_EQ(v.data[v.data.size() - 2], 0);
  EXPECT_EQ(registry_text(v), "Bambu Studio \u00e9");
}

TEST(MemoryRegistry, OpensCaseInsensitivelyAndEnumeratesInOrder) {
  MemoryRegistry reg;
  reg.add_key(RegistryRoot::current_user, u"Software\\Uninstall\\Zed");
  reg.add_key(RegistryRoot::current_user, u"Software\\Uninstall\\Alpha");
  reg.set_text(RegistryRoot::current_user, u"Software\\Uninstall\\Alpha", u"DisplayName", "Alpha App");
  reg.set_text(RegistryRoot::current_user, u"Software\\Uninstall\\Alpha", u"", "default");

  // Only the two deeper keys were added, so opening their parent shows that add_key also brings
  // the keys above it into being.
  auto key = reg.open(RegistryRoot::current_user, u"software\\UNINSTALL");
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)->subkey_count(), 2u);
  EXPECT_EQ((*key)->subkey_name(0), u"Zed");
  EXPECT_EQ((*key)->subkey_name(1), u"Alpha");
  EXPECT_FALSE((*key)->subkey_name(2));

  auto alpha = (*key)->open_subkey(u"alpha");
  ASSERT_TRUE(alpha);
  EXPECT_EQ(registry_text(*(*alpha)->value(u"displayname")), "Alpha App");
  EXPECT_EQ(registry_text(*(*alpha)->value(u"")), "default");
  EXPECT_FALSE((*alpha)->value(u"InstallLocation"));

  // The other root is separate.
  EXPECT_FALSE(reg.open(RegistryRoot::local_machine, u"Software\\Uninstall"));
  EXPECT_FALSE(reg.open(RegistryRoot::current_user, u"Software\\Missing"));
}

TEST(MemoryRegistry, EnumerationFailureAndDeniedKeys) {
  MemoryRegistry reg;
  for (auto name : {u"A", u"B", u"C"}) reg.add_key(RegistryRoot::local_machine, std::u16string(u"K\\") + name);
  // Index 1 is B, since names come back in insertion order. The failure touches only that name:
  // the count stays 3, C is still listed after it, and B itself still opens. A is the reverse
  // case, listed but refused on opening.
  reg.fail_enumeration_at(RegistryRoot::local_machine, u"K", 1);
  reg.deny_open(RegistryRoot::local_machine, u"K\\A");
  auto key = reg.open(RegistryRoot::local_machine, u"K");
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)->subkey_count(), 3u);
  EXPECT_EQ((*key)->subkey_name(0), u"A");
  ASSERT_FALSE((*key)->subkey_name(1));
  EXPECT_EQ((*key)->subkey_name(1).error(), std::errc::permission_denied);
  EXPECT_EQ((*key)->subkey_name(2), u"C");
  EXPECT_FALSE((*key)->open_subkey(u"A"));
  EXPECT_TRUE((*key)->open_subkey(u"B"));
}

TEST(SystemRegistry, HasNoKeysOnThisSystem) {
  auto reg = system_registry();
  // The registry object exists even where there is nothing to read, so callers see failed opens
  // rather than a null pointer.
  ASSERT_TRUE(reg);
  for (auto root : {RegistryRoot::current_user, RegistryRoot::local_machine}) {
    EXPECT_FALSE(reg->open(root, u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"));
    EXPECT_FALSE(reg->open(root, u"Software\\Classes\\bambu-connect\\shell\\open\\command"));
  }
}

TEST(Utf, ConversionsBothWays) {
  EXPECT_EQ(utf8_strict(u"Cura \U0001F600"), "Cura \xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_strict(u"a\xDC00"), std::nullopt);
  EXPECT_EQ(utf8_lossy(u"a\xDC00z\xD800"), "a\xEF\xBF\xBDz\xEF\xBF\xBD");
  EXPECT_EQ(utf16_of("Cura \xF0\x9F\x98\x80"), u"Cura \U0001F600");
  struct Bad {
    const char* what;
    std::string text;
  };
  const Bad bad[] = {
      {"stray continuation", "\x80"},        {"truncated sequence", "\xE2\x82"},    {"overlong slash", "\xC0\xAF"},
      {"encoded surrogate", "\xED\xA0\x80"}, {"past U+10FFFF", "\xF4\x90\x80\x80"},
  };
  for (const auto& b : bad) EXPECT_EQ(utf16_of(b.text), std::nullopt) << b.what;
  EXPECT_EQ(utf8_of(path_from_utf8("/tmp/Caf\u00c3\u00a9")), "/tmp/Caf\u00c3\u00a9");
}

}  // namespace
}  // namespace vesk::platform
