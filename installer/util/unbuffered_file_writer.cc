/*
 * Implements a writer that creates a new file for unbuffered, write-through I/O, marks it
 * delete-on-close, and writes it from a sector-aligned buffer. Create takes the sector size from
 * the volume through ChooseSectorSize, then either allocates a buffer rounded up to whole sectors
 * or borrows the caller's block. The caller fills the buffer through AvailableBuffer and Advance.
 * Checkpoint writes whole sectors and slides the leftover tail to the front. Commit zero-pads and
 * writes the last sector, trims the file to its true length, clears delete-on-close and sets the
 * time. Failures are logged and counted in sparse histograms named by operation.
 */
#include "installer/util/unbuffered_file_writer.h"

#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "base/check.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/metrics/histogram_functions.h"
#include "base/process/memory.h"

namespace installer {

namespace {

// Fallback sector size. Every accepted sector size is a power of two no larger than this, so each
// one divides it.
constexpr uint32_t kDefaultSectorSize = 4096;
constexpr char kHistogramPrefix[] = "Setup.Install.UnbufferedFileWriter.";

// The histogram name is prefix plus operation plus ".Error"; for example "Create" yields
// "Setup.Install.UnbufferedFileWriter.Create.Error". The sample is the Windows error code.
void RecordError(const char* operation, uint32_t error) {
  base::RecordHistogramSparse(std::string(kHistogramPrefix) + operation + ".Error",
                              static_cast<int32_t>(error));
}

bool IsPowerOfTwo(uint32_t v) {
  // v & (v - 1) clears the lowest set bit, so it is zero only when a single bit is set: 4096 &
  // 4095 is 0, but 520 & 519 is 512. Zero is excluded separately because 0 & 0xFFFFFFFF is also 0.
  return v != 0 && (v & (v - 1)) == 0;
}

// The sector size for a writer at `path`. The first call in the process records and logs the
// outcome; later calls compute it quietly.
uint32_t DetermineSectorSize(const base::FilePath& path) {
  const std::optional<base::VolumeStorageProperties> properties =
      base::QueryVolumeStorageProperties(path);
  // The query's error is captured at once, so the first-call report can restore it after other
  // calls have changed the thread's last error.
  const DWORD query_error = ::GetLastError();
  const std::optional<uint32_t> physical_sector_size =
      properties ? properties->physical_sector_size : std::nullopt;
  const SectorSizeChoice choice = ChooseSectorSize(properties.has_value(), physical_sector_size);
  static std::once_flag reported;
  // std::call_once lets only the first writer in the process, on any thread, record and log the
  // outcome. The lambda runs synchronously, so its by-reference captures stay valid.
  std::call_once(reported, [&] {
    // The boundary is kMaxValue + 1, so every enum value, including the last, gets its own bucket.
    base::RecordHistogramExactLinear(
        std::string(kHistogramPrefix) + "DeterminePhysicalSectorSizeResult",
        static_cast<int32_t>(choice.result),
        static_cast<int32_t>(DeterminePhysicalSectorSizeResult::kMaxValue) + 1);
    if (physical_sector_size) {
      base::RecordHistogramSparse(std::string(kHistogramPrefix) + "PhysicalSectorSize",
                                  static_cast<int32_t>(*physical_sector_size));
    }
    const uint32_t reported_size = physical_sector_size.value_or(0);
    switch (choice.result) {
      case DeterminePhysicalSectorSizeResult::kSectorSizeOk:
        break;
      case DeterminePhysicalSectorSizeResult::kDriveInfoUnavailable:
        ::SetLastError(query_error);
        PLOG(ERROR) << "Failed to get drive info; assuming 4KiB sector size.";
        break;
      case DeterminePhysicalSectorSizeResult::kSectorSizeMissing:
        LOG(ERROR) << "Failed to determine physical sector size; assuming 4KiB.";
        break;
      case DeterminePhysicalSectorSizeResult::kSectorSizeTooLarge:
        LOG(ERROR) << "Device reported " << reported_size
                   << " bytes per sector, which is highly unusual; trying with 4KiB.";
        break;
      case DeterminePhysicalSectorSizeResult::kSectorSizeNotPowerOfTwo:
        LOG(ERROR) << "Device reported " << reported_size
                   << " bytes per sector, which is not a power of two; trying with 4KiB.";
        break;
    }
  });
  return choice.sector_size;
}

}  // namespace

// Checks run in order. A size of 0 fails the power-of-two test and yields
// kSectorSizeNotPowerOfTwo. A size of 8192 passes that test but exceeds 4096 and yields
// kSectorSizeTooLarge. Only powers of two up to 4096, including 1, are taken as reported.
SectorSizeChoice ChooseSectorSize(bool volume_answered,
                                  std::optional<uint32_t> physical_sector_size) {
  using R = DeterminePhysicalSectorSizeResult;
  if (!volume_answered)
    return {R::kDriveInfoUnavailable, kDefaultSectorSize};
  if (!physical_sector_size)
    return {R::kSectorSizeMissing, kDefaultSectorSize};
  const uint32_t size = *physical_sector_size;
  if (!IsPowerOfTwo(size))
    return {R::kSectorSizeNotPowerOfTwo, kDefaultSectorSize};
  if (size > kDefaultSectorSize)
    return {R::kSectorSizeTooLarge, kDefaultSectorSize};
  return {R::kSectorSizeOk, size};
}

// static
base::File UnbufferedFileWriter::CreateFile(const base::FilePath& path, uint32_t* error) {
  CHECK(!path.empty());
  // CREATE_NEW fails with ERROR_FILE_EXISTS on an existing path, so no existing file is
  // overwritten. FILE_FLAG_NO_BUFFERING requires sector-aligned offsets, lengths and buffer
  // addresses, which is why everything else is aligned to the sector size. DELETE access is what
  // allows delete-on-close.
  HANDLE handle = ::CreateFileW(
      path.value().c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
      FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *error = ::GetLastError();
    PLOG(ERROR) << "CreateFileW failed";
    RecordError("Create", *error);
    return base::File();
  }
  base::File file(handle);
  // The flag is set before the handle reaches any caller, so the file disappears on close unless
  // Commit clears it.
  file.DeleteOnClose(true);
  return file;
}

// static
UnbufferedFileWriter::CreateResult UnbufferedFileWriter::Create(const base::FilePath& path,
                                                                int64_t size) {
  CHECK(!path.empty());
  CHECK(size >= 0);
  uint32_t error = 0;
  base::File file = CreateFile(path, &error);
  if (!file.IsValid())
    return CreateResult(error);

  const uint32_t sector_size = DetermineSectorSize(path);
  const uint64_t unsigned_size = static_cast<uint64_t>(size);
  // Guards the round-up below against wrapping past the top of uint64_t.
  CHECK(unsigned_size <= std::numeric_limits<uint64_t>::max() - (sector_size - 1));
  // Rounds up to whole sectors by adding sector_size - 1 and masking off the low bits, which
  // relies on the sector size being a power of two. With 4096-byte sectors, 4097 becomes 8192 and
  // 4096 stays 4096.
  uint64_t buffer_size =
      (unsigned_size + sector_size - 1) & ~static_cast<uint64_t>(sector_size - 1);
  // A zero-byte file still gets one sector, so the buffer is non-null and AvailableBuffer is not
  // empty.
  if (buffer_size == 0)
    buffer_size = sector_size;

  uint8_t* buffer = nullptr;
  BufferOwner owner = BufferOwner::kAllocator;
  // A size beyond size_t leaves buffer null, which the failure path below reports.
  if (buffer_size <= std::numeric_limits<size_t>::max()) {
    void* block = nullptr;
    if (base::UncheckedAlignedAlloc(static_cast<size_t>(buffer_size), sector_size, &block)) {
      buffer = static_cast<uint8_t*>(block);
    } else {
      // If the aligned allocator fails, VirtualAlloc is tried instead. Its blocks start on
      // allocation-granularity boundaries, and the CHECK makes sure that alignment is also a
      // sector multiple.
      SYSTEM_INFO info;
      ::GetSystemInfo(&info);
      CHECK(info.dwAllocationGranularity % sector_size == 0);
      buffer = static_cast<uint8_t*>(::VirtualAlloc(nullptr, static_cast<size_t>(buffer_size),
                                                    MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
      // Recorded so that ReleaseBuffer frees this block with VirtualFree rather than with the
      // allocator.
      owner = BufferOwner::kVirtualAlloc;
    }
  }
  if (buffer == nullptr) {
    const uint32_t error = ::GetLastError();
    PLOG(ERROR) << "Allocation failed";
    RecordError("Allocate", error);
    return CreateResult(error);
  }
  return CreateResult(
      UnbufferedFileWriter(std::move(file), sector_size, buffer, buffer_size, owner));
}

// static
UnbufferedFileWriter::CreateResult UnbufferedFileWriter::Create(const base::FilePath& path,
                                                                int64_t size,
                                                                std::span<uint8_t> block) {
  CHECK(!path.empty());
  CHECK(size >= 0);
  // Every sector size the writer chooses divides 4096.
  CHECK(!block.empty() && block.size() % kDefaultSectorSize == 0 &&
        reinterpret_cast<uintptr_t>(block.data()) % kDefaultSectorSize == 0);
  uint32_t error = 0;
  base::File file = CreateFile(path, &error);
  if (!file.IsValid())
    return CreateResult(error);
  // The borrowed block is used at its full size, whatever `size` is, so a file larger than the
  // block needs Checkpoint calls along the way; kCaller leaves the block with its owner.
  return CreateResult(UnbufferedFileWriter(std::move(file), DetermineSectorSize(path), block.data(),
                                           block.size(), BufferOwner::kCaller));
}

UnbufferedFileWriter::UnbufferedFileWriter(base::File file, uint32_t sector_size, uint8_t* buffer,
                                           uint64_t buffer_size, BufferOwner buffer_owner)
    : file_(std::move(file)),
      sector_size_(sector_size),
      buffer_(buffer),
      buffer_owner_(buffer_owner),
      buffer_size_(buffer_size) {}

// The moved-from writer is left with a null buffer and zeroed counters, so its destructor frees
// nothing and its AvailableBuffer is empty.
UnbufferedFileWriter::UnbufferedFileWriter(UnbufferedFileWriter&& other) noexcept
    : file_(std::move(other.file_)),
      sector_size_(other.sector_size_),
      buffer_(std::exchange(other.buffer_, nullptr)),
      buffer_owner_(other.buffer_owner_),
      buffer_size_(std::exchange(other.buffer_size_, 0)),
      data_end_(std::exchange(other.data_end_, 0)),
      data_start_(std::exchange(other.data_start_, 0)),
      file_position_(std::exchange(other.file_position_, 0)) {}

UnbufferedFileWriter& UnbufferedFileWriter::operator=(UnbufferedFileWriter&& other) noexcept {
  if (this != &other) {
    // The current buffer is released according to its own owner kind before its fields are
    // overwritten by the other writer's.
    ReleaseBuffer();
    file_ = std::move(other.file_);
    sector_size_ = other.sector_size_;
    buffer_ = std::exchange(other.buffer_, nullptr);
    buffer_owner_ = other.buffer_owner_;
    buffer_size_ = std::exchange(other.buffer_size_, 0);
    data_end_ = std::exchange(other.data_end_, 0);
    data_start_ = std::exchange(other.data_start_, 0);
    file_position_ = std::exchange(other.file_position_, 0);
  }
  return *this;
}

UnbufferedFileWriter::~UnbufferedFileWriter() {
  ReleaseBuffer();
}

void UnbufferedFileWriter::ReleaseBuffer() {
  if (buffer_ != nullptr) {
    switch (buffer_owner_) {
      case BufferOwner::kAllocator:
        base::UncheckedFree(buffer_);
        break;
      case BufferOwner::kVirtualAlloc:
        // VirtualFree with MEM_RELEASE takes size 0 and the base address that VirtualAlloc
        // returned.
        CHECK(::VirtualFree(buffer_, 0, MEM_RELEASE));
        break;
      // A borrowed block stays with the caller; only the writer's pointer to it is dropped.
      case BufferOwner::kCaller:
        break;
    }
  }
  // Resetting these empties AvailableBuffer and makes a later WriteFinal return file_position_
  // without writing anything.
  buffer_ = nullptr;
  buffer_size_ = 0;
  data_end_ = 0;
}

std::span<uint8_t> UnbufferedFileWriter::AvailableBuffer() {
  if (buffer_ == nullptr)
    return {};
  // The span runs from data_end_ to the end of the buffer, so after a Checkpoint it starts just
  // past the carried-over tail.
  return std::span<uint8_t>(buffer_ + data_end_, static_cast<size_t>(buffer_size_ - data_end_));
}

void UnbufferedFileWriter::Advance(size_t count) {
  // buffer_size_ - data_end_ is the room left, so the placed range can never run past the buffer.
  CHECK(count <= buffer_size_ - data_end_);
  data_end_ += count;
}

uint32_t UnbufferedFileWriter::WriteSectors(uint64_t count) {
  // The largest multiple of the sector size that a signed 32-bit count holds.
  const uint64_t max_chunk = INT_MAX - (INT_MAX % sector_size_);
  for (uint64_t left = count; left != 0;) {
    const int chunk = static_cast<int>(std::min(left, max_chunk));
    // File::Write takes an int length, hence the chunking. Offsets stay sector multiples because
    // file_position_ only ever advances by whole chunks.
    const int written =
        file_.Write(file_position_, reinterpret_cast<const char*>(buffer_ + data_start_), chunk);
    // A short write counts as failure, and neither data_start_ nor file_position_ moves for this
    // chunk.
    if (written != chunk) {
      const uint32_t error = ::GetLastError();
      PLOG(ERROR) << "Write failed";
      RecordError("Write", error);
      return error;
    }
    data_start_ += static_cast<uint64_t>(chunk);
    file_position_ += chunk;
    left -= static_cast<uint64_t>(chunk);
  }
  return 0;
}

uint32_t UnbufferedFileWriter::Checkpoint() {
  CHECK(buffer_ != nullptr);
  // For example, with an 8192-byte block, 4096-byte sectors and 5000 bytes pending, 4096 bytes are
  // written. The remaining 904 move to the front, leaving 7288 bytes available.
  const uint64_t pending = data_end_ - data_start_;
  const uint64_t whole = pending & ~static_cast<uint64_t>(sector_size_ - 1);
  if (const uint32_t error = WriteSectors(whole); error != 0)
    return error;
  const uint64_t rest = data_end_ - data_start_;
  // The move is skipped when nothing was written or nothing remains; memmove copes with the
  // overlapping ranges.
  if (data_start_ != 0 && rest != 0)
    std::memmove(buffer_, buffer_ + data_start_, static_cast<size_t>(rest));
  data_start_ = 0;
  data_end_ = rest;
  return 0;
}

std::variant<int64_t, uint32_t> UnbufferedFileWriter::WriteFinal() {
  // After a successful Commit the buffer is already released, so a repeated call writes nothing
  // and returns the length.
  if (buffer_ == nullptr)
    return file_position_;
  const uint64_t pending = data_end_ - data_start_;
  // Pads to whole sectors: 3 bytes pending with 512-byte sectors gives 512, with 509 zero bytes
  // appended.
  const uint64_t padded = (pending + sector_size_ - 1) & ~static_cast<uint64_t>(sector_size_ - 1);
  // data_start_ only moves in whole sectors and buffer_size_ is a whole number of sectors, so
  // rounding the pending bytes up stays inside the buffer.
  CHECK(padded <= buffer_size_ - data_start_);
  std::memset(buffer_ + data_start_ + pending, 0, static_cast<size_t>(padded - pending));
  if (const uint32_t error = WriteSectors(padded); error != 0)
    return error;
  data_start_ = 0;
  ReleaseBuffer();
  // The padding reached the disk but is not content, so it is subtracted. Writing 4097 bytes with
  // 4096-byte sectors writes 8192 bytes and returns 4097.
  file_position_ -= static_cast<int64_t>(padded - pending);
  return file_position_;
}

uint32_t UnbufferedFileWriter::Commit(std::optional<base::Time> last_modified) {
  CHECK(file_.IsValid());
  const std::variant<int64_t, uint32_t> final_write = WriteFinal();
  if (std::holds_alternative<uint32_t>(final_write))
    return std::get<uint32_t>(final_write);
  const int64_t length = std::get<int64_t>(final_write);
  // Trimming is needed only when padding was written: a length of 4097 sets the end of file to
  // 4097, while an exact multiple, including 0, already ends in the right place.
  if (length % sector_size_ != 0) {
    FILE_END_OF_FILE_INFO eof = {};
    eof.EndOfFile.QuadPart = length;
    if (!::SetFileInformationByHandle(file_.GetPlatformFile(), FileEndOfFileInfo, &eof,
                                      sizeof(eof))) {
      const uint32_t error = ::GetLastError();
      PLOG(ERROR) << "SetFileInformationByHandle failed";
      RecordError("SetInfo", error);
      return error;
    }
  }
  // The file stops being delete-on-close only here, after the data and the length are on disk; any
  // earlier return leaves it to be removed when the writer goes away.
  if (!file_.DeleteOnClose(false)) {
    const uint32_t error = ::GetLastError();
    PLOG(ERROR) << "DeleteOnClose failed";
    RecordError("ClearDelete", error);
    return error;
  }
  if (last_modified) {
    // base::Time's internal value counts microseconds from the same epoch as FILETIME, so
    // multiplying by ten gives FILETIME's 100-nanosecond units.
    const int64_t filetime = last_modified->ToInternalValue() * 10;
    FILETIME ft;
    // Splits the 64-bit count into the two 32-bit halves that FILETIME stores.
    ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(filetime) & 0xFFFFFFFF);
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(filetime) >> 32);
    ::SetFileTime(file_.GetPlatformFile(), nullptr, nullptr, &ft);
  }
  // With delete-on-close already cleared, closing the handle now keeps the file.
  file_.Close();
  return 0;
}

}  // namespace installer
