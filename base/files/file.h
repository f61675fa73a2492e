// File: an open Windows file handle together with the outcome of opening it.
//
// Everything in the system that opens, reads or writes a file goes through File: the flags
// below translate exactly into one CreateFileW call, failures are values (an invalid File
// carrying a File::Error, -1 from byte counts, false from the rest) and the thread's last
// error is left as the failing Windows call set it. No buffering is done.
//
// A File has no lock: use one File from one thread at a time; distinct Files are independent.
//
//   File file(path, File::FLAG_OPEN_EXISTING | File::FLAG_READ);
//   if (!file.IsValid())
//     return File::ErrorToString(file.error_details());
//   char buf[64];
//   int read = file.Read(0, buf, sizeof(buf));  // 0 at end of file, -1 on error

#ifndef BASE_FILES_FILE_H_
#define BASE_FILES_FILE_H_

#include <stdint.h>

#include <optional>
#include <span>
#include <string>

#include "base/files/file_path.h"
#include "base/time/time.h"
#include "base/win/owned_handle.h"

namespace base {

// What GetFileInfo reports about a path; every field starts at zero.
struct FileInfo {
  int64_t size = 0;  // 0 for a directory.
  bool is_directory = false;
  Time last_modified;
  Time last_accessed;
  Time creation_time;
};

class File {
 public:
  // Open flags; bits not listed are ignored. Exactly one of the first five is expected.
  enum Flags : uint32_t {
    FLAG_OPEN_EXISTING = 1 << 0,
    FLAG_CREATE_NEW = 1 << 1,
    FLAG_OPEN_ALWAYS = 1 << 2,
    FLAG_CREATE_ALWAYS = 1 << 3,
    FLAG_OPEN_TRUNCATED = 1 << 4,
    FLAG_READ = 1 << 5,
    FLAG_WRITE = 1 << 6,
    FLAG_APPEND = 1 << 7,  // FILE_APPEND_DATA instead of GENERIC_WRITE.
    FLAG_EXCLUSIVE_READ = 1 << 8,
    FLAG_EXCLUSIVE_WRITE = 1 << 9,
    FLAG_ASYNC = 1 << 10,
    FLAG_TEMPORARY = 1 << 11,
    FLAG_HIDDEN = 1 << 12,
    FLAG_DELETE_ON_CLOSE = 1 << 13,
    FLAG_WRITE_ATTRIBUTES = 1 << 14,
    FLAG_SHARE_DELETE = 1 << 15,
    // A link or another reparse point is opened itself, not what it names.
    FLAG_OPEN_REPARSE_POINT = 1 << 16,
    FLAG_BACKUP_SEMANTICS = 1 << 17,
    FLAG_EXECUTE = 1 << 18,
    FLAG_SEQUENTIAL_SCAN = 1 << 19,
    FLAG_CAN_DELETE_ON_CLOSE = 1 << 20,  // DELETE access, needed by DeleteOnClose().
    // After opening, execute mappings of a file under the temporary directories are denied.
    FLAG_NO_EXECUTE = 1 << 21,
  };

  // File error codes. These numbers and names are stable; no other code exists.
  enum Error : int32_t {
    FILE_OK = 0,
    FILE_ERROR_FAILED = -1,
    FILE_ERROR_IN_USE = -2,
    FILE_ERROR_EXISTS = -3,
    FILE_ERROR_NOT_FOUND = -4,
    FILE_ERROR_ACCESS_DENIED = -5,
    FILE_ERROR_TOO_MANY_OPENED = -6,
    FILE_ERROR_NO_MEMORY = -7,
    FILE_ERROR_NO_SPACE = -8,
    FILE_ERROR_NOT_A_DIRECTORY = -9,
    FILE_ERROR_INVALID_OPERATION = -10,
    FILE_ERROR_SECURITY = -11,
    FILE_ERROR_ABORT = -12,
    FILE_ERROR_NOT_A_FILE = -13,
    FILE_ERROR_NOT_EMPTY = -14,
    FILE_ERROR_INVALID_URL = -15,
    FILE_ERROR_IO = -16,
  };

