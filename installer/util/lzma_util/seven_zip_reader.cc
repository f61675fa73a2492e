#include "installer/util/lzma_util/seven_zip_reader.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/files/memory_mapped_file.h"
#include "base/logging.h"
#include "installer/util/lzma_util/internal/in_page_fault_guard.h"

extern "C" {
#include "7z.h"
#include "7zCrc.h"
}

namespace installer {

namespace {

constexpr size_t kLookAheadSize = 16384;
constexpr uint32_t kNoFolder = 0xFFFFFFFF;
constexpr size_t kSignatureHeaderSize = 32;
// The format's property ids used by the encrypted-header check.
constexpr uint8_t kEncodedHeader = 0x17;
constexpr uint8_t kHeader = 0x01;
constexpr uint8_t kMainStreamsInfo = 0x04;
constexpr uint8_t kEnd = 0x00;
// The method-id group of the crypto coders (AES and the like).
constexpr uint32_t kCryptoMethodGroup = 0x06;
// What the SDK may allocate in all while it reads an archive's header: a floor, plus a share
// per byte of the archive. Its tables cost a few dozen bytes per entry and every entry takes
// bytes of the header, so a count that the header's bytes cannot hold (2^31 files in a few
// hundred bytes) asks for more and is refused before anything is allocated or walked.
constexpr uint64_t kOpenAllowanceFloor = uint64_t{1} << 20;
constexpr uint64_t kOpenAllowancePerArchiveByte = 64;
// The most a folder can unpack to per packed byte: the best any of the SDK's coders does on
// the most repetitive data is a few thousand to one. A folder claiming more (a file of four
// packed bytes said to be 1 TiB) is damaged, and its output is never set aside.
constexpr uint64_t kMaxUnpackPerPackedByte = uint64_t{1} << 16;
constexpr uint64_t kUnpackFloor = uint64_t{1} << 20;

void* AllocMain(ISzAllocPtr, size_t size) {
  return size == 0 ? nullptr : std::malloc(size);
}
void* AllocTemp(ISzAllocPtr, size_t size) {
  // Returns null on exhaustion; the SDK reports that as its memory error.
  return std::malloc(size == 0 ? 1 : size);
}
void FreeBlock(ISzAllocPtr, void* address) {
  std::free(address);
}

const ISzAlloc kMainAlloc = {&AllocMain, &FreeBlock};
const ISzAlloc kTempAlloc = {&AllocTemp, &FreeBlock};

void EnsureCrcTable() {
  static std::once_flag once;
  std::call_once(once, [] { CrcGenerateTable(); });
}

uint32_t Crc32(const void* data, size_t size) {
  EnsureCrcTable();
  return CrcCalc(data, size);
}

SevenZipResult ResultFromOpenCode(SRes code) {
  switch (code) {
    case SZ_OK:
      return SevenZipResult::kOk;
    case SZ_ERROR_MEM:
      return SevenZipResult::kOutOfMemory;
    case SZ_ERROR_CRC:
      return SevenZipResult::kChecksumMismatch;
    case SZ_ERROR_READ:
    case SZ_ERROR_WRITE:
      return SevenZipResult::kReadFailure;
    case SZ_ERROR_UNSUPPORTED:
      return SevenZipResult::kUnsupportedMethod;
    default:
      return SevenZipResult::kCorruptArchive;
  }
}

// The entry result of an in-page fault with the underlying `status`.
SevenZipResult ResultFromInPageStatus(int32_t status) {
  switch (static_cast<uint32_t>(status)) {
    case 0xC000007F:  // STATUS_DISK_FULL
      return SevenZipResult::kNoSpace;
    case 0xC000000E:  // STATUS_NO_SUCH_DEVICE
    case 0xC0000010:  // STATUS_INVALID_DEVICE_REQUEST
    case 0xC000009C:  // STATUS_DEVICE_DATA_ERROR
    case 0xC000009D:  // STATUS_DEVICE_NOT_CONNECTED
    case 0xC00000B5:  // STATUS_IO_TIMEOUT
    case 0xC0000148:  // STATUS_INVALID_LEVEL
    case 0xC0000185:  // STATUS_IO_DEVICE_ERROR
    case 0xC0000483:  // STATUS_DEVICE_HARDWARE_ERROR
      return SevenZipResult::kReadFailure;
    default:
      return SevenZipResult::kOtherFault;
  }
}

uint64_t ReadLE(const uint8_t* p, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes; ++i)
    v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

void WriteLE(uint8_t* p, uint64_t v, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool WriteAll(base::File& file, const uint8_t* data, size_t size) {
  return file.WriteAllAtCurrentPos(std::span<const uint8_t>(data, size));
}

}  // namespace

// Everything the reader holds: the archive, the SDK's streams and database, the scratch
// file and its mapping, and the walk's position.
class SevenZipReader::State {
 public:
  // `delegate` receives the walk and answers the one scratch-file request; null for the
  // second state of the encrypted-header check, which must not ask for a scratch file.
  State(base::File archive, Delegate* delegate)
      : archive_(std::move(archive)), delegate_(delegate), scratch_source_(delegate) {
    open_main_alloc_ = {{&AllocOpenMain, &FreeOpen}, this};
    open_temp_alloc_ = {{&AllocOpenTemp, &FreeOpen}, this};
    stream_.vt.Read = &StreamRead;
    stream_.vt.Seek = &StreamSeek;
    stream_.file = &archive_;
    SzArEx_Init(&db_);
  }

