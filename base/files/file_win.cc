#include "base/files/file.h"

#include <windows.h>

#include <limits>

#include "base/files/file_util.h"
#include "base/immediate_crash.h"
#include "base/location.h"
#include "base/threading/scoped_blocking_call.h"

namespace base {

namespace {

// Not in every SDK's headers.
constexpr DWORD kErrorDiskResourcesLost = 314;

constexpr size_t kMaxSpan = std::numeric_limits<int32_t>::max();

// The CreateFileW arguments for a set of open flags.
struct OpenParameters {
  DWORD disposition;
  DWORD access;
  DWORD sharing;
  DWORD flags_and_attributes;
};

OpenParameters TranslateFlags(uint32_t flags) {
  OpenParameters p = {};
  // The highest disposition flag wins; callers give exactly one.
  if (flags & File::FLAG_OPEN_TRUNCATED)
    p.disposition = TRUNCATE_EXISTING;
  else if (flags & File::FLAG_CREATE_ALWAYS)
    p.disposition = CREATE_ALWAYS;
  else if (flags & File::FLAG_OPEN_ALWAYS)
    p.disposition = OPEN_ALWAYS;
  else if (flags & File::FLAG_CREATE_NEW)
    p.disposition = CREATE_NEW;
  else if (flags & File::FLAG_OPEN_EXISTING)
    p.disposition = OPEN_EXISTING;
  else
    ImmediateCrash();

  if (flags & File::FLAG_WRITE)
    p.access = GENERIC_WRITE;
  if (flags & File::FLAG_APPEND)
    p.access = FILE_APPEND_DATA;
  if (flags & File::FLAG_READ)
    p.access |= GENERIC_READ;
  if (flags & File::FLAG_WRITE_ATTRIBUTES)
    p.access |= FILE_WRITE_ATTRIBUTES;
  if (flags & File::FLAG_EXECUTE) {
    if (flags & File::FLAG_NO_EXECUTE)
      ImmediateCrash();
    p.access |= GENERIC_EXECUTE;
  }
  if (flags & File::FLAG_CAN_DELETE_ON_CLOSE)
    p.access |= DELETE;

  if (!(flags & File::FLAG_EXCLUSIVE_READ))
    p.sharing |= FILE_SHARE_READ;
  if (!(flags & File::FLAG_EXCLUSIVE_WRITE))
    p.sharing |= FILE_SHARE_WRITE;
  if (flags & File::FLAG_SHARE_DELETE)
    p.sharing |= FILE_SHARE_DELETE;

  if (flags & File::FLAG_ASYNC)
    p.flags_and_attributes |= FILE_FLAG_OVERLAPPED;
  if (flags & File::FLAG_TEMPORARY)
    p.flags_and_attributes |= FILE_ATTRIBUTE_TEMPORARY;
  if (flags & File::FLAG_HIDDEN)
    p.flags_and_attributes |= FILE_ATTRIBUTE_HIDDEN;
  if (flags & File::FLAG_DELETE_ON_CLOSE)
    p.flags_and_attributes |= FILE_FLAG_DELETE_ON_CLOSE;
  if (flags & File::FLAG_BACKUP_SEMANTICS)
    p.flags_and_attributes |= FILE_FLAG_BACKUP_SEMANTICS;
  if (flags & File::FLAG_OPEN_REPARSE_POINT)
    p.flags_and_attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
  if (flags & File::FLAG_SEQUENTIAL_SCAN)
    p.flags_and_attributes |= FILE_FLAG_SEQUENTIAL_SCAN;
  return p;
}

OVERLAPPED OverlappedAt(int64_t offset) {
  OVERLAPPED overlapped = {};
  overlapped.Offset = static_cast<DWORD>(offset);
  overlapped.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  return overlapped;
}

void CheckSpanSize(size_t size) {
  if (size > kMaxSpan)
    ImmediateCrash();
}

}  // namespace

File::File() = default;

File::File(const FilePath& path, uint32_t flags) : error_details_(FILE_OK) {
  Initialize(path, flags);
}

File::File(OwnedHandle handle, bool async)
    : file_(std::move(handle)), error_details_(FILE_OK), async_(async) {}

File::File(void* handle, bool async) : error_details_(FILE_OK), async_(async) {
  file_.Reset(handle);
}

File::File(Error error_details) : error_details_(error_details) {}

File::File(File&& other)
    : file_(other.TakePlatformFile()),
      error_details_(other.error_details_),
      created_(other.created_),
      async_(other.async_) {}

File& File::operator=(File&& other) {
  Close();
  file_.Set(other.TakePlatformFile());
  error_details_ = other.error_details_;
  created_ = other.created_;
  async_ = other.async_;
  return *this;
}

File::~File() {
  Close();
}

void File::Initialize(const FilePath& path, uint32_t flags) {
  if (path.ReferencesParent()) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    error_details_ = FILE_ERROR_ACCESS_DENIED;
    return;
  }
  DoInitialize(path, flags);
}

