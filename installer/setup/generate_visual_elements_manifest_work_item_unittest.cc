/*
 * Checks the manifest text for the primary mode and for a suffixed mode, and checks that format
 * characters in the suffix are copied as they stand. It also covers the work item's file handling:
 * the manifest is written and then rolled back, refused when a manifest already exists, and fails
 * on a missing directory. The fixture installs InstallDetails with the primary install mode, whose
 * logo suffix the expected text shows as empty, and clears it again in TearDown. Each fixture test
 * works in a fresh temporary directory.
 */
#include "installer/setup/generate_visual_elements_manifest_work_item.h"

#include <windows.h>

#include <memory>
#include <string>

#include "gtest/gtest.h"

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/version.h"
#include "installer/util/install_details.h"
#include "installer/util/install_modes.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_temp_dir.h"

namespace installer {
namespace {

constexpr char kExpectedManifest[] =
    "<Application xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'>\r\n"
    "  <VisualElements\r\n"
    "      ShowNameOnSquare150x150Logo='on'\r\n"
    "      Square150x150Logo='1.2.3.4\\VisualElements\\Logo.png'\r\n"
    "      Square70x70Logo='1.2.3.4\\VisualElements\\SmallLogo.png'\r\n"
    "      Square44x44Logo='1.2.3.4\\VisualElements\\SmallLogo.png'\r\n"
    "      ForegroundText='light'\r\n"
    "      BackgroundColor='#5F6368'/>\r\n"
    "</Application>\r\n";

class GenerateVisualElementsManifestWorkItemTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.IsValid());
    auto details = std::make_unique<InstallDetails>();
    details->set_mode(&kInstallModes[PRIMARY_INSTALL_INDEX]);
    SetInstallDetails(std::move(details));
  }
  // Resets what SetUp installed so that it does not carry over into other tests.
  void TearDown() override { SetInstallDetails(nullptr); }

  base::FilePath ManifestPath() const { return temp_.path().Append(kVisualElementsManifest); }

  // Returns "<absent>" when the file cannot be read, so a missing manifest shows up plainly in a
  // failed comparison.
  std::string ReadManifest() const {
    std::string contents;
    if (!base::ReadFileToString(ManifestPath(), &contents))
      return "<absent>";
    return contents;
  }

  testing_support::ScopedTempDir temp_;
};

TEST(BuildVisualElementsManifestTest, FillsEveryLogoWithTheVersionAndSuffix) {
  // The template itself (empty version text and suffix aside) is 338 bytes.
  const std::string plain = BuildVisualElementsManifest(base::Version("1.2.3.4"), L"");
  EXPECT_EQ(kExpectedManifest, plain);
  // Six 2-byte placeholders go out, three 22-byte directory texts come in, and the empty suffix
  // adds nothing: 338 + 66 - 12 = 392.
  EXPECT_EQ(338u + 3 * std::string("1.2.3.4\\VisualElements").size() - 6 * 2, plain.size());

  const std::string suffixed = BuildVisualElementsManifest(base::Version("10.0.1.2"), L"Beta");
  EXPECT_NE(std::string::npos,
            suffixed.find("Square150x150Logo='10.0.1.2\\VisualElements\\LogoBeta.png'\r\n"));
  EXPECT_NE(std::string::npos,
            suffixed.find("Square70x70Logo='10.0.1.2\\VisualElements\\SmallLogoBeta.png'\r\n"));
  EXPECT_NE(std::string::npos,
            suffixed.find("Square44x44Logo='10.0.1.2\\VisualElements\\SmallLogoBeta.png'\r\n"));
}

TEST(BuildVisualElementsManifestTest, FormatCharactersInTheSuffixAreCopiedLiterally) {
  // The suffix passes through FillTemplate unchanged; a printf-style fill would read "%s%d" as
  // format directives.
  const std::string manifest = BuildVisualElementsManifest(base::Version("1.0"), L"%s%d");
  EXPECT_NE(std::string::npos, manifest.find("1.0\\VisualElements\\Logo%s%d.png"));
}

TEST_F(GenerateVisualElementsManifestWorkItemTest, WritesTheManifestAndRollsItBack) {
  std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
  list->AddWorkItem(std::make_unique<GenerateVisualElementsManifestWorkItem>(
      temp_.path(), base::Version("1.2.3.4")));
  ASSERT_TRUE(list->Do());
  EXPECT_EQ(kExpectedManifest, ReadManifest());

  // Rollback removes the manifest but leaves the directory that holds it.
  list->Rollback();
  EXPECT_FALSE(base::PathExists(ManifestPath()));
  EXPECT_TRUE(base::DirectoryExists(temp_.path()));
}

TEST_F(GenerateVisualElementsManifestWorkItemTest, AnExistingManifestFailsAndIsKept) {
  ASSERT_TRUE(base::WriteFileFromView(ManifestPath(), "old manifest"));
  testing_support::ScopedLogCapture log;
  std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
  list->AddWorkItem(std::make_unique<GenerateVisualElementsManifestWorkItem>(
      temp_.path(), base::Version("1.2.3.4")));
  // FLAG_CREATE_NEW meets the existing file, so creating it fails and the failure is logged.
  EXPECT_FALSE(list->Do());
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "Failed creating "));
  list->Rollback();
  // Rollback only ever deletes what this item wrote.
  EXPECT_EQ("old manifest", ReadManifest());
}

TEST_F(GenerateVisualElementsManifestWorkItemTest, MissingInstallDirectoryFails) {
  GenerateVisualElementsManifestWorkItem item(temp_.path().Append(L"missing"),
                                              base::Version("1.2.3.4"));
  // Creating the file fails, and neither Do nor Rollback makes the missing directory appear.
  EXPECT_FALSE(item.Do());
  item.Rollback();
  EXPECT_FALSE(base::PathExists(temp_.path().Append(L"missing")));
}

}  // namespace
}  // namespace installer
