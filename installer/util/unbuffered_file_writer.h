// UnbufferedFileWriter: creates one new file of a size known in advance, gives the caller a
// sector-aligned memory buffer for its whole content, and at the commit writes the buffer
// with unbuffered, write-through I/O, trims the file to its true length, sets its
// modification time and only then lets the file survive. Until the commit succeeds the file
// is delete-on-close, so an abandoned or failed write leaves nothing behind.
//
//   auto writer = UnbufferedFileWriter::Create(path, size);
//   if (!writer.has_value()) return writer.error();          // A Windows error code.
//   std::span<uint8_t> buffer = writer->AvailableBuffer();   // At least `size` bytes.
//   ... fill buffer[0, size) ...
//   writer->Advance(size);
//   DWORD error = writer->Commit(mtime);                     // 0 on success.
//
// A writer can instead borrow a caller's sector-aligned block, which then serves one file
// after another: the caller fills it, `Checkpoint` writes the whole sectors placed so far and
// makes room again, and `Commit` writes the rest. A large file then passes through a small,
// warm buffer instead of a fresh one of its own size.
//
//   auto writer = UnbufferedFileWriter::Create(path, size, block);  // block outlives writer
//   ... fill AvailableBuffer(), Advance(n), Checkpoint() ... then Commit(mtime).
//
// Each failure is logged and counted in "Setup.Install.UnbufferedFileWriter.<op>.Error".
// Thread-safety: a writer is used on one thread.

#ifndef INSTALLER_UTIL_UNBUFFERED_FILE_WRITER_H_
#define INSTALLER_UTIL_UNBUFFERED_FILE_WRITER_H_

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/time/time.h"

namespace installer {

// How the writer's sector size was found (recorded once per process).
enum class DeterminePhysicalSectorSizeResult {
  kSectorSizeOk = 0,
  kDriveInfoUnavailable = 1,
  kSectorSizeMissing = 2,
  kSectorSizeTooLarge = 3,
  kSectorSizeNotPowerOfTwo = 4,
  kMaxValue = kSectorSizeNotPowerOfTwo,
};

struct SectorSizeChoice {
  DeterminePhysicalSectorSizeResult result;
  uint32_t sector_size;
};
// The sector size to align writes to, from what the volume answered: `volume_answered` is
// false when its storage properties could not be read, `physical_sector_size` is none when
// they carry no physical sector size. Every doubtful answer falls back to 4096.
SectorSizeChoice ChooseSectorSize(bool volume_answered,
                                  std::optional<uint32_t> physical_sector_size);

class UnbufferedFileWriter {
 public:
  // Either a writer or a Windows error code (defined below).
  class CreateResult;

  // Creates the file at `path` (which must not exist) for `size` bytes of content. `path`
  // must not be empty and `size` not negative.
  static CreateResult Create(const base::FilePath& path, int64_t size);
  // The same, but the writer works in `block`, which the caller owns and keeps alive (and
  // unused by others) until the writer is committed or destroyed. `block` must be aligned to
  // and hold a whole number of 4096-byte units; it need not hold the whole file.
  static CreateResult Create(const base::FilePath& path, int64_t size, std::span<uint8_t> block);

  UnbufferedFileWriter(UnbufferedFileWriter&& other) noexcept;
  UnbufferedFileWriter& operator=(UnbufferedFileWriter&& other) noexcept;
  UnbufferedFileWriter(const UnbufferedFileWriter&) = delete;
  UnbufferedFileWriter& operator=(const UnbufferedFileWriter&) = delete;
  // Frees the buffer and closes the file; an uncommitted file is then removed.
  ~UnbufferedFileWriter();

  // The writable part of the buffer, after the bytes placed so far.
  std::span<uint8_t> AvailableBuffer();
  // Marks `count` more bytes as placed; `count` must not exceed the available bytes.
  void Advance(size_t count);
  // Writes every whole sector placed so far and moves the rest (less than a sector) to the
  // front of the buffer, so that all but that rest is available again. Returns 0 or the
  // Windows error code of the write (the file then stays delete-on-close).
  uint32_t Checkpoint();
  // Writes the content, trims the file to it, keeps the file and closes it. Sets the
  // last-write time when `last_modified` is given. Returns 0 or the Windows error code of the
  // failing step (the file then stays delete-on-close).
  uint32_t Commit(std::optional<base::Time> last_modified);

  uint32_t sector_size() const { return sector_size_; }

 private:
  // How the buffer was obtained, and so how it is given back.
  enum class BufferOwner { kAllocator, kVirtualAlloc, kCaller };

  static base::File CreateFile(const base::FilePath& path, uint32_t* error);
  UnbufferedFileWriter(base::File file, uint32_t sector_size, uint8_t* buffer, uint64_t buffer_size,
                       BufferOwner buffer_owner);

  // Writes `count` bytes (whole sectors) from `data_start_` at `file_position_`, advancing
  // both; 0 or the Windows error code.
  uint32_t WriteSectors(uint64_t count);
  // Writes what is pending, zero-padded to whole sectors; returns the true length or the
  // Windows error code.
  std::variant<int64_t, uint32_t> WriteFinal();
  void ReleaseBuffer();

  base::File file_;
  uint32_t sector_size_ = 4096;
  // A block of `buffer_size_` bytes aligned to `sector_size_`.
  uint8_t* buffer_ = nullptr;
  BufferOwner buffer_owner_ = BufferOwner::kAllocator;
  uint64_t buffer_size_ = 0;
  uint64_t data_end_ = 0;
  uint64_t data_start_ = 0;
  int64_t file_position_ = 0;
};

class UnbufferedFileWriter::CreateResult {
 public:
  bool has_value() const { return std::holds_alternative<UnbufferedFileWriter>(value_); }
  UnbufferedFileWriter* operator->() { return &std::get<UnbufferedFileWriter>(value_); }
  UnbufferedFileWriter& operator*() { return std::get<UnbufferedFileWriter>(value_); }
  // The Windows error code; only when !has_value().
  uint32_t error() const { return std::get<uint32_t>(value_); }

 private:
  friend class UnbufferedFileWriter;
  explicit CreateResult(UnbufferedFileWriter writer) : value_(std::move(writer)) {}
  explicit CreateResult(uint32_t error) : value_(error) {}
  std::variant<UnbufferedFileWriter, uint32_t> value_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_UNBUFFERED_FILE_WRITER_H_