  State(const State&) = delete;
  State& operator=(const State&) = delete;

  ~State() {
    if (db_open_)
      SzArEx_Free(&db_, &kMainAlloc);
    mapping_.reset();
    if (look_buffer_)
      FreeBlock(&kTempAlloc, look_buffer_);
  }

  // Opens the archive; on any result but kOk the archive file is closed.
  SevenZipResult Open() {
    const SevenZipResult result = DoOpen();
    if (result != SevenZipResult::kOk)
      archive_.Close();
    return result;
  }

  void Extract() {
    for (uint64_t index = 0; index < db_.NumFiles; ++index) {
      if (!ProcessEntry(delegate_, static_cast<uint32_t>(index)))
        break;
    }
  }

 private:
  struct SeekStream {
    ISeekInStream vt;  // First, so that the SDK's pointer is the SeekStream's.
    base::File* file;
  };

  static SRes StreamRead(ISeekInStreamPtr p, void* buf, size_t* size) {
    base::File* file = reinterpret_cast<const SeekStream*>(p)->file;
    const int want = static_cast<int>(std::min<size_t>(*size, INT_MAX));
    const int read = file->ReadAtCurrentPos(static_cast<char*>(buf), want);
    if (read < 0) {
      *size = 0;
      return SZ_ERROR_READ;
    }
    *size = static_cast<size_t>(read);
    return SZ_OK;
  }

  static SRes StreamSeek(ISeekInStreamPtr p, Int64* pos, ESzSeek origin) {
    base::File* file = reinterpret_cast<const SeekStream*>(p)->file;
    base::File::Whence whence = base::File::WHENCE_BEGIN;
    if (origin == SZ_SEEK_CUR)
      whence = base::File::WHENCE_CURRENT;
    if (origin == SZ_SEEK_END)
      whence = base::File::WHENCE_END;
    const int64_t result = file->Seek(whence, *pos);
    if (result < 0)
      return SZ_ERROR_READ;
    *pos = result;
    return SZ_OK;
  }

  // The SDK's allocators while it reads the header: each request is charged to the open's
  // allowance, and one that does not fit is refused (the SDK then fails the open).
  struct OpenAllocator {
    ISzAlloc vt;  // First, so that the SDK's pointer is the OpenAllocator's.
    State* state;
  };

  // Charges `size` bytes to the open's allowance; false (and remembered) when they do not fit.
  bool Charge(size_t size) {
    if (size > open_allowance_left_) {
      open_allowance_exceeded_ = true;
      return false;
    }
    open_allowance_left_ -= size;
    return true;
  }

  static void* AllocOpenMain(ISzAllocPtr p, size_t size) {
    State* state = reinterpret_cast<const OpenAllocator*>(p)->state;
    return size != 0 && state->Charge(size) ? AllocMain(&kMainAlloc, size) : nullptr;
  }
  static void* AllocOpenTemp(ISzAllocPtr p, size_t size) {
    State* state = reinterpret_cast<const OpenAllocator*>(p)->state;
    return state->Charge(size) ? AllocTemp(&kTempAlloc, size) : nullptr;
  }
  static void FreeOpen(ISzAllocPtr, void* address) { FreeBlock(&kMainAlloc, address); }

