#include "base/files/file_path_watcher.h"

#include <windows.h>
#include <stddef.h>
#include <string.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

#include "base/bind.h"
#include "base/files/file_util.h"
#include "base/task/test/test_sequenced_task_runner.h"
#include "testing/immediate_crash_death_test.h"
#include "testing/scoped_temp_dir.h"

namespace base {

// Feeds change records to a watch directly.
struct FilePathWatcherTestPeer {
  static void Update(FilePathWatcher* watcher, const FilePath& watched_dir,
                     std::vector<uint8_t> records) {
    watcher->UpdateTargetInfo(watched_dir, std::move(records));
  }
  static void Reestablish(FilePathWatcher* watcher, const FilePath& watched_dir,
                          std::vector<uint8_t> records) {
    watcher->ReestablishWatch(watched_dir, std::move(records));
  }
  static void SetTarget(FilePathWatcher* watcher, const FilePath& target) {
    watcher->target_ = target;
  }
};

namespace {

constexpr TimeDelta kWait = TimeDelta::FromSeconds(10);
// How long a change that must not be reported is given to show up anyway.
constexpr TimeDelta kQuiet = TimeDelta::FromMilliseconds(800);

struct Reports {
  void OnChange(const FilePath& path, bool error) {
    paths.push_back(path);
    errors += error ? 1 : 0;
  }
  std::vector<FilePath> paths;
  int errors = 0;
};

void WriteWatchedFile(const FilePath& path, const char* text = "x") {
  ASSERT_TRUE(WriteFileFromView(path, text));
}

void MakeDir(const FilePath& path) {
  ASSERT_TRUE(::CreateDirectoryW(path.value().c_str(), nullptr));
}

class FilePathWatcherTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(temp_.IsValid()); }

  FilePathWatcher::Callback Record(Reports* reports) {
    return BindRepeating(&Reports::OnChange, reports);
  }
  bool WaitForReports(const Reports& reports, size_t count, TimeDelta timeout = kWait) {
    return runner_->RunUntil([&] { return reports.paths.size() >= count; }, timeout);
  }

  ScopedRefPtr<TestSequencedTaskRunner> runner_ = MakeRefCounted<TestSequencedTaskRunner>();
  SequencedTaskRunner::CurrentDefaultHandle handle_{runner_};
  testing_support::ScopedTempDir temp_;
};

TEST_F(FilePathWatcherTest, NewFileInAWatchedDirectoryIsReportedOnTheWatchingSequence) {
  Reports reports;
  FilePathWatcher watcher;
  ASSERT_TRUE(watcher.Watch(temp_.path(), FilePathWatcher::Type::kNonRecursive, Record(&reports)));
  EXPECT_TRUE(watcher.is_watching());
  WriteWatchedFile(temp_.path().Append(L"new.txt"));
  ASSERT_TRUE(WaitForReports(reports, 1));
  EXPECT_EQ(reports.paths[0], temp_.path());  // The target, not the changed file.
  EXPECT_EQ(reports.errors, 0);
}

TEST_F(FilePathWatcherTest, FileUnderMissingDirectoriesIsReportedWhenItShowsUp) {
  const FilePath target = temp_.path().Append(L"a").Append(L"b").Append(L"file.txt");
  Reports reports;
  FilePathWatcher watcher;
  ASSERT_TRUE(watcher.Watch(target, FilePathWatcher::Type::kNonRecursive, Record(&reports)));

  // Creating the directories on the way changes only ancestors: nothing to report.
  MakeDir(temp_.path().Append(L"a"));
  MakeDir(temp_.path().Append(L"a").Append(L"b"));
  EXPECT_FALSE(WaitForReports(reports, 1, kQuiet));

  WriteWatchedFile(target);
  ASSERT_TRUE(WaitForReports(reports, 1));
  EXPECT_EQ(reports.paths[0], target);
}

TEST_F(FilePathWatcherTest, NonRecursiveWatchIgnoresGrandchildrenRecursiveSeesThem) {
  struct Case {
    FilePathWatcher::Type type;
    bool grandchild_reported;
  };
  for (const Case& c : {Case{FilePathWatcher::Type::kNonRecursive, false},
                        Case{FilePathWatcher::Type::kRecursive, true}}) {
    testing_support::ScopedTempDir dir;
    ASSERT_TRUE(dir.IsValid());
    Reports reports;
    FilePathWatcher watcher;
    ASSERT_TRUE(watcher.Watch(dir.path(), c.type, Record(&reports)));

    // A new direct child (here a directory) is reported either way. (The subdirectory is made
    // while watched: Wine does not report changes below subdirectories that existed before
    // the watch began.)
    MakeDir(dir.path().Append(L"sub"));
    ASSERT_TRUE(WaitForReports(reports, 1));
    runner_->RunUntil([] { return false; }, TimeDelta::FromSeconds(2));  // Let it settle.
    const size_t before = reports.paths.size();

    WriteWatchedFile(dir.path().Append(L"sub").Append(L"deep.txt"));
    EXPECT_EQ(WaitForReports(reports, before + 1, c.grandchild_reported ? kWait : kQuiet),
              c.grandchild_reported);
  }
}

