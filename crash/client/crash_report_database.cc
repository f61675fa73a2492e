#include "crash/client/crash_report_database.h"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "base/check.h"
#include "base/files/file_kind.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "crash/util/file/directory_reader.h"
#include "crash/util/file/filesystem.h"

namespace snagwell {

namespace {

// A name the file system stores as it is: of the bytes below, not ending with a dot, which
// the file system strips ("log." would be stored as, and collide with, "log"; "." and ".."
// are no files at all), and no device's ("nul.txt" opens the NUL device, which takes every
// byte and keeps none).
bool IsValidAttachmentName(const std::string& name) {
  if (name.empty() || name.back() == '.' || base::IsDeviceNameComponent(base::UTF8ToWide(name)))
    return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok)
      return false;
  }
  return true;
}

}  // namespace

ScopedFileRemover::~ScopedFileRemover() {
  reset();
}

void ScopedFileRemover::reset(const base::FilePath& path) {
  if (!path.empty() && path == path_)
    abort();
  if (!path_.empty())
    LoggingRemoveFile(path_);
  path_ = path;
}

base::FilePath ScopedFileRemover::release() {
  base::FilePath path = path_;
  path_ = base::FilePath();
  return path;
}

NewCrashReport::NewCrashReport() = default;

NewCrashReport::~NewCrashReport() {
  // Close the writers first so that the removers can delete the files.
  attachment_writers_.clear();
  writer_.reset();
  attachment_removers_.clear();
  file_remover_.reset();
}

bool NewCrashReport::Initialize(CrashReportDatabase* database, const base::FilePath& directory,
                                const std::wstring& extension) {
  database_ = database;
  uuid_.InitializeWithNew();
  const base::FilePath path = directory.Append(uuid_.ToWString() + extension);
  writer_ = std::make_unique<FileWriter>();
  if (!writer_->Open(path, FileOpenMode::CreateNew))
    return false;
  dump_path_ = path;
  file_remover_.reset(path);
  return true;
}

