/*
 * Passes when a real Windows API call links, runs and succeeds.
 */
#include <gtest/gtest.h>
#include <windows.h>

TEST(WindowsBuild, RunsOnWindowsApi) {
  wchar_t buf[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(buf, MAX_PATH), 0u);
}
