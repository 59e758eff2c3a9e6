// The keychain backend on the Windows credential store: one generic credential per key,
// target "{key}.Quillforge Vesk", user name the key, the secret as UTF-16LE without a
// terminator, persisted for the user across logons (CRED_PERSIST_ENTERPRISE).

#include <windows.h>
#include <wincred.h>

#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/win32_windows.hpp"
#include "store/keychain_windows.hpp"
#include "store/secrets.hpp"

namespace vesk::store {

namespace keychain_windows {

std::string error_text(unsigned long code) {
  switch (code) {
    case ERROR_NO_SUCH_LOGON_SESSION:
      return fmt::format("Couldn't access platform secure storage: {}", "Windows ERROR_NO_SUCH_LOGON_SESSION");
    case ERROR_BAD_USERNAME: return fmt::format("Platform secure storage failure: {}", "Windows ERROR_BAD_USERNAME");
    case ERROR_INVALID_FLAGS: return fmt::format("Platform secure storage failure: {}", "Windows ERROR_INVALID_FLAGS");
    case ERROR_INVALID_PARAMETER:
      return fmt::format("Platform secure storage failure: {}", "Windows ERROR_INVALID_PARAMETER");
    default: return fmt::format("Platform secure storage failure: {}", fmt::format("Windows error code {}", code));
  }
}

// For "user name" and 513 this gives "Attribute 'user name' is longer than platform limit of 513
// chars".
std::string too_long_text(std::string_view attribute, std::size_t limit) {
  return fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit);
}

}  // namespace keychain_windows

namespace {

namespace kw = keychain_windows;
namespace win32 = platform::win32;

// Never read back; it only tells a person looking at the credential list what the entry is.
constexpr const wchar_t* kComment = L"Quillforge Vesk secret";

// Owns the wide strings whose pointers go into the Windows calls, so it must outlive them.
struct Entry {
  std::wstring user_name;
  std::wstring target_name;
};

// Shared by get, set and remove, so all three address the same credential and refuse the same keys
// before Windows is called.
std::expected<Entry, SecretError> entry_for(std::string_view key) {
  auto user = win32::to_wide(key);
  if (!user) return std::unexpected(std::string(kw::kNotUtf8));
  auto target = win32::to_wide(fmt::format("{}.{}", key, kSecretService));
  // Windows reads these names up to the first zero unit, so a key with one inside would be cut
  // short and could name another entry.
  if (user->find(L'\0') != std::wstring::npos) return std::unexpected(kw::error_text(ERROR_INVALID_PARAMETER));
  if (user->size() > kw::kMaxUserName) return std::unexpected(kw::too_long_text("user name", kw::kMaxUserName));
  if (target->size() > kw::kMaxTargetName) {
    return std::unexpected(kw::too_long_text("target name", kw::kMaxTargetName));
  }
  return Entry{std::move(*user), std::move(*target)};
}

}  // namespace

std::expected<std::optional<std::string>, SecretError> KeychainStore::get(std::string_view key) {
  auto entry = entry_for(key);
  if (!entry) return std::unexpected(entry.error());
  PCREDENTIALW credential = nullptr;
  if (!CredReadW(entry->target_name.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
    // Read at once, before another call can replace the thread's last error.
    const DWORD code = GetLastError();
    if (code == ERROR_NOT_FOUND) return std::optional<std::string>();
    return std::unexpected(kw::error_text(code));
  }
  // Kept in a local because it is needed after CredFree has released the credential.
  const DWORD size = credential->CredentialBlobSize;
  std::wstring units;
  // UTF-16 units take two bytes, so 6 bytes make 3 units, while 5 bytes can't be text and are
  // refused below. An empty blob skips the copy and leaves `units` empty.
  if (size % 2 == 0 && size > 0) {
    units.resize(size / 2);
    std::memcpy(units.data(), credential->CredentialBlob, size);
  }
  // Comes before the checks that can return, so the credential is released on every path.
  CredFree(credential);
  if (size % 2 != 0) return std::unexpected(std::string(kw::kNotUtf8));
  // The strict conversion fails on an unpaired surrogate instead of putting a substitute in the
  // secret.
  auto text = win32::from_wide_strict(units);
  if (!text) return std::unexpected(std::string(kw::kNotUtf8));
  return std::optional<std::string>(std::move(*text));
}

std::expected<void, SecretError> KeychainStore::set(std::string_view key, std::string_view value) {
  auto entry = entry_for(key);
  if (!entry) return std::unexpected(entry.error());
  auto secret = win32::to_wide(value);
  if (!secret) return std::unexpected(std::string(kw::kNotUtf8));
  // Checked here: the store's own limit check differs between Windows versions.
  const std::size_t bytes = secret->size() * sizeof(wchar_t);
  // The limit counts bytes, not characters: 1,280 units make 2,560 bytes and pass, 1,281 make
  // 2,562 and are refused. It also keeps the cast to DWORD below from losing anything.
  if (bytes > kw::kMaxSecretBytes) {
    return std::unexpected(kw::too_long_text("password encoded as UTF-16", kw::kMaxSecretBytes));
  }
  std::wstring alias;
  // The structure takes pointers to writable text, so the constant is copied into a local string.
  std::wstring comment = kComment;
  CREDENTIALW credential{};
  credential.Flags = 0;
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = entry->target_name.data();
  credential.Comment = comment.data();
  // The size is in bytes and leaves out the string's terminator, which is what get expects when it
  // halves it.
  credential.CredentialBlobSize = static_cast<DWORD>(bytes);
  credential.CredentialBlob = bytes == 0 ? nullptr : reinterpret_cast<LPBYTE>(secret->data());
  credential.Persist = CRED_PERSIST_ENTERPRISE;
  credential.AttributeCount = 0;
  credential.Attributes = nullptr;
  credential.TargetAlias = alias.data();
  credential.UserName = entry->user_name.data();
  // Without flags, a credential of the same target and type is replaced, so set both creates and
  // updates.
  const BOOL ok = CredWriteW(&credential, 0);
  // Saved before the buffer is wiped, so the code is still the one CredWriteW left.
  const DWORD code = ok ? ERROR_SUCCESS : GetLastError();
  // The secret's copy in this buffer is not left lying in freed memory.
  SecureZeroMemory(secret->data(), bytes);
  if (!ok) return std::unexpected(kw::error_text(code));
  return {};
}

std::expected<void, SecretError> KeychainStore::remove(std::string_view key) {
  auto entry = entry_for(key);
  if (!entry) return std::unexpected(entry.error());
  if (!CredDeleteW(entry->target_name.c_str(), CRED_TYPE_GENERIC, 0)) {
    const DWORD code = GetLastError();
    // Deleting what isn't there counts as done, as the interface promises.
    if (code == ERROR_NOT_FOUND) return {};
    return std::unexpected(kw::error_text(code));
  }
  return {};
}

}  // namespace vesk::store
