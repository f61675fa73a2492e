/*
 * Tests the setup utility functions: picking the highest version folder, refusing retired
 * switches, the CPU check through a fake CPUID source, the downgrade preference, unpack
 * histograms, helper paths, background mode, delayed deletion by a helper process, token privilege
 * scopes and removal of stale metrics temporary files. Tests that touch the disk work only inside
 * scoped temporary directories. Tests that change the process priority class or the thread mode
 * undo the change before they return, so later tests start from the original state.
 */
#include "installer/setup/setup_util.h"

#include <windows.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

#include "base/command_line.h"
#include "base/cpu.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/time/time.h"
#include "installer/util/file_removal.h"
#include "installer/util/initial_preferences.h"
#include "testing/histogram_snapshot.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_temp_dir.h"

namespace installer {
namespace {

// --- Version folders --------------------------------------------------------------------

class FindVersionFolderTest : public testing::Test {
 protected:
  // Every fixture test writes into temp_, so a temporary directory that failed to appear stops the
  // test before any check on its contents.
  void SetUp() override { ASSERT_TRUE(temp_.IsValid()); }
  void MakeDir(const wchar_t* name) {
    ASSERT_TRUE(base::CreateDirectoryTree(temp_.path().Append(name)));
  }
  // Writes a one-byte file, so that a name which looks like a version can exist as a file rather
  // than as a directory.
  void MakeFile(const wchar_t* name) {
    ASSERT_TRUE(base::WriteFileFromView(temp_.path().Append(name), "x"));
  }
  // Turns the result into a string for EXPECT_EQ, with "none" standing for a null result so both
  // outcomes compare the same way.
  std::string Found() {
    std::unique_ptr<base::Version> version = FindVersionFolder(temp_.path());
    return version ? version->GetString() : "none";
  }
  testing_support::ScopedTempDir temp_;
};

TEST_F(FindVersionFolderTest, PicksTheHighestVersionDirectoryAndIgnoresFiles) {
  MakeDir(L"10.0.1.2");
  MakeDir(L"9.9.9.9");
  MakeDir(L"notes");
  MakeFile(L"11.0.0.0");
  EXPECT_EQ(Found(), "10.0.1.2");
}

TEST_F(FindVersionFolderTest, TableOfDirectorySets) {
  struct Case {
    std::vector<const wchar_t*> dirs;
    const char* expected;
  };
  const Case kCases[] = {
      {{}, "none"},
      {{L"0.0.0.0"}, "none"},        // never better than the starting point
      {{L"abc", L"1.2.x"}, "none"},  // not dotted numbers
      {{L"1"}, "1"},                 // a single component counts
      {{L"2.0", L"10.0"}, "10.0"},   // numeric, not text, order
      {{L"1.2", L"1.10"}, "1.10"},
      {{L"3.0.0.0", L"3.0.0.1", L"2.99"}, "3.0.0.1"},
      {{L"0.0.0.0", L"0.0.0.1"}, "0.0.0.1"},
  };
  for (const Case& c : kCases) {
    // Each case gets its own directory, so folders created for an earlier case cannot win a later
    // one.
    testing_support::ScopedTempDir fresh;
    ASSERT_TRUE(fresh.IsValid());
    for (const wchar_t* dir : c.dirs)
      ASSERT_TRUE(base::CreateDirectoryTree(fresh.path().Append(dir)));
    std::unique_ptr<base::Version> version = FindVersionFolder(fresh.path());
    // A failure names its case by the first directory, or by "(empty)" for the case that has none.
    EXPECT_EQ(version ? version->GetString() : "none", c.expected)
        << (c.dirs.empty() ? "(empty)" : base::FilePath(c.dirs[0]).AsUTF8Unsafe());
  }
}

TEST_F(FindVersionFolderTest, MissingDirectoryFindsNothing) {
  // A base directory that does not exist gives null, the same as a directory with no version
  // folders.
  EXPECT_EQ(FindVersionFolder(temp_.path().Append(L"missing")), nullptr);
}

// --- Retired switches and the processor check --------------------------------------------

TEST(ContainsUnsupportedSwitchTest, EachRetiredSwitchIsRefused) {
  const wchar_t* kRetired[] = {
      L"--standby-mode",
      L"--standby-mode-opt-in",
      L"--standby-mode-temp-opt-out",
      L"--standby-mode-end-temp-opt-out",
      L"--quick-enable-bx",
      L"--brelto-embed",
      L"--migrate-brelto-embed",
      L"--app-shell",
      L"--app-starter",
  };
  for (const wchar_t* retired : kRetired) {
    // Each retired switch follows an ordinary one, so detection cannot depend on the retired
    // switch coming first.
    base::CommandLine command_line =
        base::CommandLine::FromString(std::wstring(L"setup.exe --system-level ") + retired);
    EXPECT_TRUE(ContainsUnsupportedSwitch(command_line)) << base::FilePath(retired);
  }
}

TEST(ContainsUnsupportedSwitchTest, OrdinarySwitchesAreAccepted) {
  EXPECT_FALSE(ContainsUnsupportedSwitch(base::CommandLine::FromString(L"setup.exe")));
  // --standby and --app are prefixes of retired switches, so accepting them shows that matching is
  // on whole switch names.
  EXPECT_FALSE(ContainsUnsupportedSwitch(base::CommandLine::FromString(
      L"setup.exe --system-level --verbose-logging --standby --app")));
}

// Fake CPUID source: leaf 0 reports 1 as the highest standard leaf, leaf 1 returns the given ECX,
// and every other leaf is zero, so only leaf-1 ECX changes between cases.
class Leaf1Cpuid : public base::CpuidSource {
 public:
  explicit Leaf1Cpuid(uint32_t ecx) : ecx_(ecx) {}
  base::CpuidResult Cpuid(uint32_t leaf, uint32_t) const override {
    if (leaf == 0)
      return {1, 0x756E6547, 0x6C65746E, 0x49656E69};  // "GenuineIntel"
    if (leaf == 1)
      return {0x000306A9, 0, ecx_, 0x178BFBFF};
    return {};
  }
  // XCR0 always reads as zero, so the results below come from the CPUID bits alone.
  uint64_t ReadXcr0() const override { return 0; }

