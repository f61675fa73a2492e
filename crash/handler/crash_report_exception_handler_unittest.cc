// The capture delegate against real second processes (the inspected child): a client is
// suspended only while its own dump is taken, at most kMaxCapturesAtOnce at once, and never
// while its report waits for the database's lock. The lock wait's clock is the test seam's,
// which moves only at the wait's pauses; a user stream producer holds captures in the middle
// of their dump.

#include "crash/handler/crash_report_exception_handler.h"

#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "base/files/file_util.h"
#include "base/synchronization/lock.h"
#include "crash/minidump/minidump_file_writer.h"
#include "crash/minidump/test/minidump_test_util.h"
#include "crash/minidump/user_stream_data_source.h"
#include "crash/snapshot/win/process_snapshot_win.h"
#include "crash/test/fake_file_lock_wait.h"
#include "crash/test/held_file_lock.h"
#include "crash/test/probe_child.h"
#include "crash/util/file/file_io.h"
#include "crash/util/file/filesystem.h"
#include "crash/util/win/process_info.h"
#include "crash/util/win/scoped_handle.h"
#include "testing/scoped_temp_dir.h"

namespace snagwell {
namespace {

// Whether any thread of process `pid` is suspended (SuspendThread answers the count before
// its own suspension, which ResumeThread takes back at once). One probe at a time: a probe
// on another thread would see this one's suspension.
bool IsSuspended(DWORD pid) {
  static base::Lock probe_lock;
  base::AutoLock hold(probe_lock);
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE)
    return false;
  bool suspended = false;
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Thread32First(snapshot, &entry); more && !suspended;
       more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != pid)
      continue;
    HANDLE thread = ::OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
    if (!thread)
      continue;
    const DWORD before = ::SuspendThread(thread);
    if (before != static_cast<DWORD>(-1)) {
      ::ResumeThread(thread);
      suspended = before > 0;
    }
    ::CloseHandle(thread);
  }
  ::CloseHandle(snapshot);
  return suspended;
}

// Holds every capture that reaches its user streams until released; counts those inside.
class HoldingProducer : public UserStreamProducer {
 public:
  HoldingProducer() : release_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~HoldingProducer() override { ::CloseHandle(release_); }

  std::unique_ptr<UserStreamDataSource> ProduceStreamData(const ProcessSnapshot*) override {
    {
      base::AutoLock hold(lock_);
      ++inside_;
      most_inside_ = std::max(most_inside_, inside_);
    }
    ::WaitForSingleObject(release_, INFINITE);
    base::AutoLock hold(lock_);
    --inside_;
    return nullptr;
  }

  void Release() { ::SetEvent(release_); }
  int inside() {
    base::AutoLock hold(lock_);
    return inside_;
  }
  int most_inside() {
    base::AutoLock hold(lock_);
    return most_inside_;
  }

 private:
  HANDLE release_;
  base::Lock lock_;
  int inside_ = 0;
  int most_inside_ = 0;
};

class CrashReportExceptionHandlerTest : public testing::Test {
 protected:
  void SetUp() override {
    database_ = CrashReportDatabase::Initialize(dir_.path().Append(L"db"));
    ASSERT_TRUE(database_);
  }

  std::unique_ptr<CrashReportExceptionHandler> Handler() {
    return std::make_unique<CrashReportExceptionHandler>(database_.get(), nullptr, &annotations_,
                                                         &attachments_, &producers_);
  }

  size_t Pending() {
    std::vector<CrashReport> reports;
    EXPECT_EQ(DatabaseStatus::kOk, database_->ListPendingReports(&reports));
    return reports.size();
  }

  testing_support::ScopedTempDir dir_;
  std::unique_ptr<CrashReportDatabase> database_;
  std::map<std::string, std::string> annotations_;
  std::vector<base::FilePath> attachments_;
  std::vector<std::unique_ptr<UserStreamProducer>> producers_;
};

// Another process holds "metadata": the report's commit waits for it (here until the holder
// lets go, 1 s into the wait), and at no moment of that wait is the client suspended, nor
// does the capture's own thread wait.
TEST_F(CrashReportExceptionHandlerTest, TheClientIsResumedBeforeItsReportWaitsForTheLock) {
  testing_support::InspectedChild child;
  ASSERT_TRUE(child.Start({}));
  const DWORD pid = ::GetProcessId(child.process());
  const base::FilePath metadata = dir_.path().Append(L"db").Append(L"metadata");
  ScopedFileHANDLE holder = testing_support::HoldFileLock(metadata);
  ASSERT_TRUE(holder.is_valid());
  testing_support::FakeFileLockWait wait;
  ScopedFileLockWaitApiForTesting seam(&wait);
  const DWORD capturing_thread = ::GetCurrentThreadId();
  std::atomic<int> pauses{0};
  std::atomic<int> pauses_suspended{0};
  std::atomic<int> pauses_in_capture{0};
  wait.set_at_pause([&](base::TimeDelta waited) {
    ++pauses;
    if (IsSuspended(pid))
      ++pauses_suspended;
    if (::GetCurrentThreadId() == capturing_thread)
      ++pauses_in_capture;
    if (waited >= base::TimeDelta::FromSeconds(1))
      holder.reset();
  });
  {
    std::unique_ptr<CrashReportExceptionHandler> handler = Handler();
    handler->HandleException(child.process(), 0, 0);
    EXPECT_FALSE(IsSuspended(pid));
  }  // Waits for the commit.
  wait.set_at_pause(nullptr);
  EXPECT_GT(pauses.load(), 0);
  EXPECT_EQ(0, pauses_suspended.load());
  EXPECT_EQ(0, pauses_in_capture.load());
  EXPECT_EQ(1u, Pending());
}

