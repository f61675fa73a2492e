#include "installer/setup/setup_modes.h"

#include <cstdint>
#include <string>

#include "gtest/gtest.h"

#include "base/files/file_path.h"

namespace installer::internal {
namespace {

TEST(ParseShortcutModeValuesTest, AcceptsOnlyWholeDecimalsInRange) {
  struct Case {
    const char* operation;
    const char* level;
    bool valid;
  };
  const Case kCases[] = {
      {"0", "0", true},   {"2", "1", true},
      {"1", "0", true},   {"3", "0", false},
      {"0", "2", false},  {"", "0", false},
      {"0", "", false},   {"-1", "0", false},
      {"+1", "0", false}, {" 1", "0", false},
      {"1 ", "0", false}, {"1x", "0", false},
      {"01", "1", true},  {"99999999999", "0", false},
  };
  for (const Case& c : kCases) {
    int32_t operation = -1;
    int32_t level = -1;
    EXPECT_EQ(c.valid, ParseShortcutModeValues(c.operation, c.level, &operation, &level))
        << "operation \"" << c.operation << "\" level \"" << c.level << "\"";
    if (c.valid) {
      EXPECT_EQ(std::stoi(c.operation), operation);
      EXPECT_EQ(std::stoi(c.level), level);
    } else {
      EXPECT_EQ(-1, operation);
      EXPECT_EQ(-1, level);
    }
  }
}

TEST(ParseDowngradeCleanupOperationTest, ExactNamesOnly) {
  bool revert = true;
  EXPECT_TRUE(ParseDowngradeCleanupOperation(L"cleanup", &revert));
  EXPECT_FALSE(revert);
  EXPECT_TRUE(ParseDowngradeCleanupOperation(L"revert", &revert));
  EXPECT_TRUE(revert);
  for (const wchar_t* bad : {L"Revert", L"CLEANUP", L"", L"revert ", L"clean"})
    EXPECT_FALSE(ParseDowngradeCleanupOperation(bad, &revert)) << bad;
}

TEST(PeakBytesToKibTest, DividesAndSaturatesAtTwoToTheFortyOne) {
  EXPECT_EQ(0, PeakBytesToKib(1023));
  EXPECT_EQ(1, PeakBytesToKib(1024));
  EXPECT_EQ(2147483647, PeakBytesToKib(uint64_t{1} << 41));
  EXPECT_EQ(2147483647, PeakBytesToKib(~uint64_t{0}));
  EXPECT_EQ(2147483647, PeakBytesToKib((uint64_t{1} << 41) - 1));  // 2^31 - 1 exactly.
}

// The app-container grant of `configure-browser-in-directory` reaches only the install's own
// tree: the target path itself or a directory below it, by whole path components.
TEST(IsInstallOwnedDirectoryTest, OnlyTheTargetTree) {
  const base::FilePath target(L"C:\\Program Files\\Vorelund\\Vorelund\\Application");
  struct Case {
    const wchar_t* path;
    bool owned;
  };
  const Case kCases[] = {
      {L"C:\\Program Files\\Vorelund\\Vorelund\\Application", true},
      {L"C:\\Program Files\\Vorelund\\Vorelund\\Application\\1.0.0.0", true},
      {L"c:\\program files\\vorelund\\VORELUND\\application\\1.0.0.0\\Locales", true},
      {L"C:\\Program Files\\Vorelund\\Vorelund\\Application2", false},
      {L"C:\\Program Files\\Vorelund\\Vorelund", false},
      {L"C:\\Windows", false},
      {L"C:\\Program Files\\Vorelund\\Vorelund\\Application\\..\\..", false},
      {L"C:\\Program Files\\Vorelund\\Vorelund\\Application\\.", false},
      {L"C:\\Program Files\\Vorelund\\Vorelund\\Application\\. .", false},
      {L"Program Files\\Vorelund\\Vorelund\\Application", false},
      {L"", false},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(c.owned, IsInstallOwnedDirectory(target, base::FilePath(c.path))) << c.path;
  EXPECT_FALSE(IsInstallOwnedDirectory(base::FilePath(), base::FilePath(L"C:\\x")));
}

}  // namespace
}  // namespace installer::internal