 private:
  uint32_t ecx_;
};

TEST(IsCpuSupportedTest, FollowsTheSse3Bit) {
  // Bit 0 of leaf-1 ECX is the SSE3 flag. 0x00000001 sets only that bit and 0x7FFAFBFF sets it
  // among many others, and both pass. The two refused values have bit 0 clear.
  EXPECT_TRUE(IsCpuSupported(Leaf1Cpuid(0x00000001)));
  EXPECT_TRUE(IsCpuSupported(Leaf1Cpuid(0x7FFAFBFF)));
  EXPECT_FALSE(IsCpuSupported(Leaf1Cpuid(0x00000000)));
  EXPECT_FALSE(IsCpuSupported(Leaf1Cpuid(0x7FFAFBFE)));  // everything but SSE3
  // Every x86-64 machine that runs these tests has SSE3.
  EXPECT_TRUE(IsCpuSupported());
}

// --- Downgrade permission -----------------------------------------------------------------

TEST(IsDowngradeAllowedTest, OnlyATrueBooleanAllows) {
  struct Case {
    const char* json;
    bool expected;
  };
  // No value is coerced. The string "true" and the number 1 are refused, and so are a missing key
  // and a missing distribution section.
  const Case kCases[] = {
      {R"({"distribution": {"allow_downgrade": true}})", true},
      {R"({"distribution": {"allow_downgrade": false}})", false},
      {R"({"distribution": {"allow_downgrade": "true"}})", false},
      {R"({"distribution": {"allow_downgrade": 1}})", false},
      {R"({"distribution": {}})", false},
      {R"({})", false},
  };
  for (const Case& c : kCases) {
    // A fresh InitialPreferences for each case, so nothing from an earlier parse carries into the
    // next.
    InitialPreferences prefs;
    ASSERT_TRUE(prefs.Parse(c.json)) << c.json;
    EXPECT_EQ(IsDowngradeAllowed(prefs), c.expected) << c.json;
  }
}

// --- Unpack metrics -------------------------------------------------------------------------

int32_t CountOf(const std::string& histogram, int32_t sample) {
  // Returns 0 when the histogram does not exist yet, so the before-count also works for a
  // histogram's first recording.
  testing_support::HistogramSnapshot snapshot;
  if (!testing_support::GetHistogramSnapshot(histogram, &snapshot))
    return 0;
  auto it = snapshot.counts.find(sample);
  return it == snapshot.counts.end() ? 0 : it->second;
}

TEST(RecordUnPackMetricsTest, NamesTheHistogramAfterTheArchiveKind) {
  struct Case {
    int32_t kind;
    int32_t status;
    const char* histogram;
  };
  // The kind chooses the histogram suffix. Kind 2 matches neither archive constant and records
  // under the bare prefix that ends in an underscore.
  const Case kCases[] = {
      {kCompressedBreltoArchive, 0, "Setup.Install.LzmaUnPackStatus_CompressedBreltoArchive"},
      {kUncompressedBreltoArchive, 7, "Setup.Install.LzmaUnPackStatus_UncompressedBreltoArchive"},
      {2, 3, "Setup.Install.LzmaUnPackStatus_"},
  };
  for (const Case& c : kCases) {
    // Histograms are shared across the whole process and earlier tests may already have recorded
    // into them, so the check is an increase of exactly one over the before value.
    int32_t before = CountOf(c.histogram, c.status);
    RecordUnPackMetrics(c.status, c.kind);
    EXPECT_EQ(CountOf(c.histogram, c.status), before + 1) << c.histogram;
  }
  testing_support::HistogramSnapshot snapshot;
  ASSERT_TRUE(testing_support::GetHistogramSnapshot(
      "Setup.Install.LzmaUnPackStatus_CompressedBreltoArchive", &snapshot));
  // Checks the histogram's type and maximum as well as its counts.
  EXPECT_EQ(snapshot.kind, base::LINEAR_HISTOGRAM);
  EXPECT_EQ(snapshot.maximum, 15);
}

// --- Helper paths ---------------------------------------------------------------------------

TEST(HelperPathsTest, SitInTheVersionDirectory) {
  const base::FilePath install_dir(L"C:\\Program Files\\Vorelund\\Brelto\\Application");
  const base::Version version("120.0.6099.71");
  const std::wstring prefix = install_dir.value() + L"\\120.0.6099.71\\";
  EXPECT_EQ(GetNotificationHelperPath(install_dir, version).value(),
            prefix + L"notification_helper.exe");
  EXPECT_EQ(GetWerHelperPath(install_dir, version).value(), prefix + L"brelto_wer.dll");
  EXPECT_EQ(GetElevationServicePath(install_dir, version).value(),
            prefix + L"elevation_service.exe");
  EXPECT_EQ(GetTracingServicePath(install_dir, version).value(),
            prefix + L"elevated_tracing_service.exe");
  EXPECT_EQ(GetWerHelperRegistryPath(),
            L"Software\\Microsoft\\Windows\\Windows Error Reporting\\"
            L"RuntimeExceptionHelperModules");
}

// --- Background mode ------------------------------------------------------------------------

class ScopedPriorityClass {
 public:
  // Records the process priority class on construction and sets it back in the destructor, so one
  // test's priority change does not carry into later tests.
  explicit ScopedPriorityClass(DWORD priority_class)
      : previous_(::GetPriorityClass(::GetCurrentProcess())) {
    ::SetPriorityClass(::GetCurrentProcess(), priority_class);
  }
  ~ScopedPriorityClass() { ::SetPriorityClass(::GetCurrentProcess(), previous_); }

