// File: crash/handler/report_attachments.h
//
// ReportAttachments: the attachment files of one report, taken while the crashed client waits.
// Each regular file of the handler's list is opened and measured, and its attachment is made
// in the new report, before the dump is written, so that the dump can say which attachments
// are cut; after the dump each is copied: at most what the file held when it was opened, and
// all of them together at most the report's bound (in list order, the first ones first),
// each within the room its volume has left above what the report's commit needs. A file that
// another process keeps appending to, or a huge sparse one, thus costs a bounded copy, and the
// capture ends. Attachments of the same file name get distinct names in the report: the
// first keeps it, a later one is "<stem>-<n><extension>" for the least n from 2 that is
// no file name of the list and not yet given ("log.txt", "log-2.txt").
//
//   ReportAttachments attachments(paths, new_report.get(), kMaxAttachmentBytesPerReport);
//   annotations[kAttachmentsCutAnnotation] = attachments.CutNote();  // when not empty
//   ... write the dump ...
//   attachments.Copy(database->AttachmentRoom());
//   if (attachments.CutNote() differs) ... write the dump again with it ...
//
// One thread (the capture's).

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
  // in `report`, named by the path's last component (made distinct, above). Each attachment's
  // share is its size, or what is left of `budget` when that is less.
  ReportAttachments(const std::vector<base::FilePath>& paths, NewCrashReport* report,
                    uint64_t budget);
  ReportAttachments(const ReportAttachments&) = delete;
  ReportAttachments& operator=(const ReportAttachments&) = delete;
  ~ReportAttachments();

  // "<name> (<taken> of <size> bytes)" for each attachment of which less is taken than its
  // file held when opened, in list order, joined by ", "; empty when none is cut. Before
  // Copy what is taken is the share; after it, what was copied: less than the share when the
  // file shrank since it was opened, the room ran out or a read or write failed.
  std::string CutNote() const;

  // Copies each attachment's share, each piece within what `room` grants, and closes the
  // files.
  void Copy(WriteRoom* room);

 private:
  struct Attachment {
    base::File file;
    FileWriter* writer = nullptr;  // Owned by the report.
    std::string name;
    uint64_t size = 0;   // What the file held when it was opened.
    uint64_t share = 0;  // What is to be copied of it.
    uint64_t taken = 0;  // The share until copied, then what was copied.
  };
  std::vector<Attachment> attachments_;
};

}  // namespace snagwell

#endif  // CRASH_HANDLER_REPORT_ATTACHMENTS_H_