  SevenZipResult DoOpen() {
    look_buffer_ = static_cast<uint8_t*>(AllocTemp(&kTempAlloc, kLookAheadSize));
    if (!look_buffer_)
      return SevenZipResult::kOutOfMemory;
    LookToRead2_CreateVTable(&look_, /*lookahead=*/0);
    look_.realStream = &stream_.vt;
    look_.buf = look_buffer_;
    look_.bufSize = kLookAheadSize;
    LookToRead2_INIT(&look_);

    EnsureCrcTable();
    const int64_t length = archive_.GetLength();
    if (length < 0)
      return SevenZipResult::kReadFailure;
    const uint64_t allowance =
        kOpenAllowanceFloor + kOpenAllowancePerArchiveByte * static_cast<uint64_t>(length);
    open_allowance_left_ =
        static_cast<size_t>(std::min<uint64_t>(allowance, std::numeric_limits<size_t>::max()));
    open_allowance_exceeded_ = false;
    const SRes code = SzArEx_Open(&db_, &look_.vt, &open_main_alloc_.vt, &open_temp_alloc_.vt);
    if (code == SZ_OK) {
      db_open_ = true;
      return SevenZipResult::kOk;
    }
    // A request beyond the allowance comes from a count or size that the header cannot
    // hold: the archive is damaged, not the machine short of memory.
    if (open_allowance_exceeded_)
      return SevenZipResult::kCorruptArchive;
    // The SDK has freed what it built.
    if (code == SZ_ERROR_UNSUPPORTED) {
      return HeaderIsEncrypted() ? SevenZipResult::kEncryptedHeader
                                 : SevenZipResult::kUnsupportedMethod;
    }
    return ResultFromOpenCode(code);
  }

  // Whether the archive's header is an encoded header whose block is encrypted. The SDK
  // only says "unsupported" for it; the answer comes from rewriting the archive into the
  // scratch file so that the header's own block is its one folder, and looking at that
  // folder's coders.
  bool HeaderIsEncrypted() {
    if (scratch_source_ != nullptr) {
      scratch_file_ = scratch_source_->RequestScratchFile();
      scratch_source_ = nullptr;
    }
    if (!scratch_file_.IsValid())
      return false;

    uint8_t signature[kSignatureHeaderSize];
    if (archive_.Read(0, reinterpret_cast<char*>(signature), sizeof(signature)) !=
        static_cast<int>(sizeof(signature))) {
      return false;
    }
    const uint64_t next_offset = ReadLE(signature + 12, 8);
    const uint64_t next_size = ReadLE(signature + 20, 8);
    const int64_t length = archive_.GetLength();
    if (length < 0 || static_cast<uint64_t>(length) < next_size || next_size == 0 ||
        next_size > static_cast<uint64_t>(INT_MAX) - 2 ||
        next_offset > static_cast<uint64_t>(length)) {
      return false;
    }
    std::vector<uint8_t> header(static_cast<size_t>(next_size));
    if (!archive_.ReadAt(static_cast<int64_t>(kSignatureHeaderSize + next_offset), header)) {
      return false;
    }
    if (header[0] != kEncodedHeader)
      return false;

    std::vector<uint8_t> replacement;
    replacement.reserve(header.size() + 2);
    replacement.push_back(kHeader);
    replacement.push_back(kMainStreamsInfo);
    replacement.insert(replacement.end(), header.begin() + 1, header.end());
    replacement.push_back(kEnd);

    uint8_t new_signature[kSignatureHeaderSize];
    std::memcpy(new_signature, signature, sizeof(new_signature));
    WriteLE(new_signature + 20, replacement.size(), 8);
    WriteLE(new_signature + 28, Crc32(replacement.data(), replacement.size()), 4);
    WriteLE(new_signature + 8, Crc32(new_signature + 12, 20), 4);

    base::File& scratch = scratch_file_;
    if (scratch.Seek(base::File::WHENCE_BEGIN, 0) != 0 || !scratch.SetLength(0) ||
        !WriteAll(scratch, new_signature, sizeof(new_signature))) {
      return false;
    }
    uint8_t chunk[4096];
    for (uint64_t copied = 0; copied < next_offset;) {
      const int want = static_cast<int>(std::min<uint64_t>(sizeof(chunk), next_offset - copied));
      const int read = archive_.Read(static_cast<int64_t>(kSignatureHeaderSize + copied),
                                     reinterpret_cast<char*>(chunk), want);
      if (read <= 0 || !WriteAll(scratch, chunk, static_cast<size_t>(read)))
        return false;
      copied += static_cast<uint64_t>(read);
    }
    if (!WriteAll(scratch, replacement.data(), replacement.size()) ||
        scratch.Seek(base::File::WHENCE_BEGIN, 0) != 0) {
      return false;
    }

    State rewritten(scratch.Duplicate(), /*delegate=*/nullptr);
    if (rewritten.Open() != SevenZipResult::kOk)
      return false;
    return rewritten.FirstFolderIsEncrypted();
  }