 private:
  DWORD previous_;
};

TEST(EnterBackgroundModeTest, NormalPriorityStaysAsItIsAndLogsNothing) {
  ScopedPriorityClass normal(NORMAL_PRIORITY_CLASS);
  testing_support::ScopedLogCapture log;
  // At normal priority the function returns false and writes nothing to the log.
  EXPECT_FALSE(EnterBackgroundModeIfLowPriority());
  EXPECT_TRUE(log.captured().empty());
}

// Wine refuses THREAD_MODE_BACKGROUND_BEGIN; Windows accepts it. Either way a low-priority
// process must try, and a refusal must be reported rather than passed off as success.
TEST(EnterBackgroundModeTest, LowPriorityTriesBackgroundModeAndReportsARefusal) {
  for (DWORD priority_class : {IDLE_PRIORITY_CLASS, BELOW_NORMAL_PRIORITY_CLASS}) {
    ScopedPriorityClass low(priority_class);
    // SetPriorityClass can fail in a restricted environment. Reading the class back catches that,
    // and the test is skipped rather than run at the wrong priority.
    if (::GetPriorityClass(::GetCurrentProcess()) != priority_class) {
      GTEST_SKIP() << "the priority class cannot be changed here";
    }
    testing_support::ScopedLogCapture log;
    bool entered = EnterBackgroundModeIfLowPriority();
    // The warning must appear exactly when the call returns false, so a refusal is always reported
    // and a success never is.
    EXPECT_EQ(!entered, log.Contains(base::LOGGING_WARNING, "Failed to enter background mode."))
        << priority_class;
    // After a successful entry the thread leaves background mode, so the next iteration and later
    // tests start at normal thread priority.
    if (entered)
      ::SetThreadPriority(::GetCurrentThread(), THREAD_MODE_BACKGROUND_END);
  }
}

// --- Deleting a file after exit -------------------------------------------------------------

TEST(DeleteFileFromTempProcessTest, HelperDeletesTheFileAfterTheDelay) {
  testing_support::ScopedTempDir temp;
  ASSERT_TRUE(temp.IsValid());
  const base::FilePath file = temp.path().Append(L"setup copy.exe");
  ASSERT_TRUE(base::WriteFileFromView(file, "not really an executable"));

  base::TimeTicks start = base::TimeTicks::Now();
  // Asks a helper process to delete the file after a delay of 1000 ms.
  ASSERT_TRUE(DeleteFileFromTempProcess(file, 1000));
  // Still there while the helper sleeps.
  ::Sleep(200);
  EXPECT_TRUE(base::PathExists(file));
  // Polls every 50 ms for up to 20 seconds. A slow helper start does not fail the test, and a
  // helper that never deletes still ends the wait.
  while (base::PathExists(file) &&
         base::TimeTicks::Now() - start < base::TimeDelta::FromSeconds(20))
    ::Sleep(50);
  EXPECT_FALSE(base::PathExists(file));
  // The 900 ms lower bound leaves 100 ms of slack under the 1000 ms delay and still catches a
  // helper that deletes without waiting.
  EXPECT_GE(base::TimeTicks::Now() - start, base::TimeDelta::FromMilliseconds(900));
}

// --- Token privilege scope ------------------------------------------------------------------

bool PrivilegeEnabled(const wchar_t* name) {
  // True only when the named privilege is in the process token and enabled. The result is false
  // when the token cannot be opened, the name cannot be looked up or the privilege is absent.
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
    return false;
  LUID luid;
  bool enabled = false;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size);
  // The first GetTokenInformation call passes no buffer only to learn the size needed; the buffer
  // is sized from that for the second call.
  std::vector<uint8_t> buffer(size);
  if (::LookupPrivilegeValueW(nullptr, name, &luid) && size &&
      ::GetTokenInformation(token, TokenPrivileges, buffer.data(), size, &size)) {
    const auto* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
    for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
      const LUID_AND_ATTRIBUTES& entry = privileges->Privileges[i];
      // LUIDs are compared part by part, and the SE_PRIVILEGE_ENABLED bit of the matching entry
      // decides the result.
      if (entry.Luid.LowPart == luid.LowPart && entry.Luid.HighPart == luid.HighPart)
        enabled = (entry.Attributes & SE_PRIVILEGE_ENABLED) != 0;
    }
  }
  ::CloseHandle(token);
  return enabled;
}

