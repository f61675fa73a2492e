/*
 * Tests library loading on Windows: a bare file name must load only from the system and program
 * directories, while a path with a directory part loads from that directory. PlantedLibraryTest
 * copies a library from the test executable's directory into a per-process temporary directory,
 * under a name found nowhere else. Its TearDown restores the current directory and removes the
 * copy. Other tests check the error codes of failed loads and that unloading drops the reference.
 */
#include "base/native_library.h"

#include <windows.h>

#include <string>

#include "gtest/gtest.h"

#include "base/files/file_path.h"

namespace base {
namespace {

// A library known to load: the stand-in beside the test executable, copied under other
// names into directories that the legacy search order would visit.
FilePath TestDirectory() {
  // The directory of the running executable, derived from its full module path.
  wchar_t exe[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  return FilePath(exe).DirName();
}

class PlantedLibraryTest : public testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    // The process id keeps two runs of the executable in one prefix apart.
    dir_ = FilePath(temp).Append(L"brelto_native_library_test_" +
                                 std::to_wstring(::GetCurrentProcessId()));
    ::CreateDirectoryW(dir_.value().c_str(), nullptr);
    planted_ = dir_.Append(kPlantedName);
    // FALSE lets the copy overwrite a file left by an earlier run that had the same process id.
    ASSERT_TRUE(::CopyFileW(TestDirectory().Append(L"bcryptprimitives.dll").value().c_str(),
                            planted_.value().c_str(), FALSE));
    wchar_t cwd[MAX_PATH] = {};
    ::GetCurrentDirectoryW(MAX_PATH, cwd);
    saved_cwd_ = cwd;
  }
  void TearDown() override {
    ::SetCurrentDirectoryW(saved_cwd_.c_str());
    ::DeleteFileW(planted_.value().c_str());
    ::RemoveDirectoryW(dir_.value().c_str());
  }

  static std::wstring CurrentDirectory() {
    wchar_t cwd[MAX_PATH] = {};
    ::GetCurrentDirectoryW(MAX_PATH, cwd);
    return cwd;
  }

  static constexpr wchar_t kPlantedName[] = L"brelto_planted_probe.dll";
  FilePath dir_;
  FilePath planted_;
  std::wstring saved_cwd_;
};

// An elevated setup must not run a library that someone placed in its current directory or
// on PATH under a name it loads by bare file name.
TEST_F(PlantedLibraryTest, BareNameIsNeverFoundInCurrentDirectoryOrPath) {
  // Making the planted directory current puts the library where a current-directory search would
  // find it.
  ASSERT_TRUE(::SetCurrentDirectoryW(dir_.value().c_str()));
  NativeLibraryLoadError error;
  HMODULE module = LoadNativeLibraryHelper(FilePath(kPlantedName), &error);
  EXPECT_EQ(nullptr, module);
  EXPECT_NE(0u, error.code);
  // The bare-name route must not change the current directory.
  EXPECT_EQ(dir_.value(), CurrentDirectory());
  if (module)
    UnloadNativeLibrary(module);

  ASSERT_TRUE(::SetCurrentDirectoryW(saved_cwd_.c_str()));
  // 32767 characters is the largest size of an environment variable, so PATH fits whole.
  wchar_t path[32767] = {};
  ::GetEnvironmentVariableW(L"PATH", path, 32767);
  const std::wstring saved_path = path;
  ::SetEnvironmentVariableW(L"PATH", (dir_.value() + L";" + saved_path).c_str());
  // PATH is restored right after the load, so a failing expectation cannot leave the planted
  // directory on it.
  ScopedNativeLibrary on_path{FilePath(kPlantedName)};
  ::SetEnvironmentVariableW(L"PATH", saved_path.c_str());
  EXPECT_FALSE(on_path.is_valid());
}

TEST_F(PlantedLibraryTest, PathWithDirectoryLoadsAndKeepsTheCurrentDirectory) {
  const std::wstring before = CurrentDirectory();
  // A path with a directory part; the current directory must be unchanged afterwards.
  ScopedNativeLibrary library(planted_);
  ASSERT_TRUE(library.is_valid());
  EXPECT_EQ(0u, library.error().code);
  EXPECT_NE(nullptr, library.GetFunctionPointer("ProcessPrng"));
  EXPECT_EQ(nullptr, library.GetFunctionPointer("NoSuchExport"));
  EXPECT_EQ(before, CurrentDirectory());
}

TEST(NativeLibraryTest, BareNamesLoadFromSystemAndProgramDirectories) {
  // The system directory.
  ScopedNativeLibrary system_library(FilePath(L"version.dll"));
  EXPECT_TRUE(system_library.is_valid());
  EXPECT_NE(nullptr, system_library.GetFunctionPointer("GetFileVersionInfoSizeW"));
  // The program's own directory.
  ScopedNativeLibrary own_library(FilePath(L"bcryptprimitives.dll"));
  EXPECT_TRUE(own_library.is_valid());
}

TEST(NativeLibraryTest, MissingLibraryReportsTheError) {
  struct Case {
    const wchar_t* path;
  } cases[] = {{L"brelto_no_such_library.dll"}, {L"C:\\no\\such\\dir\\library.dll"}};
  // The first case takes the bare-name route and the second the path route with its fallback. Both
  // must fail with a nonzero code, and a null error pointer must be accepted.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.path);
    NativeLibraryLoadError error;
    EXPECT_EQ(nullptr, LoadNativeLibraryHelper(FilePath(c.path), &error));
    EXPECT_NE(0u, error.code);
    EXPECT_EQ(nullptr, LoadNativeLibraryHelper(FilePath(c.path), nullptr));
    ScopedNativeLibrary library{FilePath(c.path)};
    EXPECT_FALSE(library.is_valid());
    EXPECT_EQ(nullptr, library.GetFunctionPointer("anything"));
  }
}

TEST(NativeLibraryTest, UnloadReleasesTheReference) {
  const FilePath path = TestDirectory().Append(L"bcryptprimitives.dll");
  // Null if the library was not loaded before; after one load and one unload, the handle must be
  // back to the same value.
  HMODULE before = ::GetModuleHandleW(path.value().c_str());
  HMODULE module = LoadNativeLibraryHelper(path, nullptr);
  ASSERT_NE(nullptr, module);
  EXPECT_NE(nullptr, GetFunctionPointerFromNativeLibrary(module, "ProcessPrng"));
  UnloadNativeLibrary(module);
  EXPECT_EQ(before, ::GetModuleHandleW(path.value().c_str()));
}

}  // namespace
}  // namespace base
