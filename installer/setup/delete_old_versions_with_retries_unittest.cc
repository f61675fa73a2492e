/*
 * Tests the retry loop in two ways. With fake wait and delete callbacks, a table checks the waits
 * asked for, the attempt count, the final status and the verbose lines for each pattern of
 * success, failure and interrupt. With a real install directory that holds an old and a new
 * version, the tests check what one attempt deletes. They also check that a FIFO in the old
 * version limits the run to one attempt, and that a second acquirer of the setup singleton
 * interrupts a background run before anything is deleted.
 */
#include "installer/setup/delete_old_versions_with_retries.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "installer/setup/setup_singleton.h"
#include "installer/util/delete_old_versions.h"
#include "testing/host_fifos_and_links.h"
#include "testing/recorded_install.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_temp_dir.h"
#include "testing/versioned_file.h"

namespace installer {
namespace {

// These must match the loop's verbose lines word for word, because CountLines compares whole
// lines.
constexpr char kFailedOnceLine[] =
    "Failed to delete all old files from --delete-old-versions process. Will retry every five "
    "minutes.";
constexpr char kSuccessLine[] =
    "Successfully deleted all old files from --delete-old-versions process.";
constexpr char kTooManyLine[] =
    "Exiting --delete-old-versions process after retrying too many times to delete all old "
    "files.";
constexpr char kLeftForGoodLine[] =
    "Exiting --delete-old-versions process: what is left of the old versions cannot be "
    "deleted by trying again.";
constexpr char kInterruptedLine[] =
    "Exiting --delete-old-versions process because another process tries to acquire the "
    "SetupSingleton.";

// Verbose lines are what this mode reports through; turn level 1 on for the test.
class ScopedVerboseLogging {
 public:
  // A minimum level of -1 lets VLOG(1) through, which every line count below depends on; the old
  // level comes back on destruction.
  ScopedVerboseLogging() : previous_(base::GetMinLogLevel()) { base::SetMinLogLevel(-1); }
  ~ScopedVerboseLogging() { base::SetMinLogLevel(previous_); }

