/*
 * Exercises the version, edition and WOW64 mapping functions against tables of boundary cases. It
 * then checks the real process record, records built from hand-made inputs, test-record injection
 * and low-end detection. Table failures name the failing case through SCOPED_TRACE. Some tests
 * read or change process-wide state: the log handler, the installed test record, the current
 * command line and the answer IsLowEndDevice caches.
 */
#include "base/win/windows_version.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/command_line.h"
#include "base/logging.h"

namespace base {
namespace {

// Only the version numbers are set; the suite mask and product type fields stay zero.
OSVERSIONINFOEXW MakeVersionInfo(DWORD major, DWORD minor, DWORD build) {
  OSVERSIONINFOEXW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  info.dwMajorVersion = major;
  info.dwMinorVersion = minor;
  info.dwBuildNumber = build;
  return info;
}

// Fixed values let record tests check the processor count and edition without depending on the
// host.
SYSTEM_INFO MakeSystemInfo() {
  SYSTEM_INFO si = {};
  si.wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
  si.dwNumberOfProcessors = 6;
  si.dwAllocationGranularity = 65536;
  return si;
}

// Cases pair each threshold with the build just below it, so an off-by-one in any comparison puts
// one of the pair on the wrong release. For example, 17762 still maps to Win10Build17134 while
// 17763 maps to Win10Build17763.
TEST(WindowsVersionTest, MapsEveryListedRelease) {
  using V = WindowsVersion;
  struct Case {
    uint32_t major, minor, build;
    WindowsVersion expected;
  } cases[] = {
      {4, 0, 1381, V::WinPreXp},
      {5, 0, 2195, V::WinPreXp},
      {5, 1, 2600, V::WinXp},
      {5, 2, 3790, V::WinServer2003},
      {5, 3, 0, V::WinServer2003},
      {6, 0, 6002, V::WinVista},
      {6, 1, 7601, V::Win7},
      {6, 2, 9200, V::Win8},
      {6, 3, 9600, V::Win8_1},
      {6, 4, 0, V::Win8_1},
      {10, 0, 10240, V::Win10},
      {10, 0, 10585, V::Win10},
      {10, 0, 10586, V::Win10Build10586},
      {10, 0, 14392, V::Win10Build10586},
      {10, 0, 14393, V::Win10Build14393},
      {10, 0, 15062, V::Win10Build14393},
      {10, 0, 15063, V::Win10Build15063},
      {10, 0, 16298, V::Win10Build15063},
      {10, 0, 16299, V::Win10Build16299},
      {10, 0, 17133, V::Win10Build16299},
      {10, 0, 17134, V::Win10Build17134},
      {10, 0, 17762, V::Win10Build17134},
      {10, 0, 17763, V::Win10Build17763},
      {10, 0, 18361, V::Win10Build17763},
      {10, 0, 18362, V::Win10Build18362},
      {10, 0, 18363, V::Win10Build18363},
      {10, 0, 19040, V::Win10Build18363},
      {10, 0, 19041, V::Win10Build19041},
      {10, 0, 19042, V::Win10Build19042},
      {10, 0, 19043, V::Win10Build19043},
      {10, 0, 19044, V::Win10Build19044},
      {10, 0, 19045, V::Win10Build19045},
      {10, 0, 20347, V::Win10Build19045},
      {10, 0, 20348, V::WinServer2022},
      {10, 0, 21999, V::WinServer2022},
      {10, 0, 22000, V::Win11},
      {10, 0, 22620, V::Win11},
      {10, 0, 22621, V::Win11Build22621},
      {10, 0, 22630, V::Win11Build22621},
      {10, 0, 22631, V::Win11Build22631},
      {10, 0, 26099, V::Win11Build22631},
      {10, 0, 26100, V::Win11Build26100},
      {10, 0, 0xFFFFFFFF, V::Win11Build26100},
      {10, 7, 19045, V::Win10Build19045},  // The minor number is ignored for 10.
      {11, 0, 0, V::Win11},
      {11, 3, 99999, V::Win11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << "." << c.build);
    EXPECT_EQ(c.expected, MajorMinorBuildToVersion(c.major, c.minor, c.build));
  }
}

TEST(WindowsVersionTest, UnknownMajorVersionsAreWinLast) {
  // Majors 7 to 9 fall between the handled ranges and are treated like 12 and above. The last
  // check keeps WinLast above every named release, so greater-or-equal gates accept unknown
  // majors.
  for (uint32_t major : {7u, 8u, 9u, 12u, 100u}) {
    SCOPED_TRACE(major);
    EXPECT_EQ(WindowsVersion::WinLast, MajorMinorBuildToVersion(major, 0, 1));
  }
  EXPECT_LT(WindowsVersion::Win11Build26100, WindowsVersion::WinLast);
}

// The log handler is a plain function pointer with no context argument, so captured messages go
// through this global. It is only set while the capturing test runs.
std::vector<std::string>* g_logged = nullptr;

// Drops the prefix before message_start so tests compare only the message text, and returns true
// to mark the message handled.
bool CaptureLog(int32_t, const char*, int32_t, size_t message_start, const std::string& str) {
  g_logged->push_back(str.substr(message_start));
  return true;
}

TEST(WindowsVersionTest, UnknownMajorVersionIsLogged) {
  std::vector<std::string> logged;
  g_logged = &logged;
  LogMessageHandlerFunction previous = GetLogMessageHandler();
  SetLogMessageHandler(CaptureLog);
  // Major 11 maps without reporting, so exactly one message is expected, with the trailing newline
  // the logger adds.
  EXPECT_EQ(WindowsVersion::WinLast, MajorMinorBuildToVersion(12, 0, 4242));
  EXPECT_EQ(WindowsVersion::Win11, MajorMinorBuildToVersion(11, 0, 4242));
  // The previous handler is restored before the assertions. A failing ASSERT returns early and
  // would otherwise leave CaptureLog writing through a pointer to the destroyed vector.
  SetLogMessageHandler(previous);
  g_logged = nullptr;
  ASSERT_EQ(1u, logged.size());
  EXPECT_EQ("Unsupported version: 12.0.4242\n", logged[0]);
}

// Covers both ends of each product list and shows that 6.1 shares the table with 10. It also shows
// that 11 is in no list and falls to kHome, and checks the suite-mask and workstation rules used
// only by 5.1 and 5.2.
TEST(WindowsVersionTest, EditionClassFromProductType) {
  using E = EditionClass;
  struct Case {
    uint32_t major, minor, product_type;
    uint16_t suite_mask;
    uint8_t nt_product_type;
    WORD arch;
    EditionClass expected;
  } cases[] = {
      {10, 0, 1, 0, 1, 9, E::kProfessional},
      {10, 0, 48, 0, 1, 9, E::kProfessional},
      {10, 0, 4, 0, 1, 9, E::kEnterprise},
      {10, 0, 191, 0, 1, 9, E::kEnterprise},
      {10, 0, 7, 0, 3, 9, E::kServer},
      {10, 0, 25, 0, 3, 9, E::kServer},
      {10, 0, 121, 0, 1, 9, E::kEducation},
      {10, 0, 122, 0, 1, 9, E::kEducation},
      {10, 0, 164, 0, 1, 9, E::kProfessionalWorkstation},
      {6, 1, 165, 0, 1, 9, E::kProfessionalWorkstation},
      {10, 0, 101, 0, 1, 9, E::kHome},
      {10, 0, 11, 0, 1, 9, E::kHome},
      {5, 1, 0, VER_SUITE_PERSONAL, 1, 0, E::kHome},
      {5, 1, 0, 0, 1, 0, E::kProfessional},
      {5, 2, 0, 0, VER_NT_WORKSTATION, PROCESSOR_ARCHITECTURE_AMD64, E::kProfessional},
      {5, 2, 0, 0, VER_NT_SERVER, PROCESSOR_ARCHITECTURE_AMD64, E::kServer},
      {5, 2, 0, 0x8000, VER_NT_SERVER, PROCESSOR_ARCHITECTURE_INTEL, E::kHome},
      {11, 0, 48, 0, 1, 9, E::kHome},  // Only majors 6 and 10 read the product type.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << " type " << c.product_type);
    EXPECT_EQ(c.expected, EditionClassFromProduct(c.major, c.minor, c.product_type, c.suite_mask,
                                                  c.nt_product_type, c.arch));
  }
}

TEST(WindowsVersionTest, Wow64MachineMaps) {
  EXPECT_EQ(WowProcessMachine::kDisabled, WowProcessMachineFromImageMachine(0));
  EXPECT_EQ(WowProcessMachine::kX86, WowProcessMachineFromImageMachine(0x014C));
  for (USHORT arm : {0x01C0, 0x01C2, 0x01C4})
    EXPECT_EQ(WowProcessMachine::kArm, WowProcessMachineFromImageMachine(arm));
  // The same value gives kOther as a process machine but kAMD64 as a native machine, so the two
  // maps are independent.
  EXPECT_EQ(WowProcessMachine::kOther, WowProcessMachineFromImageMachine(0x8664));
  EXPECT_EQ(WowNativeMachine::kArm64, WowNativeMachineFromImageMachine(0xAA64));
  EXPECT_EQ(WowNativeMachine::kAMD64, WowNativeMachineFromImageMachine(0x8664));
  EXPECT_EQ(WowNativeMachine::kOther, WowNativeMachineFromImageMachine(0x014C));
}

// Assumes a 64-bit build running on x64 hardware with Windows 10 or later. Windows 11 also reports
// major 10, so the major check holds there too.
TEST(WindowsVersionTest, RunningSystemPassesTheWindows10Gate) {
  const OsVersionInfo* info = OsVersionInfo::GetInstance();
  EXPECT_EQ(info, OsVersionInfo::GetInstance());
  EXPECT_GE(GetWindowsVersion(), WindowsVersion::Win10);
  EXPECT_EQ(10u, info->major());
  // Compares against the mapping rather than a fixed release, so any host build passes.
  EXPECT_EQ(MajorMinorBuildToVersion(info->major(), info->minor(), info->build()), info->version());
  // A 64-bit process on a 64-bit system is no WOW64 process.
  EXPECT_EQ(WowProcessMachine::kDisabled, info->wow_process_machine());
  EXPECT_EQ(ProcessorArchitecture::kX64, GetProcessorArchitecture());
  EXPECT_EQ(65536u, AllocationGranularity());
  EXPECT_GT(info->processor_count(), 0u);
  EXPECT_GT(TotalPhysicalMemoryBytes(), 0);
  EXPECT_EQ("Windows NT", OperatingSystemName());
  EXPECT_EQ(std::to_string(info->major()) + "." + std::to_string(info->minor()) + "." +
                std::to_string(info->build()),
            OperatingSystemVersion());
}

// Records are built straight from fake inputs. Build 22631 is above 22630 and maps to
// Win11Build22631, and product type 48 gives kProfessional.
TEST(WindowsVersionTest, RecordTakesReleaseIdFromDisplayVersionFirst) {
  struct Case {
    const wchar_t* display_version;
    const wchar_t* release_id;
    const char* expected;
  } cases[] = {
      {L"23H2", L"2009", "23H2"},
      {L"", L"2009", "2009"},
      {L"", L"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    OsVersionInfo::CurrentVersionValues values;
    values.ubr = 3007;
    values.display_version = c.display_version;
    values.release_id = c.release_id;
    OsVersionInfo info(MakeVersionInfo(10, 0, 22631), MakeSystemInfo(), 48, values);
    EXPECT_EQ(c.expected, info.release_id());
    EXPECT_EQ(3007u, info.update_build_revision());
    EXPECT_EQ(WindowsVersion::Win11Build22631, info.version());
    EXPECT_EQ(EditionClass::kProfessional, info.edition());
    EXPECT_EQ(6u, info.processor_count());
    EXPECT_EQ(48u, info.product_type());
  }
}

// Nested scopes check that each destructor restores the record installed before it. After both
// end, the answer must again match the real record, compared through the mapping.
TEST(WindowsVersionTest, InjectedRecordAnswersProcessWideQueries) {
  OsVersionInfo win11(MakeVersionInfo(10, 0, 26100), MakeSystemInfo(), 4, {});
  OsVersionInfo win10(MakeVersionInfo(10, 0, 19045), MakeSystemInfo(), 4, {});
  {
    ScopedOsVersionInfoForTesting outer(&win11);
    EXPECT_EQ(WindowsVersion::Win11Build26100, GetWindowsVersion());
    {
      ScopedOsVersionInfoForTesting inner(&win10);
      EXPECT_EQ(WindowsVersion::Win10Build19045, GetWindowsVersion());
      // The update build revision is not part of the text.
      EXPECT_EQ("10.0.19045", OperatingSystemVersion());
    }
    EXPECT_EQ(WindowsVersion::Win11Build26100, GetWindowsVersion());
  }
  EXPECT_EQ(MajorMinorBuildToVersion(OsVersionInfo::GetInstance()->major(),
                                     OsVersionInfo::GetInstance()->minor(),
                                     OsVersionInfo::GetInstance()->build()),
            GetWindowsVersion());
}

// The first two cases pin the inclusive boundary. One byte against threshold 0 is not low-end
// because 1 is above 0, and -5 is clamped to that same 0.
TEST(LowEndDeviceTest, MemoryThreshold) {
  constexpr int64_t kMiB = 1024 * 1024;
  struct Case {
    int64_t memory;
    int threshold_mb;
    bool low_end;
  } cases[] = {
      {2048 * kMiB, 2048, true},
      {2048 * kMiB + 1, 2048, false},
      {512 * kMiB, 2048, true},
      {16384 * kMiB, 2048, false},
      {1, 0, false},
      {1, -5, false},  // Negative counts as 0.
      {0, 2048, false},
      {-1, 2048, false},  // Unknown memory.
      {4096 * kMiB, 4096, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.memory << " " << c.threshold_mb);
    EXPECT_EQ(c.low_end, internal::IsLowEndMemory(c.memory, c.threshold_mb));
  }
}

// Changes the shared process command line and removes both switches again before ending.
TEST(LowEndDeviceTest, SwitchesDecideFirst) {
  CommandLine* command_line = CommandLine::ForCurrentProcess();
  ASSERT_TRUE(command_line);
  // The test machine has far more than 2 GiB, so without switches it is not low-end.
  ASSERT_GT(TotalPhysicalMemoryBytes(), int64_t{2048} * 1024 * 1024);
  EXPECT_FALSE(DetectLowEndDevice());

  command_line->AppendSwitch("enable-low-end-device-mode");
  command_line->AppendSwitch("disable-low-end-device-mode");
  EXPECT_TRUE(DetectLowEndDevice());  // Enabling wins.
  // IsLowEndDevice returns through its own enable-switch check here, so nothing is cached yet.
  EXPECT_TRUE(IsLowEndDevice());
  command_line->RemoveSwitch("enable-low-end-device-mode");
  EXPECT_FALSE(DetectLowEndDevice());
  command_line->RemoveSwitch("disable-low-end-device-mode");
  // This is the first call to reach the cache, so false is stored for the rest of the process. Any
  // later IsLowEndDevice in the same run sees it.
  EXPECT_FALSE(IsLowEndDevice());
}

}  // namespace
}  // namespace base