  bool FirstFolderIsEncrypted() const {
    const CSzAr& ar = db_.db;
    if (ar.NumFolders == 0)
      return false;
    CSzFolder folder;
    CSzData data;
    data.Data = ar.CodersData + ar.FoCodersOffsets[0];
    data.Size = ar.FoCodersOffsets[1] - ar.FoCodersOffsets[0];
    if (SzGetNextFolderItem(&folder, &data) != SZ_OK)
      return false;
    const uint32_t coders = std::min<uint32_t>(folder.NumCoders, SZ_NUM_CODERS_IN_FOLDER_MAX);
    for (uint32_t i = 0; i < coders; ++i) {
      if ((folder.Coders[i].MethodID >> 24) == kCryptoMethodGroup)
        return true;
    }
    return false;
  }

  EntryInfo MakeEntryInfo(uint32_t index) const {
    EntryInfo entry;
    const size_t length = SzArEx_GetFileNameUtf16(&db_, index, nullptr);
    if (length > 1) {
      std::vector<UInt16> name(length);
      SzArEx_GetFileNameUtf16(&db_, index, name.data());
      entry.file_path = base::FilePath(
          std::wstring_view(reinterpret_cast<const wchar_t*>(name.data()), length - 1));
    }
    const uint32_t folder = db_.FileToFolder[index];
    if (folder != kNoFolder) {
      entry.file_size = SzArEx_GetFileSize(&db_, index);
      entry.output_in_pieces = SzAr_GetFolderUnpackSize(&db_.db, folder) != entry.file_size;
    }
    if (SzBitWithVals_Check(&db_.MTime, index)) {
      const CNtfsFileTime& t = db_.MTime.Vals[index];
      const uint64_t filetime = (static_cast<uint64_t>(t.High) << 32) | t.Low;
      entry.last_modified_time = base::Time::FromInternalValue(static_cast<int64_t>(filetime / 10));
    }
    return entry;
  }

  bool ProcessEntry(Delegate* delegate, uint32_t index) {
    const EntryInfo entry = MakeEntryInfo(index);
    if (entry.file_path.empty()) {
      return delegate->OnFileEntryDone(SevenZipResult::kUnnamedEntry, entry);
    }
    if (SzArEx_IsDir(&db_, index))
      return delegate->OnDirectoryEntry(entry);
    // No file of 2^63 bytes or more can be written, and no folder unpacks to more than its
    // packed bytes can hold; such a size only comes from a damaged or hostile header.
    if (entry.file_size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
        !FolderSizeFitsItsPackedBytes(index)) {
      return delegate->OnFileEntryDone(SevenZipResult::kCorruptArchive, entry);
    }
    std::span<uint8_t> output;
    if (!delegate->OnFileEntry(entry, &output))
      return false;
    CHECK(output.size() == entry.file_size ||
          (entry.output_in_pieces && !output.empty() && output.size() < entry.file_size));
    uint64_t copied = 0;
    SevenZipResult result = RunGuarded(output, [&] { return Decode(index, output, &copied); });
    while (result == SevenZipResult::kOk && copied < entry.file_size) {
      if (!delegate->OnFileOutputFull(&output))
        return false;
      CHECK(!output.empty() && output.size() <= entry.file_size - copied);
      result = RunGuarded(output, [&] { return CopyFromScratch(index, output, &copied); });
    }
    return delegate->OnFileEntryDone(result, entry);
  }

