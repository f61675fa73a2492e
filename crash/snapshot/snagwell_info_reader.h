// SnagwellInfoReader: reads and validates the library-info record of a module of another
// process through a bounded window of its memory, for the module snapshot, the client
// options merge and the annotations reader. The record's layout (40 or 56 bytes) follows
// the window's width; at most that many bytes are read, and the fields a shorter record
// lacks read as zero.
//
//   snagwell::SnagwellInfoReader reader;
//   if (reader.Initialize(module_range, section_address))
//     cap = reader.IndirectMemoryCap();
//
// One thread at a time.

#ifndef CRASH_SNAPSHOT_SNAGWELL_INFO_READER_H_
#define CRASH_SNAPSHOT_SNAGWELL_INFO_READER_H_

#include <stdint.h>

#include <memory>

#include "crash/client/snagwell_info.h"
#include "crash/util/process/process_memory_range.h"

namespace snagwell {

class SnagwellInfoReader {
 public:
  SnagwellInfoReader();
  SnagwellInfoReader(const SnagwellInfoReader&) = delete;
  SnagwellInfoReader& operator=(const SnagwellInfoReader&) = delete;
  ~SnagwellInfoReader();

  // Reads the record at `address` through `memory` (a read outside it fails). The record
  // read before is replaced only on success.
  bool Initialize(const ProcessMemoryRange* memory, uint64_t address);

  // Valid after a successful Initialize.
  TriState CaptureOnCrash() const;
  TriState ReservedOption() const;
  TriState GatherIndirectMemory() const;
  uint32_t IndirectMemoryCap() const;
  uint64_t ExtraMemoryRangesAddress() const;
  uint64_t SimpleAnnotationsAddress() const;
  uint64_t UserDataMinidumpStreamHeadAddress() const;
  uint64_t AnnotationsListAddress() const;

 private:
  struct Container;

  std::unique_ptr<Container> container_;
  bool is_64_bit_ = true;
};

}  // namespace snagwell

#endif  // CRASH_SNAPSHOT_SNAGWELL_INFO_READER_H_
