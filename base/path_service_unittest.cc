#include "base/path_service.h"

#include <windows.h>

#include <atomic>
#include <string>

#include "gtest/gtest.h"

#include "base/base_paths.h"
#include "base/environment.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/strings/utf_string_conversions.h"
#include "testing/scoped_environment_variable.h"
#include "testing/scoped_path_override.h"

namespace base {
namespace {

// Keys only these tests use, so their overrides disturb no other test.
constexpr int kScratchKey = 4242;
constexpr int kProvidedKey = 4343;
constexpr int kParentKey = 4444;

// An override empties the whole cache: the cheapest way to make the next Get ask the
// providers again.
void DropPathCache() {
  ASSERT_TRUE(PathService::OverrideAndCreateIfNeeded(kScratchKey, FilePath(L"C:\\scratch"),
                                                     /*is_absolute=*/true, /*create=*/false));
}

FilePath Get(int key) {
  FilePath path;
  EXPECT_TRUE(PathService::Get(key, &path)) << key;
  return path;
}

FilePath ExePath() {
  wchar_t exe[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  return FilePath(exe);
}

class ScopedTempDirectory {
 public:
  ScopedTempDirectory() {
    FilePath temp;
    EXPECT_TRUE(GetTempDirectory(&temp));
    EXPECT_TRUE(CreateTemporaryDirInDir(temp, L"path_service", &path_));
  }
  ~ScopedTempDirectory() { DeletePathRecursively(path_); }
  const FilePath& path() const { return path_; }

 private:
  FilePath path_;
};

TEST(PathServiceTest, ExecutableKeys) {
  const FilePath exe = ExePath();
  EXPECT_EQ(exe.value(), Get(EXE_FILE).value());
  EXPECT_EQ(exe.value(), Get(MODULE_FILE).value());
  for (int key : {EXE_DIR, MODULE_DIR, MODULE_DIR_ALIAS, OUTPUT_ROOT_DIR})
    EXPECT_EQ(exe.DirName().value(), Get(key).value()) << key;
  EXPECT_EQ(exe.DirName().Append(L"gen").value(), Get(GENERATED_FILES_DIR).value());
}

TEST(PathServiceTest, SystemFolders) {
  wchar_t windows[MAX_PATH] = {}, system[MAX_PATH] = {};
  ::GetWindowsDirectoryW(windows, MAX_PATH);
  ::GetSystemDirectoryW(system, MAX_PATH);
  EXPECT_EQ(std::wstring(windows), Get(WINDOWS_DIR).value());
  EXPECT_EQ(std::wstring(system), Get(SYSTEM_DIR).value());
  for (int key : {TEMP_DIR, HOME_DIR, USER_DESKTOP_DIR, PROGRAM_FILES_DIR, PROGRAM_FILES_X86_DIR,
                  PROGRAM_FILES_NATIVE_DIR, COMMON_PROGRAMS_DIR, USER_PROGRAMS_DIR,
                  COMMON_STARTUP_DIR, USER_STARTUP_DIR, ROAMING_APP_DATA_DIR, LOCAL_APP_DATA_DIR,
                  COMMON_APP_DATA_DIR, COMMON_DESKTOP_DIR, FONTS_DIR}) {
    FilePath path = Get(key);
    EXPECT_TRUE(path.IsAbsolute()) << key << " " << path.value();
  }
  // x86-64: the 32-bit program files differ from the native ones.
  EXPECT_NE(Get(PROGRAM_FILES_DIR).value(), Get(PROGRAM_FILES_X86_DIR).value());
  EXPECT_EQ(Get(PROGRAM_FILES_DIR).value(), Get(PROGRAM_FILES_NATIVE_DIR).value());
}

TEST(PathServiceTest, QuickLaunchFamilyBuildsOnRoamingAppData) {
  const FilePath quick_launch = Get(ROAMING_APP_DATA_DIR)
                                    .Append(L"Microsoft")
                                    .Append(L"Internet Explorer")
                                    .Append(L"Quick Launch");
  EXPECT_EQ(quick_launch.value(), Get(QUICK_LAUNCH_DIR).value());
  EXPECT_EQ(quick_launch.Append(L"User Pinned").Append(L"TaskBar").value(),
            Get(TASKBAR_PINS_DIR).value());
  EXPECT_EQ(quick_launch.Append(L"User Pinned").Append(L"ImplicitAppShortcuts").value(),
            Get(IMPLICIT_APP_SHORTCUTS_DIR).value());
}

TEST(PathServiceTest, UnknownKeyFails) {
  FilePath path(L"untouched");
  EXPECT_FALSE(PathService::Get(50, &path));
  EXPECT_FALSE(PathService::Get(PATH_WIN_END, &path));
  EXPECT_EQ(L"untouched", path.value());
}

TEST(PathServiceTest, CurrentDirectoryIsNeverCachedOrOverridden) {
  ScopedTempDirectory dir;
  FilePath before = Get(CURRENT_DIR);
  ASSERT_TRUE(::SetCurrentDirectoryW(dir.path().value().c_str()));
  EXPECT_EQ(dir.path().StripTrailingSeparators().value(),
            Get(CURRENT_DIR).StripTrailingSeparators().value());
  ASSERT_TRUE(
      PathService::OverrideAndCreateIfNeeded(CURRENT_DIR, FilePath(L"C:\\elsewhere"), true, false));
  EXPECT_EQ(dir.path().StripTrailingSeparators().value(),
            Get(CURRENT_DIR).StripTrailingSeparators().value());
  ASSERT_TRUE(::SetCurrentDirectoryW(before.value().c_str()));
}

TEST(PathServiceTest, OverrideReplacesAndDerivedKeysFollow) {
  const FilePath real_exe = Get(EXE_FILE);
  ScopedTempDirectory dir;
  const FilePath fake_exe = dir.path().Append(L"setup.exe");
  {
    testing_support::ScopedPathOverride exe(EXE_FILE, fake_exe, /*create=*/false);
    ASSERT_TRUE(exe.ok());
    EXPECT_TRUE(PathService::IsOverridden(EXE_FILE));
    EXPECT_EQ(fake_exe.value(), Get(EXE_FILE).value());
    // EXE_DIR was cached from the real executable; the override made it be computed anew.
    EXPECT_EQ(dir.path().value(), Get(EXE_DIR).value());
  }
  // So did the override's end.
  EXPECT_EQ(real_exe.DirName().value(), Get(EXE_DIR).value());

  testing_support::ScopedPathOverride temp(TEMP_DIR, dir.path(), /*create=*/false);
  ASSERT_TRUE(temp.ok());
  EXPECT_EQ(dir.path().value(), Get(TEMP_DIR).value());
}

TEST(PathServiceTest, OverrideMakesRelativePathsAbsoluteAndCreates) {
  ScopedTempDirectory dir;
  FilePath before = Get(CURRENT_DIR);
  ASSERT_TRUE(::SetCurrentDirectoryW(dir.path().value().c_str()));
  ASSERT_TRUE(PathService::OverrideAndCreateIfNeeded(kScratchKey, FilePath(L"made\\here"),
                                                     /*is_absolute=*/false, /*create=*/true));
  ASSERT_TRUE(::SetCurrentDirectoryW(before.value().c_str()));
  EXPECT_TRUE(DirectoryExists(dir.path().Append(L"made").Append(L"here")));
  FilePath path = Get(kScratchKey);
  EXPECT_TRUE(path.IsAbsolute());
  EXPECT_EQ(
      _wcsicmp(dir.path().Append(L"made").Append(L"here").value().c_str(), path.value().c_str()), 0)
      << path.value();
}

TEST(PathServiceTest, FailedOverrideChangesNothing) {
  constexpr int kUntouchedKey = 4545;
  // A path below a file cannot be created.
  ScopedTempDirectory dir;
  const FilePath file = dir.path().Append(L"file");
  ASSERT_TRUE(WriteFileFromView(file, "x"));
  EXPECT_FALSE(
      PathService::OverrideAndCreateIfNeeded(kUntouchedKey, file.Append(L"sub"), true, true));
  EXPECT_FALSE(PathService::IsOverridden(kUntouchedKey));
  FilePath path;
  EXPECT_FALSE(PathService::Get(kUntouchedKey, &path));
}

bool g_provider_active = false;
// Counts the asks for the test's own key only: the provider is asked for every key, also by
// other threads.
std::atomic<int> g_provider_calls{0};

bool TestProvider(int key, FilePath* result) {
  if (key == kProvidedKey)
    ++g_provider_calls;
  if (!g_provider_active)
    return false;
  if (key == kProvidedKey || key == FONTS_DIR) {
    *result = FilePath(L"C:\\provided");
    return true;
  }
  if (key == kParentKey) {
    *result = FilePath(L"C:\\a\\b\\..\\c");
    return true;
  }
  return false;
}

TEST(PathServiceTest, RegisteredProviderIsAskedFirstAndResultsAreCached) {
  PathService::RegisterProvider(TestProvider, kProvidedKey, kParentKey + 1);
  g_provider_active = true;
  DropPathCache();
  EXPECT_EQ(L"C:\\provided", Get(kProvidedKey).value());
  // Also ahead of the built-in provider for a key that one knows.
  EXPECT_EQ(L"C:\\provided", Get(FONTS_DIR).value());
  // A path with ".." comes back made absolute.
  EXPECT_EQ(L"C:\\a\\c", Get(kParentKey).value());

  // Cached: the provider is not asked again.
  const int calls = g_provider_calls.load();
  EXPECT_EQ(L"C:\\provided", Get(kProvidedKey).value());
  EXPECT_EQ(calls, g_provider_calls.load());

  g_provider_active = false;
  DropPathCache();
  EXPECT_NE(L"C:\\provided", Get(FONTS_DIR).value());
  FilePath path;
  EXPECT_FALSE(PathService::Get(kProvidedKey, &path));
}

TEST(PathServiceTest, SourceRoot) {
  std::unique_ptr<Environment> env = Environment::Create();
  ASSERT_FALSE(env->HasVar(kSourceRootEnvVar));
  // The executable's directory is one of the test's own: the folder the test program lies in
  // is shared by every test program of the build, which must not see the test's folders
  // appear and vanish there.
  ScopedTempDirectory temp;
  const FilePath exe_dir = temp.path().Append(L"out").Append(L"build").Append(L"bin");
  testing_support::ScopedPathOverride exe_dir_override(EXE_DIR, exe_dir);
  ASSERT_TRUE(exe_dir_override.ok());
  DropPathCache();
  EXPECT_EQ(temp.path().Append(L"out").value(), Get(SOURCE_ROOT_DIR).value());

  // A relative value names a directory under the executable's directory.
  const FilePath sub = exe_dir.Append(L"source_root_test");
  ASSERT_TRUE(CreateDirectoryTree(sub.Append(L"base").Append(L"test").Append(L"data")));
  const std::wstring variable = UTF8ToWide(kSourceRootEnvVar);
  testing_support::ScopedEnvironmentVariable relative(variable.c_str(), L"source_root_test");
  ASSERT_TRUE(relative.ok());
  DropPathCache();
  EXPECT_EQ(sub.value(), Get(SOURCE_ROOT_DIR).value());
  EXPECT_EQ(sub.Append(L"base").Append(L"test").Append(L"data").value(),
            Get(TEST_DATA_DIR).value());

  // A value that names no directory falls through to the default.
  ASSERT_TRUE(env->SetVar(kSourceRootEnvVar, "no_such_directory"));
  DropPathCache();
  EXPECT_EQ(temp.path().Append(L"out").value(), Get(SOURCE_ROOT_DIR).value());
  DropPathCache();
}

TEST(PathServiceTest, SystemTempFallsBackToProgramFiles) {
  ScopedTempDirectory windows;
  ScopedTempDirectory program_files;

  // The Windows directory's "SystemTemp" first, when it is writable.
  ASSERT_TRUE(CreateDirectoryTree(windows.path().Append(L"SystemTemp")));
  testing_support::ScopedPathOverride windows_dir(WINDOWS_DIR, windows.path(), /*create=*/false);
  testing_support::ScopedPathOverride program_files_dir(PROGRAM_FILES_DIR, program_files.path(),
                                                        /*create=*/false);
  ASSERT_TRUE(windows_dir.ok() && program_files_dir.ok());
  EXPECT_EQ(windows.path().Append(L"SystemTemp").value(), Get(SYSTEM_TEMP_DIR).value());

  // Without it, the program-files directory.
  ASSERT_TRUE(DeletePathRecursively(windows.path().Append(L"SystemTemp")));
  DropPathCache();
  EXPECT_EQ(program_files.path().value(), Get(SYSTEM_TEMP_DIR).value());

  // Neither: no answer.
  ASSERT_TRUE(PathService::OverrideAndCreateIfNeeded(
      PROGRAM_FILES_DIR, program_files.path().Append(L"missing"), true, false));
  FilePath path;
  EXPECT_FALSE(PathService::Get(SYSTEM_TEMP_DIR, &path));
}

}  // namespace
}  // namespace base
