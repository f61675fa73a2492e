/*
 * Drives UnpackArchiveForInstall against real archives copied into a temporary setup directory. It
 * checks which archive each mix of switches and files is taken from, the stage reached, the result
 * values written to an overridden registry, the logged error lines and the unpack-status
 * histograms. The fixture rebuilds the run's installer state and empties the directories before
 * every table case, so each case starts with no stage and no result written. Success is judged by
 * reading a file back from the unpacked tree as well as by the returned path.
 */
#include "installer/setup/unpack_archive_for_install.h"

#include <stdint.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "gtest/gtest.h"

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/setup_install_details.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_details.h"
#include "installer/util/install_util.h"
#include "installer/util/installation_state.h"
#include "testing/histogram_snapshot.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_registry_override.h"
#include "testing/scoped_temp_dir.h"

namespace installer {
namespace {

// Archives made at build time: brelto.7z holds Brelto-bin\vorelund.exe and
// Brelto-bin\1.2.3.4\{brelto.dll,Locales\en-US.pak}; brelto.packed.7z holds brelto.7z;
// garbage.7z is no archive; packed_garbage_inner.7z holds a brelto.7z that is garbage.
base::FilePath TestData(const wchar_t* name) {
  // The test data directory comes from a build-time macro as UTF-8 and is widened before the file
  // name is appended.
  return base::FilePath(base::UTF8ToWide(BRELTO_SETUP_TEST_DATA)).Append(name);
}

// Returns the count of `sample` in the named histogram, or 0 when that histogram has no snapshot;
// tests compare counts taken before and after a run, so earlier records do not matter.
int32_t CountUnpackOf(const std::string& histogram, int32_t sample) {
  testing_support::HistogramSnapshot snapshot;
  if (!testing_support::GetHistogramSnapshot(histogram, &snapshot))
    return 0;
  auto it = snapshot.counts.find(sample);
  return it == snapshot.counts.end() ? 0 : it->second;
}

// The tests expect compressed-archive unpacks under the first name and uncompressed-archive
// unpacks under the second.
constexpr char kCompressedHistogram[] = "Setup.Install.LzmaUnPackStatus_CompressedBreltoArchive";
constexpr char kUncompressedHistogram[] =
    "Setup.Install.LzmaUnPackStatus_UncompressedBreltoArchive";

class UnpackArchiveForInstallTest : public testing::Test {
 protected:
  void SetUp() override {
    // Every registry read and delete below depends on the override having been set up.
    ASSERT_TRUE(registry_.ok()) << registry_.error();
    ASSERT_TRUE(temp_.IsValid());
    ResetState();
    setup_dir_ = temp_.path().Append(L"setup dir");
    other_dir_ = temp_.path().Append(L"other dir");
    // The unpack directory is nested under a Temp folder, and the directory names contain spaces
    // so paths with blanks are exercised.
    unpack_dir_ = temp_.path().Append(L"Temp").Append(L"source");
    ASSERT_TRUE(base::CreateDirectoryTree(setup_dir_));
    ASSERT_TRUE(base::CreateDirectoryTree(other_dir_));
    ASSERT_TRUE(base::CreateDirectoryTree(unpack_dir_));
  }

  // Clears the install details that ResetState configured, so they do not carry over into the next
  // test.
  void TearDown() override { SetInstallDetails(nullptr); }

  // A user-level run's state, as setup's start-up makes it, with no result values written.
  void ResetState() {
    // A bare command line with no switches gives a user-level run's state.
    const base::CommandLine command_line(base::FilePath(L"setup.exe"));
    InitialPreferences prefs;
    prefs.InitializeFromCommandLine(command_line);
    ConfigureInstallDetailsForSetup(command_line, prefs);
    installation_state_.Initialize();
    // Assigning a fresh InstallerState before Initialize drops the stage left by an earlier case.
    installer_state_ = InstallerState();
    installer_state_.Initialize(command_line, prefs, installation_state_);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Vorelund");
  }

  // The "InstallerError" value written, or -1 when none was.
  int64_t WrittenError() const {
    // Read through the 32-bit view; an absent key or value gives -1, which no status equals.
    base::RegistryKey key(HKEY_CURRENT_USER, L"Software\\Vorelund",
                          KEY_QUERY_VALUE | KEY_WOW64_32KEY);
    DWORD error = 0;
    if (!key.Valid() || key.ReadValueDW(L"InstallerError", &error) != ERROR_SUCCESS)
      return -1;
    return error;
  }
  std::wstring WrittenMessage() const {
    base::RegistryKey key(HKEY_CURRENT_USER, L"Software\\Vorelund",
                          KEY_QUERY_VALUE | KEY_WOW64_32KEY);
    std::wstring text;
    // An absent key or value leaves the text empty.
    if (key.Valid())
      key.ReadValue(L"InstallerResultUIString", &text);
    return text;
  }