  // Whether the folder of file `index` (if any) claims no more unpacked bytes than its
  // packed streams can give.
  bool FolderSizeFitsItsPackedBytes(uint32_t index) const {
    const uint32_t folder = db_.FileToFolder[index];
    if (folder == kNoFolder)
      return true;
    const CSzAr& ar = db_.db;
    const uint64_t packed = ar.PackPositions[ar.FoStartPackStreamIndex[folder + 1]] -
                            ar.PackPositions[ar.FoStartPackStreamIndex[folder]];
    const uint64_t limit =
        packed > (std::numeric_limits<uint64_t>::max() - kUnpackFloor) / kMaxUnpackPerPackedByte
            ? std::numeric_limits<uint64_t>::max()
            : kUnpackFloor + packed * kMaxUnpackPerPackedByte;
    return SzAr_GetFolderUnpackSize(&ar, folder) <= limit;
  }

  // Runs `body` inside the in-page fault guard over the output span and the scratch mapping.
  template <typename Body>
  SevenZipResult RunGuarded(std::span<uint8_t> output, Body body) {
    struct Call {
      Body* body;
      SevenZipResult result;
    } call{&body, SevenZipResult::kOk};
    guarded_[0] = {output.data(), output.size()};
    int32_t status = 0;
    const bool completed = internal::RunWithInPageFaultGuard(
        guarded_,
        [](void* context) {
          Call* call = static_cast<Call*>(context);
          call->result = (*call->body)();
        },
        &call, &status);
    guarded_[0] = {};
    if (completed)
      return call.result;
    LOG(ERROR) << "EXCEPTION_IN_PAGE_ERROR while accessing mapped memory; NTSTATUS = " << status;
    return ResultFromInPageStatus(status);
  }

  // Copies the next `output.size()` bytes of file `index` from the scratch mapping, which
  // holds its decoded folder, and adds them to `*copied`.
  SevenZipResult CopyFromScratch(uint32_t index, std::span<uint8_t> output, uint64_t* copied) {
    CHECK(mapping_ != nullptr && mapped_folder_ == db_.FileToFolder[index]);
    const uint64_t start = db_.UnpackPositions[index];
    const uint64_t first = db_.UnpackPositions[db_.FolderToFile[mapped_folder_]];
    if (!output.empty())
      std::memcpy(output.data(), mapping_->data() + (start - first) + *copied, output.size());
    *copied += output.size();
    return SevenZipResult::kOk;
  }

  // Decodes file `index` into `output` (the whole file), or, for a file of a solid folder,
  // decodes its folder into the scratch mapping (once), checks the file there and copies its
  // first `output.size()` bytes out. `*copied` receives the bytes placed in `output`.
  SevenZipResult Decode(uint32_t index, std::span<uint8_t> output, uint64_t* copied) {
    const uint32_t folder = db_.FileToFolder[index];
    if (folder == kNoFolder)
      return SevenZipResult::kOk;
    const uint64_t start = db_.UnpackPositions[index];
    const uint64_t first = db_.UnpackPositions[db_.FolderToFile[folder]];
    const uint64_t end = db_.UnpackPositions[index + 1];
    const uint64_t folder_size = SzAr_GetFolderUnpackSize(&db_.db, folder);
    if (start < first || end < first || folder_size < end - first) {
      return SevenZipResult::kCorruptArchive;
    }
    const uint64_t file_size = end - start;
    if (folder_size == file_size) {
      CHECK(output.size() == file_size);
      const SRes code = SzAr_DecodeFolder(&db_.db, folder, &look_.vt, db_.dataPos, output.data(),
                                          output.size(), &kTempAlloc);
      if (code != SZ_OK)
        return ResultFromOpenCode(code);
      if (SzBitWithVals_Check(&db_.CRCs, index) &&
          Crc32(output.data(), output.size()) != db_.CRCs.Vals[index]) {
        return SevenZipResult::kChecksumMismatch;
      }
      *copied = output.size();
      return SevenZipResult::kOk;
    }
    const SevenZipResult mapped = DecodeIntoScratch(folder, folder_size);
    if (mapped != SevenZipResult::kOk)
      return mapped;
    CHECK(mapping_ != nullptr);
    // The file is checked where it lies in the mapping, before any of it is handed out.
    if (SzBitWithVals_Check(&db_.CRCs, index) &&
        Crc32(mapping_->data() + (start - first), static_cast<size_t>(file_size)) !=
            db_.CRCs.Vals[index]) {
      return SevenZipResult::kChecksumMismatch;
    }
    return CopyFromScratch(index, output, copied);
  }

