// Slicer detection over Wine's real registry: uninstall entries written by the test under
// the three uninstall roots, real files in a temporary "Program Files".
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher.hpp"
#include "platform/environment.hpp"
#include "platform/registry.hpp"
#include "platform/utf.hpp"
#include "slicers.hpp"
#include "test_support.hpp"

namespace platform = vesk::platform;
using vesk::api::Slicer;
using vesk::wintest::ScratchKey;
using vesk::wintest::set_raw_value;
using vesk::wintest::set_text_value;
using vesk::wintest::TempDir;
using vesk::wintest::touch;

namespace {

constexpr const wchar_t* kUninstall = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr const wchar_t* kUninstallWow = L"Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// One uninstall entry as an installer writes it. Text values are REG_SZ unless `expand`.
struct Entry {
  HKEY root;
  const wchar_t* uninstall;
  std::wstring key;
  std::wstring display_name;
  std::optional<std::wstring> install_location;
  std::optional<std::wstring> display_icon;
  bool expand = false;
};

class UninstallEntries {
 public:
  void add(const Entry& e) {
    const std::wstring path = std::wstring(e.uninstall) + L"\\" + e.key;
    keys_.push_back(std::make_unique<ScratchKey>(e.root, path));
    const DWORD type = e.expand ? REG_EXPAND_SZ : REG_SZ;
    ASSERT_TRUE(set_text_value(e.root, path, L"DisplayName", e.display_name));
    if (e.install_location) {
      ASSERT_TRUE(set_text_value(e.root, path, L"InstallLocation", *e.install_location, type));
    }
    if (e.display_icon) {
      ASSERT_TRUE(set_text_value(e.root, path, L"DisplayIcon", *e.display_icon, type));
    }
  }
  // A value of another type in place of a text.
  void set_dword(HKEY root, const wchar_t* uninstall, const std::wstring& key, const wchar_t* name) {
    const DWORD one = 1;
    ASSERT_TRUE(set_raw_value(root, std::wstring(uninstall) + L"\\" + key, name, REG_DWORD, &one, sizeof one));
  }

 private:
  std::vector<std::unique_ptr<ScratchKey>> keys_;
};

std::optional<std::filesystem::path> found(Slicer slicer, const platform::Environment& env) {
  auto target = vesk::slicers::find_slicer(slicer, *platform::system_registry(), platform::env_from(env));
  if (!target) return std::nullopt;
  const auto* exe = std::get_if<vesk::launcher::Executable>(&*target);
  if (exe == nullptr) return std::nullopt;
  return exe->path;
}

std::wstring w(const std::filesystem::path& p) { return p.wstring(); }

}  // namespace

TEST(WindowsSlicerDetection, UninstallEntriesUnderEveryRoot) {
  TempDir dir;
  const auto apps = dir.path() / L"Apps";
  const auto bambu = apps / L"Bambu Studio" / L"bambu-studio.exe";
  const auto orca = apps / L"Orca" / L"orca-slicer.exe";
  const auto prusa = apps / L"Prusa3D" / L"prusa-slicer.exe";
  const auto cura = apps / L"Cura" / L"UltiMaker-Cura.exe";
  for (const auto& f : {bambu, orca, prusa, cura}) touch(f);

  UninstallEntries entries;
  // A quoted InstallLocation with white space around it.
  entries.add({HKEY_CURRENT_USER, kUninstall, L"VeskTest-Bambu", L"Bambu Studio (Beta)",
               L"  \"" + w(bambu.parent_path()) + L"\" ", std::nullopt});
  // An OrcaSlicer entry in HKCU whose files are gone, then a working one under HKLM: the
  // broken entry does not end the search.
  entries.add({HKEY_CURRENT_USER, kUninstall, L"VeskTest-Orca-Old", L"OrcaSlicer 1.0", w(dir.path() / L"gone"),
               w(dir.path() / L"gone" / L"orca-slicer.exe") + L",0"});
  entries.add({HKEY_LOCAL_MACHINE, kUninstall, L"VeskTest-Orca", L"OrcaSlicer", std::nullopt, w(orca) + L",0"});
  // InstallLocation stored as a DWORD counts as absent; the expandable DisplayIcon is used as
  // stored.
  entries.add({HKEY_LOCAL_MACHINE, kUninstall, L"VeskTest-Prusa", L"Prusa Slicer 2.8", std::nullopt,
               L"\"" + w(prusa) + L"\" --icon", true});
  entries.set_dword(HKEY_LOCAL_MACHINE, kUninstall, L"VeskTest-Prusa", L"InstallLocation");
  // The 32-bit view's root, with the older spelling of the name.
  entries.add({HKEY_LOCAL_MACHINE, kUninstallWow, L"VeskTest-Cura", L"Ultimaker Cura 4.13", w(cura.parent_path()),
               std::nullopt});

  const platform::Environment no_folders;
  EXPECT_EQ(found(Slicer::bambu_studio, no_folders), bambu);
  EXPECT_EQ(found(Slicer::orcaslicer, no_folders), orca);
  EXPECT_EQ(found(Slicer::prusaslicer, no_folders), prusa);
  EXPECT_EQ(found(Slicer::cura, no_folders), cura);
}