  // Empties the directories and the run's state between the cases of a table.
  void ResetDirectories() {
    ResetState();
    // Deleting and recreating each directory removes the archives and unpacked trees left by the
    // previous case.
    for (const base::FilePath* dir : {&setup_dir_, &other_dir_, &unpack_dir_}) {
      ASSERT_TRUE(base::DeletePathRecursively(*dir));
      ASSERT_TRUE(base::CreateDirectoryTree(*dir));
    }
  }

  void Place(const wchar_t* test_file, const base::FilePath& to) {
    // Streams the destination path on failure to show which copy failed.
    ASSERT_TRUE(base::CopyFileToPath(TestData(test_file), to)) << to;
  }

  UnpackForInstallResult Run(const base::CommandLine& command_line) {
    // setup.exe itself need not exist; only its directory is used to look for archives beside it.
    return UnpackArchiveForInstall(unpack_dir_, installation_state_,
                                   setup_dir_.Append(L"setup.exe"), command_line, installer_state_);
  }

  // Whether the browser's tree from brelto.7z is in the unpack directory.
  bool BrowserTreeUnpacked() const {
    // The library's size (11 × 300 = 3300 bytes) and leading text show that the file was extracted
    // whole, not merely created.
    std::string library;
    return base::ReadFileToString(
               unpack_dir_.Append(L"Brelto-bin").Append(L"1.2.3.4").Append(L"brelto.dll"),
               &library) &&
           library.size() == 11u * 300 && library.rfind("MZ library ", 0) == 0 &&
           base::PathExists(unpack_dir_.Append(L"Brelto-bin").Append(L"vorelund.exe"));
  }