// One capture more than the bound: the bound's captures run (their clients suspended), the
// last waits for its turn with its client not suspended, and runs once they are done.
TEST_F(CrashReportExceptionHandlerTest, CapturesBeyondTheBoundWaitWithTheirClientsRunning) {
  constexpr int kClients = kMaxCapturesAtOnce + 1;
  auto producer = std::make_unique<HoldingProducer>();
  HoldingProducer* holding = producer.get();
  producers_.push_back(std::move(producer));
  std::vector<std::unique_ptr<testing_support::InspectedChild>> children;
  for (int i = 0; i < kClients; ++i) {
    children.push_back(std::make_unique<testing_support::InspectedChild>());
    ASSERT_TRUE(children.back()->Start({}));
  }
  std::unique_ptr<CrashReportExceptionHandler> handler = Handler();
  std::vector<std::thread> captures;
  for (const auto& child : children)
    captures.emplace_back(
        [&, process = child->process()] { handler->HandleException(process, 0, 0); });
  // Observed states, no time: the bound's captures are held inside and the last one waits
  // for its turn (or, were there no bound, all are inside).
  for (;;) {
    const int inside = holding->inside();
    if (inside > kMaxCapturesAtOnce ||
        (inside == kMaxCapturesAtOnce && handler->captures_waiting_for_turn() == 1)) {
      break;
    }
    ::Sleep(1);
  }
  int suspended = 0;
  for (const auto& child : children)
    suspended += IsSuspended(::GetProcessId(child->process())) ? 1 : 0;
  EXPECT_EQ(kMaxCapturesAtOnce, suspended);
  EXPECT_EQ(kMaxCapturesAtOnce, holding->inside());
  holding->Release();
  for (std::thread& capture : captures)
    capture.join();
  handler.reset();
  EXPECT_EQ(kMaxCapturesAtOnce, holding->most_inside());
  for (const auto& child : children)
    EXPECT_FALSE(IsSuspended(::GetProcessId(child->process())));
  EXPECT_EQ(static_cast<size_t>(kClients), Pending());
}

// The handler's database on a disk of a test's own: its free space is its capacity less what
// the database's folder holds, as a real disk's is; everything else is the real database's.
class SmallDiskDatabase : public CrashReportDatabase {
 public:
  SmallDiskDatabase(CrashReportDatabase* database, uint64_t capacity)
      : database_(database),
        room_(
            [directory = database->DatabaseDirectory(), capacity]() -> std::optional<uint64_t> {
              const uint64_t used = GetDirectorySize(directory);
              return used < capacity ? capacity - used : 0;
            },
            [] { return kCommitRoomBytes; }) {}

  Settings* ClientSettings() override { return database_->ClientSettings(); }
  DatabaseStatus PrepareNewCrashReport(std::unique_ptr<NewCrashReport>* report) override {
    return database_->PrepareNewCrashReport(report);
  }
  DatabaseStatus FinishedWritingCrashReport(std::unique_ptr<NewCrashReport> report,
                                            UUID* uuid) override {
    return database_->FinishedWritingCrashReport(std::move(report), uuid);
  }
  bool FinishedWritingCrashReportIfUnlocked(std::unique_ptr<NewCrashReport>* report, UUID* uuid,
                                            DatabaseStatus* status) override {
    return database_->FinishedWritingCrashReportIfUnlocked(report, uuid, status);
  }
  DatabaseStatus FindReport(const UUID& uuid, CrashReport* report) override {
    return database_->FindReport(uuid, report);
  }
  DatabaseStatus ListPendingReports(std::vector<CrashReport>* reports) override {
    return database_->ListPendingReports(reports);
  }
  DatabaseStatus ListCompletedReports(std::vector<CrashReport>* reports) override {
    return database_->ListCompletedReports(reports);
  }
  DatabaseStatus TakeReportForUpload(const UUID& uuid,
                                     std::unique_ptr<const UploadingReport>* report,
                                     bool report_metrics) override {
    return database_->TakeReportForUpload(uuid, report, report_metrics);
  }
  DatabaseStatus MarkUploadSkipped(const UUID& uuid, UploadSkipReason reason) override {
    return database_->MarkUploadSkipped(uuid, reason);
  }
  DatabaseStatus RemoveReport(const UUID& uuid) override { return database_->RemoveReport(uuid); }
  DatabaseStatus RequestReportUpload(const UUID& uuid) override {
    return database_->RequestReportUpload(uuid);
  }
  int SweepDatabase(int64_t lockfile_ttl) override {
    return database_->SweepDatabase(lockfile_ttl);
  }
  base::FilePath DatabaseDirectory() override { return database_->DatabaseDirectory(); }
  WriteRoom* AttachmentRoom() override { return &room_; }
  DatabaseStatus RecordUploadResult(UploadingReport* report, bool successful,
                                    const std::string& id) override {
    return database_->RecordUploadResult(report, successful, id);
  }