TEST(ScopedTokenPrivilegeTest, EnablesForTheScopeAndRestoresAfter) {
  const wchar_t* kPrivilege = L"SeBackupPrivilege";
  // Start from a disabled privilege so that the restore is visible.
  {
    HANDLE token = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
    TOKEN_PRIVILEGES off = {};
    off.PrivilegeCount = 1;
    ASSERT_TRUE(::LookupPrivilegeValueW(nullptr, kPrivilege, &off.Privileges[0].Luid));
    // Attributes of 0, with DisableAllPrivileges FALSE, turns the privilege off without removing
    // it from the token.
    off.Privileges[0].Attributes = 0;
    ::AdjustTokenPrivileges(token, FALSE, &off, 0, nullptr, nullptr);
    ::CloseHandle(token);
  }
  ASSERT_FALSE(PrivilegeEnabled(kPrivilege));
  {
    // Creating the scope must enable the privilege, and leaving the block must disable it again,
    // back to the state set above.
    ScopedTokenPrivilege scope(kPrivilege);
    EXPECT_TRUE(scope.is_enabled());
    EXPECT_TRUE(PrivilegeEnabled(kPrivilege));
  }
  EXPECT_FALSE(PrivilegeEnabled(kPrivilege));
}

TEST(ScopedTokenPrivilegeTest, UnknownPrivilegeStaysDisabled) {
  // A name that does not exist only leaves the scope reporting not enabled.
  ScopedTokenPrivilege scope(L"SeNoSuchPrivilege");
  EXPECT_FALSE(scope.is_enabled());
}

