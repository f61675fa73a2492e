// Test support shared by the archive reader, writer and unpacking tests: where the archives
// made by make_test_archives.py are, what they hold, and a temporary directory per test.
// Header-only, for tests.

#ifndef INSTALLER_UTIL_LZMA_UTIL_TESTDATA_TEST_ARCHIVES_H_
#define INSTALLER_UTIL_LZMA_UTIL_TESTDATA_TEST_ARCHIVES_H_

#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/strings/utf_string_conversions.h"

namespace installer::test {

// The archives' directory as the test executable sees it under Wine (Z: is "/").
inline base::FilePath TestArchivesDir() {
  std::wstring path = L"Z:" + base::ASCIIToWide(BRELTO_LZMA_TEST_DATA);
  for (wchar_t& c : path) {
    if (c == L'/')
      c = L'\\';
  }
  return base::FilePath(path);
}

inline base::FilePath TestArchive(const wchar_t* name) {
  return TestArchivesDir().Append(name);
}

// The packed tree, relative to <archives>\src.
inline base::FilePath SourceTreeFile(const std::wstring& relative) {
  return TestArchivesDir().Append(L"src").Append(relative);
}

// Every file of the packed tree, in no particular order.
inline const std::vector<std::wstring>& SourceTreeFiles() {
  static const std::vector<std::wstring> files = {
      L"Brelto-bin\\vorelund.exe",
      L"Brelto-bin\\brelto_proxy.exe",
      L"Brelto-bin\\1.0.42.7\\resources.pak",
      L"Brelto-bin\\1.0.42.7\\Locales\\en-US.pak",
      L"Brelto-bin\\1.0.42.7\\Locales\\de.pak",
      L"Brelto-bin\\1.0.42.7\\empty.dat",
  };
  return files;
}

// The modification time the generator gives every packed file: 2021-05-04 03:02:01 UTC, in
// microseconds since 1601.
inline constexpr int64_t kPackedTimeMicroseconds = (1620097321LL + 11644473600LL) * 1000000LL;

inline std::string ReadWholeFile(const base::FilePath& path) {
  std::string contents;
  EXPECT_TRUE(base::ReadFileToString(path, &contents)) << path;
  return contents;
}

// A fresh directory under the temporary directory, deleted with its contents at the end of
// the test.
class ScopedTestDir {
 public:
  ScopedTestDir() {
    base::FilePath temp;
    EXPECT_TRUE(base::GetTempDirectory(&temp));
    EXPECT_TRUE(base::CreateTemporaryDirInDir(temp, L"lzma_test_", &path_));
  }
  ~ScopedTestDir() { base::DeletePathRecursively(path_); }
  const base::FilePath& path() const { return path_; }

 private:
  base::FilePath path_;
};

}  // namespace installer::test

#endif  // INSTALLER_UTIL_LZMA_UTIL_TESTDATA_TEST_ARCHIVES_H_
