// File: crash/handler/report_attachments.h
//
// ReportAttachments: the attachment files of one report, taken while the crashed client waits.
// Each regular file of the handler's list is opened and measured, and its attachment is made
// in the new report; then each is copied: at most what the file held when it was opened, and
// all of them together at most the report's bound (in list order, the first ones first),
// each within the room its volume has left above what the report's commit needs and what the
// dumps under way hold (DumpRoom). A file that another process keeps appending to, or a huge
// sparse one, thus costs a bounded copy, and the capture ends. The dump is written after the
// copy, once, with the note of what was cut. Attachments are named as the file system stores
// them (no trailing dots or spaces: "trail." is stored as "trail"), and attachments of one
// stored name get distinct names in the report: the first keeps it, a later one is
// "<stem>-<n><extension>" for the least n from 2 that is no file name of the list and not
// yet given ("log.txt", "log-2.txt").
//
//   DumpRoom::Claim claim = dump_room.ClaimForDump();  // before the capture's turn
//   ... take the snapshot ...
//   claim.Resize(DumpRoom::EstimateDumpBytes(snapshot));
//   ReportAttachments attachments(paths, new_report.get(), kMaxAttachmentBytesPerReport);
//   attachments.Copy(database->AttachmentRoom());
//   annotations[kAttachmentsCutAnnotation] = attachments.CutNote();  // when not empty
//   ... write the dump ...
//   dump_room.DumpWritten(dump_size);
//
// ReportAttachments belongs to one thread (the capture's); DumpRoom is shared (below).

#ifndef CRASH_HANDLER_REPORT_ATTACHMENTS_H_
#define CRASH_HANDLER_REPORT_ATTACHMENTS_H_

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_path.h"

namespace snagwell {

class FileWriter;
class NewCrashReport;
class ProcessSnapshot;
class WriteRoom;

// The most bytes of attachments one report takes (all its attachments together).
inline constexpr uint64_t kMaxAttachmentBytesPerReport = 100 * 1024 * 1024;

// The least room a capture holds for its dump before any dump was written.
inline constexpr uint64_t kDumpRoomFloorBytes = 4 * 1024 * 1024;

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
  // file held when opened, in list order, joined by ", "; empty when none is cut. Before
  // Copy what is taken is the share; after it, what was copied: less than the share when the
  // file shrank since it was opened, the room ran out or a read or write failed. The dump
  // is written after Copy, with this note.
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

// The room the dumps of captures under way hold in the room that attachment copies share, so
// that a dump comes before every attachment: its own report's and those of the captures
// running alongside. A capture claims its dump's room before it waits for its turn and holds
// it until its dump is written; attachments are copied only above what the claims hold, and
// a claim holds its whole size whatever is free, so that while the dumps under way need
// more than the disk has, no attachment takes any of it. A dump's size is known only once it
// is written: a claim is first the largest dump written so far, at least
// kDumpRoomFloorBytes, and once the capture has its snapshot, before any attachment of it is
// copied, what that snapshot's dump can take at most (EstimateDumpBytes). Beyond the claims,
// the room of one more dump of the largest size written so far stays held, for a crash not
// yet reported (a client a little late among many crashing at once). A claim is no
// condition of the dump, which is written whatever the room.
//
// Thread-safe: captures claim at once.
class DumpRoom {
 public:
  // Holds its bytes of the room until destroyed.
  class Claim {
   public:
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&&) = delete;
    ~Claim();
    uint64_t held() const { return held_; }
    // Holds `bytes` in place of what it held.
    void Resize(uint64_t bytes);

   private:
    friend class DumpRoom;
    Claim(WriteRoom* room, uint64_t held) : room_(room), held_(held) {}
    WriteRoom* room_;
    uint64_t held_;
  };

  explicit DumpRoom(WriteRoom* room) : room_(room) {}
  DumpRoom(const DumpRoom&) = delete;
  DumpRoom& operator=(const DumpRoom&) = delete;
  // Gives back the room held for a crash not yet reported.
  ~DumpRoom();

  // Holds the room of one dump (the estimate above) until the claim goes.
  Claim ClaimForDump();
  // Records the size of a dump written, for the estimate of later claims and the room held
  // for a crash not yet reported.
  void DumpWritten(uint64_t bytes);

  // At least the bytes the dump of `snapshot` takes: the memory it captures (stacks, extra
  // memory, the modules' streams), the records of its threads, modules, memory map regions
  // and handles at a generous size each, and a mebibyte for the rest.
  static uint64_t EstimateDumpBytes(const ProcessSnapshot& snapshot);

 private:
  WriteRoom* room_;
  std::atomic<uint64_t> largest_{0};
};

}  // namespace snagwell

#endif  // CRASH_HANDLER_REPORT_ATTACHMENTS_H_
