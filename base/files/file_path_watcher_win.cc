#include "base/files/file_path_watcher.h"

#include <windows.h>
#include <string.h>

#include <map>
#include <memory>
#include <utility>

#include "base/bind.h"
#include "base/files/file_util.h"
#include "base/immediate_crash.h"
#include "base/location.h"
#include "base/synchronization/lock.h"
#include "base/threading/platform_thread.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/win/owned_handle.h"

namespace base {
namespace {

constexpr DWORD kBufferSize = 5520;
constexpr DWORD kNotifyFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                                FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SECURITY;

enum class OpenResult { kOpened, kTryParent, kFatal };

OpenResult CreateDirectoryHandle(const FilePath& path, OwnedHandle* handle) {
  ScopedBlockingCall blocking(Location("CreateDirectoryHandle", __FILE__, __LINE__),
                              BlockingType::kMayBlock);
  handle->Reset(::CreateFileW(path.value().c_str(), FILE_LIST_DIRECTORY,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED,
                              nullptr));
  if (handle->IsValid()) {
    FileInfo info;
    if (GetFileInfo(path, &info) && info.is_directory)
      return OpenResult::kOpened;
    handle->Close();
    return OpenResult::kTryParent;
  }
  switch (::GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_DIRECTORY:
      return OpenResult::kTryParent;
    default:
      return OpenResult::kFatal;
  }
}

bool IsDirectory(const FilePath& path) {
  FileInfo info;
  return GetFileInfo(path, &info) && info.is_directory;
}

}  // namespace

// One active watch, as the watcher thread keeps it.
struct WatchEntry {
  WeakPtr<FilePathWatcher> watcher;
  ScopedRefPtr<SequencedTaskRunner> task_runner;
  // Empty once the watch ended; the entry then waits for its read's last completion before
  // it is freed.
  OwnedHandle directory;
  FilePath watched_path;
  // Each watch has its own record: reads of different watches are pending at once.
  OVERLAPPED overlapped = {};
  alignas(DWORD) uint8_t buffer[kBufferSize];

  bool ArmRead() {
    return ::ReadDirectoryChangesW(directory.Get(), buffer, kBufferSize, TRUE, kNotifyFilter,
                                   nullptr, &overlapped, nullptr) != FALSE;
  }
};

// The process-wide watcher thread and the entries of all watches. Created with the first
// watch; never destroyed.
class FilePathWatcherThread : public PlatformThread::Delegate {
 public:
  static FilePathWatcherThread& Get() {
    static FilePathWatcherThread* const state = new FilePathWatcherThread;
    return *state;
  }

  // Registers `handle` under a new id and arms its first read. Returns the id, or 0 (the
  // handle closed) on failure.
  uint64_t AddEntry(FilePathWatcher* watcher, OwnedHandle handle, const FilePath& watched_path) {
    std::unique_ptr<WatchEntry> failed;  // Freed (handle closed) outside the lock.
    AutoLock hold(lock_);
    const uint64_t id = next_id_++;
    if (!::CreateIoCompletionPort(handle.Get(), port_, static_cast<ULONG_PTR>(id), 1))
      return 0;
    auto entry = std::make_unique<WatchEntry>();
    entry->watcher = watcher->weak_factory_.GetWeakPtr();
    entry->task_runner = watcher->task_runner_;
    entry->directory = std::move(handle);
    entry->watched_path = watched_path;
    WatchEntry* raw = entry.get();
    entries_.emplace(id, std::move(entry));
    if (!raw->ArmRead() && ::GetLastError() != ERROR_SUCCESS) {
      failed = std::move(entries_[id]);
      entries_.erase(id);
      return 0;
    }
    return id;
  }

  // Takes the directory handle out of the entry `id`; the caller closes it outside the lock.
  OwnedHandle TakeHandle(uint64_t id) {
    AutoLock hold(lock_);
    auto it = entries_.find(id);
    if (it == entries_.end())
      return OwnedHandle();
    return std::move(it->second->directory);
  }

  size_t entry_count() {
    AutoLock hold(lock_);
    return entries_.size();
  }

  void ThreadMain() override;

