// File: crash/handler/report_attachments.h
//
// ReportAttachments: the attachment files of one report, taken while the crashed client waits.
// Each regular file of the handler's list is opened and measured, and its attachment is made
// in the new report. Before the dump is written, each attachment's room is reserved (Reserve):
// at most what the file held when it was opened, all of them together at most the report's
// bound (in list order, the first ones first), each within what its volume has left above
// the report's commit and the dumps' shares (DumpRoom), so that what the copy will cut is
// known and the dump is written once with its note. After the dump, each attachment is copied
// within its reservation (Copy). A file that another process keeps appending to, or a huge
// sparse one, thus costs a bounded copy, and the capture ends.
//
// Attachments are named as the file system stores them (no trailing dots or spaces: "trail."
// is stored as "trail"), with each character the report refuses in a name (any but
// [A-Za-z0-9_.-]) made "_" ("setup (1).log" is attached as "setup__1_.log"); attachments of
// one name get distinct names in the report: the first keeps it, a later one is
// "<stem>-<n><extension>" for the least n from 2 that is no name of the list and not yet
// given ("log.txt", "log-2.txt").
//
//   ReportAttachments attachments(paths, new_report.get(), kMaxAttachmentBytesPerReport);
//   attachments.Reserve(database->AttachmentRoom());
//   std::string planned = attachments.CutNote();  // written into the dump
//   ... write the dump ...
//   attachments.Copy();
//   if (attachments.CutNote() != planned) ... the dump is rewritten with the new note ...
//
// ReportAttachments belongs to one thread (the capture's).

#ifndef CRASH_HANDLER_REPORT_ATTACHMENTS_H_
#define CRASH_HANDLER_REPORT_ATTACHMENTS_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_path.h"

namespace snagwell {

class FileWriter;
class NewCrashReport;
class WriteRoom;

// The most bytes of attachments one report takes (all its attachments together).
inline constexpr uint64_t kMaxAttachmentBytesPerReport = 100 * 1024 * 1024;

// The process annotation of a report whose attachments were cut: CutNote's text.
inline constexpr char kAttachmentsCutAnnotation[] = "attachments-cut";

class ReportAttachments {
 public:
  // Opens each of `paths` that is a regular file (anything else, or a file that cannot be
  // opened, is skipped with an error message), notes its size then, and creates its attachment
  // in `report`, named by the path's last component as stored (made distinct, above). Each
  // attachment's share is its size, or what is left of `budget` when that is less.
  ReportAttachments(const std::vector<base::FilePath>& paths, NewCrashReport* report,
                    uint64_t budget);
  ReportAttachments(const ReportAttachments&) = delete;
  ReportAttachments& operator=(const ReportAttachments&) = delete;
  ~ReportAttachments();

  // "<name> (<taken> of <size> bytes)" for each attachment of which less is taken than its
  // file held when opened, in list order, joined by ", "; empty when none is cut. Until
  // Reserve what is taken is the share of the report's bound; from Reserve to Copy, what is
  // reserved; after Copy, what was copied: less than reserved when the file shrank since it
  // was opened or a read or write failed.
  std::string CutNote() const;

  // The most bytes CutNote can hold, whatever Reserve and Copy leave.
  uint64_t MaxCutNoteBytes() const;

  // Reserves each attachment's share in `room`, in list order, each as much of it as the room
  // grants (a share cut short is logged). The room must outlive Copy.
  void Reserve(WriteRoom* room);

  // Copies what Reserve reserved of each attachment, gives back what is left of the
  // reservations, and closes the files.
  void Copy();

 private:
  struct Attachment {
    base::File file;
    FileWriter* writer = nullptr;  // Owned by the report.
    std::string name;
    uint64_t size = 0;      // What the file held when it was opened.
    uint64_t share = 0;     // Its part of the report's bound.
    uint64_t reserved = 0;  // What the room granted of the share.
    uint64_t taken = 0;     // The share, then what is reserved, then what was copied.
  };
  std::vector<Attachment> attachments_;
  WriteRoom* room_ = nullptr;  // Where the reservations are held, once made.
};

}  // namespace snagwell

#endif  // CRASH_HANDLER_REPORT_ATTACHMENTS_H_
