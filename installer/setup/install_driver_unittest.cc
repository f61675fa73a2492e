#include "installer/setup/install_driver.h"

#include <windows.h>

#include <cstdint>

#include "gtest/gtest.h"

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "testing/scoped_temp_dir.h"

namespace installer::internal {
namespace {

// The file named by `installerdata` is deleted only when it is a plain file the run could
// read: never a directory, a missing or relative path, or a file it cannot open.
TEST(IsPlainReadableFileTest, OnlyPlainReadableFiles) {
  testing_support::ScopedTempDir temp;
  ASSERT_TRUE(temp.IsValid());
  const base::FilePath file = temp.path().Append(L"prefs.json");
  ASSERT_TRUE(base::WriteFileFromView(file, "{}"));
  EXPECT_TRUE(IsPlainReadableFile(file));

  EXPECT_FALSE(IsPlainReadableFile(temp.path()));
  EXPECT_FALSE(IsPlainReadableFile(temp.path().Append(L"missing.json")));
  EXPECT_FALSE(IsPlainReadableFile(base::FilePath(L"prefs.json")));
  EXPECT_FALSE(IsPlainReadableFile(base::FilePath()));

  // A file held open without read sharing cannot be read by the run.
  HANDLE locked =
      ::CreateFileW(file.value().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, locked);
  EXPECT_FALSE(IsPlainReadableFile(file));
  ::CloseHandle(locked);
  EXPECT_TRUE(IsPlainReadableFile(file));
}

TEST(InstalledSizeKibTest, DividesAndSaturatesAtTwoToTheFortyTwo) {
  EXPECT_EQ(0u, InstalledSizeKib(0));
  EXPECT_EQ(0u, InstalledSizeKib(1023));
  EXPECT_EQ(2u, InstalledSizeKib(2048));
  EXPECT_EQ(4294967295u, InstalledSizeKib(int64_t{1} << 42));
  EXPECT_EQ(4294967295u, InstalledSizeKib((int64_t{1} << 42) - 1));  // 2^32 - 1 exactly.
  EXPECT_EQ(0u, InstalledSizeKib(-1));
}

}  // namespace
}  // namespace installer::internal