 private:
  FilePathWatcherThread() {
    port_ = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    if (!port_ || !PlatformThread::CreateNonJoinable(0, this))
      ImmediateCrash();
  }

  Lock lock_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::unique_ptr<WatchEntry>> entries_;
  HANDLE port_ = nullptr;
};

void FilePathWatcherThread::ThreadMain() {
  PlatformThread::SetName("FilePathWatcher");
  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    const BOOL dequeued = ::GetQueuedCompletionStatus(port_, &bytes, &key, &overlapped, INFINITE);
    const DWORD error = dequeued ? ERROR_SUCCESS : ::GetLastError();
    if (!overlapped)
      ImmediateCrash();  // The port itself failed.

    std::unique_ptr<WatchEntry> finished;
    {
      AutoLock hold(lock_);
      auto it = entries_.find(static_cast<uint64_t>(key));
      if (it == entries_.end())
        ImmediateCrash();
      WatchEntry* entry = it->second.get();
      if (overlapped != &entry->overlapped)
        ImmediateCrash();

      if (!entry->directory.IsValid()) {
        // The watch ended and this was its read's last completion (whatever it carried): no
        // read is pending any more, so the entry can go.
        finished = std::move(it->second);
        entries_.erase(it);
      } else if (!dequeued) {
        // The watched directory was deleted or became inaccessible.
        if (error != ERROR_ACCESS_DENIED || bytes != 0)
          ImmediateCrash();
        entry->task_runner->PostTask(Location("ThreadMain", __FILE__, __LINE__),
                                     BindOnce(&FilePathWatcher::ReestablishWatch, entry->watcher,
                                              entry->watched_path, std::vector<uint8_t>()));
      } else {
        if (bytes > kBufferSize)
          ImmediateCrash();
        std::vector<uint8_t> notifications(entry->buffer, entry->buffer + bytes);
        if (!entry->ArmRead()) {
          if (::GetLastError() != ERROR_ACCESS_DENIED)
            ImmediateCrash();
          entry->task_runner->PostTask(Location("ThreadMain", __FILE__, __LINE__),
                                       BindOnce(&FilePathWatcher::ReestablishWatch, entry->watcher,
                                                entry->watched_path, std::move(notifications)));
        } else if (bytes != 0) {
          entry->task_runner->PostTask(Location("ThreadMain", __FILE__, __LINE__),
                                       BindOnce(&FilePathWatcher::UpdateTargetInfo, entry->watcher,
                                                entry->watched_path, std::move(notifications)));
        } else {
          // The system dropped the details of the changes (too many for the buffer).
          entry->task_runner->PostTask(
              Location("ThreadMain", __FILE__, __LINE__),
              BindOnce(&FilePathWatcher::ReportUnspecifiedChange, entry->watcher));
        }
      }
    }
    // `finished` (its path and task runner reference) is released outside the lock.
  }
}

// static
size_t FilePathWatcher::GetWatchEntryCount() {
  return FilePathWatcherThread::Get().entry_count();
}

FilePathWatcher::FilePathWatcher() = default;

FilePathWatcher::~FilePathWatcher() {
  RemoveWatcher();
}

bool FilePathWatcher::Watch(const FilePath& path, Type type, const Callback& callback) {
  task_runner_ = SequencedTaskRunner::GetCurrentDefault();
  callback_ = callback;
  target_ = path;
  type_ = static_cast<int32_t>(type);
  target_existed_ = PathExists(target_);
  return SetupWatchHandleForTarget();
}

bool FilePathWatcher::SetupWatchHandleForTarget() {
  ScopedBlockingCall blocking(Location("SetupWatchHandleForTarget", __FILE__, __LINE__),
                              BlockingType::kMayBlock);
  RemoveWatcher();

  // Up from the target to the nearest directory that opens, remembering the names passed.
  std::vector<FilePath> names;
  FilePath dir = target_;
  OwnedHandle handle;
  for (;;) {
    const OpenResult result = CreateDirectoryHandle(dir, &handle);
    if (result == OpenResult::kOpened)
      break;
    const FilePath parent = dir.DirName();
    if (result == OpenResult::kFatal || parent == dir)
      return false;  // A root that cannot be opened, or an unexpected error.
    names.push_back(dir.BaseName());
    dir = parent;
  }

  // Back down: directories created in the meantime are watched instead.
  while (!names.empty()) {
    const FilePath deeper = dir.Append(names.back());
    OwnedHandle deeper_handle;
    const OpenResult result = CreateDirectoryHandle(deeper, &deeper_handle);
    if (result == OpenResult::kTryParent)
      break;
    if (result == OpenResult::kFatal)
      return false;
    handle = std::move(deeper_handle);  // Closes the shallower one.
    dir = deeper;
    names.pop_back();
  }

  watch_id_ = FilePathWatcherThread::Get().AddEntry(this, std::move(handle), dir);
  watching_ = watch_id_ != 0;
  return watching_;
}