// A run ended while writing its histogram file leaves the writer's "<uuid>.tmp" behind;
// the next run removes those, once they are stale, and nothing else.
TEST(DeleteStaleMetricsTemporaryFilesTest, RemovesOnlyTheWritersStaleTemporaryFiles) {
  testing_support::ScopedTempDir temp;
  ASSERT_TRUE(temp.IsValid());
  const base::FilePath dir = temp.path().Append(L"SetupMetrics");
  ASSERT_TRUE(base::CreateDirectoryTree(dir));
  // writers marks the names a metrics writer produces: a lower-case version-4 uuid followed by
  // .tmp. Every other entry must survive the cleanup.
  const struct {
    const wchar_t* name;
    bool writers;
  } kFiles[] = {
      {L"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9.tmp", true},
      {L"00000000-0000-4000-8000-000000000000.tmp", true},
      {L"1234_13393152000000000.pma", false},
      {L"ABCDEF01-4B5A-4978-8695-A4B3C2D1E0F9.tmp", false},  // upper case: not the writer's
      {L"0f1e2d3c-4b5a-1978-8695-a4b3c2d1e0f9.tmp", false},  // not a version-4 uuid
      {L"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f.tmp", false},   // one digit short
      {L"0f1e2d3c_4b5a_4978_8695_a4b3c2d1e0f9.tmp", false},
      {L"notes.tmp", false},
  };
  for (const auto& file : kFiles)
    ASSERT_TRUE(base::WriteFileFromView(dir.Append(file.name), "")) << file.name;
  // A directory of that name is no file of the writer's.
  const base::FilePath subdir = dir.Append(L"11111111-2222-4333-8444-555555555555.tmp");
  // A directory with a writer-style name checks that only files are removed.
  ASSERT_TRUE(base::CreateDirectoryTree(subdir));

  // Fresh files may still be a live writer's: they stay.
  EXPECT_EQ(0, DeleteStaleMetricsTemporaryFiles(dir, base::Time::Now()));
  // Measured against the current time every file is fresh, so none is removed, not even the two
  // writer files.
  for (const auto& file : kFiles)
    EXPECT_TRUE(base::PathExists(dir.Append(file.name))) << file.name;

  testing_support::ScopedLogCapture log;
  // Eleven minutes later both writer files count as stale. Exactly those two are deleted, and a
  // warning is logged.
  EXPECT_EQ(2, DeleteStaleMetricsTemporaryFiles(
                   dir, base::Time::Now() + base::TimeDelta::FromMinutes(11)));
  for (const auto& file : kFiles)
    EXPECT_EQ(!file.writers, base::PathExists(dir.Append(file.name))) << file.name;
  EXPECT_TRUE(base::DirectoryExists(subdir));
  EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "left by an interrupted metrics write"));

  // A missing folder (no install yet) is nothing to clean.
  EXPECT_EQ(0, DeleteStaleMetricsTemporaryFiles(temp.path().Append(L"missing"), base::Time::Now()));
}

}  // namespace
}  // namespace installer