TEST_F(FilePathWatcherTest, ConcurrentWatchesEachGetTheirOwnChanges) {
  // Every watch has a read pending at once; each completion must come back with its own
  // watch's notifications.
  constexpr int kWatches = 4;
  std::vector<std::unique_ptr<testing_support::ScopedTempDir>> dirs;
  std::vector<Reports> reports(kWatches);
  std::vector<std::unique_ptr<FilePathWatcher>> watchers;
  for (int i = 0; i < kWatches; ++i) {
    dirs.push_back(std::make_unique<testing_support::ScopedTempDir>());
    ASSERT_TRUE(dirs.back()->IsValid());
    watchers.push_back(std::make_unique<FilePathWatcher>());
    ASSERT_TRUE(watchers.back()->Watch(dirs.back()->path(), FilePathWatcher::Type::kNonRecursive,
                                       Record(&reports[i])));
  }
  for (int round = 0; round < 3; ++round) {
    for (int i = kWatches - 1; i >= 0; --i)
      WriteWatchedFile(dirs[i]->path().Append(L"f" + std::to_wstring(round) + L".txt"));
    for (int i = 0; i < kWatches; ++i)
      ASSERT_TRUE(WaitForReports(reports[i], static_cast<size_t>(round + 1))) << i;
  }
  for (int i = 0; i < kWatches; ++i) {
    for (const FilePath& path : reports[i].paths)
      EXPECT_EQ(path, dirs[i]->path()) << i;
  }
}

TEST_F(FilePathWatcherTest, DestroyedWatcherGetsNoCallbackAndItsEntryIsFreed) {
  // Watches ended by earlier tests keep their entries until the system completes their
  // cancelled reads, which the watcher thread sees at its own pace. Let them go first, so
  // that the count moves only with this test's watch.
  ASSERT_TRUE(runner_->RunUntil([] { return FilePathWatcher::GetWatchEntryCount() == 0; }, kWait));
  const size_t entries_before = FilePathWatcher::GetWatchEntryCount();
  Reports reports;
  auto watcher = std::make_unique<FilePathWatcher>();
  ASSERT_TRUE(watcher->Watch(temp_.path(), FilePathWatcher::Type::kNonRecursive, Record(&reports)));
  EXPECT_EQ(FilePathWatcher::GetWatchEntryCount(), entries_before + 1);
  WriteWatchedFile(temp_.path().Append(L"x.txt"));
  ::Sleep(200);  // A change may already be posted for the watcher...
  watcher.reset();
  runner_->RunUntilIdle();  // ...but it is dropped with the watcher.
  EXPECT_TRUE(reports.paths.empty());
  // The entry goes once the system has completed the cancelled read.
  EXPECT_TRUE(runner_->RunUntil(
      [&] { return FilePathWatcher::GetWatchEntryCount() == entries_before; }, kWait));
}

// Destroys its watcher from the callback.
struct SelfDestroying {
  void OnChange(const FilePath&, bool) {
    ++calls;
    watcher.reset();
  }
  std::unique_ptr<FilePathWatcher> watcher;
  int calls = 0;
};

TEST_F(FilePathWatcherTest, CallbackMayDestroyTheWatcher) {
  SelfDestroying owner;
  owner.watcher = std::make_unique<FilePathWatcher>();
  ASSERT_TRUE(owner.watcher->Watch(temp_.path(), FilePathWatcher::Type::kRecursive,
                                   BindRepeating(&SelfDestroying::OnChange, &owner)));
  for (int i = 0; i < 5; ++i)
    WriteWatchedFile(temp_.path().Append(L"burst" + std::to_wstring(i) + L".txt"));
  ASSERT_TRUE(runner_->RunUntil([&] { return owner.calls > 0; }, kWait));
  runner_->RunUntil([] { return false; }, kQuiet);
  EXPECT_EQ(owner.calls, 1);
  EXPECT_EQ(owner.watcher, nullptr);
}

