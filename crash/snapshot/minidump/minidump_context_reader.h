// File: crash/snapshot/minidump/minidump_context_reader.h
//
// MinidumpContextReader: turns the raw register record of a minidump thread or exception
// back into the snapshot's CPUContext, the inverse of the minidump context writers. It owns
// the register storage the CPUContext points to. x86 (716-byte CONTEXT, flag 0x00010000) and
// x86-64 (1232-byte CONTEXT, flag 0x00100000 at offset 48) are read; the snapshot's
// CPUContext has no register records for other architectures, so their contexts (and
// contexts of an unknown architecture) read as architecture 0 without registers.
//
// One thread.

#ifndef CRASH_SNAPSHOT_MINIDUMP_MINIDUMP_CONTEXT_READER_H_
#define CRASH_SNAPSHOT_MINIDUMP_MINIDUMP_CONTEXT_READER_H_

#include <stdint.h>

#include <vector>

#include "crash/snapshot/cpu_context.h"

namespace snagwell {

class MinidumpContextReader {
 public:
  MinidumpContextReader();
  MinidumpContextReader(const MinidumpContextReader&) = delete;
  MinidumpContextReader& operator=(const MinidumpContextReader&) = delete;
  ~MinidumpContextReader();

  // No bytes: architecture 0, true. Otherwise false (silently) when the record is shorter
  // than the architecture's CONTEXT or lacks its flag bit.
  bool Initialize(CPUArchitecture architecture, const std::vector<uint8_t>& bytes);

  const CPUContext* Get() const { return &context_; }

 private:
  CPUContext context_;
  CPUContextX86 x86_;
  CPUContextX86_64 x86_64_;
};

}  // namespace snagwell

#endif  // CRASH_SNAPSHOT_MINIDUMP_MINIDUMP_CONTEXT_READER_H_
