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
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "base/synchronization/lock.h"
#include "crash/minidump/user_stream_data_source.h"
#include "crash/test/fake_file_lock_wait.h"
#include "crash/test/probe_child.h"
#include "crash/util/file/file_io.h"
#include "crash/util/win/scoped_handle.h"
#include "testing/scoped_temp_dir.h"

namespace snagwell {
namespace {

// Whether any thread of process `pid` is suspended (SuspendThread answers the count before
// its own suspension, which ResumeThread takes back at once).
bool IsSuspended(DWORD pid) {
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
  ScopedFileHANDLE holder(::CreateFileW(metadata.value().c_str(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(holder.is_valid());
  ASSERT_EQ(FileLockingResult::kSuccess,
            LoggingLockFile(holder.get(), metadata, FileLocking::kExclusive, base::TimeDelta()));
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

// Once a capture has read the installation's client id, another process holding
// "settings.dat" delays no later capture: each would otherwise wait for the lock's deadline
// on one of the few capture threads while the crashes behind it wait their turn.
TEST_F(CrashReportExceptionHandlerTest, AClientIdOnceReadIsNotWaitedForAgain) {
  testing_support::InspectedChild child;
  ASSERT_TRUE(child.Start({}));
  std::unique_ptr<CrashReportExceptionHandler> handler = Handler();
  handler->HandleException(child.process(), 0, 0);
  const base::FilePath settings = dir_.path().Append(L"db").Append(L"settings.dat");
  ScopedFileHANDLE holder(::CreateFileW(settings.value().c_str(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(holder.is_valid());
  ASSERT_EQ(FileLockingResult::kSuccess,
            LoggingLockFile(holder.get(), settings, FileLocking::kExclusive, base::TimeDelta()));
  testing_support::FakeFileLockWait wait;
  ScopedFileLockWaitApiForTesting seam(&wait);
  handler->HandleException(child.process(), 0, 0);
  handler.reset();
  EXPECT_EQ(base::TimeDelta(), wait.waited());
  EXPECT_EQ(2u, Pending());
}

}  // namespace
}  // namespace snagwell
