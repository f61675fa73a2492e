// The commit of a finished capture's report: at once while the database's lock is free, in
// the background (never in the caller's thread) while another holds it. The lock wait's clock
// is the test seam's, which moves only at the wait's pauses.

#include "crash/handler/report_committer.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "crash/test/fake_file_lock_wait.h"
#include "crash/test/held_file_lock.h"
#include "crash/util/file/file_io.h"
#include "crash/util/win/scoped_handle.h"
#include "testing/process_threads.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_temp_dir.h"

namespace snagwell {
namespace {

using testing_support::ScopedLogCapture;

class ReportCommitterTest : public testing::Test {
 protected:
  void SetUp() override {
    database_ = CrashReportDatabase::Initialize(dir_.path().Append(L"db"));
    ASSERT_TRUE(database_);
  }

  // A written report: a dump and one attachment.
  std::unique_ptr<NewCrashReport> Written() {
    std::unique_ptr<NewCrashReport> report;
    EXPECT_EQ(DatabaseStatus::kOk, database_->PrepareNewCrashReport(&report));
    EXPECT_TRUE(report->Writer()->Write("MDMP", 4));
    EXPECT_TRUE(report->CreateAttachment("log")->Write("l", 1));
    return report;
  }

  // Another handle takes the metadata file's lock, as another process sharing the database.
  void Hold() {
    holder_ = testing_support::HoldFileLock(dir_.path().Append(L"db").Append(L"metadata"));
    ASSERT_TRUE(holder_.is_valid());
  }

  std::vector<UUID> Pending() {
    std::vector<CrashReport> reports;
    EXPECT_EQ(DatabaseStatus::kOk, database_->ListPendingReports(&reports));
    std::vector<UUID> ids;
    for (const CrashReport& report : reports)
      ids.push_back(report.uuid);
    return ids;
  }

  // `ids` as text, sorted: for comparing sets of reports whatever their order.
  static std::vector<std::string> Sorted(const std::vector<UUID>& ids) {
    std::vector<std::string> texts;
    for (const UUID& id : ids)
      texts.push_back(id.ToString());
    std::sort(texts.begin(), texts.end());
    return texts;
  }

  testing_support::ScopedTempDir dir_;
  std::unique_ptr<CrashReportDatabase> database_;
  testing_support::FakeFileLockWait wait_;
  ScopedFileLockWaitApiForTesting seam_{&wait_};
  ScopedFileHANDLE holder_;
};

TEST_F(ReportCommitterTest, WithTheLockFreeTheReportIsListedWhenCommitReturns) {
  ReportCommitter committer(database_.get());
  std::unique_ptr<NewCrashReport> report = Written();
  const UUID uuid = report->ReportID();
  committer.Commit(std::move(report));
  EXPECT_EQ(std::vector<UUID>{uuid}, Pending());
  EXPECT_EQ(base::TimeDelta(), wait_.waited());
}

// The caller (a capture whose client waits to be ended) never pauses for the lock; the
// commit waits in the background and lists the report once the holder lets go.
TEST_F(ReportCommitterTest, WhileAnotherHoldsTheLockTheCommitWaitsInTheBackground) {
  Hold();
  const DWORD caller = ::GetCurrentThreadId();
  std::atomic<bool> paused_in_caller{false};
  wait_.set_at_pause([&](base::TimeDelta waited) {
    if (::GetCurrentThreadId() == caller)
      paused_in_caller = true;
    if (waited >= base::TimeDelta::FromSeconds(5))
      holder_.reset();  // The holder lets go after 5 s of the wait.
  });
  std::unique_ptr<NewCrashReport> report = Written();
  const UUID uuid = report->ReportID();
  {
    ReportCommitter committer(database_.get());
    committer.Commit(std::move(report));
    committer.WaitForCommits();
  }
  EXPECT_FALSE(paused_in_caller);
  EXPECT_GE(wait_.waited(), base::TimeDelta::FromSeconds(5));
  EXPECT_LT(wait_.waited(), kMetadataLockTimeout);
  wait_.set_at_pause(nullptr);
  EXPECT_EQ(std::vector<UUID>{uuid}, Pending());
}

// A holder that never lets go: the background commit gives up at the database's deadline
// (which keeps a complete dump for the next opening, CrashReportDatabase) and says so;
// destroying the committer waits for that.
TEST_F(ReportCommitterTest, DestructionWaitsForACommitThatGivesUp) {
  Hold();
  {
    ScopedLogCapture log;
    {
      ReportCommitter committer(database_.get());
      committer.Commit(Written());
    }
    EXPECT_EQ(kMetadataLockTimeout, wait_.waited());
    EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "FinishedWritingCrashReport failed"));
  }
  holder_.reset();
  EXPECT_TRUE(Pending().empty());
}

