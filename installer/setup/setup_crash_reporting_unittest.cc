/*
 * Checks crash keys set through setup_crash_reporting by reading them back with
 * GetSetupCrashKeyValueForTesting. It covers "current-version" being cut to its capacity and
 * cleared, and the switch keys taken from a command line. Both tests share the process-wide key
 * store.
 */
#include "installer/setup/setup_crash_reporting.h"

#include <string>

#include "gtest/gtest.h"

#include "base/command_line.h"
#include "base/version.h"

namespace installer {
namespace {

TEST(SetupCrashReportingTest, CurrentVersionIsCutToItsCapacityAndCleared) {
  SetCurrentVersionCrashKey(base::Version("1.2.3.4"));
  std::string value;
  ASSERT_TRUE(GetSetupCrashKeyValueForTesting("current-version", &value));
  EXPECT_EQ("1.2.3.4", value);

  // 9 components: 39 characters, cut to the key's 32.
  SetCurrentVersionCrashKey(base::Version("1111.2222.3333.4444.5555.6666.7777.8888.9"));
  ASSERT_TRUE(GetSetupCrashKeyValueForTesting("current-version", &value));
  EXPECT_EQ(32u, value.size());
  EXPECT_EQ("1111.2222.3333.4444.5555.6666.77", value);

  // A default-constructed Version is invalid, so the key is cleared and reading it returns false.
  SetCurrentVersionCrashKey(base::Version());
  EXPECT_FALSE(GetSetupCrashKeyValueForTesting("current-version", &value));
}

TEST(SetupCrashReportingTest, SwitchesAreCounted) {
  base::CommandLine command_line(base::FilePath(L"C:\\x\\setup.exe"));
  // Only switches are counted: the program path is not a switch, so "num-switches" is "2".
  command_line.AppendSwitch("uninstall");
  command_line.AppendSwitchASCII("channel", "beta");
  SetCrashKeysFromCommandLine(command_line);
  std::string value;
  ASSERT_TRUE(GetSetupCrashKeyValueForTesting("num-switches", &value));
  EXPECT_EQ("2", value);
  // In argument order.
  ASSERT_TRUE(GetSetupCrashKeyValueForTesting("switch-1", &value));
  EXPECT_EQ("--uninstall", value);
  ASSERT_TRUE(GetSetupCrashKeyValueForTesting("switch-2", &value));
  EXPECT_EQ("--channel=beta", value);
}

}  // namespace
}  // namespace installer
