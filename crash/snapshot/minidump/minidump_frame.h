// File: crash/snapshot/minidump/minidump_frame.h
//
// CheckMinidumpFrame: the minidump reader's last check of a dump it read, as far as its
// frame goes: the header, the stream directory, every stream, and every range that the
// thread list, the memory list and the exception stream locate, all inside the file. The
// reader (ProcessSnapshotMinidump) refuses a dump whose frame is neither whole nor empty.
//
//   snagwell::BorrowedFileReader reader(file);
//   if (CheckMinidumpFrame(&reader, size) == MinidumpFrame::kWhole) { /* readable */ }
//
// Thread-safety: stateless; the reader is the caller's.

#ifndef CRASH_SNAPSHOT_MINIDUMP_MINIDUMP_FRAME_H_
#define CRASH_SNAPSHOT_MINIDUMP_MINIDUMP_FRAME_H_

#include <stdint.h>

#include <string>

#include "crash/util/file/file_reader.h"

namespace snagwell {

// What a minidump's frame is.
//   kUnsigned: shorter than 4 bytes or without the signature "MDMP" at its start; the writer
//     puts the signature in last, so its writer never finished it.
//   kBroken: signed, but not readable: shorter than the 32-byte header, a version other than
//     0xA793, a stream type listed twice, a stream directory or a stream
//     that lies past the end of the file, a thread list whose size is not its count's, a memory
//     list too short for its count, a thread's stack or context, a memory range or the exception's
//     context that lies past the end of the file, or an exception stream shorter than its fixed
//     part.
//   kUnreadable: the file could not be read where its size says it holds bytes.
//   kEmpty: a whole header that lists no stream: the reader reads it as an empty process,
//     but it holds nothing of a crash, so it is no report.
//   kWhole: none of these.
enum class MinidumpFrame { kUnsigned, kBroken, kUnreadable, kEmpty, kWhole };

// Judges the dump that `reader` reads, `file_size` bytes long, from its start; `why`, when
// given, gets what makes a dump that is not whole so. Reads a bounded chunk at a time and
// only where the file reaches.
MinidumpFrame CheckMinidumpFrame(FileReaderBase* reader, uint64_t file_size,
                                 std::string* why = nullptr);

}  // namespace snagwell

#endif  // CRASH_SNAPSHOT_MINIDUMP_MINIDUMP_FRAME_H_
