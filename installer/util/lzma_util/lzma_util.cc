#include "installer/util/lzma_util/lzma_util.h"

#include <windows.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>

#include "base/check.h"
#include "base/files/file.h"
#include "base/files/file_kind.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/strings/string_util.h"
#include "installer/util/file_removal.h"
#include "installer/util/installed_files.h"
#include "installer/util/lzma_util/seven_zip_reader.h"
#include "installer/util/unbuffered_file_writer.h"

namespace installer {

namespace {

// Whether an entry's path could place something outside the output directory: a ".."
// component, an absolute or rooted path ("C:\x", "\\server\x", "\x"), a drive or stream
// colon ("C:x", "name:stream"), or a component that names a device.
bool EscapesOutputDirectory(const base::FilePath& path) {
  const std::wstring& value = path.value();
  if (path.ReferencesParent() || path.IsAbsolute() ||
      (!value.empty() && base::FilePath::IsSeparator(value.front())) ||
      value.find(L':') != std::wstring::npos) {
    return true;
  }
  for (const std::wstring& component : path.GetComponents()) {
    if (base::IsDeviceNameComponent(component))
      return true;
  }
  return false;
}

// The output block that every file of the call passes through, unless it can be decoded only
// as a whole and is larger: a few MiB, so that it stays warm in the caches and each write is
// large. Allocated on first use, 64 KiB aligned.
constexpr size_t kOutputBlockSize = 4 << 20;

class OutputBlock {
 public:
  OutputBlock() = default;
  OutputBlock(const OutputBlock&) = delete;
  OutputBlock& operator=(const OutputBlock&) = delete;
  ~OutputBlock() {
    if (data_)
      CHECK(::VirtualFree(data_, 0, MEM_RELEASE));
  }