bool NewCrashReport::RewriteDump(
    const std::function<bool(FileReaderBase* dump, FileWriterBase* out)>& write) {
  const base::FilePath path(dump_path_.value() + kDumpRewriteSuffix);
  // Declared before the writer, so that the file is closed before it is removed.
  ScopedFileRemover remover;
  auto rewrite = std::make_unique<FileWriter>();
  if (!rewrite->Open(path, FileOpenMode::CreateNew))
    return false;
  remover.reset(path);
  // A handle of its own, beside the dump's writer: both share reading and writing, so the
  // open takes nothing from the writer, and the reader sees every byte the writer wrote.
  FileReader dump;
  if (!dump.Open(dump_path_) || !write(&dump, rewrite.get()) || !rewrite->Flush()) {
    LOG(ERROR) << "the new version of " << dump_path_.AsUTF8Unsafe() << " was not written";
    return false;
  }
  // No file may be open for the rename, which takes the new one's name over the dump's: the
  // handles share no deletion.
  dump.Close();
  rewrite->Close();
  if (writer_->is_open())
    writer_->Close();
  const bool replaced = ::MoveFileExW(path.value().c_str(), dump_path_.value().c_str(),
                                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  if (!replaced)
    PLOG(ERROR) << "MoveFileEx " << path.AsUTF8Unsafe();
  else
    remover.release();
  // The dump is held open again until the report is committed, so that no opening of the
  // database meanwhile takes it for a dump left unlisted.
  writer_ = std::make_unique<FileWriter>();
  if (writer_->Open(dump_path_, FileOpenMode::OpenExisting))
    writer_->Seek(0, SEEK_END);
  return replaced;
}

FileWriter* NewCrashReport::CreateAttachment(const std::string& name) {
  if (!IsValidAttachmentName(name)) {
    LOG(ERROR) << "invalid name for attachment " << name;
    return nullptr;
  }
  // Both folders are made, or made anew in place of whatever else stands there.
  const base::FilePath directory = database_->AttachmentsPath(uuid_);
  if (!EnsureDirectory(directory.DirName()) || !EnsureDirectory(directory))
    return nullptr;
  const base::FilePath path = directory.Append(base::UTF8ToWide(name));
  auto writer = std::make_unique<FileWriter>();
  if (!writer->Open(path, FileOpenMode::CreateNew))
    return nullptr;
  FileWriter* result = writer.get();
  attachment_writers_.push_back(std::move(writer));
  auto remover = std::make_unique<ScopedFileRemover>();
  remover->reset(path);
  attachment_removers_.push_back(std::move(remover));
  return result;
}

VolumeRoom::VolumeRoom(FreeBytes free_bytes, Reserve reserve)
    : free_bytes_(std::move(free_bytes)), reserve_(std::move(reserve)) {}

// static
VolumeRoom::FreeBytes VolumeRoom::FreeBytesOf(const base::FilePath& directory) {
  // Asked before every piece of every copy: a volume that cannot tell is logged once.
  auto logged = std::make_shared<std::atomic<bool>>(false);
  return [directory, logged]() -> std::optional<uint64_t> {
    ULARGE_INTEGER available;
    if (!::GetDiskFreeSpaceExW(directory.value().c_str(), &available, nullptr, nullptr)) {
      if (!logged->exchange(true))
        PLOG(ERROR) << "GetDiskFreeSpaceEx " << directory.AsUTF8Unsafe();
      return std::nullopt;
    }
    return available.QuadPart;
  };
}

uint64_t VolumeRoom::Claim(uint64_t want) {
  // Claimed before the free space is asked, so that of two copies that claim at once the
  // later one counts the earlier one's grant. A grant already written is counted twice until
  // it is released: that errs on the side of the reserve.
  const uint64_t others = granted_.fetch_add(want);
  const std::optional<uint64_t> free = free_bytes_();
  uint64_t granted = want;
  if (free) {
    const uint64_t keep = reserve_() + others;
    granted = *free > keep ? std::min(want, *free - keep) : 0;
  }
  granted_.fetch_sub(want - granted);
  return granted;
}

void VolumeRoom::Hold(uint64_t bytes) {
  granted_.fetch_add(bytes);
}

void VolumeRoom::Release(uint64_t granted) {
  granted_.fetch_sub(granted);
}

CopyResult CopyFileContent(FileReaderBase* reader, FileWriterBase* writer, uint64_t max_bytes,
                           WriteRoom* room) {
  CHECK(room);
  // Large pieces: the crashed client waits for its report's attachments to be copied, and
  // under Wine every read and write is a system call of its own.
  constexpr size_t kPiece = size_t{1} << 20;
  const std::unique_ptr<char[]> buffer(
      new char[static_cast<size_t>(std::min<uint64_t>(max_bytes, kPiece))]);
  CopyResult result;
  while (result.copied < max_bytes) {
    const uint64_t want = std::min<uint64_t>(max_bytes - result.copied, kPiece);
    const uint64_t granted = room->Claim(want);
    if (granted == 0) {
      result.end = CopyEnd::kNoRoom;
      return result;
    }
    const FileOperationResult read = reader->Read(buffer.get(), static_cast<size_t>(granted));
    const bool written = read > 0 && writer->Write(buffer.get(), static_cast<size_t>(read));
    room->Release(granted);
    if (read < 0) {
      result.end = CopyEnd::kReadFailed;
      return result;
    }
    if (read == 0) {
      result.end = CopyEnd::kSourceEnded;
      return result;
    }
    if (!written) {
      result.end = CopyEnd::kWriteFailed;
      return result;
    }
    result.copied += static_cast<uint64_t>(read);
    // A file gives less than asked only at its end: the rest of the grant is not asked for
    // again.
    if (static_cast<uint64_t>(read) < granted) {
      result.end = CopyEnd::kSourceEnded;
      return result;
    }
  }
  return result;
}

UploadingReport::UploadingReport(const CrashReport& report) : CrashReport(report) {}

UploadingReport::~UploadingReport() {
  if (database_)
    database_->RecordUploadResult(this, false, std::string());
}

bool UploadingReport::Initialize(const base::FilePath& dump_path, CrashReportDatabase* database) {
  database_ = database;
  const base::FilePath attachments = database->AttachmentsPath(uuid);
  DirectoryReader listing;
  // A report without attachments, the usual kind, has no folder for them: nothing to say.
  if (EntryKindOf(attachments) == EntryKind::kDirectory && listing.Open(attachments)) {
    base::FilePath name;
    while (listing.NextFile(&name) == DirectoryReader::Result::kSuccess) {
      if (IsDirectory(attachments.Append(name), false))
        continue;
      auto reader = std::make_unique<FileReader>();
      if (!reader->Open(attachments.Append(name)))
        continue;
      attachment_map_[name.AsUTF8Unsafe()] = reader.get();
      attachment_readers_.push_back(std::move(reader));
    }
  }
  reader_ = std::make_unique<FileReader>();
  return reader_->Open(dump_path);
}

DatabaseStatus CrashReportDatabase::FinishUpload(std::unique_ptr<const UploadingReport> report,
                                                 const std::string& id) {
  UploadingReport* handle = const_cast<UploadingReport*>(report.get());
  handle->database_ = nullptr;
  return RecordUploadResult(handle, true, id);
}

base::FilePath CrashReportDatabase::AttachmentsPath(const UUID& uuid) {
  return DatabaseDirectory().Append(kAttachmentsDirectory).Append(uuid.ToWString());
}

}  // namespace snagwell
