// The capture delegate against real second processes (the inspected child): a client is
// suspended only while its own dump is taken, at most kMaxCapturesAtOnce at once; a crashed
// client never runs again once suspended (it is ended with its crash's code before any
// attachment is copied or its report waits for the database's lock). The lock wait's clock is the
// test seam's, which moves only at the wait's pauses; a user stream producer holds captures in the
// middle of their dump.

#include "crash/handler/crash_report_exception_handler.h"

#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/synchronization/lock.h"
#include "crash/minidump/minidump_file_writer.h"
#include "crash/minidump/test/minidump_test_util.h"
#include "crash/minidump/user_stream_data_source.h"
#include "crash/snapshot/win/process_snapshot_win.h"
#include "crash/test/fake_file_lock_wait.h"
#include "crash/test/held_file_lock.h"
#include "crash/test/probe_child.h"
#include "crash/util/file/directory_reader.h"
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

  // A database of its own in `dir`, and a log of `bytes` bytes named `name` there as the
  // handler's one attachment (in `*log`); null when either cannot be made.
  std::unique_ptr<CrashReportDatabase> DatabaseWithLog(const testing_support::ScopedTempDir& dir,
                                                       const wchar_t* name, size_t bytes,
                                                       base::FilePath* log) {
    *log = dir.path().Append(name);
    if (!base::WriteFileFromView(*log, std::string(bytes, 'l')))
      return nullptr;
    attachments_ = {*log};
    return CrashReportDatabase::Initialize(dir.path().Append(L"db"));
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
// lets go, 1 s into the wait), and at every moment of that wait the crashed client has ended
// already, nor does the capture's own thread wait.
TEST_F(CrashReportExceptionHandlerTest, TheClientIsEndedBeforeItsReportWaitsForTheLock) {
  testing_support::InspectedChild child;
  ASSERT_TRUE(child.Start({}));
  const base::FilePath metadata = dir_.path().Append(L"db").Append(L"metadata");
  ScopedFileHANDLE holder = testing_support::HoldFileLock(metadata);
  ASSERT_TRUE(holder.is_valid());
  testing_support::FakeFileLockWait wait;
  ScopedFileLockWaitApiForTesting seam(&wait);
  const DWORD capturing_thread = ::GetCurrentThreadId();
  std::atomic<int> pauses{0};
  std::atomic<int> pauses_client_not_ended{0};
  std::atomic<int> pauses_in_capture{0};
  wait.set_at_pause([&](base::TimeDelta waited) {
    ++pauses;
    if (::WaitForSingleObject(child.process(), 0) != WAIT_OBJECT_0)
      ++pauses_client_not_ended;
    if (::GetCurrentThreadId() == capturing_thread)
      ++pauses_in_capture;
    if (waited >= base::TimeDelta::FromSeconds(1))
      holder.reset();
  });
  {
    std::unique_ptr<CrashReportExceptionHandler> handler = Handler();
    handler->HandleException(child.process(), 0, 0, CrashedClientHold());
  }  // Waits for the commit.
  wait.set_at_pause(nullptr);
  EXPECT_GT(pauses.load(), 0);
  EXPECT_EQ(0, pauses_client_not_ended.load());
  EXPECT_EQ(0, pauses_in_capture.load());
  EXPECT_EQ(1u, Pending());
}

// One capture more than the bound: the bound's captures run (their clients suspended), the
// last waits for its turn with its client as it was handed over (here no hold: not
// suspended), and runs once they are done.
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
    captures.emplace_back([&, process = child->process()] {
      handler->HandleException(process, 0, 0, CrashedClientHold());
    });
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

// The handler's database with an attachment room of a test's own; everything else is the real
// database's.
class DatabaseWithRoom : public CrashReportDatabase {
 public:
  DatabaseWithRoom(CrashReportDatabase* database, WriteRoom* room)
      : database_(database), room_(room) {}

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
  WriteRoom* AttachmentRoom() override { return room_; }
  DatabaseStatus RecordUploadResult(UploadingReport* report, bool successful,
                                    const std::string& id) override {
    return database_->RecordUploadResult(report, successful, id);
  }

 private:
  CrashReportDatabase* database_;
  WriteRoom* room_;
};

// The room of a disk of a test's own, holding `capacity` bytes: its free space is that less
// what the database's folder holds, as a real disk's is, unless a test sets it; `on_claim`
// and `on_release` run at each claim and release, before it.
class ScriptedRoom : public WriteRoom {
 public:
  ScriptedRoom(const base::FilePath& directory, uint64_t capacity)
      : room_(
            [this, directory, capacity]() -> std::optional<uint64_t> {
              if (free_)
                return free_;
              const uint64_t used = GetDirectorySize(directory);
              return used < capacity ? capacity - used : 0;
            },
            [] { return kCommitRoomBytes; }) {}

  uint64_t Claim(uint64_t want) override {
    if (on_claim)
      on_claim();
    return room_.Claim(want);
  }
  void Hold(uint64_t bytes) override { room_.Hold(bytes); }
  void Release(uint64_t granted) override {
    if (on_release)
      on_release();
    room_.Release(granted);
  }
  // From now on the disk has `bytes` free, whatever the database holds.
  void SetFree(uint64_t bytes) { free_ = bytes; }

  std::function<void()> on_claim;
  std::function<void()> on_release;

 private:
  std::optional<uint64_t> free_;
  VolumeRoom room_;
};

// Another program cuts the attachment `log` to `length` right after the capture reserved its
// room (the disk's first claim); from the next claim on (the dump's new version) the disk has
// room left only when `room_after`.
void CutAfterItsReservation(ScriptedRoom* disk, const base::FilePath& log, int64_t length,
                            bool room_after) {
  auto cut = std::make_shared<bool>(false);
  disk->on_claim = [disk, log, length, room_after, cut] {
    if (*cut) {
      if (!room_after)
        disk->SetFree(0);
      return;
    }
    *cut = true;
    base::File file(log, base::File::FLAG_OPEN_EXISTING | base::File::FLAG_WRITE);
    ASSERT_TRUE(file.SetLength(length));
  };
}

// The first bytes of the one dump in the database's "reports", read while its writer holds it
// ("" when there is none).
std::string DumpSignature(const base::FilePath& database) {
  const base::FilePath reports = database.Append(L"reports");
  DirectoryReader listing;
  if (!listing.Open(reports))
    return std::string();
  base::FilePath name;
  while (listing.NextFile(&name) == DirectoryReader::Result::kSuccess) {
    if (name.Extension() != L".dmp")
      continue;
    ScopedFileHANDLE file(::CreateFileW(reports.Append(name).value().c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        0, nullptr));
    char signature[4] = {};
    DWORD read = 0;
    if (!file.is_valid() || !::ReadFile(file.get(), signature, sizeof(signature), &read, nullptr))
      return std::string();
    return std::string(signature, read);
  }
  return std::string();
}

// The one pending report's dump and the size of its attachment `name`.
struct Committed {
  std::string dump;
  uint64_t attachment = 0;
};
Committed OnlyPendingReport(CrashReportDatabase* database, const wchar_t* name) {
  std::vector<CrashReport> reports;
  EXPECT_EQ(DatabaseStatus::kOk, database->ListPendingReports(&reports));
  Committed committed;
  if (reports.size() != 1) {
    ADD_FAILURE() << reports.size() << " reports pending";
    return committed;
  }
  EXPECT_TRUE(base::ReadFileToString(reports[0].file_path, &committed.dump));
  committed.attachment = GetFileSize(database->AttachmentsPath(reports[0].uuid).Append(name));
  return committed;
}

// A capture on a nearly full disk: its attachment is copied only above the room its dump
// claimed, the commit's reserve and the reserve held for the crashes to come, and the dump
// names what was copied.
TEST_F(CrashReportExceptionHandlerTest, TheAttachmentLeavesTheDumpItsRoom) {
  constexpr uint64_t kMiB = 1 << 20;
  const base::FilePath log = dir_.path().Append(L"big.log");
  ASSERT_TRUE(base::WriteFileFromView(log, std::string(16 * kMiB, 'l')));
  attachments_.push_back(log);
  const base::FilePath directory = database_->DatabaseDirectory();
  const uint64_t reserve = kMaxCapturesAtOnce * (kDumpRoomFloorBytes + kCommitRoomBytes);
  const uint64_t room = reserve + 8 * kMiB;
  ScriptedRoom disk(directory, GetDirectorySize(directory) + kCommitRoomBytes + room);
  DatabaseWithRoom small_disk(database_.get(), &disk);
  testing_support::InspectedChild child;
  ASSERT_TRUE(child.Start({}));
  {
    CrashReportExceptionHandler handler(&small_disk, nullptr, &annotations_, &attachments_,
                                        &producers_);
    handler.HandleException(child.process(), 0, 0, CrashedClientHold());
  }
  const Committed report = OnlyPendingReport(database_.get(), L"big.log");
  EXPECT_GT(report.attachment, 0u);
  EXPECT_LE(report.attachment + report.dump.size(), room - reserve);
  EXPECT_NE(std::string::npos, report.dump.find("big.log (" + std::to_string(report.attachment) +
                                                " of 16777216 bytes)"));
}

// The dump comes first: whenever an attachment byte is on the disk, the report's complete dump
// is there already, so that a handler ended during the copy leaves the crash for the next
// opening of the database; and the client has ended with its crash's code, so that such a
// handler leaves no client suspended for good, nor one that runs on.
TEST_F(CrashReportExceptionHandlerTest, TheDumpIsCompleteBeforeAnyAttachmentIsCopied) {
  constexpr uint64_t kMiB = 1 << 20;
  const base::FilePath log = dir_.path().Append(L"big.log");
  ASSERT_TRUE(base::WriteFileFromView(log, std::string(3 * kMiB, 'l')));
  attachments_.push_back(log);
  const base::FilePath directory = database_->DatabaseDirectory();
  ScriptedRoom disk(directory, GetDirectorySize(directory) + 64 * kMiB);
  int pieces_seen = 0;
  int pieces_with_the_client_not_ended = 0;
  std::vector<std::string> signatures_beside_a_copy;
  testing_support::InspectedChild child;
  ASSERT_TRUE(child.Start({L"--raise-exception"}));
  disk.on_release = [&] {
    if (GetDirectorySize(directory.Append(L"attachments")) == 0)
      return;
    ++pieces_seen;
    signatures_beside_a_copy.push_back(DumpSignature(directory));
    DWORD code = 0;
    if (::WaitForSingleObject(child.process(), 0) != WAIT_OBJECT_0 ||
        !::GetExitCodeProcess(child.process(), &code) || code != EXCEPTION_ACCESS_VIOLATION) {
      ++pieces_with_the_client_not_ended;
    }
  };
  DatabaseWithRoom database(database_.get(), &disk);
  {
    CrashReportExceptionHandler handler(&database, nullptr, &annotations_, &attachments_,
                                        &producers_);
    EXPECT_EQ(static_cast<uint32_t>(EXCEPTION_ACCESS_VIOLATION),
              handler.HandleException(child.process(), child.report().exception.information_address,
                                      0, CrashedClientHold()));
  }
  EXPECT_GE(pieces_seen, 3);
  for (const std::string& signature : signatures_beside_a_copy)
    EXPECT_EQ("MDMP", signature);
  EXPECT_EQ(0, pieces_with_the_client_not_ended);
  EXPECT_EQ(3 * kMiB, OnlyPendingReport(database_.get(), L"big.log").attachment);
}

// The copy ends shorter than its room was reserved (another program cut the file after it
// was measured): the dump written before the copy did not say so. With room for it, the dump
// is written again with the note and put in its place; without (another writer filled the
// disk meanwhile), the complete dump stays as first written. Either way the report is
// committed with a complete dump, and no new version of it is left beside it.
TEST_F(CrashReportExceptionHandlerTest, ACopyCutShortAfterTheDumpIsNotedWhereThereIsRoom) {
  constexpr uint64_t kMiB = 1 << 20;
  struct Case {
    const char* what;
    bool room_after_the_copy;
  } cases[] = {{"room for the new version", true}, {"a disk filled during the copy", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::ScopedTempDir dir;
    base::FilePath log;
    std::unique_ptr<CrashReportDatabase> real = DatabaseWithLog(dir, L"big.log", 4 * kMiB, &log);
    ASSERT_TRUE(real);
    ScriptedRoom disk(real->DatabaseDirectory(), 256 * kMiB);
    CutAfterItsReservation(&disk, log, kMiB, c.room_after_the_copy);
    DatabaseWithRoom database(real.get(), &disk);
    testing_support::InspectedChild child;
    ASSERT_TRUE(child.Start({}));
    {
      CrashReportExceptionHandler handler(&database, nullptr, &annotations_, &attachments_,
                                          &producers_);
      handler.HandleException(child.process(), 0, 0, CrashedClientHold());
    }
    const Committed report = OnlyPendingReport(real.get(), L"big.log");
    EXPECT_EQ(kMiB, report.attachment);
    ASSERT_GE(report.dump.size(), 4u);
    EXPECT_EQ("MDMP", report.dump.substr(0, 4));
    EXPECT_EQ(c.room_after_the_copy,
              report.dump.find("big.log (1048576 of 4194304 bytes)") != std::string::npos);
    // Without room the dump is the one written before the copy, which foresaw no cut.
    EXPECT_EQ(c.room_after_the_copy,
              report.dump.find(kAttachmentsCutAnnotation) != std::string::npos);
    DirectoryReader listing;
    ASSERT_TRUE(listing.Open(real->DatabaseDirectory().Append(L"reports")));
    base::FilePath name;
    int entries = 0;
    while (listing.NextFile(&name) == DirectoryReader::Result::kSuccess)
      ++entries;
    EXPECT_EQ(1, entries) << "the dump alone";
  }
}

// Counts what a room has out: grants and holds not yet given back; `on_release` runs at each
// release with its amount, before it.
class LedgerRoom : public WriteRoom {
 public:
  explicit LedgerRoom(WriteRoom* room) : room_(room) {}
  uint64_t Claim(uint64_t want) override {
    const uint64_t granted = room_->Claim(want);
    out_ += static_cast<int64_t>(granted);
    return granted;
  }
  void Hold(uint64_t bytes) override {
    out_ += static_cast<int64_t>(bytes);
    room_->Hold(bytes);
  }
  void Release(uint64_t granted) override {
    if (on_release)
      on_release(granted);
    out_ -= static_cast<int64_t>(granted);
    if (out_ < 0)
      went_below_zero_ = true;
    room_->Release(granted);
  }
  int64_t out() const { return out_; }
  bool went_below_zero() const { return went_below_zero_; }

  std::function<void(uint64_t)> on_release;

 private:
  WriteRoom* room_;
  std::atomic<int64_t> out_{0};
  std::atomic<bool> went_below_zero_{false};
};

// A user stream whose size is `growth` bytes larger at each call.
class GrowingProducer : public UserStreamProducer {
 public:
  explicit GrowingProducer(size_t growth) : growth_(growth) {}
  std::unique_ptr<UserStreamDataSource> ProduceStreamData(const ProcessSnapshot*) override {
    ++calls_;
    return std::make_unique<BufferUserStreamDataSource>(0x4b5a0001,
                                                        std::string(64 + calls_ * growth_, 'g'));
  }

 private:
  size_t growth_;
  size_t calls_ = 0;
};

// The room a capture holds for its dump covers the dump it writes, whatever its user streams
// give each time they are asked: once the dump is on the disk, the claim gives back what it
// held beyond the commit's room, and that is no less than the dump's bytes. (A dump beyond
// its claim takes the room of the attachments' reservations and of the commit's reserve.)
TEST_F(CrashReportExceptionHandlerTest, TheRoomHeldForTheDumpCoversTheDumpWritten) {
  constexpr uint64_t kMiB = 1 << 20;
  struct Case {
    const char* what;
    size_t growth;
  } cases[] = {{"user streams alike at each call", 0},
               {"a user stream larger at its second call", 64 * 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::ScopedTempDir dir;
    base::FilePath log;
    std::unique_ptr<CrashReportDatabase> real = DatabaseWithLog(dir, L"big.log", 16 * kMiB, &log);
    ASSERT_TRUE(real);
    producers_.clear();
    producers_.push_back(std::make_unique<GrowingProducer>(c.growth));
    const base::FilePath directory = real->DatabaseDirectory();
    // Room for the shares and a part of the attachment: the dump foresees a cut.
    const uint64_t reserve = kMaxCapturesAtOnce * (kDumpRoomFloorBytes + kCommitRoomBytes);
    ScriptedRoom disk(directory,
                      GetDirectorySize(directory) + kCommitRoomBytes + reserve + 8 * kMiB);
    LedgerRoom ledger(&disk);
    std::optional<uint64_t> given_back;
    uint64_t dump_bytes = 0;
    ledger.on_release = [&](uint64_t bytes) {
      if (given_back || DumpSignature(directory) != "MDMP")
        return;
      given_back = bytes;
      DirectoryReader listing;
      ASSERT_TRUE(listing.Open(directory.Append(L"reports")));
      base::FilePath name;
      while (listing.NextFile(&name) == DirectoryReader::Result::kSuccess) {
        if (name.Extension() == L".dmp")
          dump_bytes = GetFileSize(directory.Append(L"reports").Append(name));
      }
    };
    DatabaseWithRoom database(real.get(), &ledger);
    testing_support::InspectedChild child;
    ASSERT_TRUE(child.Start({}));
    {
      CrashReportExceptionHandler handler(&database, nullptr, &annotations_, &attachments_,
                                          &producers_);
      handler.HandleException(child.process(), 0, 0, CrashedClientHold());
    }
    const Committed report = OnlyPendingReport(real.get(), L"big.log");
    ASSERT_NE(std::string::npos, report.dump.find("big.log (")) << "the dump foresaw a cut";
    ASSERT_TRUE(given_back);
    EXPECT_LE(dump_bytes, *given_back) << "the dump outgrew the room its capture held for it";
  }
  producers_.clear();
}

// A user stream of `bytes` bytes: makes the dump that large and more.
class LargeStreamProducer : public UserStreamProducer {
 public:
  explicit LargeStreamProducer(size_t bytes) : bytes_(bytes) {}
  std::unique_ptr<UserStreamDataSource> ProduceStreamData(const ProcessSnapshot*) override {
    return std::make_unique<BufferUserStreamDataSource>(0x4b5a0002, std::string(bytes_, 's'));
  }

 private:
  size_t bytes_;
};

// The size of the one dump in the database's "reports".
uint64_t OnlyDumpSize(const base::FilePath& database) {
  DirectoryReader listing;
  EXPECT_TRUE(listing.Open(database.Append(L"reports")));
  base::FilePath name;
  uint64_t size = 0;
  int dumps = 0;
  while (listing.NextFile(&name) == DirectoryReader::Result::kSuccess) {
    if (name.Extension() == L".dmp") {
      ++dumps;
      size = GetFileSize(database.Append(L"reports").Append(name));
    }
  }
  EXPECT_EQ(1, dumps);
  return size;
}

// A capture whose dump measures larger than any share first grows every share held (the
// reserve for the crashes to come, the queued crashes') to that measure with its commit's
// room, then holds its own, and only then reserves any attachment's room.
TEST_F(CrashReportExceptionHandlerTest, ALargerMeasureGrowsEveryShareBeforeAnyAttachment) {
  constexpr uint64_t kMiB = 1 << 20;
  const base::FilePath log = dir_.path().Append(L"a.log");
  ASSERT_TRUE(base::WriteFileFromView(log, std::string(kMiB, 'l')));
  attachments_ = {log};
  producers_.clear();
  producers_.push_back(std::make_unique<LargeStreamProducer>(6 * kMiB));
  const base::FilePath directory = database_->DatabaseDirectory();
  ScriptedRoom disk(directory, GetDirectorySize(directory) + 512 * kMiB);
  LedgerRoom ledger(&disk);
  std::optional<int64_t> out_at_the_first_claim;
  disk.on_claim = [&] {
    if (!out_at_the_first_claim)
      out_at_the_first_claim = ledger.out();
  };
  DatabaseWithRoom database(database_.get(), &ledger);
  testing_support::InspectedChild child;
  ASSERT_TRUE(child.Start({}));
  {
    CrashReportExceptionHandler handler(&database, nullptr, &annotations_, &attachments_,
                                        &producers_);
    // Three crashes queued; the capture takes one's share over, two stay queued.
    for (int i = 0; i < 3; ++i)
      handler.DumpQueued(DumpKind::kCrash);
    handler.HandleException(child.process(), 0, 0, CrashedClientHold());
  }
  producers_.clear();
  const uint64_t dump = OnlyDumpSize(directory);
  ASSERT_GT(dump, kDumpRoomFloorBytes);
  ASSERT_TRUE(out_at_the_first_claim);
  EXPECT_GE(static_cast<uint64_t>(*out_at_the_first_claim),
            (kMaxCapturesAtOnce + 2) * (dump + kCommitRoomBytes) + dump + kCommitRoomBytes);
  EXPECT_EQ(kMiB, OnlyPendingReport(database_.get(), L"a.log").attachment)
      << "the attachment fits beyond them";
}

// A dump asked for without a crash takes only the room beyond what the crashes hold: on a disk
// with no more than the reserve (and a little), it is skipped and the request answered, its
// files gone; a crash after it is still written, its attachment cut. With room beyond, the dump
// without a crash is written with its attachment whole.
TEST_F(CrashReportExceptionHandlerTest, ADumpWithoutACrashTakesOnlyTheRoomBeyondTheCrashes) {
  constexpr uint64_t kMiB = 1 << 20;
  const uint64_t reserve = kMaxCapturesAtOnce * (kDumpRoomFloorBytes + kCommitRoomBytes);
  struct Case {
    const char* what;
    uint64_t beyond_the_reserve;
    bool written;
  } cases[] = {{"less than its dump and commit beyond the reserve", kMiB, false},
               {"room beyond the reserve", 64 * kMiB, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::ScopedTempDir dir;
    base::FilePath log;
    std::unique_ptr<CrashReportDatabase> real = DatabaseWithLog(dir, L"a.log", 2 * kMiB, &log);
    ASSERT_TRUE(real);
    const base::FilePath directory = real->DatabaseDirectory();
    ScriptedRoom disk(
        directory, GetDirectorySize(directory) + kCommitRoomBytes + reserve + c.beyond_the_reserve);
    DatabaseWithRoom database(real.get(), &disk);
    testing_support::InspectedChild child;
    ASSERT_TRUE(child.Start({}));
    CrashReportExceptionHandler handler(&database, nullptr, &annotations_, &attachments_,
                                        &producers_);
    handler.DumpQueued(DumpKind::kWithoutCrash);
    handler.HandleDumpWithoutCrash(child.process(), 0, 0);
    EXPECT_FALSE(IsSuspended(::GetProcessId(child.process())));
    handler.WaitForReports();
    std::vector<CrashReport> reports;
    ASSERT_EQ(DatabaseStatus::kOk, real->ListPendingReports(&reports));
    if (!c.written) {
      EXPECT_EQ(0u, reports.size());
      EXPECT_EQ(0u, GetDirectorySize(directory.Append(L"reports"))) << "no file left";
      // The crash after it finds its share, and its attachment nothing beyond the reserve.
      handler.HandleException(child.process(), 0, 0, CrashedClientHold());
      handler.WaitForReports();
      ASSERT_EQ(DatabaseStatus::kOk, real->ListPendingReports(&reports));
      ASSERT_EQ(1u, reports.size());
      std::string dump;
      ASSERT_TRUE(base::ReadFileToString(reports[0].file_path, &dump));
      EXPECT_NE(std::string::npos, dump.find("a.log (0 of 2097152 bytes)"));
    } else {
      EXPECT_EQ(1u, reports.size());
      EXPECT_EQ(2 * kMiB, OnlyPendingReport(real.get(), L"a.log").attachment);
    }
  }
}

// The database's report fails to be made.
class DatabaseWithoutNewReports : public DatabaseWithRoom {
 public:
  using DatabaseWithRoom::DatabaseWithRoom;
  DatabaseStatus PrepareNewCrashReport(std::unique_ptr<NewCrashReport>*) override {
    return DatabaseStatus::kFileSystemError;
  }
};

// Whatever way a capture ends, every byte it held and every grant of its attachments goes
// back: while the handler stands only the reserve for the crashes to come is out, and once it
// goes nothing is; no release ever gives back more than was out.
TEST_F(CrashReportExceptionHandlerTest, EveryCaptureGivesBackWhatItHeld) {
  constexpr uint64_t kMiB = 1 << 20;
  struct Case {
    const char* what;
    bool prepare_fails;
    bool room_for_the_new_version;
    DumpKind kind;
  } cases[] = {
      {"a capture whose copy is cut short and rewrites its dump", false, true, DumpKind::kCrash},
      {"a capture whose copy is cut short without room for the new version", false, false,
       DumpKind::kCrash},
      {"a capture whose report cannot be made", true, false, DumpKind::kCrash},
      {"a dump without a crash whose copy is cut short and rewrites its dump", false, true,
       DumpKind::kWithoutCrash},
      {"a dump without a crash whose report cannot be made", true, false, DumpKind::kWithoutCrash},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::ScopedTempDir dir;
    base::FilePath log;
    std::unique_ptr<CrashReportDatabase> real = DatabaseWithLog(dir, L"big.log", 4 * kMiB, &log);
    ASSERT_TRUE(real);
    ScriptedRoom disk(real->DatabaseDirectory(), 256 * kMiB);
    CutAfterItsReservation(&disk, log, kMiB, c.room_for_the_new_version);
    LedgerRoom ledger(&disk);
    std::unique_ptr<DatabaseWithRoom> database =
        c.prepare_fails ? std::make_unique<DatabaseWithoutNewReports>(real.get(), &ledger)
                        : std::make_unique<DatabaseWithRoom>(real.get(), &ledger);
    testing_support::InspectedChild child;
    ASSERT_TRUE(child.Start({}));
    {
      CrashReportExceptionHandler handler(database.get(), nullptr, &annotations_, &attachments_,
                                          &producers_);
      const int64_t reserve = ledger.out();
      EXPECT_EQ(static_cast<int64_t>(kMaxCapturesAtOnce * (kDumpRoomFloorBytes + kCommitRoomBytes)),
                reserve);
      handler.DumpQueued(c.kind);
      if (c.kind == DumpKind::kCrash)
        handler.HandleException(child.process(), 0, 0, CrashedClientHold());
      else
        handler.HandleDumpWithoutCrash(child.process(), 0, 0);
      handler.WaitForReports();
      EXPECT_EQ(reserve, ledger.out());
    }
    EXPECT_EQ(0, ledger.out());
    EXPECT_FALSE(ledger.went_below_zero());
  }
}

// A crashed client whose main thread, shutting down, ends the process with a code of its own
// (ExitProcess) while the handler copies the crash's attachment. The client never runs again
// once its capture suspended it: it has ended with its crash's code, the code the capture
// returns, before the first attachment byte is copied (the main thread's own end is asked for
// right then and given its time), and the server's termination after the capture changes
// nothing. A client let run on would end with its main thread's code, which its parent would
// read as the crash's outcome.
TEST_F(CrashReportExceptionHandlerTest, AnotherThreadOfACrashedClientNeverPicksItsExitCode) {
  constexpr uint64_t kMiB = 1 << 20;
  const base::FilePath log = dir_.path().Append(L"big.log");
  ASSERT_TRUE(base::WriteFileFromView(log, std::string(3 * kMiB, 'l')));
  attachments_.push_back(log);
  const testing_support::ChildExitSignal main_thread_exits;
  testing_support::InspectedChild child;
  ASSERT_TRUE(child.Start({L"--raise-exception", main_thread_exits.argument()}));
  const base::FilePath directory = database_->DatabaseDirectory();
  ScriptedRoom disk(directory, GetDirectorySize(directory) + 64 * kMiB);
  std::optional<DWORD> code_at_the_first_piece;
  disk.on_release = [&] {
    if (code_at_the_first_piece || GetDirectorySize(directory.Append(L"attachments")) == 0)
      return;
    main_thread_exits.Set();
    code_at_the_first_piece = testing_support::EndedWith(child.process());
  };
  DatabaseWithRoom database(database_.get(), &disk);
  uint32_t exit_code = 0;
  {
    CrashReportExceptionHandler handler(&database, nullptr, &annotations_, &attachments_,
                                        &producers_);
    exit_code = handler.HandleException(
        child.process(), child.report().exception.information_address, 0, CrashedClientHold());
  }
  ::TerminateProcess(child.process(), exit_code);  // As the server does.
  EXPECT_EQ(static_cast<uint32_t>(EXCEPTION_ACCESS_VIOLATION), exit_code);
  ASSERT_TRUE(code_at_the_first_piece) << "no attachment byte was copied";
  EXPECT_EQ(static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION), *code_at_the_first_piece)
      << "the client was not ended with its crash's code before its attachment was copied";
  EXPECT_EQ(static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION),
            testing_support::EndedWith(child.process()));
  EXPECT_EQ(3 * kMiB, OnlyPendingReport(database_.get(), L"big.log").attachment);
}

// A capture gives its turn back and returns once its client is ended, before its attachment
// is copied: the copy waits in the handler's own queue, so a crash beyond the bound waits only
// for the dumps before it, never for their attachments. Here the copy is held at its first
// piece until the capture has returned (at most 60 s); the report is then committed with the
// attachment whole.
TEST_F(CrashReportExceptionHandlerTest, ACaptureReturnsBeforeItsAttachmentsAreCopied) {
  constexpr uint64_t kMiB = 1 << 20;
  const base::FilePath log = dir_.path().Append(L"big.log");
  ASSERT_TRUE(base::WriteFileFromView(log, std::string(3 * kMiB, 'l')));
  attachments_.push_back(log);
  testing_support::InspectedChild child;
  ASSERT_TRUE(child.Start({L"--raise-exception"}));
  const base::FilePath directory = database_->DatabaseDirectory();
  ScriptedRoom disk(directory, GetDirectorySize(directory) + 64 * kMiB);
  const ScopedKernelHANDLE returned(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<bool> copy_held{false};
  std::atomic<bool> returned_while_copy_held{false};
  disk.on_release = [&] {
    // The one capture's copy has begun once the attachment holds a byte.
    if (copy_held || GetDirectorySize(directory.Append(L"attachments")) == 0)
      return;
    copy_held = true;
    returned_while_copy_held = ::WaitForSingleObject(returned.get(), 60000) == WAIT_OBJECT_0;
  };
  DatabaseWithRoom database(database_.get(), &disk);
  {
    CrashReportExceptionHandler handler(&database, nullptr, &annotations_, &attachments_,
                                        &producers_);
    const uint64_t exception = child.report().exception.information_address;
    EXPECT_EQ(static_cast<uint32_t>(EXCEPTION_ACCESS_VIOLATION),
              handler.HandleException(child.process(), exception, 0,
                                      CrashedClientHold::Take(child.process(), exception)));
    ::SetEvent(returned.get());
    EXPECT_EQ(0, handler.captures_waiting_for_turn());
    handler.WaitForReports();
  }
  EXPECT_TRUE(copy_held.load()) << "no attachment byte was copied";
  EXPECT_TRUE(returned_while_copy_held.load())
      << "the capture returned only after its attachment was copied";
  EXPECT_EQ(static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION),
            testing_support::EndedWith(child.process()));
  EXPECT_EQ(3 * kMiB, OnlyPendingReport(database_.get(), L"big.log").attachment);
}

// The handler's database whose new reports fail to be made when `fail_prepare`; `at_prepare`
// runs at each attempt (the client is suspended then).
class DatabaseAtPrepare : public DatabaseWithRoom {
 public:
  using DatabaseWithRoom::DatabaseWithRoom;
  DatabaseStatus PrepareNewCrashReport(std::unique_ptr<NewCrashReport>* report) override {
    if (at_prepare)
      at_prepare();
    return fail_prepare ? DatabaseStatus::kFileSystemError
                        : DatabaseWithRoom::PrepareNewCrashReport(report);
  }
  std::function<void()> at_prepare;
  bool fail_prepare = false;
};

// Whatever way a crash's capture ends, its client is ended with the code the capture returns
// before the capture returns, and never runs again in between: its main thread, asked to end
// the process with a code of its own once the client is held (as the server holds it when it
// hears of the crash), while it is suspended (where the capture reaches the database) and
// again once the capture has returned, never does. The capture takes the hold over. A crash
// whose record names no exception ends its client with a failure code, never with 0, which
// its parent would read as success. A client that asked for a dump without a crash runs
// again: it ends itself then.
TEST_F(CrashReportExceptionHandlerTest, ACrashedClientIsEndedWithTheCaptureCodeOnEveryPath) {
  constexpr uint64_t kUnreadable = 0x10;  // No exception information there.
  enum Record { kTheCrash, kUnreadableRecord, kNoRecord };
  struct Case {
    const char* what;
    DumpKind kind;
    const wchar_t* child_option;
    Record record;
    bool fail_prepare;
    uint32_t code;  // The code the capture returns.
    size_t reports;
    DWORD ended_with;
  } cases[] = {
      {"a crash dumped", DumpKind::kCrash, nullptr, kTheCrash, false, EXCEPTION_ACCESS_VIOLATION, 1,
       EXCEPTION_ACCESS_VIOLATION},
      {"a crash whose snapshot fails", DumpKind::kCrash, nullptr, kUnreadableRecord, false,
       kTerminationCodeSnapshotFailed, 0, kTerminationCodeSnapshotFailed},
      {"a crash whose record names no exception", DumpKind::kCrash, nullptr, kNoRecord, false,
       kTerminationCodeSnapshotFailed, 1, kTerminationCodeSnapshotFailed},
      {"a crash of a client that turned capture off", DumpKind::kCrash, L"--capture-disabled",
       kTheCrash, false, EXCEPTION_ACCESS_VIOLATION, 0, EXCEPTION_ACCESS_VIOLATION},
      {"a crash whose report cannot be made", DumpKind::kCrash, nullptr, kTheCrash, true,
       EXCEPTION_ACCESS_VIOLATION, 0, EXCEPTION_ACCESS_VIOLATION},
      {"a dump without a crash", DumpKind::kWithoutCrash, nullptr, kTheCrash, false, 0, 1,
       testing_support::kInspectedChildOwnExitCode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::ScopedTempDir dir;
    std::unique_ptr<CrashReportDatabase> real =
        CrashReportDatabase::Initialize(dir.path().Append(L"db"));
    ASSERT_TRUE(real);
    const testing_support::ChildExitSignal main_thread_exits;
    std::vector<std::wstring> options = {L"--raise-exception", main_thread_exits.argument()};
    if (c.child_option)
      options.push_back(c.child_option);
    testing_support::InspectedChild child;
    ASSERT_TRUE(child.Start(options));
    DatabaseAtPrepare database(real.get(), real->AttachmentRoom());
    database.fail_prepare = c.fail_prepare;
    database.at_prepare = [&] { main_thread_exits.Set(); };
    const uint64_t exception = c.record == kTheCrash ? child.report().exception.information_address
                               : c.record == kUnreadableRecord ? kUnreadable
                                                               : 0;
    {
      CrashReportExceptionHandler handler(&database, nullptr, &annotations_, &attachments_,
                                          &producers_);
      handler.DumpQueued(c.kind);
      if (c.kind == DumpKind::kCrash) {
        CrashedClientHold hold = CrashedClientHold::Take(child.process(), exception);
        EXPECT_EQ(c.record == kTheCrash, hold.held());
        if (hold.held())
          main_thread_exits.Set();
        EXPECT_EQ(c.code, handler.HandleException(child.process(), exception, 0, std::move(hold)));
      } else {
        handler.HandleDumpWithoutCrash(child.process(), exception, 0);
      }
    }
    main_thread_exits.Set();
    EXPECT_EQ(c.ended_with, testing_support::EndedWith(child.process()));
    std::vector<CrashReport> reports;
    ASSERT_EQ(DatabaseStatus::kOk, real->ListPendingReports(&reports));
    EXPECT_EQ(c.reports, reports.size());
  }
}

// Once a capture has read the installation's client id, another process holding
// "settings.dat" delays no later capture: each would otherwise wait for the lock's deadline
// on one of the few capture threads while the crashes behind it wait their turn.
TEST_F(CrashReportExceptionHandlerTest, AClientIdOnceReadIsNotWaitedForAgain) {
  testing_support::InspectedChild first;
  ASSERT_TRUE(first.Start({}));
  testing_support::InspectedChild second;
  ASSERT_TRUE(second.Start({}));
  std::unique_ptr<CrashReportExceptionHandler> handler = Handler();
  handler->HandleException(first.process(), 0, 0, CrashedClientHold());
  const base::FilePath settings = dir_.path().Append(L"db").Append(L"settings.dat");
  ScopedFileHANDLE holder = testing_support::HoldFileLock(settings, OPEN_EXISTING);
  ASSERT_TRUE(holder.is_valid());
  testing_support::FakeFileLockWait wait;
  ScopedFileLockWaitApiForTesting seam(&wait);
  handler->HandleException(second.process(), 0, 0, CrashedClientHold());
  handler.reset();
  EXPECT_EQ(base::TimeDelta(), wait.waited());
  EXPECT_EQ(2u, Pending());
}

}  // namespace
}  // namespace snagwell