// Commits queued behind a holder that never lets go give up within two of the lock's
// deadlines of being queued, however many there are: a commit queued before a wait that ran
// to its deadline began tries once more without waiting. Each keeps its dump for the next
// opening; none waits a deadline of its own in turn.
TEST_F(ReportCommitterTest, CommitsQueuedBehindAHolderThatNeverLetsGoGiveUpTogether) {
  constexpr int kReports = 20;
  Hold();
  ScopedKernelHANDLE all_queued(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  wait_.set_at_pause([&](base::TimeDelta) { ::WaitForSingleObject(all_queued.get(), 60000); });
  ScopedLogCapture log;
  {
    ReportCommitter committer(database_.get());
    for (int i = 0; i < kReports; ++i)
      committer.Commit(Written());
    ::SetEvent(all_queued.get());
    committer.WaitForCommits();
  }
  wait_.set_at_pause(nullptr);
  EXPECT_LE(wait_.waited(), 2 * kMetadataLockTimeout);
  int failures = 0;
  for (const ScopedLogCapture::Line& line : log.captured()) {
    if (line.severity == base::LOGGING_ERROR &&
        line.text.find("FinishedWritingCrashReport failed") != std::string::npos)
      ++failures;
  }
  EXPECT_EQ(kReports, failures);
  holder_.reset();
  EXPECT_TRUE(Pending().empty());
}

// Runs `on_give_up` on the committer's thread when a commit reports that it gave up, before
// the committer takes its next commit. Test-only; one at a time.
class ScopedOnGiveUp {
 public:
  explicit ScopedOnGiveUp(std::function<void()> on_give_up)
      : previous_(base::GetLogMessageHandler()) {
    action() = std::move(on_give_up);
    base::SetLogMessageHandler(&Handle);
  }
  ScopedOnGiveUp(const ScopedOnGiveUp&) = delete;
  ScopedOnGiveUp& operator=(const ScopedOnGiveUp&) = delete;
  ~ScopedOnGiveUp() {
    base::SetLogMessageHandler(previous_);
    action() = nullptr;
  }

 private:
  static std::function<void()>& action() {
    static std::function<void()> action;
    return action;
  }
  static bool Handle(int32_t severity, const char*, int32_t, size_t, const std::string& str) {
    if (severity == base::LOGGING_ERROR &&
        str.find("FinishedWritingCrashReport failed") != std::string::npos && action())
      action()();
    return true;
  }
  base::LogMessageHandlerFunction previous_;
};

// The other side: commits past their deadline that find the lock free commit. The holder
// lets go as soon as the first commit gave up at its deadline; every later one is listed,
// whether it was queued before that wait began (one try) or after (a wait of its own).
TEST_F(ReportCommitterTest, CommitsPastTheirDeadlineStillCommitOnceTheLockIsFree) {
  constexpr int kReports = 6;
  Hold();
  ScopedKernelHANDLE all_queued(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  wait_.set_at_pause([&](base::TimeDelta) { ::WaitForSingleObject(all_queued.get(), 60000); });
  std::vector<UUID> uuids;
  {
    ScopedOnGiveUp let_go([&] { holder_.reset(); });
    ReportCommitter committer(database_.get());
    for (int i = 0; i < kReports; ++i) {
      std::unique_ptr<NewCrashReport> report = Written();
      uuids.push_back(report->ReportID());
      committer.Commit(std::move(report));
    }
    ::SetEvent(all_queued.get());
    committer.WaitForCommits();
  }
  wait_.set_at_pause(nullptr);
  EXPECT_EQ(kMetadataLockTimeout, wait_.waited());
  EXPECT_EQ(Sorted({uuids.begin() + 1, uuids.end()}), Sorted(Pending()));
}

// Three hundred commits while another holds the lock: they wait in the committer's queue,
// kCommitThreads of them at a time, and every report is listed once the holder lets go.
TEST_F(ReportCommitterTest, CommitsWaitingForTheLockHoldNoThreadEach) {
  constexpr int kReports = 300;
  Hold();
  ScopedKernelHANDLE all_committed(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<int> threads_while_waiting{-1};
  const int before = testing_support::ThreadsOfThisProcess();
  // The first pause of the committer's thread waits until every commit was handed over,
  // counts the threads, and lets the holder go.
  wait_.set_at_pause([&](base::TimeDelta) {
    if (threads_while_waiting.load() >= 0)
      return;
    ::WaitForSingleObject(all_committed.get(), 60000);
    threads_while_waiting = testing_support::ThreadsOfThisProcess();
    holder_.reset();
  });
  std::vector<UUID> uuids;
  {
    ReportCommitter committer(database_.get());
    for (int i = 0; i < kReports; ++i) {
      std::unique_ptr<NewCrashReport> report = Written();
      uuids.push_back(report->ReportID());
      committer.Commit(std::move(report));
    }
    ::SetEvent(all_committed.get());
    committer.WaitForCommits();
    EXPECT_EQ(0, committer.queued());
  }
  wait_.set_at_pause(nullptr);
  EXPECT_LE(threads_while_waiting.load() - before, kCommitThreads);
  EXPECT_EQ(Sorted(uuids), Sorted(Pending()));
}

}  // namespace
}  // namespace snagwell
