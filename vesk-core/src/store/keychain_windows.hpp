#pragma once
// The Windows credential store's answers in the keychain backend's texts. Only the Windows
// build has these.

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::store::keychain_windows {

// The largest secret the credential store takes, in bytes of UTF-16 (1,280 code units).
inline constexpr std::size_t kMaxSecretBytes = 2560;
// Longest user name and generic target name, in UTF-16 code units.
inline constexpr std::size_t kMaxUserName = 513;
inline constexpr std::size_t kMaxTargetName = 32767;

// The error text of a failed credential-store call (not ERROR_NOT_FOUND, which callers treat
// as "no entry").
std::string error_text(unsigned long code);

// "Attribute '{}' is longer than platform limit of {} chars".
std::string too_long_text(std::string_view attribute, std::size_t limit);

// A stored secret that is not UTF-16 (odd byte count or an unpaired surrogate), and a key or
// value that is not UTF-8.
inline constexpr const char* kNotUtf8 = "Data is not UTF-8 encoded";

}  // namespace vesk::store::keychain_windows
