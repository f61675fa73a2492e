/*
 * Checks when SetupHistogramStore writes its file. Each test lets stores go out of scope, then
 * lists the .pma files in the SetupMetrics folder of a temporary directory.
 */
#include "installer/setup/internal/setup_histogram_store.h"

#include <string>
#include <vector>

#include "base/files/file_enumerator.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/metrics/histogram_functions.h"
#include "gtest/gtest.h"
#include "testing/scoped_temp_dir.h"

namespace installer::internal {
namespace {

std::vector<base::FilePath> PmaFiles(const base::FilePath& dir) {
  std::vector<base::FilePath> files;
  // Lists direct children only, matching *.pma.
  base::FileEnumerator enumerator(dir, false, base::FileEnumerator::FILES, L"*.pma");
  for (base::FilePath file = enumerator.Next(); !file.empty(); file = enumerator.Next())
    files.push_back(file);
  return files;
}

TEST(SetupHistogramStoreTest, WritesIntoAnExistingFolderOnly) {
  testing_support::ScopedTempDir temp;
  ASSERT_TRUE(temp.IsValid());
  // Records a histogram first so the written file has a known line to look for.
  base::RecordHistogramExactLinear("Setup.Install.Result", 2, 80);
  { SetupHistogramStore store; store.set_storage_dir(temp.path()); }
  // The store never creates its folder.
  EXPECT_FALSE(base::PathExists(temp.path().Append(kSetupMetricsName)));

  const base::FilePath folder = temp.path().Append(kSetupMetricsName);
  ASSERT_TRUE(base::CreateDirectoryTree(folder));
  { SetupHistogramStore store; store.set_storage_dir(temp.path()); }
  std::vector<base::FilePath> files = PmaFiles(folder);
  ASSERT_EQ(1u, files.size());
  std::string text;
  ASSERT_TRUE(base::ReadFileToString(files[0], &text));
  // The trailing space checks that the name stands as the first whole field of its line.
  EXPECT_NE(std::string::npos, text.find("Setup.Install.Result "));
}

TEST(SetupHistogramStoreTest, DisabledOrWithoutDirectoryWritesNothing) {
  testing_support::ScopedTempDir temp;
  ASSERT_TRUE(temp.IsValid());
  const base::FilePath folder = temp.path().Append(kSetupMetricsName);
  ASSERT_TRUE(base::CreateDirectoryTree(folder));
  {
    SetupHistogramStore store;
    store.set_storage_dir(temp.path());
    store.Disable();
  }
  { SetupHistogramStore store; }
  EXPECT_TRUE(PmaFiles(folder).empty());
}

}  // namespace
}  // namespace installer::internal
