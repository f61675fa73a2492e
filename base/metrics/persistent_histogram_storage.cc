/*
 * Backs the process-wide histogram allocator with a 1 MiB block of process memory, then saves that
 * block to disk when the storage object is destroyed. The constructor installs the allocator only
 * if none exists yet, so a second instance does nothing at construction. The destructor refreshes
 * the usage histogram, honours the disable flag and the directory rules, and writes only the bytes
 * allocated so far to a file named from the process id and the current time.
 */
#include "base/metrics/persistent_histogram_storage.h"

#include <windows.h>
#include <string.h>

#include <span>
#include <string>

#include "base/files/file_util.h"
#include "base/files/important_file_writer.h"
#include "base/logging.h"
#include "base/metrics/persistent_histogram_allocator.h"
#include "base/process/memory.h"
#include "base/strings/string_printf.h"
#include "base/strings/utf_string_conversions.h"
#include "base/time/time.h"

namespace base {

namespace {

constexpr size_t kAllocSize = 1 << 20;

void LogNotWritten(const std::string& name, const char* why) {
  LOG(ERROR) << "Could not write \"" << name << "\" persistent histograms to file as " << why;
}

}  // namespace

PersistentHistogramStorage::PersistentHistogramStorage(std::string_view allocator_name,
                                                       StorageDirManagement storage_dir_management)
    : storage_dir_management_(storage_dir_management) {
  if (GlobalHistogramAllocator::Get())
    return;
  void* memory = ::VirtualAlloc(nullptr, kAllocSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  // The heap fallback is zeroed by hand because the allocator treats any nonzero header field in
  // fresh memory as corruption; VirtualAlloc pages already arrive zeroed.
  if (!memory) {
    if (!UncheckedMalloc(kAllocSize, &memory))
      return;
    memset(memory, 0, kAllocSize);
  }
  // The memory is never released: histograms made in it live until the process ends.
  GlobalHistogramAllocator::CreateWithMemory(memory, kAllocSize, 0, 0, allocator_name);
  GlobalHistogramAllocator::Get()->CreateTrackingHistograms(allocator_name);
}

PersistentHistogramStorage::~PersistentHistogramStorage() {
  GlobalHistogramAllocator* allocator = GlobalHistogramAllocator::Get();
  if (!allocator)
    return;
  // This runs before the disabled and directory checks, so the usage sample is recorded even when
  // no file is written.
  allocator->UpdateTrackingHistograms();
  if (disabled_)
    return;

  const std::string name = allocator->Name();
  if (storage_base_dir_.empty()) {
    LogNotWritten(name, "the storage base directory is not properly set.");
    return;
  }
  const FilePath storage_dir = storage_base_dir_.Append(UTF8ToWide(name));
  switch (storage_dir_management_) {
    case StorageDirManagement::kUseExisting:
      if (!DirectoryExists(storage_dir)) {
        LogNotWritten(name, "the storage directory does not exist.");
        return;
      }
      break;
    case StorageDirManagement::kCreate:
      if (!CreateDirectoryTree(storage_dir)) {
        LogNotWritten(name, "the storage directory cannot be created.");
        return;
      }
      break;
  }

  const FilePath file_path =
      storage_dir
          .Append(internal::StorageFileBaseName(static_cast<long>(::GetCurrentProcessId()),
                                                Time::Now().ToInternalValue()))
          .AddExtension(L"pma");
  // Only the first Used() bytes are written; with 200 KiB allocated, for example, the file holds
  // 200 KiB rather than the full 1 MiB.
  const std::span<const uint8_t> used(static_cast<const uint8_t*>(allocator->data()),
                                      allocator->Used());
  if (!ImportantFileWriter::WriteFileAtomicallyWithReplace(file_path, used))
    LOG(ERROR) << "Persistent histograms fail to write to file: " << file_path;
}

namespace internal {

// For process 1234 and time value 5 this yields L"1234_5"; the destructor then adds the pma
// extension.
std::wstring StorageFileBaseName(long process_id, long long time_value) {
  return UTF8ToWide(StringPrintf("%ld_%lld", process_id, time_value));
}

}  // namespace internal

}  // namespace base