  testing_support::ScopedTempDir temp_;
  base::FilePath setup_dir_;
  base::FilePath other_dir_;
  base::FilePath unpack_dir_;
  // The override is named for this test; SetUp fails if it could not be made.
  testing_support::ScopedRegistryOverride registry_{L"UnpackArchiveForInstall"};
  InstallationState installation_state_;
  InstallerState installer_state_;
};

// Which archive a run takes, by switches and by the files beside setup.exe.
TEST_F(UnpackArchiveForInstallTest, ChoosesTheArchiveBySwitchesAndFilesBesideSetup) {
  // Arg chooses whether a switch is absent, names a file that exists, or names one that is
  // missing.
  enum class Arg { kNone, kExisting, kMissing };
  enum class Expect { kSwitchUncompressed, kExtractedFromPacked, kBesideUncompressed };
  struct Case {
    const char* name;
    Arg install_archive;
    Arg uncompressed_archive;
    bool packed_beside;
    bool unpacked_beside;
    Expect expect;
    InstallerStage stage;
  } const cases[] = {
      {"uncompressed by switch", Arg::kNone, Arg::kExisting, true, true,
       Expect::kSwitchUncompressed, UNPACKING},
      {"compressed by switch", Arg::kExisting, Arg::kNone, false, true,
       Expect::kExtractedFromPacked, UNPACKING},
      {"compressed by switch missing, brelto.7z beside", Arg::kMissing, Arg::kNone, false, true,
       Expect::kBesideUncompressed, UNPACKING},
      {"compressed beside wins over brelto.7z beside", Arg::kNone, Arg::kNone, true, true,
       Expect::kExtractedFromPacked, UNPACKING},
      {"only brelto.7z beside", Arg::kNone, Arg::kNone, false, true, Expect::kBesideUncompressed,
       UNPACKING},
  };
  // Each row exercises one precedence rule. For example, the second row gives a compressed archive
  // by switch and an uncompressed one beside setup, and the result is the copy extracted into the
  // unpack directory.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetDirectories();

    base::CommandLine command_line(base::FilePath(L"setup.exe"));
    // Switch paths live in another directory so they can never be mistaken for the files beside
    // setup.
    const base::FilePath switch_packed = other_dir_.Append(L"my packed.7z");
    const base::FilePath switch_unpacked = other_dir_.Append(L"my unpacked.7z");
    if (c.install_archive != Arg::kNone)
      command_line.AppendSwitchPath("install-archive", switch_packed);
    // kMissing appends the switch but places no file.
    if (c.install_archive == Arg::kExisting)
      Place(L"brelto.packed.7z", switch_packed);
    if (c.uncompressed_archive != Arg::kNone)
      command_line.AppendSwitchPath("uncompressed-archive", switch_unpacked);
    if (c.uncompressed_archive == Arg::kExisting)
      Place(L"brelto.7z", switch_unpacked);
    if (c.packed_beside)
      Place(L"brelto.packed.7z", setup_dir_.Append(L"brelto.packed.7z"));
    if (c.unpacked_beside)
      Place(L"brelto.7z", setup_dir_.Append(L"brelto.7z"));

    // Capture must start before the run so it sees the run's error lines.
    testing_support::ScopedLogCapture log;
    const UnpackForInstallResult result = Run(command_line);
    // On failure the status is printed as an integer to show which status came back.
    ASSERT_TRUE(std::holds_alternative<base::FilePath>(result))
        << "status " << ToInt(std::get<InstallStatus>(result));
    const base::FilePath& archive = std::get<base::FilePath>(result);
    switch (c.expect) {
      case Expect::kSwitchUncompressed:
        EXPECT_EQ(switch_unpacked, archive);
        break;
      case Expect::kExtractedFromPacked:
        // An archive extracted from the compressed one lands in the unpack directory under its
        // entry name.
        EXPECT_EQ(unpack_dir_.Append(L"brelto.7z"), archive);
        break;
      case Expect::kBesideUncompressed:
        EXPECT_EQ(setup_dir_.Append(L"brelto.7z"), archive);
        break;
    }
    EXPECT_TRUE(BrowserTreeUnpacked());
    // Every successful row ends in UNPACKING because the uncompressed archive is unpacked last in
    // all of them.
    EXPECT_EQ(c.stage, installer_state_.stage());
    // A successful run writes no result values.
    EXPECT_EQ(-1, WrittenError());
    // The not-found line is expected exactly when the install-archive switch names a missing file.
    EXPECT_EQ(c.install_archive == Arg::kMissing,
              log.Contains(base::LOGGING_ERROR,
                           "install-archive=" + switch_packed.AsUTF8Unsafe() + " not found."));
  }
}

// Both named archives exist, so the refusal comes from the switch check alone.
TEST_F(UnpackArchiveForInstallTest, BothArchiveSwitchesAreRefusedWithoutResultValues) {
  base::CommandLine command_line(base::FilePath(L"setup.exe"));
  command_line.AppendSwitchPath("install-archive", other_dir_.Append(L"a.7z"));
  command_line.AppendSwitchPath("uncompressed-archive", other_dir_.Append(L"b.7z"));
  Place(L"brelto.packed.7z", other_dir_.Append(L"a.7z"));
  Place(L"brelto.7z", other_dir_.Append(L"b.7z"));
  testing_support::ScopedLogCapture log;
  const UnpackForInstallResult result = Run(command_line);
  ASSERT_TRUE(std::holds_alternative<InstallStatus>(result));
  EXPECT_EQ(UNSUPPORTED_OPTION, std::get<InstallStatus>(result));
  // NO_STAGE and no written error show that nothing happened before the refusal.
  EXPECT_EQ(NO_STAGE, installer_state_.stage());
  EXPECT_EQ(-1, WrittenError());
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR,
                           "A compressed archive and an uncompressed archive were both "
                           "provided. This is unsupported. Please provide one archive."));
  // No browser tree in the unpack directory shows that neither archive was unpacked.
  EXPECT_FALSE(base::PathExists(unpack_dir_.Append(L"Brelto-bin")));
}