  // The block, or an empty span when it cannot be allocated.
  std::span<uint8_t> Get() {
    if (!data_) {
      data_ = static_cast<uint8_t*>(
          ::VirtualAlloc(nullptr, kOutputBlockSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
      if (!data_)
        return {};
    }
    return {data_, kOutputBlockSize};
  }

 private:
  uint8_t* data_ = nullptr;
};

class UnpackDelegate : public SevenZipReader::Delegate {
 public:
  UnpackDelegate(const base::FilePath& output_dir, base::FilePath* output_file)
      : output_dir_(output_dir), output_file_(output_file) {}

  std::optional<uint32_t> error_code() const { return error_code_; }
  UnpackStatus status() const { return status_; }

  void OnOpenFailed(SevenZipResult result) override {
    switch (result) {
      case SevenZipResult::kOutOfMemory:
        status_ = kUnpackOutOfMemory;
        break;
      case SevenZipResult::kReadFailure:
        status_ = kUnpackDeviceError;
        break;
      default:
        // Checksum, corrupt, unsupported, and an encrypted header: an archive that cannot
        // be unpacked must never count as unpacked.
        RememberLastError();
        status_ = kUnpackArchiveInvalid;
        break;
    }
  }

  base::File RequestScratchFile() override {
    base::File file;
    // A file this run makes new, gone with its last handle.
    const std::optional<OwnedPath> scratch = CreateRunTemporaryFile(output_dir_);
    if (scratch) {
      file.Initialize(scratch->path(),
                      base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ |
                          base::File::FLAG_WRITE | base::File::FLAG_EXCLUSIVE_READ |
                          base::File::FLAG_EXCLUSIVE_WRITE | base::File::FLAG_SHARE_DELETE |
                          base::File::FLAG_TEMPORARY | base::File::FLAG_CAN_DELETE_ON_CLOSE);
      if (file.IsValid() && !RemoveOnClose(*scratch, file))
        file.Close();
    }
    if (!file.IsValid()) {
      error_code_ = ::GetLastError();
      status_ = kUnpackOutputFailed;
      if (scratch)
        RemoveEntry(*scratch);
    }
    return file;
  }

  bool OnFileEntry(const EntryInfo& entry, std::span<uint8_t>* output) override {
    if (EscapesOutputDirectory(entry.file_path)) {
      PLOG(ERROR) << "Path contains a parent directory traversal which is not allowed because "
                     "it could become a security issue: "
                  << entry.file_path;
      status_ = kUnpackOutputFailed;
      return false;
    }
    if (entry.file_size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      status_ = kUnpackEntryFailed;
      return false;
    }
    const base::FilePath full_path = output_dir_.Append(entry.file_path);
    if (output_file_)
      *output_file_ = full_path;
    // A missing directory shows as the writer's failure below.
    EnsureDirectory(full_path.DirName());
    // A file that fits the block, or that the reader hands over in pieces, goes through the
    // block; only a larger file decoded as a whole needs a buffer of its own size.
    const std::span<uint8_t> block = entry.file_size <= kOutputBlockSize || entry.output_in_pieces
                                         ? block_.Get()
                                         : std::span<uint8_t>();
    UnbufferedFileWriter::CreateResult created =
        block.empty()
            ? UnbufferedFileWriter::Create(full_path, static_cast<int64_t>(entry.file_size))
            : UnbufferedFileWriter::Create(full_path, static_cast<int64_t>(entry.file_size), block);
    if (!created.has_value()) {
      error_code_ = created.error();
      ::SetLastError(created.error());
      PLOG(ERROR) << "Invalid file";
      status_ = kUnpackOutputFailed;
      return false;
    }
    writer_.emplace(std::move(*created));
    file_left_ = entry.file_size;
    const std::span<uint8_t> buffer = writer_->AvailableBuffer();
    CHECK(buffer.size() >= entry.file_size || entry.output_in_pieces);
    *output = NextPiece(buffer);
    ::SetLastError(0);
    return true;
  }

  bool OnFileOutputFull(std::span<uint8_t>* output) override {
    CHECK(writer_.has_value());
    writer_->Advance(piece_size_);
    const uint32_t error = writer_->Checkpoint();
    if (error != 0) {
      error_code_ = error;
      status_ = kUnpackEntryFailed;
      writer_.reset();
      return false;
    }
    *output = NextPiece(writer_->AvailableBuffer());
    return true;
  }

  bool OnDirectoryEntry(const EntryInfo& entry) override {
    if (EscapesOutputDirectory(entry.file_path)) {
      PLOG(ERROR) << "Path contains a parent directory traversal which is not allowed because "
                     "it could become a security issue: "
                  << entry.file_path;
      status_ = kUnpackOutputFailed;
      return false;
    }
    if (!EnsureDirectory(output_dir_.Append(entry.file_path))) {
      RememberLastError();
      status_ = kUnpackOutputFailed;
      return false;
    }
    return true;
  }

  bool OnFileEntryDone(SevenZipResult result, const EntryInfo& entry) override {
    // A failed entry may never have reached OnFileEntry (an empty name, an impossible
    // size): only a decoded one must have a writer.
    std::optional<UnbufferedFileWriter> writer = std::move(writer_);
    writer_.reset();
    if (result == SevenZipResult::kOk) {
      CHECK(writer.has_value() && file_left_ == 0);
      writer->Advance(piece_size_);
      std::optional<base::Time> time;
      if (!entry.last_modified_time.is_null())
        time = entry.last_modified_time;
      const uint32_t error = writer->Commit(time);
      if (error != 0) {
        error_code_ = error;
        status_ = kUnpackEntryFailed;
        return false;
      }
      return true;
    }
    RememberLastError();
    switch (result) {
      case SevenZipResult::kOutOfMemory:
        status_ = kUnpackOutOfMemory;
        break;
      case SevenZipResult::kReadFailure:
        status_ = kUnpackDeviceError;
        break;
      case SevenZipResult::kNoSpace:
        status_ = kUnpackDiskFull;
        break;
      case SevenZipResult::kUnnamedEntry:
        LOG(ERROR) << "Couldn't get file name";
        status_ = kUnpackUnnamedEntry;
        break;
      default:
        status_ = kUnpackEntryFailed;
        break;
    }
    return false;
  }

 private:
  void RememberLastError() {
    const DWORD error = ::GetLastError();
    if (error != 0)
      error_code_ = error;
  }

  // The first bytes of `buffer` that the rest of the file fills; counted as handed out.
  std::span<uint8_t> NextPiece(std::span<uint8_t> buffer) {
    piece_size_ = static_cast<size_t>(std::min<uint64_t>(file_left_, buffer.size()));
    file_left_ -= piece_size_;
    return buffer.first(piece_size_);
  }

  // Creates `dir` with its missing parents once per call.
  bool EnsureDirectory(const base::FilePath& dir) {
    if (created_dirs_.count(dir) != 0)
      return true;
    if (!base::CreateDirectoryTree(dir))
      return false;
    created_dirs_.insert(dir);
    return true;
  }

  const base::FilePath output_dir_;
  base::FilePath* const output_file_;
  std::set<base::FilePath> created_dirs_;
  std::optional<uint32_t> error_code_;
  // Declared before the writer, which may borrow it, so that it outlives the writer.
  OutputBlock block_;
  std::optional<UnbufferedFileWriter> writer_;
  // The file in progress: bytes not yet handed out, and the size of the piece last handed out.
  uint64_t file_left_ = 0;
  size_t piece_size_ = 0;
  UnpackStatus status_ = kUnpackOk;
};

}  // namespace

UnpackStatus UnpackArchive(const base::FilePath& archive, const base::FilePath& output_dir,
                           base::FilePath* output_file) {
  VLOG(1) << "Opening archive " << archive;
  // Only a regular file is read: reading a device such as "COM1" or a FIFO would wait for
  // ever, and a host device such as Z:\dev\zero never ends.
  base::FileKind kind = base::FileKind::kMissing;
  base::File archive_file =
      base::OpenRegularFile(archive,
                            base::File::FLAG_OPEN_EXISTING | base::File::FLAG_EXCLUSIVE_WRITE |
                                base::File::FLAG_SHARE_DELETE,
                            &kind);
  if (kind != base::FileKind::kMissing && kind != base::FileKind::kRegular) {
    LOG(ERROR) << "Unable to open install archive: " << archive << " is "
               << base::DescribeFileKind(kind) << ", not a file.";
    return kUnpackArchiveUnreadable;
  }
  std::optional<uint32_t> error_code;
  UnpackStatus status = kUnpackOk;
  if (!archive_file.IsValid()) {
    error_code = ::GetLastError();
    status = archive_file.error_details() == base::File::FILE_ERROR_NOT_FOUND
                 ? kUnpackArchiveMissing
                 : kUnpackArchiveUnreadable;
    PLOG(ERROR) << "Unable to open install archive: " << archive;
  } else {
    VLOG(1) << "Uncompressing archive to path " << output_dir;
    {
      UnpackDelegate delegate(output_dir, output_file);
      {
        std::unique_ptr<SevenZipReader> reader =
            SevenZipReader::Create(archive_file.Duplicate(), delegate);
        if (reader)
          reader->Extract();
      }
      error_code = delegate.error_code();
      status = delegate.status();
    }
    if (status == kUnpackOk)
      return kUnpackOk;
    if (error_code)
      ::SetLastError(*error_code);
    PLOG(ERROR) << "Unable to uncompress archive: " << archive;
  }
  if (error_code == ERROR_DISK_FULL)
    return kUnpackDiskFull;
  if (error_code == ERROR_IO_DEVICE)
    return kUnpackDeviceError;
  return status;
}

}  // namespace installer