// Builds a buffer of FILE_NOTIFY_INFORMATION records as the system fills it.
class RecordBuffer {
 public:
  RecordBuffer& Add(DWORD action, const std::wstring& name) {
    const size_t start = bytes_.size();
    if (last_ != SIZE_MAX) {
      const DWORD offset = static_cast<DWORD>(start - last_);
      memcpy(bytes_.data() + last_, &offset, sizeof(offset));
    }
    const size_t size =
        (offsetof(FILE_NOTIFY_INFORMATION, FileName) + name.size() * sizeof(wchar_t) + 3) &
        ~size_t{3};
    bytes_.resize(start + size, 0);
    FILE_NOTIFY_INFORMATION header = {};
    header.Action = action;
    header.FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    memcpy(bytes_.data() + start, &header, offsetof(FILE_NOTIFY_INFORMATION, FileName));
    memcpy(bytes_.data() + start + offsetof(FILE_NOTIFY_INFORMATION, FileName), name.data(),
           name.size() * sizeof(wchar_t));
    last_ = start;
    return *this;
  }
  std::vector<uint8_t> Take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
  size_t last_ = SIZE_MAX;
};

TEST_F(FilePathWatcherTest, RecordsAreFilteredByTheirRelationToTheTarget) {
  MakeDir(temp_.path().Append(L"sub"));
  struct Case {
    const char* what;
    FilePathWatcher::Type type;
    std::vector<std::pair<DWORD, std::wstring>> records;
    size_t reports;
  };
  const Case kCases[] = {
      {"added child", FilePathWatcher::Type::kNonRecursive, {{FILE_ACTION_ADDED, L"x.txt"}}, 1},
      {"modified file", FilePathWatcher::Type::kNonRecursive, {{FILE_ACTION_MODIFIED, L"x"}}, 1},
      {"modified directory",
       FilePathWatcher::Type::kNonRecursive,
       {{FILE_ACTION_MODIFIED, L"sub"}},
       0},
      {"grandchild, non-recursive",
       FilePathWatcher::Type::kNonRecursive,
       {{FILE_ACTION_ADDED, L"sub\\deep"}},
       0},
      {"grandchild, recursive",
       FilePathWatcher::Type::kRecursive,
       {{FILE_ACTION_ADDED, L"sub\\deep"}},
       1},
      {"rename pair counts once",
       FilePathWatcher::Type::kNonRecursive,
       {{FILE_ACTION_RENAMED_OLD_NAME, L"a"}, {FILE_ACTION_RENAMED_NEW_NAME, L"b"}},
       1},
      {"unreported old name lets the new name through",
       FilePathWatcher::Type::kNonRecursive,
       {{FILE_ACTION_RENAMED_OLD_NAME, L"sub\\a"}, {FILE_ACTION_RENAMED_NEW_NAME, L"b"}},
       1},
      {"three records",
       FilePathWatcher::Type::kNonRecursive,
       {{FILE_ACTION_ADDED, L"a"}, {FILE_ACTION_REMOVED, L"b"}, {FILE_ACTION_ADDED, L"c"}},
       3},
  };
  for (const Case& c : kCases) {
    Reports reports;
    FilePathWatcher watcher;
    ASSERT_TRUE(watcher.Watch(temp_.path(), c.type, Record(&reports)));
    RecordBuffer buffer;
    for (const auto& [action, name] : c.records)
      buffer.Add(action, name);
    FilePathWatcherTestPeer::Update(&watcher, temp_.path(), buffer.Take());
    EXPECT_EQ(reports.paths.size(), c.reports) << c.what;
  }
}

TEST_F(FilePathWatcherTest, AncestorRenamesCountOnlyWhenTheTargetAppearsOrGoes) {
  const FilePath target = temp_.path().Append(L"a").Append(L"t.txt");
  Reports reports;
  FilePathWatcher watcher;
  ASSERT_TRUE(watcher.Watch(target, FilePathWatcher::Type::kNonRecursive, Record(&reports)));

  // The target is still missing: a rename of its ancestor changes nothing for it.
  FilePathWatcherTestPeer::Update(&watcher, temp_.path(),
                                  RecordBuffer().Add(FILE_ACTION_RENAMED_NEW_NAME, L"a").Take());
  EXPECT_TRUE(reports.paths.empty());
  // An ancestor that is merely added is not reported even when the target now exists.
  MakeDir(temp_.path().Append(L"a"));
  WriteWatchedFile(target);
  FilePathWatcherTestPeer::Update(&watcher, temp_.path(),
                                  RecordBuffer().Add(FILE_ACTION_ADDED, L"a").Take());
  EXPECT_TRUE(reports.paths.empty());
  // A rename that makes the target go away is.
  ASSERT_TRUE(::MoveFileW(temp_.path().Append(L"a").value().c_str(),
                          temp_.path().Append(L"gone").value().c_str()));
  FilePathWatcherTestPeer::Update(&watcher, temp_.path(),
                                  RecordBuffer().Add(FILE_ACTION_RENAMED_OLD_NAME, L"a").Take());
  EXPECT_EQ(reports.paths.size(), 1u);
}