// Each failure ends with its status, writes its result values and leaves the last stage it
// reached.
TEST_F(UnpackArchiveForInstallTest, FailuresWriteTheirStatusAndMessage) {
  struct Case {
    const char* name;
    const wchar_t* packed_beside;           // test file placed as brelto.packed.7z, or null
    const wchar_t* uncompressed_by_switch;  // test file given by switch, or null
    bool missing_install_archive_switch;
    InstallStatus status;
    int32_t message_id;
    InstallerStage stage;  // the last one reached
    const char* log_line;
  } const cases[] = {
      {"nothing to install", nullptr, nullptr, false, INVALID_ARCHIVE, 2338, NO_STAGE,
       "Cannot install Brelto without an uncompressed archive."},
      {"compressed archive by switch missing, nothing beside", nullptr, nullptr, true,
       INVALID_ARCHIVE, 2338, NO_STAGE, "Cannot install Brelto without an uncompressed archive."},
      {"compressed archive is no archive", L"garbage.7z", nullptr, false, UNCOMPRESSION_FAILED,
       2748, UNCOMPRESSING, "Unable to uncompress archive: "},
      {"uncompressed archive inside is no archive", L"packed_garbage_inner.7z", nullptr, false,
       UNPACKING_FAILED, 2748, UNPACKING, "Unable to uncompress archive: "},
      {"uncompressed archive by switch missing", nullptr, L"", false, UNPACKING_FAILED, 2748,
       UNPACKING, "Unable to open install archive: "},
      {"uncompressed archive by switch is no archive", nullptr, L"garbage.7z", false,
       UNPACKING_FAILED, 2748, UNPACKING, "Unable to uncompress archive: "},
  };
  // Rows cover each failure exit. For example, packed_garbage_inner.7z extracts fine as the
  // compressed archive, so the failure comes only in the second pass, giving UNPACKING_FAILED at
  // stage UNPACKING.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetDirectories();

    base::CommandLine command_line(base::FilePath(L"setup.exe"));
    if (c.packed_beside)
      Place(c.packed_beside, setup_dir_.Append(L"brelto.packed.7z"));
    if (c.uncompressed_by_switch) {
      const base::FilePath path = other_dir_.Append(L"by switch.7z");
      // An empty test file name gives the switch without placing a file, so the missing archive is
      // only noticed by the unpack itself.
      if (*c.uncompressed_by_switch)
        Place(c.uncompressed_by_switch, path);
      command_line.AppendSwitchPath("uncompressed-archive", path);
    }
    // The absent install-archive switch falls through to the fallback beside setup, which also
    // finds nothing.
    if (c.missing_install_archive_switch)
      command_line.AppendSwitchPath("install-archive", other_dir_.Append(L"absent.7z"));

    testing_support::ScopedLogCapture log;
    const UnpackForInstallResult result = Run(command_line);
    ASSERT_TRUE(std::holds_alternative<InstallStatus>(result));
    EXPECT_EQ(c.status, std::get<InstallStatus>(result));
    EXPECT_EQ(c.stage, installer_state_.stage());
    // The written error equals the returned status as an integer.
    EXPECT_EQ(ToInt(c.status), WrittenError());
    // The message is compared as the localized string for the id, not as the id itself.
    EXPECT_EQ(InstallUtil::GetLocalizedString(c.message_id), WrittenMessage());
    EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, c.log_line));
    EXPECT_EQ(c.missing_install_archive_switch,
              log.Contains(base::LOGGING_ERROR,
                           "install-archive=" + other_dir_.Append(L"absent.7z").AsUTF8Unsafe() +
                               " not found."));
  }
}

// With the compressed archive beside setup, the run goes through both passes, so one successful
// run adds one ok sample (0) to each kind's histogram.
TEST_F(UnpackArchiveForInstallTest, RecordsEachUnpackInItsKindsHistogram) {
  Place(L"brelto.packed.7z", setup_dir_.Append(L"brelto.packed.7z"));
  const int32_t compressed_ok = CountUnpackOf(kCompressedHistogram, 0);
  const int32_t uncompressed_ok = CountUnpackOf(kUncompressedHistogram, 0);
  ASSERT_TRUE(
      std::holds_alternative<base::FilePath>(Run(base::CommandLine(base::FilePath(L"setup.exe")))));
  EXPECT_EQ(compressed_ok + 1, CountUnpackOf(kCompressedHistogram, 0));
  EXPECT_EQ(uncompressed_ok + 1, CountUnpackOf(kUncompressedHistogram, 0));

  // A missing uncompressed archive records its unpack status (1) for the uncompressed kind.
  base::CommandLine missing(base::FilePath(L"setup.exe"));
  missing.AppendSwitchPath("uncompressed-archive", other_dir_.Append(L"absent.7z"));
  const int32_t compressed_before = CountUnpackOf(kCompressedHistogram, 1);
  const int32_t uncompressed_missing = CountUnpackOf(kUncompressedHistogram, 1);
  // std::get throws if the run unexpectedly succeeds, which fails the test.
  EXPECT_EQ(UNPACKING_FAILED, std::get<InstallStatus>(Run(missing)));
  EXPECT_EQ(uncompressed_missing + 1, CountUnpackOf(kUncompressedHistogram, 1));
  // A named uncompressed archive skips the compressed pass, so the compressed histogram's count of
  // 1 stays unchanged.
  EXPECT_EQ(compressed_before, CountUnpackOf(kCompressedHistogram, 1));
}

}  // namespace
}  // namespace installer