 private:
  int32_t previous_;
};

// Counts captured lines equal to `text` as a whole; a line that only contains it does not count.
int CountLines(const testing_support::ScopedLogCapture& log, const char* text) {
  int count = 0;
  for (const auto& line : log.captured())
    count += line.text == text ? 1 : 0;
  return count;
}

// The retry schedule: when attempts are made, when the process gives up, and how an
// interrupt in any wait ends it.
TEST(DeleteOldVersionsWithRetriesTest, RetriesOnScheduleAndStopsWhenInterrupted) {
  const base::TimeDelta s15 = base::TimeDelta::FromSeconds(15);
  const base::TimeDelta s300 = base::TimeDelta::FromSeconds(300);
  // In the three "on" fields a number is the 1-based index of the attempt or wait it applies to.
  // `waits` lists the delays the loop asks for, in order. `failed_once_lines` is 1 whenever a
  // first attempt ran and was left for now.
  struct Case {
    const char* name;
    int succeed_on_attempt;  // 0: never
    int interrupt_on_wait;   // 0: never
    int lasting_on_attempt;  // 0: never; else that attempt's failures no retry changes
    InstallStatus status;
    int attempts;
    std::vector<base::TimeDelta> waits;
    const char* final_line;
    int failed_once_lines;
  } const cases[] = {
      {"first attempt succeeds", 1, 0, 0, DELETE_OLD_VERSIONS_SUCCESS, 1, {s15}, kSuccessLine, 0},
      {"second attempt succeeds",
       2,
       0,
       0,
       DELETE_OLD_VERSIONS_SUCCESS,
       2,
       {s15, s300},
       kSuccessLine,
       1},
      {"third attempt succeeds",
       3,
       0,
       0,
       DELETE_OLD_VERSIONS_SUCCESS,
       3,
       {s15, s300, s300},
       kSuccessLine,
       1},
      {"every attempt fails",
       0,
       0,
       0,
       DELETE_OLD_VERSIONS_TOO_MANY_ATTEMPTS,
       3,
       {s15, s300, s300},
       kTooManyLine,
       1},
      {"the first attempt fails for good",
       0,
       0,
       1,
       DELETE_OLD_VERSIONS_TOO_MANY_ATTEMPTS,
       1,
       {s15},
       kLeftForGoodLine,
       0},
      {"a retry fails for good",
       0,
       0,
       2,
       DELETE_OLD_VERSIONS_TOO_MANY_ATTEMPTS,
       2,
       {s15, s300},
       kLeftForGoodLine,
       1},
      {"interrupted before the first attempt",
       0,
       1,
       0,
       DELETE_OLD_VERSIONS_INTERRUPTED,
       0,
       {s15},
       kInterruptedLine,
       0},
      {"interrupted before the first retry",
       0,
       2,
       0,
       DELETE_OLD_VERSIONS_INTERRUPTED,
       1,
       {s15, s300},
       kInterruptedLine,
       1},
      {"interrupted before the last retry",
       0,
       3,
       0,
       DELETE_OLD_VERSIONS_INTERRUPTED,
       2,
       {s15, s300, s300},
       kInterruptedLine,
       1},
  };
  // Traced for "a retry fails for good": wait 1 (15 s) answers false and attempt 1 is left for
  // now, logging the failed-once line. Wait 2 (300 s) answers false and attempt 2 is left for
  // good, giving two attempts, two waits and DELETE_OLD_VERSIONS_TOO_MANY_ATTEMPTS.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedVerboseLogging verbose;
    testing_support::ScopedLogCapture log;
    std::vector<base::TimeDelta> waits;
    int attempts = 0;
    const InstallStatus status = internal::DeleteOldVersionsWithRetries(
        [&](base::TimeDelta max_time) {
          waits.push_back(max_time);
          // The wait answers true only at its own index, so an interrupt_on_wait of 0 never
          // interrupts.
          return static_cast<int>(waits.size()) == c.interrupt_on_wait;
        },
        [&] {
          ++attempts;
          // Success is checked before a lasting failure, so a case that named both for one attempt
          // would succeed.
          if (attempts == c.succeed_on_attempt)
            return OldVersionsDeletion::kDone;
          return attempts == c.lasting_on_attempt ? OldVersionsDeletion::kLeftForGood
                                                  : OldVersionsDeletion::kLeftForNow;
        });
    EXPECT_EQ(c.status, status);
    EXPECT_EQ(c.attempts, attempts);
    EXPECT_EQ(c.waits, waits);
    EXPECT_EQ(1, CountLines(log, c.final_line));
    EXPECT_EQ(c.failed_once_lines, CountLines(log, kFailedOnceLine));
  }
}

class DeleteOldVersionsInBackgroundTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.IsValid());
    install_dir_ = temp_.path().Append(L"Application");
    ASSERT_TRUE(base::CreateDirectoryTree(install_dir_.Append(L"1.0.0.0")));
    ASSERT_TRUE(base::CreateDirectoryTree(install_dir_.Append(L"2.0.0.0")));
    ASSERT_TRUE(base::WriteFileFromView(install_dir_.Append(L"1.0.0.0\\brelto.dll"), "old"));
    ASSERT_TRUE(base::WriteFileFromView(install_dir_.Append(L"2.0.0.0\\brelto.dll"), "new"));
    for (const wchar_t* version : {L"1.0.0.0", L"2.0.0.0"})
      ASSERT_TRUE(testing_support::WriteInstalledVersionFolder(install_dir_, version));
    ASSERT_TRUE(
        testing_support::WriteVersionedFile(install_dir_.Append(L"vorelund.exe"), L"2.0.0.0"));
    ASSERT_TRUE(
        testing_support::WriteVersionedFile(install_dir_.Append(L"old_brelto.exe"), L"1.0.0.0"));
    // Outside the install directory, beside it: never touched.
    neighbour_ = temp_.path().Append(L"3.0.0.0");
    ASSERT_TRUE(base::CreateDirectoryTree(neighbour_));
  }

  testing_support::ScopedTempDir temp_;
  base::FilePath install_dir_;
  base::FilePath neighbour_;
};

TEST_F(DeleteOldVersionsInBackgroundTest, AnAttemptDeletesOnlyTheOldVersion) {
  int waits = 0;
  const InstallStatus status =
      internal::DeleteOldVersionsWithRetries([&](base::TimeDelta) { return ++waits > 1; },
                                             [&] { return TryDeleteOldVersions(install_dir_); });
  EXPECT_EQ(DELETE_OLD_VERSIONS_SUCCESS, status);
  EXPECT_FALSE(base::PathExists(install_dir_.Append(L"1.0.0.0")));
  EXPECT_FALSE(base::PathExists(install_dir_.Append(L"old_brelto.exe")));
  EXPECT_TRUE(base::PathExists(install_dir_.Append(L"2.0.0.0\\brelto.dll")));
  EXPECT_TRUE(base::PathExists(install_dir_.Append(L"vorelund.exe")));
  EXPECT_TRUE(base::DirectoryExists(neighbour_));
}

