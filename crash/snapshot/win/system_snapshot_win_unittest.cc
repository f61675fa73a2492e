/*
 * Checks the version-text and revision formulas against fixed inputs, then builds a live snapshot
 * of this test process and checks only properties that don't depend on exact hardware or version
 * numbers.
 */
#include "crash/snapshot/win/system_snapshot_win.h"

#include <windows.h>

#include "gtest/gtest.h"

namespace snagwell {
namespace {

TEST(SystemSnapshotWinTest, VersionTextAndRevisionFormulas) {
  EXPECT_EQ(FormatOSVersionFull("Windows NT", 10, 0, 19045, "3803", 0),
            "Windows NT 10.0.19045.3803");
  // 0x3 sets Debug and Prerelease; 0x2D sets Debug, Patched, Private and Special, which come out
  // in table order.
  EXPECT_EQ(FormatOSVersionFull("Windows NT", 10, 0, 19045, "3803", 0x3),
            "Windows NT 10.0.19045.3803 (Debug,Prerelease)");
  EXPECT_EQ(FormatOSVersionFull("Unknown", 6, 1, 7601, "0", 0x2D),
            "Unknown 6.1.7601.0 (Debug,Patched,Private,Special)");

  struct Case {
    uint32_t signature;
    uint32_t revision;
  };
  const Case cases[] = {
      {0x00130F24, 0x00103204},  // family 15 + extended family 1, model 2 | ext 3 << 4
      {0x000906EA, 0x00069E0A},  // family 6 takes the extended model
      {0x00000F21, 0x000F0201},  // family 15, no extensions
      {0x00030521, 0x00050201},  // family 5 ignores the extended model
  };
  for (const Case& c : cases)
    EXPECT_EQ(CPURevisionFromSignature(c.signature), c.revision) << std::hex << c.signature;
}

TEST(SystemSnapshotWinTest, AnswersForThisMachine) {
  ProcessReaderWin reader;
  ASSERT_TRUE(reader.Initialize(::GetCurrentProcess(), ProcessSuspensionState::kRunning));
  SystemSnapshotWin system;
  system.Initialize(&reader);
  // The reader's width decides the architecture, so this expects the test to be built as a 64-bit
  // process.
  EXPECT_EQ(system.GetCPUArchitecture(), CPUArchitecture::kX86_64);
  EXPECT_EQ(system.GetOperatingSystem(), SystemSnapshot::kOperatingSystemWindows);
  EXPECT_EQ(system.CPUVendor().size(), 12u);
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  // Mirrors the 255 cap in ProcessorCount.
  EXPECT_EQ(system.CPUCount(), std::min<DWORD>(255, info.dwNumberOfProcessors));
  int major = 0, minor = 0, bugfix = 0;
  std::string build;
  system.OSVersion(&major, &minor, &bugfix, &build);
  EXPECT_GE(major, 5);
  EXPECT_FALSE(build.empty());
  EXPECT_FALSE(system.OSVersionFull().empty());
  // The build text is the revision written right after a dot in the full version text.
  EXPECT_NE(system.OSVersionFull().find("." + build), std::string::npos) << system.OSVersionFull();
  EXPECT_EQ(system.AddressMask(), 0u);
  EXPECT_TRUE(system.MachineDescription().empty());
  // Starting at 1 makes the checks fail if CPUFrequency writes nothing, while zero, its failure
  // value, still passes.
  uint64_t current = 1, maximum = 1;
  system.CPUFrequency(&current, &maximum);
  EXPECT_EQ(current % 1000000, 0u);
  EXPECT_EQ(maximum % 1000000, 0u);
}

}  // namespace
}  // namespace snagwell