  // The origin of Seek(), passed unchanged to SetFilePointerEx.
  enum Whence : int32_t { WHENCE_BEGIN = 0, WHENCE_CURRENT = 1, WHENCE_END = 2 };

  // Invalid; error FILE_ERROR_FAILED.
  File();
  // Opens `path` with `flags` (see Initialize).
  File(const FilePath& path, uint32_t flags);
  // Adopts `handle`; an invalid handle leaves the File invalid with error FILE_OK.
  File(OwnedHandle handle, bool async);
  explicit File(void* handle, bool async = false);
  // Invalid, carrying `error_details`.
  explicit File(Error error_details);

  File(File&& other);
  File& operator=(File&& other);
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens `path` anew (closing a different handle held before). A path with a ".."
  // component is refused with FILE_ERROR_ACCESS_DENIED and last error 5, without touching
  // the disk. The outcome is in error_details(), created() and async().
  void Initialize(const FilePath& path, uint32_t flags);

  bool IsValid() const;
  Error error_details() const { return error_details_; }
  // Whether the last open created the file.
  bool created() const { return created_; }
  bool async() const { return async_; }

  // The raw handle (0 when invalid); the File keeps ownership.
  void* GetPlatformFile() const;
  // Hands the handle to the caller; the File becomes invalid. Keeps the last error.
  OwnedHandle TakePlatformFile();
  // Closes a valid handle through the handle verifier.
  void Close();

  // Reads up to `size` bytes at `offset`: the count read, 0 at end of file, -1 on error or
  // for a negative offset or size.
  int Read(int64_t offset, char* data, int size);
  // As Read, at the current position.
  int ReadAtCurrentPos(char* data, int size);
  // Writes `size` bytes at `offset` in one call: the count written (may be short), or -1 on
  // error or for a negative offset or size.
  int Write(int64_t offset, const char* data, int size);
  int WriteAtCurrentPos(const char* data, int size);

  // Span forms. A span longer than 2^31 - 1 bytes is an immediate crash. No value on error.
  std::optional<size_t> Read(int64_t offset, std::span<uint8_t> data);
  // True only when the whole span was filled.
  bool ReadAt(int64_t offset, std::span<uint8_t> data);
  std::optional<size_t> ReadAtCurrentPos(std::span<uint8_t> data);
  std::optional<size_t> Write(int64_t offset, std::span<const uint8_t> data);
  std::optional<size_t> WriteAtCurrentPos(std::span<const uint8_t> data);
  // True only when the whole span was written.
  bool WriteAllAtCurrentPos(std::span<const uint8_t> data);

  // The new position from the start, or -1.
  int64_t Seek(Whence whence, int64_t offset);
  // The file size, or -1.
  int64_t GetLength();
  // Truncates or extends to `length`, keeping the current position. After a failed
  // SetEndOfFile the position is left at `length`.
  bool SetLength(int64_t length);
  bool Flush();

  // A second handle to the same file with the same access and async flag; an invalid File
  // gives File() (FILE_ERROR_FAILED); a failed duplication an invalid File with its error.
  File Duplicate() const;

  // Marks the file to be deleted (or not) when its last handle closes. Needs
  // FLAG_CAN_DELETE_ON_CLOSE.
  bool DeleteOnClose(bool delete_on_close);

  // The name of `error` ("FILE_OK", "FILE_ERROR_IO", ...). Any other number is an immediate
  // crash.
  static std::string ErrorToString(Error error);

 private:
  void DoInitialize(const FilePath& path, uint32_t flags);

  OwnedHandle file_;
  Error error_details_ = FILE_ERROR_FAILED;
  bool created_ = false;
  bool async_ = false;
};

// Maps a Windows error number to a File::Error (FILE_ERROR_FAILED for numbers without a
// closer code).
File::Error FileErrorFromOsError(uint32_t os_error);

// FileErrorFromOsError of the thread's last error.
File::Error GetLastFileError();

}  // namespace base

#endif  // BASE_FILES_FILE_H_