void File::DoInitialize(const FilePath& path, uint32_t flags) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  const OpenParameters p = TranslateFlags(flags);
  file_.Reset(::CreateFileW(path.value().c_str(), p.access, p.sharing, nullptr, p.disposition,
                            p.flags_and_attributes, nullptr));
  if (!file_.IsValid()) {
    error_details_ = GetLastFileError();
    return;
  }
  error_details_ = FILE_OK;
  async_ = (flags & FLAG_ASYNC) != 0;
  // After a successful OPEN_ALWAYS open, CreateFileW leaves ERROR_ALREADY_EXISTS as the last error
  // when the file was already there, so created_ must be read before any other call can change it.
  // CREATE_NEW and CREATE_ALWAYS always count as created, and other dispositions leave created_ as
  // it was.
  if (flags & FLAG_OPEN_ALWAYS)
    created_ = ::GetLastError() != ERROR_ALREADY_EXISTS;
  else if (flags & (FLAG_CREATE_NEW | FLAG_CREATE_ALWAYS))
    created_ = true;
  // For FLAG_NO_EXECUTE, the deny entry is applied after the open and is subject to
  // DenyExecuteMappingOfPath's temp-directory check; its result does not change error_details_.
  if (flags & FLAG_NO_EXECUTE)
    DenyExecuteMappingOfPath(path);
}

bool File::IsValid() const {
  return file_.IsValid();
}

void* File::GetPlatformFile() const {
  return file_.Get();
}

OwnedHandle File::TakePlatformFile() {
  // Saves and restores the thread's last error around the move, so a code that a caller has yet to
  // read is not altered.
  const DWORD last_error = ::GetLastError();
  OwnedHandle handle(std::move(file_));
  ::SetLastError(last_error);
  return handle;
}

void File::Close() {
  // Closing when no valid handle is held does nothing and skips the blocking-call scope.
  if (!file_.IsValid())
    return;
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  file_.Close();
}

int File::Read(int64_t offset, char* data, int size) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  // A negative offset or size fails with -1 before any system call.
  if (offset < 0 || size < 0)
    return -1;
  OVERLAPPED overlapped = OverlappedAt(offset);
  DWORD read = 0;
  if (::ReadFile(file_.Get(), data, static_cast<DWORD>(size), &read, &overlapped))
    return static_cast<int>(read);
  // Reading at or past the end of the file reports 0 bytes rather than an error; any other failure
  // is -1.
  return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}

int File::ReadAtCurrentPos(char* data, int size) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  if (size < 0)
    return -1;
  DWORD read = 0;
  // Uses and advances the handle's current position, with the same end-of-file rule as Read.
  if (::ReadFile(file_.Get(), data, static_cast<DWORD>(size), &read, nullptr))
    return static_cast<int>(read);
  return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}

int File::Write(int64_t offset, const char* data, int size) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  if (offset < 0 || size < 0)
    return -1;
  OVERLAPPED overlapped = OverlappedAt(offset);
  DWORD written = 0;
  if (::WriteFile(file_.Get(), data, static_cast<DWORD>(size), &written, &overlapped))
    return static_cast<int>(written);
  return -1;
}