 private:
  CrashReportDatabase* database_;
  VolumeRoom room_;
};

// A capture on a nearly full disk: its attachment is copied only above the room its dump
// claimed (and the commit's reserve), so that the two together fit above the reserve, and
// the dump, written once after the copy, names what was copied. The copy used to take the
// dump's room.
TEST_F(CrashReportExceptionHandlerTest, TheAttachmentLeavesTheDumpItsRoom) {
  constexpr uint64_t kMiB = 1 << 20;
  const base::FilePath log = dir_.path().Append(L"big.log");
  ASSERT_TRUE(base::WriteFileFromView(log, std::string(8 * kMiB, 'l')));
  attachments_.push_back(log);
  const base::FilePath directory = database_->DatabaseDirectory();
  const uint64_t room = kDumpRoomFloorBytes + 2 * kMiB;
  const uint64_t capacity = GetDirectorySize(directory) + kCommitRoomBytes + room;
  SmallDiskDatabase small_disk(database_.get(), capacity);
  testing_support::InspectedChild child;
  ASSERT_TRUE(child.Start({}));
  {
    CrashReportExceptionHandler handler(&small_disk, nullptr, &annotations_, &attachments_,
                                        &producers_);
    handler.HandleException(child.process(), 0, 0);
  }
  std::vector<CrashReport> reports;
  ASSERT_EQ(DatabaseStatus::kOk, database_->ListPendingReports(&reports));
  ASSERT_EQ(1u, reports.size());
  const uint64_t copied =
      GetFileSize(database_->AttachmentsPath(reports[0].uuid).Append(L"big.log"));
  EXPECT_GT(copied, 0u);
  EXPECT_LE(copied + GetFileSize(reports[0].file_path), room);
  std::string dump;
  ASSERT_TRUE(base::ReadFileToString(reports[0].file_path, &dump));
  EXPECT_NE(std::string::npos,
            dump.find("big.log (" + std::to_string(copied) + " of 8388608 bytes)"));
}

// A dump's room is claimed at its snapshot's measure before any attachment is copied: that
// measure is never less than the dump written from the snapshot, whatever the client holds
// (more threads, pointed-to memory), and not far above it.
TEST(EstimateDumpBytesTest, TheEstimateHoldsTheDump) {
  const std::vector<std::wstring> rows[] = {
      {}, {L"--threads=40"}, {L"--gather-indirect=65536", L"--park-thread"}};
  for (const std::vector<std::wstring>& arguments : rows) {
    SCOPED_TRACE(arguments.empty() ? std::wstring(L"plain") : arguments[0]);
    testing_support::InspectedChild child;
    ASSERT_TRUE(child.Start(arguments));
    ScopedProcessSuspend suspend(child.process());
    ProcessSnapshotWin snapshot;
    ASSERT_TRUE(snapshot.Initialize(child.process(), ProcessSuspensionState::kSuspended, 0));
    const uint64_t estimate = DumpRoom::EstimateDumpBytes(snapshot);
    MinidumpFileWriter minidump;
    minidump.InitializeFromSnapshot(&snapshot);
    test::StringFileWriter dump;
    ASSERT_TRUE(minidump.WriteEverything(&dump));
    EXPECT_GE(estimate, dump.data().size());
    EXPECT_LE(estimate, dump.data().size() + (4 << 20));
  }
}

// Once a capture has read the installation's client id, another process holding
// "settings.dat" delays no later capture: each would otherwise wait for the lock's deadline
// on one of the few capture threads while the crashes behind it wait their turn.
TEST_F(CrashReportExceptionHandlerTest, AClientIdOnceReadIsNotWaitedForAgain) {
  testing_support::InspectedChild child;
  ASSERT_TRUE(child.Start({}));
  std::unique_ptr<CrashReportExceptionHandler> handler = Handler();
  handler->HandleException(child.process(), 0, 0);
  const base::FilePath settings = dir_.path().Append(L"db").Append(L"settings.dat");
  ScopedFileHANDLE holder = testing_support::HoldFileLock(settings, OPEN_EXISTING);
  ASSERT_TRUE(holder.is_valid());
  testing_support::FakeFileLockWait wait;
  ScopedFileLockWaitApiForTesting seam(&wait);
  handler->HandleException(child.process(), 0, 0);
  handler.reset();
  EXPECT_EQ(base::TimeDelta(), wait.waited());
  EXPECT_EQ(2u, Pending());
}

}  // namespace
}  // namespace snagwell
