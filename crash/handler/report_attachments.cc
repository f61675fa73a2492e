#include "crash/handler/report_attachments.h"

#include <algorithm>
#include <utility>

#include "base/files/file_kind.h"
#include "base/logging.h"
#include "crash/client/crash_report_database.h"
#include "crash/util/file/file_reader.h"

namespace snagwell {

ReportAttachments::ReportAttachments(const std::vector<base::FilePath>& paths,
                                     NewCrashReport* report, uint64_t budget) {
  for (const base::FilePath& path : paths) {
    // Only a regular file is read: a device ("COM1") or a FIFO could keep the copy waiting
    // for ever, a host device such as Wine's Z:\dev\zero never ends, and a directory has
    // nothing to copy.
    base::FileKind kind = base::FileKind::kMissing;
    base::File file = base::OpenRegularFile(
        path, base::File::FLAG_OPEN_EXISTING | base::File::FLAG_SHARE_DELETE, &kind);
    if (kind != base::FileKind::kMissing && kind != base::FileKind::kRegular) {
      LOG(ERROR) << "attachment " << path.AsUTF8Unsafe() << " is " << base::DescribeFileKind(kind)
                 << ", not a file, skipping";
      continue;
    }
    if (!file.IsValid()) {
      PLOG(ERROR) << "attachment " << path.AsUTF8Unsafe() << " couldn't be opened, skipping";
      continue;
    }
    // What the file holds now is all that is read of it: what is appended later is not.
    const int64_t length = file.GetLength();
    if (length < 0) {
      PLOG(ERROR) << "attachment " << path.AsUTF8Unsafe() << " has no size, skipping";
      continue;
    }
    Attachment attachment;
    attachment.name = path.BaseName().AsUTF8Unsafe();
    attachment.writer = report->CreateAttachment(attachment.name);
    if (!attachment.writer) {
      LOG(ERROR) << "attachment " << attachment.name << " couldn't be created, skipping";
      continue;
    }
    attachment.file = std::move(file);
    attachment.size = static_cast<uint64_t>(length);
    attachment.share = std::min(attachment.size, budget);
    budget -= attachment.share;
    if (attachment.share < attachment.size) {
      LOG(WARNING) << "attachment " << attachment.name << " cut to " << attachment.share << " of "
                   << attachment.size << " bytes, the report's bound";
    }
    attachments_.push_back(std::move(attachment));
  }
}

ReportAttachments::~ReportAttachments() = default;

std::string ReportAttachments::CutNote() const {
  std::string note;
  for (const Attachment& attachment : attachments_) {
    if (attachment.share == attachment.size)
      continue;
    if (!note.empty())
      note += ", ";
    note += attachment.name + " (" + std::to_string(attachment.share) + " of " +
            std::to_string(attachment.size) + " bytes)";
  }
  return note;
}

void ReportAttachments::Copy() {
  for (Attachment& attachment : attachments_) {
    BorrowedFileReader reader(attachment.file.GetPlatformFile());
    if (!CopyFileContent(&reader, attachment.writer, attachment.share))
      LOG(ERROR) << "attachment " << attachment.name << " couldn't be copied whole";
    attachment.file.Close();
  }
}

}  // namespace snagwell