int File::WriteAtCurrentPos(const char* data, int size) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  if (size < 0)
    return -1;
  DWORD written = 0;
  if (::WriteFile(file_.Get(), data, static_cast<DWORD>(size), &written, nullptr))
    return static_cast<int>(written);
  return -1;
}

std::optional<size_t> File::Read(int64_t offset, std::span<uint8_t> data) {
  // The count is the bytes actually read, which can be less than the span near the end of the
  // file.
  CheckSpanSize(data.size());
  const int result =
      Read(offset, reinterpret_cast<char*>(data.data()), static_cast<int>(data.size()));
  if (result < 0)
    return std::nullopt;
  return static_cast<size_t>(result);
}

bool File::ReadAt(int64_t offset, std::span<uint8_t> data) {
  // True only when the span was filled completely, so a short read near the end of the file counts
  // as failure.
  std::optional<size_t> result = Read(offset, data);
  return result && *result == data.size();
}

std::optional<size_t> File::ReadAtCurrentPos(std::span<uint8_t> data) {
  CheckSpanSize(data.size());
  const int result =
      ReadAtCurrentPos(reinterpret_cast<char*>(data.data()), static_cast<int>(data.size()));
  if (result < 0)
    return std::nullopt;
  return static_cast<size_t>(result);
}

std::optional<size_t> File::Write(int64_t offset, std::span<const uint8_t> data) {
  CheckSpanSize(data.size());
  const int result =
      Write(offset, reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()));
  if (result < 0)
    return std::nullopt;
  return static_cast<size_t>(result);
}

std::optional<size_t> File::WriteAtCurrentPos(std::span<const uint8_t> data) {
  CheckSpanSize(data.size());
  const int result =
      WriteAtCurrentPos(reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()));
  if (result < 0)
    return std::nullopt;
  return static_cast<size_t>(result);
}

bool File::WriteAllAtCurrentPos(std::span<const uint8_t> data) {
  // Succeeds only if the single write call wrote every byte.
  std::optional<size_t> result = WriteAtCurrentPos(data);
  return result && *result == data.size();
}

int64_t File::Seek(Whence whence, int64_t offset) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  LARGE_INTEGER position;
  // Whence is passed unchanged as the move method; returns the new absolute position, or -1 on
  // failure.
  if (!::SetFilePointerEx(file_.Get(), distance, &position, static_cast<DWORD>(whence)))
    return -1;
  return position.QuadPart;
}

int64_t File::GetLength() {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(file_.Get(), &size))
    return -1;
  return size.QuadPart;
}

bool File::SetLength(int64_t length) {
  // Saves the current position, moves to `length`, ends the file there and moves back, so the
  // caller's position is kept. For example, at position 100, SetLength(50) leaves a 50-byte file
  // with the pointer still at 100. A failure at any step returns false, and one after SetEndOfFile
  // keeps the new length.
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  LARGE_INTEGER zero = {};
  LARGE_INTEGER position;
  if (!::SetFilePointerEx(file_.Get(), zero, &position, FILE_CURRENT))
    return false;
  LARGE_INTEGER target;
  target.QuadPart = length;
  if (!::SetFilePointerEx(file_.Get(), target, nullptr, FILE_BEGIN))
    return false;
  if (!::SetEndOfFile(file_.Get()))
    return false;
  return ::SetFilePointerEx(file_.Get(), position, nullptr, FILE_BEGIN) != 0;
}

bool File::Flush() {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  return ::FlushFileBuffers(file_.Get()) != 0;
}

// An invalid source yields a default File. The copy has the same access rights, is not inheritable
// and keeps async_. A failed duplication returns a File that holds the mapped error.
File File::Duplicate() const {
  if (!IsValid())
    return File();
  HANDLE process = ::GetCurrentProcess();
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(process, file_.Get(), process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return File(GetLastFileError());
  }
  return File(copy, async_);
}