TEST_F(FilePathWatcherTest, RecordRunningPastTheBufferEndsTheProcess) {
  Reports reports;
  FilePathWatcher watcher;
  ASSERT_TRUE(watcher.Watch(temp_.path(), FilePathWatcher::Type::kNonRecursive, Record(&reports)));
  std::vector<uint8_t> bad = RecordBuffer().Add(FILE_ACTION_ADDED, L"x").Take();
  const DWORD offset = 4096;
  memcpy(bad.data(), &offset, sizeof(offset));
  EXPECT_IMMEDIATE_CRASH(FilePathWatcherTestPeer::Update(&watcher, temp_.path(), bad));
}

// The watcher thread re-establishes a watch whose directory went away; Wine never reports
// that, so these drive the step directly.
TEST_F(FilePathWatcherTest, ReestablishedWatchReportsAnExistingTargetOrItsOwnDirectory) {
  const FilePath existing = temp_.path().Append(L"there.txt");
  WriteWatchedFile(existing);
  struct Case {
    const char* what;
    FilePath target;
    FilePath watched_dir;
    size_t reports;
  };
  const Case kCases[] = {
      {"target exists", existing, temp_.path(), 1},
      {"target missing", temp_.path().Append(L"absent.txt"), temp_.path(), 0},
      {"the target was the watched directory", temp_.path(), temp_.path(), 1},
  };
  for (const Case& c : kCases) {
    Reports reports;
    FilePathWatcher watcher;
    ASSERT_TRUE(watcher.Watch(c.target, FilePathWatcher::Type::kNonRecursive, Record(&reports)));
    const size_t entries = FilePathWatcher::GetWatchEntryCount();
    FilePathWatcherTestPeer::Reestablish(&watcher, c.watched_dir, {});
    EXPECT_TRUE(watcher.is_watching()) << c.what;
    EXPECT_EQ(reports.paths.size(), c.reports) << c.what;
    EXPECT_EQ(reports.errors, 0) << c.what;
    // The old entry ends and a new one takes its place.
    EXPECT_LE(FilePathWatcher::GetWatchEntryCount(), entries + 1) << c.what;
  }
}

TEST_F(FilePathWatcherTest, ReestablishHandsItsNotificationsOnFirst) {
  Reports reports;
  FilePathWatcher watcher;
  ASSERT_TRUE(watcher.Watch(temp_.path(), FilePathWatcher::Type::kNonRecursive, Record(&reports)));
  FilePathWatcherTestPeer::Reestablish(
      &watcher, temp_.path(),
      RecordBuffer().Add(FILE_ACTION_ADDED, L"a").Add(FILE_ACTION_ADDED, L"b").Take());
  // Two records, then the report for the watched directory being the target.
  EXPECT_EQ(reports.paths.size(), 3u);
}

TEST_F(FilePathWatcherTest, ReestablishThatFindsNothingToWatchReportsAnError) {
  Reports reports;
  FilePathWatcher watcher;
  ASSERT_TRUE(watcher.Watch(temp_.path(), FilePathWatcher::Type::kNonRecursive, Record(&reports)));
  const FilePath unreachable(L"Q:\\gone\\file.txt");
  FilePathWatcherTestPeer::SetTarget(&watcher, unreachable);
  FilePathWatcherTestPeer::Reestablish(&watcher, temp_.path(), {});
  EXPECT_FALSE(watcher.is_watching());
  ASSERT_EQ(reports.paths.size(), 1u);
  EXPECT_EQ(reports.paths[0], unreachable);
  EXPECT_EQ(reports.errors, 1);
}

TEST_F(FilePathWatcherTest, NothingWatchableFailsTheWatch) {
  Reports reports;
  FilePathWatcher watcher;
  // No drive Q: in the test prefix: not even a root opens.
  EXPECT_FALSE(watcher.Watch(FilePath(L"Q:\\no\\such\\file"), FilePathWatcher::Type::kNonRecursive,
                             Record(&reports)));
  EXPECT_FALSE(watcher.is_watching());
}

}  // namespace
}  // namespace base