  // Decodes `folder` once into the scratch mapping; a later entry of the same folder reuses
  // it.
  SevenZipResult DecodeIntoScratch(uint32_t folder, uint64_t folder_size) {
    // The scratch file is asked for once; when that request gave no valid file, every
    // later solid entry fails the same way instead of asking again.
    if (!scratch_file_.IsValid() && scratch_source_ != nullptr) {
      scratch_file_ = scratch_source_->RequestScratchFile();
      scratch_source_ = nullptr;
    }
    if (folder == mapped_folder_ && mapping_)
      return SevenZipResult::kOk;
    mapping_.reset();
    guarded_[1] = {};
    mapped_folder_ = kNoFolder;
    if (!scratch_file_.IsValid() || folder_size > std::numeric_limits<size_t>::max()) {
      return SevenZipResult::kScratchMapFailed;
    }
    auto mapping = std::make_unique<base::MemoryMappedFile>();
    if (!mapping->Initialize(scratch_file_.Duplicate(), {0, static_cast<size_t>(folder_size)},
                             base::MemoryMappedFile::ACCESS_READ_WRITE_GROW)) {
      return SevenZipResult::kScratchMapFailed;
    }
    mapping_ = std::move(mapping);
    guarded_[1] = {mapping_->data(), mapping_->length()};
    const SRes code = SzAr_DecodeFolder(&db_.db, folder, &look_.vt, db_.dataPos, mapping_->data(),
                                        mapping_->length(), &kTempAlloc);
    if (code != SZ_OK) {
      mapping_.reset();
      guarded_[1] = {};
      return ResultFromOpenCode(code);
    }
    mapped_folder_ = folder;
    return SevenZipResult::kOk;
  }

  base::File archive_;
  Delegate* const delegate_;
  // The delegate until its one scratch-file request has been made.
  Delegate* scratch_source_;
  base::File scratch_file_;
  SeekStream stream_{};
  CLookToRead2 look_{};
  uint8_t* look_buffer_ = nullptr;
  CSzArEx db_{};
  bool db_open_ = false;
  OpenAllocator open_main_alloc_{};
  OpenAllocator open_temp_alloc_{};
  size_t open_allowance_left_ = 0;
  bool open_allowance_exceeded_ = false;
  uint32_t mapped_folder_ = kNoFolder;
  // The scratch file mapped over the decoded folder `mapped_folder_`.
  std::unique_ptr<base::MemoryMappedFile> mapping_;
  // What the in-page fault guard watches: the entry's output span and the scratch mapping.
  std::array<internal::GuardedRange, 2> guarded_{};
};

bool SevenZipReader::Delegate::OnFileOutputFull(std::span<uint8_t>* output) {
  // Only a delegate that hands out shorter spans is asked for more.
  *output = {};
  return false;
}

// static
std::unique_ptr<SevenZipReader> SevenZipReader::Create(base::File archive_file,
                                                       Delegate& delegate) {
  auto state = std::make_unique<State>(std::move(archive_file), &delegate);
  const SevenZipResult result = state->Open();
  if (result != SevenZipResult::kOk) {
    delegate.OnOpenFailed(result);
    return nullptr;
  }
  return std::unique_ptr<SevenZipReader>(new SevenZipReader(std::move(state)));
}

SevenZipReader::SevenZipReader(std::unique_ptr<State> state) : state_(std::move(state)) {}

SevenZipReader::~SevenZipReader() = default;

void SevenZipReader::Extract() {
  state_->Extract();
}

}  // namespace installer
