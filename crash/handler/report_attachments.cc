#include "crash/handler/report_attachments.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/check.h"
#include "base/files/file_kind.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "crash/client/crash_report_database.h"
#include "crash/util/file/file_reader.h"

namespace snagwell {

namespace {

// Names as the file system compares them: attachment names are ASCII (AcceptedName), and
// "LOG.txt" and "log.txt" name one file.
std::string Folded(std::string name) {
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

// `name` as the file system stores it: without the dots and spaces it ends with ("log." and
// "log " are stored as "log").
std::string StoredName(std::string name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' '))
    name.pop_back();
  return name;
}

// `name` (UTF-8) with each character the report refuses in a name (any but [A-Za-z0-9_.-])
// made "_": "setup (1).log" is "setup__1_.log", "\xC3\xA9.log" ("e" with an accent) "_.log".
std::string AcceptedName(const std::string& name) {
  std::string accepted;
  accepted.reserve(name.size());
  for (const char c : name) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) == 0x80)
      continue;  // The rest of a character already made "_".
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    accepted += ok ? c : '_';
  }
  return accepted;
}

// The name an attachment of `path` takes before it is made distinct: its last component as
// stored, in the characters the report takes, and "_" before a device's name, which the
// report would open as the device. (A path named like a device, "C:\logs\nul.txt", opens the
// device itself, so its attachment is skipped as no regular file before it gets here.)
std::string AttachmentName(const base::FilePath& path) {
  const std::string name = AcceptedName(StoredName(path.BaseName().AsUTF8Unsafe()));
  return base::IsDeviceNameComponent(base::UTF8ToWide(name)) ? "_" + name : name;
}

// `name`, or when an earlier attachment has it, "<stem>-<n><extension>" for the least n from
// 2 that is none of `listed` (every file name of the list) and none of `given`.
std::string DistinctName(const std::string& name, const std::set<std::string>& listed,
                         const std::set<std::string>& given) {
  if (!given.count(Folded(name)))
    return name;
  const size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string::npos && dot > 0;
  const std::string stem = has_extension ? name.substr(0, dot) : name;
  const std::string extension = has_extension ? name.substr(dot) : std::string();
  for (size_t n = 2;; ++n) {
    const std::string candidate = stem + "-" + std::to_string(n) + extension;
    const std::string folded = Folded(candidate);
    if (!listed.count(folded) && !given.count(folded))
      return candidate;
  }
}

}  // namespace

ReportAttachments::ReportAttachments(const std::vector<base::FilePath>& paths,
                                     NewCrashReport* report, uint64_t budget) {
  std::set<std::string> listed;
  for (const base::FilePath& path : paths)
    listed.insert(Folded(AttachmentName(path)));
  std::set<std::string> given;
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
    const std::string stored = AttachmentName(path);
    if (stored.empty()) {
      LOG(ERROR) << "attachment " << path.AsUTF8Unsafe() << " has no file name, skipping";
      continue;
    }
    attachment.name = DistinctName(stored, listed, given);
    attachment.writer = report->CreateAttachment(attachment.name);
    if (!attachment.writer) {
      LOG(ERROR) << "attachment " << attachment.name << " couldn't be created, skipping";
      continue;
    }
    given.insert(Folded(attachment.name));
    if (attachment.name != stored) {
      LOG(WARNING) << "attachment " << path.AsUTF8Unsafe() << " attached as " << attachment.name
                   << ", an earlier one has its name";
    } else if (path.BaseName().AsUTF8Unsafe() != stored) {
      LOG(WARNING) << "attachment " << path.AsUTF8Unsafe() << " attached as " << stored;
    }
    attachment.file = std::move(file);
    attachment.size = static_cast<uint64_t>(length);
    attachment.share = std::min(attachment.size, budget);
    attachment.taken = attachment.share;
    budget -= attachment.share;
    if (attachment.share < attachment.size) {
      LOG(WARNING) << "attachment " << attachment.name << " cut to " << attachment.share << " of "
                   << attachment.size << " bytes, the report's bound";
    }
    attachments_.push_back(std::move(attachment));
  }
}

ReportAttachments::~ReportAttachments() {
  // Reservations of a capture that ended before its copy.
  for (const Attachment& attachment : attachments_) {
    if (attachment.reserved)
      room_->Release(attachment.reserved);
  }
}

std::string ReportAttachments::CutNote() const {
  std::string note;
  for (const Attachment& attachment : attachments_) {
    if (attachment.taken == attachment.size)
      continue;
    if (!note.empty())
      note += ", ";
    note += attachment.name + " (" + std::to_string(attachment.taken) + " of " +
            std::to_string(attachment.size) + " bytes)";
  }
  return note;
}

uint64_t ReportAttachments::MaxCutNoteBytes() const {
  // ", ", " (", " of ", " bytes)" and two numbers of at most 20 digits.
  constexpr uint64_t kAroundTheName = 2 + 2 + 4 + 7 + 2 * 20;
  uint64_t bytes = 0;
  for (const Attachment& attachment : attachments_)
    bytes += attachment.name.size() + kAroundTheName;
  return bytes;
}

void ReportAttachments::Reserve(WriteRoom* room) {
  CHECK(!room_);
  room_ = room;
  for (Attachment& attachment : attachments_) {
    attachment.reserved = attachment.share ? room->Claim(attachment.share) : 0;
    attachment.taken = attachment.reserved;
    if (attachment.reserved < attachment.share) {
      LOG(ERROR) << "attachment " << attachment.name << " cut to " << attachment.reserved << " of "
                 << attachment.size << " bytes, the disk's free space";
    }
  }
}

namespace {

// What one attachment's reservation grants its copy, piece by piece: each piece written or
// abandoned goes back to the volume's room (where it is now counted as written or free).
class Reservation final : public WriteRoom {
 public:
  Reservation(WriteRoom* room, uint64_t reserved) : room_(room), left_(reserved) {}
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation() override {
    if (left_)
      room_->Release(left_);
  }

  uint64_t left() const { return left_; }

  uint64_t Claim(uint64_t want) override {
    const uint64_t granted = std::min(want, left_);
    left_ -= granted;
    return granted;
  }
  void Hold(uint64_t) override { NOTREACHED(); }
  void Release(uint64_t granted) override { room_->Release(granted); }

 private:
  WriteRoom* const room_;
  uint64_t left_;
};

}  // namespace

void ReportAttachments::Copy() {
  CHECK(room_ || attachments_.empty());
  for (Attachment& attachment : attachments_) {
    CopyResult result;
    if (attachment.reserved) {
      Reservation reservation(room_, attachment.reserved);
      attachment.reserved = 0;
      BorrowedFileReader reader(attachment.file.GetPlatformFile());
      result = CopyFileContent(&reader, attachment.writer, reservation.left(), &reservation);
    }
    attachment.taken = result.copied;
    attachment.file.Close();
    switch (result.end) {
      case CopyEnd::kWhole:
      case CopyEnd::kNoRoom:  // Only at the end of the reservation, logged by Reserve.
        break;
      case CopyEnd::kSourceEnded:
        LOG(WARNING) << "attachment " << attachment.name << " ended at " << result.copied << " of "
                     << attachment.size << " bytes, cut shorter since it was opened";
        break;
      case CopyEnd::kReadFailed:
      case CopyEnd::kWriteFailed:
        LOG(ERROR) << "attachment " << attachment.name << " couldn't be copied whole ("
                   << result.copied << " of " << attachment.size << " bytes)";
        break;
    }
  }
}

}  // namespace snagwell
