// File: crash/minidump/minidump_writable.h
//
// MinidumpWritable: one piece of a minidump file (a record, a string, a block of captured
// memory) that knows its size and alignment, places its children after itself and fills the
// file offsets (RVAs) and locations that other records hold of it. A tree of writables is
// written in fixed passes: freeze (contents and counts fixed), offset assignment (early
// phase, then late phase for captured memory), then one front-to-back write. The first two
// are the layout, done once (LayOut); each object then writes exactly the bytes it was laid
// out with, so the layout's total is the dump's size.
// MinidumpStreamWriter is the base of every stream, whose directory entry it fills.
//
//   MinidumpFileWriter writer;            // the root
//   writer.InitializeFromSnapshot(&snapshot);
//   writer.WriteEverything(&file_writer);
//
// A tree is built and written on one thread, once.

#ifndef CRASH_MINIDUMP_MINIDUMP_WRITABLE_H_
#define CRASH_MINIDUMP_MINIDUMP_WRITABLE_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "crash/minidump/minidump_format.h"
#include "crash/util/file/file_writer.h"

namespace snagwell {

class MinidumpWritable {
 public:
  enum class Phase { kEarly, kLate };
  enum class State { kMutable = 0, kFrozen = 1, kWritable = 2, kWritten = 3 };

  MinidumpWritable(const MinidumpWritable&) = delete;
  MinidumpWritable& operator=(const MinidumpWritable&) = delete;
  virtual ~MinidumpWritable();

  // All passes over this object and its descendants, writing from the writer's current
  // position as offset 0; the layout is reused when LayOut already fixed it. False at the
  // first failure (also an object writing other than its laid-out size); what was written
  // stays, and never goes past the layout's total.
  virtual bool WriteEverything(FileWriterBase* file_writer);

  // The field receives this object's offset (32-bit RVA, 64-bit RVA), or its size and
  // offset (location), when offsets are assigned. The field must outlive the assignment.
  void RegisterRva(RVA* rva);
  void RegisterRva64(RVA64* rva);
  void RegisterLocationDescriptor(MinidumpLocationDescriptor* location);

  State state() const { return state_; }

 protected:
  MinidumpWritable();

  // Freezes this object and its descendants and assigns the offsets of both phases, once;
  // `*bytes` receives the bytes WriteEverything will write. A second call gives the same
  // total; false (logged) when the layout fails, then and on every later call.
  bool LayOut(uint64_t* bytes);

  // Fixes contents and counts; children first, in order. False at the first failure.
  virtual bool Freeze();
  // Bytes this object itself writes.
  virtual size_t SizeOfObject() = 0;
  virtual size_t Alignment() { return 4; }
  virtual std::vector<MinidumpWritable*> Children() { return {}; }
  virtual Phase WritePhase() { return Phase::kEarly; }
  // Called with the object's final offset.
  virtual bool WillWriteAtOffsetImpl(uint64_t /*offset*/) { return true; }
  virtual bool WriteObject(FileWriterBase* file_writer) = 0;

 private:
  // Assigns offsets to this object and its descendants of `phase` from `offset`, appending
  // them to `sequence`; the bytes they take, or -1 after logging.
  int64_t AssignOffsets(Phase phase, uint64_t offset, std::vector<MinidumpWritable*>* sequence);

  std::vector<RVA*> registered_rvas_;
  std::vector<RVA64*> registered_rva64s_;
  std::vector<MinidumpLocationDescriptor*> registered_locations_;
  size_t leading_padding_ = 0;
  // SizeOfObject() when the offsets were assigned: what WriteObject must write.
  size_t laid_out_size_ = 0;
  State state_ = State::kMutable;

  // Of the object LayOut ran on: the objects in write order and their total bytes.
  enum class Layout { kNone, kDone, kFailed };
  Layout layout_ = Layout::kNone;
  std::vector<MinidumpWritable*> sequence_;
  uint64_t laid_out_bytes_ = 0;
};

class MinidumpStreamWriter : public MinidumpWritable {
 public:
  ~MinidumpStreamWriter() override;

  virtual uint32_t StreamType() const = 0;
  const MinidumpDirectory* DirectoryListEntry() const { return &directory_entry_; }

 protected:
  MinidumpStreamWriter();
  bool Freeze() override;

 private:
  MinidumpDirectory directory_entry_ = {};
};

}  // namespace snagwell

#endif  // CRASH_MINIDUMP_MINIDUMP_WRITABLE_H_