bool File::DeleteOnClose(bool delete_on_close) {
  // Sets or clears the delete disposition on the open handle; Windows requires DELETE access for
  // this, which FLAG_CAN_DELETE_ON_CLOSE grants at open.
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = delete_on_close;
  return ::SetFileInformationByHandle(file_.Get(), FileDispositionInfo, &disposition,
                                      sizeof(disposition)) != 0;
}

// static
std::string File::ErrorToString(Error error) {
  switch (error) {
    case FILE_OK:
      return "FILE_OK";
    case FILE_ERROR_FAILED:
      return "FILE_ERROR_FAILED";
    case FILE_ERROR_IN_USE:
      return "FILE_ERROR_IN_USE";
    case FILE_ERROR_EXISTS:
      return "FILE_ERROR_EXISTS";
    case FILE_ERROR_NOT_FOUND:
      return "FILE_ERROR_NOT_FOUND";
    case FILE_ERROR_ACCESS_DENIED:
      return "FILE_ERROR_ACCESS_DENIED";
    case FILE_ERROR_TOO_MANY_OPENED:
      return "FILE_ERROR_TOO_MANY_OPENED";
    case FILE_ERROR_NO_MEMORY:
      return "FILE_ERROR_NO_MEMORY";
    case FILE_ERROR_NO_SPACE:
      return "FILE_ERROR_NO_SPACE";
    case FILE_ERROR_NOT_A_DIRECTORY:
      return "FILE_ERROR_NOT_A_DIRECTORY";
    case FILE_ERROR_INVALID_OPERATION:
      return "FILE_ERROR_INVALID_OPERATION";
    case FILE_ERROR_SECURITY:
      return "FILE_ERROR_SECURITY";
    case FILE_ERROR_ABORT:
      return "FILE_ERROR_ABORT";
    case FILE_ERROR_NOT_A_FILE:
      return "FILE_ERROR_NOT_A_FILE";
    case FILE_ERROR_NOT_EMPTY:
      return "FILE_ERROR_NOT_EMPTY";
    case FILE_ERROR_INVALID_URL:
      return "FILE_ERROR_INVALID_URL";
    case FILE_ERROR_IO:
      return "FILE_ERROR_IO";
  }
  // Reached only for a value outside the listed enumerators.
  ImmediateCrash();
}

File::Error FileErrorFromOsError(uint32_t os_error) {
  // Several OS codes map onto one File::Error, and any code not listed becomes FILE_ERROR_FAILED.
  switch (os_error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return File::FILE_ERROR_NOT_FOUND;
    case ERROR_TOO_MANY_OPEN_FILES:
      return File::FILE_ERROR_TOO_MANY_OPENED;
    case ERROR_ACCESS_DENIED:
    case ERROR_LOCK_VIOLATION:
      return File::FILE_ERROR_ACCESS_DENIED;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return File::FILE_ERROR_NO_MEMORY;
    case ERROR_NOT_READY:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_GEN_FAILURE:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_IO_DEVICE:
    case ERROR_DISK_OPERATION_FAILED:
    case ERROR_FILE_CORRUPT:
    case ERROR_DISK_CORRUPT:
      return File::FILE_ERROR_IO;
    case ERROR_SHARING_VIOLATION:
    case ERROR_UNABLE_TO_REMOVE_REPLACED:
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT:
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT_2:
      return File::FILE_ERROR_IN_USE;
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
    case kErrorDiskResourcesLost:
      return File::FILE_ERROR_NO_SPACE;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return File::FILE_ERROR_EXISTS;
    case ERROR_USER_MAPPED_FILE:
      return File::FILE_ERROR_INVALID_OPERATION;
    default:
      return File::FILE_ERROR_FAILED;
  }
}

File::Error GetLastFileError() {
  // Must run right after the failing system call, before anything else can overwrite the thread's
  // last error.
  return FileErrorFromOsError(::GetLastError());
}

}  // namespace base
