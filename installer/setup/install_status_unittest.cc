#include "installer/setup/install_status.h"

#include <optional>
#include <string>

#include "gtest/gtest.h"

#include "installer/util/install_util.h"
#include "installer/util/internal/language_selector.h"
#include "installer/util/l10n_string_util.h"
#include "testing/histogram_snapshot.h"
#include "testing/temporary_statistics_recorder.h"

namespace installer {
namespace {

// The histogram's counts are this test's own, however often the process runs it.
using InstallStatusHistogramTest = testing_support::TemporaryStatisticsRecorderTest;

TEST(InstallStatusTest, NumbersAreFixed) {
  // The update client and earlier installs read these numbers; a renumbering breaks them.
  struct Case {
    InstallStatus status;
    int32_t number;
  };
  const Case kCases[] = {
      {FIRST_INSTALL_SUCCESS, 0},
      {INSTALL_REPAIRED, 1},
      {NEW_VERSION_UPDATED, 2},
      {EXISTING_VERSION_LAUNCHED, 3},
      {HIGHER_VERSION_EXISTS, 4},
      {INSTALL_FAILED, 7},
      {OS_NOT_SUPPORTED, 9},
      {OS_ERROR, 10},
      {TEMP_DIR_FAILED, 11},
      {UNCOMPRESSION_FAILED, 12},
      {INVALID_ARCHIVE, 13},
      {INSUFFICIENT_RIGHTS, 14},
      {BROWSER_NOT_INSTALLED, 15},
      {UNINSTALL_SUCCESSFUL, 19},
      {UNINSTALL_FAILED, 20},
      {UNINSTALL_CANCELLED, 21},
      {UNKNOWN_STATUS, 22},
      {RENAME_SUCCESSFUL, 23},
      {RENAME_FAILED, 24},
      {EULA_REJECTED, 25},
      {EULA_ACCEPTED, 26},
      {EULA_ACCEPTED_OPT_IN, 27},
      {UNINSTALL_REQUIRES_REBOOT, 29},
      {IN_USE_UPDATED, 30},
      {SAME_VERSION_REPAIR_FAILED, 31},
      {SYSTEM_LEVEL_UNSUPPORTED, 33},
      {UNSUPPORTED_OPTION_FOR_STATE, 47},
      {UNSUPPORTED_OPTION, 53},
      {CPU_NOT_SUPPORTED, 54},
      {REENABLE_UPDATES_SUCCEEDED, 55},
      {REENABLE_UPDATES_FAILED, 56},
      {UNPACKING_FAILED, 57},
      {IN_USE_DOWNGRADE, 58},
      {OLD_VERSION_DOWNGRADE, 59},
      {SETUP_SINGLETON_ACQUISITION_FAILED, 60},
      {DELETE_OLD_VERSIONS_INTERRUPTED, 61},
      {DELETE_OLD_VERSIONS_SUCCESS, 62},
      {DELETE_OLD_VERSIONS_TOO_MANY_ATTEMPTS, 63},
      {DOWNGRADE_CLEANUP_INVALID_VERSION, 66},
      {DOWNGRADE_CLEANUP_SUCCEEDED, 67},
      {DOWNGRADE_REVERT_INVALID_VERSION, 68},
      {DOWNGRADE_REVERT_SUCCEEDED, 69},
      {DOWNGRADE_CLEANUP_UNKNOWN_OPERATION, 70},
      {CREATE_SHORTCUTS_SUCCESS, 73},
      {APP_CONTAINER_ACCESS_GRANTED, 78},
      {APP_CONTAINER_ACCESS_FAILED, 79},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(c.number, static_cast<int32_t>(c.status));
}

// A status the user should see names the localized message that explains it: the message
// is read from the string table, as the update client shows it.
TEST(InstallStatusTest, FailuresTheUserSeesNameTheMessageThatExplainsThem) {
  struct Case {
    InstallStatus status;
    const wchar_t* phrase;  // Part of the message in every English variant.
  };
  const Case kCases[] = {
      {EXISTING_VERSION_LAUNCHED, L"already installed for all users"},
      {HIGHER_VERSION_EXISTS, L"more recent version"},
      {INSTALL_FAILED, L"unspecified error"},
      {OS_NOT_SUPPORTED, L"Windows 10 or higher"},
      {OS_ERROR, L"operating system error"},
      {TEMP_DIR_FAILED, L"temporary directory"},
      {UNCOMPRESSION_FAILED, L"uncompress"},
      {UNPACKING_FAILED, L"uncompress"},
      {INVALID_ARCHIVE, L"corrupted or invalid"},
      {INSUFFICIENT_RIGHTS, L"system-level install"},
      {SAME_VERSION_REPAIR_FAILED, L"currently running"},
      {SETUP_SINGLETON_ACQUISITION_FAILED, L"Another operation"},
  };
  // The texts are read in both English variants from the executable's own string table,
  // not through the process's language choice, which the first caller fixes for the whole
  // run (and which reads the install's client state, so needs the install configured).
  for (const wchar_t* tag : {L"en-us", L"en-gb"}) {
    const int offset = internal::FindLanguageOffset(tag);
    ASSERT_GE(offset, 0) << tag;
    for (const Case& c : kCases) {
      const int32_t message_id = GetInstallStatusMessageId(c.status);
      ASSERT_NE(0, message_id) << "status " << ToInt(c.status);
      const std::optional<std::wstring> text = LoadStringResource(message_id + offset);
      ASSERT_TRUE(text.has_value()) << "status " << ToInt(c.status) << " in " << tag;
      EXPECT_NE(std::wstring::npos, text->find(c.phrase))
          << "status " << ToInt(c.status) << " in " << tag << ": " << *text;
    }
  }
}

TEST(InstallStatusTest, SuccessesAndUnknownStatusesCarryNoMessage) {
  // Successes carry a launch command instead of a message; the rest carry nothing.
  for (int32_t status :
       {static_cast<int32_t>(FIRST_INSTALL_SUCCESS), static_cast<int32_t>(INSTALL_REPAIRED),
        static_cast<int32_t>(NEW_VERSION_UPDATED), static_cast<int32_t>(IN_USE_UPDATED),
        static_cast<int32_t>(IN_USE_DOWNGRADE), static_cast<int32_t>(OLD_VERSION_DOWNGRADE),
        static_cast<int32_t>(UNINSTALL_FAILED), static_cast<int32_t>(UNKNOWN_STATUS),
        static_cast<int32_t>(UNSUPPORTED_OPTION), static_cast<int32_t>(CREATE_SHORTCUTS_SUCCESS),
        -1, 1000}) {
    EXPECT_EQ(0, GetInstallStatusMessageId(static_cast<InstallStatus>(status)))
        << "status " << status;
  }
}

TEST_F(InstallStatusHistogramTest, EveryStatusHasItsOwnHistogramBucket) {
  RecordInstallStatusHistogram(FIRST_INSTALL_SUCCESS);
  RecordInstallStatusHistogram(INSTALL_REPAIRED);
  RecordInstallStatusHistogram(APP_CONTAINER_ACCESS_FAILED);
  RecordInstallStatusHistogram(APP_CONTAINER_ACCESS_FAILED);

  testing_support::HistogramSnapshot snapshot;
  ASSERT_TRUE(testing_support::GetHistogramSnapshot("Setup.Install.Result", &snapshot));
  EXPECT_EQ(base::LINEAR_HISTOGRAM, snapshot.kind);
  EXPECT_EQ(1, snapshot.minimum);
  EXPECT_EQ(80, snapshot.maximum);
  EXPECT_EQ(81u, snapshot.bucket_count);
  // 0 falls in the underflow bucket, which no other status shares.
  EXPECT_EQ(1, snapshot.counts[0]);
  EXPECT_EQ(1, snapshot.counts[1]);
  EXPECT_EQ(2, snapshot.counts[79]);
  for (int32_t status = 1; status < 80; ++status) {
    // Bucket i holds exactly the sample i.
    EXPECT_EQ(status, snapshot.boundaries[status]);
  }
}

TEST(InstallStatusTest, ExitCodeOfEveryMappedStatus) {
  // Only the six success outcomes turn into 0; every other status leaves as itself, so the
  // caller still learns what failed.
  for (int32_t status = -3; status <= 200; ++status) {
    const InstallStatus typed = static_cast<InstallStatus>(status);
    const bool success = typed == FIRST_INSTALL_SUCCESS || typed == INSTALL_REPAIRED ||
                         typed == NEW_VERSION_UPDATED || typed == IN_USE_UPDATED ||
                         typed == IN_USE_DOWNGRADE || typed == OLD_VERSION_DOWNGRADE;
    EXPECT_EQ(success ? 0 : status, InstallUtil::GetInstallReturnCode(typed))
        << "status " << status;
  }
}

}  // namespace
}  // namespace installer