void FilePathWatcher::RemoveWatcher() {
  if (!watching_)
    return;
  OwnedHandle handle = FilePathWatcherThread::Get().TakeHandle(watch_id_);
  if (handle.IsValid()) {
    // Closing completes the pending read; the watcher thread then frees the entry.
    ScopedBlockingCall blocking(Location("RemoveWatcher", __FILE__, __LINE__),
                                BlockingType::kMayBlock);
    handle.Close();
  }
  watching_ = false;
}

bool FilePathWatcher::RunCallback(bool error) {
  WeakPtr<FilePathWatcher> alive = weak_factory_.GetWeakPtr();
  Callback callback = callback_;  // The callback may destroy this watcher.
  callback.Run(target_, error);
  return static_cast<bool>(alive);
}

void FilePathWatcher::ReportUnspecifiedChange() {
  RunCallback(false);
}

void FilePathWatcher::UpdateTargetInfo(const FilePath& watched_dir,
                                       std::vector<uint8_t> notifications) {
  const bool target_existed_before = target_existed_;
  target_existed_ = PathExists(target_);

  size_t offset = 0;
  bool old_name_reported = false;
  while (offset < notifications.size()) {
    const size_t remaining = notifications.size() - offset;
    if (remaining < offsetof(FILE_NOTIFY_INFORMATION, FileName))
      ImmediateCrash();
    FILE_NOTIFY_INFORMATION record;
    memcpy(&record, notifications.data() + offset, offsetof(FILE_NOTIFY_INFORMATION, FileName));
    const size_t name_offset = offset + offsetof(FILE_NOTIFY_INFORMATION, FileName);
    if (record.FileNameLength > notifications.size() - name_offset)
      ImmediateCrash();
    std::wstring name(record.FileNameLength / sizeof(wchar_t), L'\0');
    memcpy(name.data(), notifications.data() + name_offset, name.size() * sizeof(wchar_t));

    const DWORD action = record.Action;
    if (action == FILE_ACTION_RENAMED_NEW_NAME && old_name_reported) {
      old_name_reported = false;  // The other half of a reported rename.
    } else {
      const FilePath changed = watched_dir.Append(name);
      bool report = false;
      if (changed.IsParent(target_)) {
        report =
            (action == FILE_ACTION_RENAMED_OLD_NAME || action == FILE_ACTION_RENAMED_NEW_NAME) &&
            target_existed_before != target_existed_;
      } else if (type_ != 0 || changed == target_ || changed.DirName() == target_) {
        report = !(action == FILE_ACTION_MODIFIED && IsDirectory(changed));
      }
      old_name_reported = report && action == FILE_ACTION_RENAMED_OLD_NAME;
      if (report && !RunCallback(false))
        return;
    }

    if (record.NextEntryOffset == 0)
      break;
    if (record.NextEntryOffset > remaining)
      ImmediateCrash();
    offset += record.NextEntryOffset;
  }
}

void FilePathWatcher::ReestablishWatch(const FilePath& watched_dir,
                                       std::vector<uint8_t> notifications) {
  if (!SetupWatchHandleForTarget()) {
    RunCallback(true);
    return;
  }
  if (!notifications.empty()) {
    WeakPtr<FilePathWatcher> alive = weak_factory_.GetWeakPtr();
    UpdateTargetInfo(watched_dir, std::move(notifications));
    if (!alive)
      return;
  }
  if (target_existed_ || watched_dir == target_)
    RunCallback(false);
}

}  // namespace base