TEST(WindowsSlicerDetection, EntriesThatGiveNoExecutable) {
  TempDir dir;
  const auto folder = dir.path() / L"Bambu Studio";
  touch(folder / L"unins000.exe");
  touch(folder / L"bambu.ico");
  touch(dir.path() / L"Orca" / L"orca-slicer.exe");

  UninstallEntries entries;
  // Icon values naming an uninstaller or an icon file are ignored.
  entries.add(
      {HKEY_CURRENT_USER, kUninstall, L"VeskTest-Bambu-1", L"Bambu Studio", std::nullopt, w(folder / L"unins000.exe")});
  entries.add(
      {HKEY_CURRENT_USER, kUninstall, L"VeskTest-Bambu-2", L"Bambu Studio", std::nullopt, w(folder / L"bambu.ico")});
  // A display name that is not text matches nothing, even with a usable location.
  entries.add({HKEY_CURRENT_USER, kUninstall, L"VeskTest-Orca", L"placeholder", w(dir.path() / L"Orca"), std::nullopt});
  entries.set_dword(HKEY_CURRENT_USER, kUninstall, L"VeskTest-Orca", L"DisplayName");
  // An expandable location is not expanded.
  ASSERT_TRUE(SetEnvironmentVariableW(L"VESK_PRUSA_HOME", w(dir.path()).c_str()));
  touch(dir.path() / L"prusa-slicer.exe");
  entries.add(
      {HKEY_CURRENT_USER, kUninstall, L"VeskTest-Prusa", L"PrusaSlicer", L"%VESK_PRUSA_HOME%", std::nullopt, true});

  const platform::Environment no_folders;
  EXPECT_EQ(found(Slicer::bambu_studio, no_folders), std::nullopt);
  EXPECT_EQ(found(Slicer::orcaslicer, no_folders), std::nullopt);
  EXPECT_EQ(found(Slicer::prusaslicer, no_folders), std::nullopt);
  SetEnvironmentVariableW(L"VESK_PRUSA_HOME", nullptr);
}

TEST(WindowsSlicerDetection, ProgramFoldersAfterTheRegistry) {
  TempDir dir;
  const auto program_files = dir.path() / L"Program Files";
  const auto program_files_x86 = dir.path() / L"Program Files (x86)";
  const auto local = dir.path() / L"Local";
  const auto cura = program_files / L"UltiMaker Cura 5.7.1" / L"UltiMaker-Cura.exe";
  const auto prusa = program_files_x86 / L"Prusa3D" / L"PrusaSlicer" / L"prusa-slicer.exe";
  const auto orca = local / L"Programs" / L"OrcaSlicer" / L"orca-slicer.exe";
  touch(cura);
  touch(prusa);
  touch(orca);
  // Another letter case is not matched by the listing.
  touch(program_files / L"bambu studio 2.0" / L"bambu-studio.exe");

  // A matching entry whose files were deleted: the program folders are still searched.
  UninstallEntries entries;
  entries.add({HKEY_CURRENT_USER, kUninstall, L"VeskTest-Cura", L"UltiMaker Cura 5.7.1", w(dir.path() / L"deleted"),
               std::nullopt});

  const platform::Environment env = {
      {"ProgramFiles", platform::utf8_of(program_files)},
      {"ProgramFiles(x86)", platform::utf8_of(program_files_x86)},
      {"LOCALAPPDATA", platform::utf8_of(local)},
  };
  EXPECT_EQ(found(Slicer::cura, env), cura);
  EXPECT_EQ(found(Slicer::prusaslicer, env), prusa);
  EXPECT_EQ(found(Slicer::orcaslicer, env), orca);
  EXPECT_EQ(found(Slicer::bambu_studio, env), std::nullopt);
}

TEST(WindowsSlicerDetection, BambuConnectHandlerUnderEitherRoot) {
  // The URL handler in Wine's real registry, as the environment detection reads it.
  const std::wstring handler = L"Software\\Classes\\bambu-connect\\shell\\open\\command";
  TempDir dir;
  const auto exe = dir.path() / L"Bambu Connect" / L"Bambu Connect.exe";
  touch(exe);
  const auto installed = [](const platform::Environment& env) {
    return vesk::slicers::bambu_connect_installed(*platform::system_registry(), platform::env_from(env));
  };
  EXPECT_FALSE(installed({}));
  {
    // Only under the machine root: found through the second root.
    ScratchKey machine(HKEY_LOCAL_MACHINE, L"Software\\Classes\\bambu-connect");
    ASSERT_TRUE(set_text_value(HKEY_LOCAL_MACHINE, handler, nullptr, L"\"" + w(exe) + L"\" \"%1\""));
    EXPECT_TRUE(installed({}));
  }
  {
    // The user's handler names a program that is gone: not installed, and the program
    // folders (which hold one) are not searched.
    ScratchKey user(HKEY_CURRENT_USER, L"Software\\Classes\\bambu-connect");
    ASSERT_TRUE(
        set_text_value(HKEY_CURRENT_USER, handler, nullptr, w(dir.path() / L"gone.exe") + L" %1", REG_EXPAND_SZ));
    EXPECT_FALSE(installed({{"ProgramFiles", platform::utf8_of(dir.path())}}));
  }
  // No handler: the program folders decide.
  EXPECT_TRUE(installed({{"ProgramFiles", platform::utf8_of(dir.path())}}));
}