// A FIFO left in an old version can be neither opened for deletion nor deleted, whatever the
// wait: the run makes its one attempt, which deletes everything else, and ends without the
// ten minutes of retries.
TEST_F(DeleteOldVersionsInBackgroundTest, WhatNoRetryChangesIsTriedOnce) {
  testing_support::ScopedHostSpecialFiles in_old_version(install_dir_.Append(L"1.0.0.0"));
  ASSERT_TRUE(in_old_version.MakeFifo(L"pipe.dat"));
  ASSERT_TRUE(
      testing_support::WriteVersionedFile(install_dir_.Append(L"old_brelto2.exe"), L"9.0.0.0"));
  std::vector<base::TimeDelta> waits;
  int attempts = 0;
  InstallStatus status = UNKNOWN_STATUS;
  ScopedVerboseLogging verbose;
  testing_support::ScopedLogCapture log;
  testing_support::RunWithDeadline("deleting old versions beside a FIFO", [&] {
    status = internal::DeleteOldVersionsWithRetries(
        [&](base::TimeDelta max_time) {
          // The waits return at once, so the run's time goes only to its attempts.
          waits.push_back(max_time);
          return false;
        },
        [&] {
          ++attempts;
          return TryDeleteOldVersions(install_dir_);
        });
  });
  EXPECT_EQ(DELETE_OLD_VERSIONS_TOO_MANY_ATTEMPTS, status);
  EXPECT_EQ(1, attempts);
  EXPECT_EQ(std::vector<base::TimeDelta>{base::TimeDelta::FromSeconds(15)}, waits);
  EXPECT_EQ(1, CountLines(log, kLeftForGoodLine));
  EXPECT_EQ(0, CountLines(log, kFailedOnceLine));
  // The rest of what was old went in that attempt.
  EXPECT_FALSE(base::PathExists(install_dir_.Append(L"old_brelto2.exe")));
  EXPECT_FALSE(base::PathExists(install_dir_.Append(L"1.0.0.0\\brelto.dll")));
  EXPECT_TRUE(base::PathExists(install_dir_.Append(L"2.0.0.0\\brelto.dll")));
}

// A newcomer that asks for the singleton ends the background run during its first wait; the
// newcomer gets the lock and nothing has been deleted.
TEST_F(DeleteOldVersionsInBackgroundTest, ANewSetupTakesTheLockBeforeAnyDeletion) {
  // The lock is a mutex, owned by a thread: the background run holds it on a thread of its
  // own, as a separate process would.
  std::atomic<int> state{0};  // 1: the background run holds the lock; -1: it could not.
  InstallStatus status = UNKNOWN_STATUS;
  std::thread background([&] {
    // Acquire is given an empty callback. A null result means the lock was not taken, which the
    // main thread sees as -1 and stops on.
    std::unique_ptr<SetupSingleton> held = SetupSingleton::Acquire(install_dir_, [] {});
    state = held ? 1 : -1;
    if (!held)
      return;
    status = DeleteOldVersionsWithRetries(install_dir_, *held);
    held.reset();  // What the dispatch does once the mode returns.
  });
  // The main thread polls every 10 ms until the background thread reports, so the newcomer asks
  // for the lock only after the run holds it.
  while (state == 0)
    base::PlatformThread::Sleep(base::TimeDelta::FromMilliseconds(10));
  ASSERT_EQ(1, state.load()) << "the background run did not get the lock";
  // This Acquire is what makes the background run's 15 s wait report an interrupt. The test
  // expects it to succeed once the run has returned and released its hold.
  std::unique_ptr<SetupSingleton> newcomer = SetupSingleton::Acquire(install_dir_, [] {});
  background.join();
  EXPECT_TRUE(newcomer);
  EXPECT_EQ(DELETE_OLD_VERSIONS_INTERRUPTED, status);
  // Both old files are still there, so the interrupt came before the first attempt.
  EXPECT_TRUE(base::PathExists(install_dir_.Append(L"1.0.0.0\\brelto.dll")));
  EXPECT_TRUE(base::PathExists(install_dir_.Append(L"old_brelto.exe")));
}

}  // namespace
}  // namespace installer
