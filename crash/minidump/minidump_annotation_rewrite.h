// File: crash/minidump/minidump_annotation_rewrite.h
//
// MinidumpProcessAnnotationRewrite: a new version of a minidump that this library wrote, in
// which one of the process's simple annotations is set, made from the dump's own bytes alone.
// The crash handler notes with it what it did after a dump was written (the attachments it
// cut short), when the crashed process may already have run on: a dump taken anew from the
// process would no longer show the crash.
//
// Layout of the new version: the dump's bytes unchanged but for the location of the process's
// simple annotations in the library's own information record, which points past them, at a
// new simple string dictionary laid out as the writer lays one out (4-byte aligned, the entry
// pairs in key order, then each key and value string): the old annotations with `key` set to
// `value`. The old dictionary stays in the file, unreferenced. Every stream, thread, module,
// memory range and every other annotation therefore reads back as it was.
//
//   MinidumpProcessAnnotationRewrite rewrite;
//   if (!rewrite.Initialize(&dump_reader, "attachments-cut", "log.txt")) return false;
//   uint64_t bytes = rewrite.Size();  // exactly what Write writes
//   if (!rewrite.Write(&dump_reader, &new_file)) return false;
//
// Bad input: Initialize reads the header, the stream directory, the information record and
// the old dictionary, checking each against the file's size before it reads or allocates,
// and pulls no more bytes from the file in all than the file holds (a dump this library wrote
// holds each of them once); the rest of the dump is copied by Write a bounded piece at a time.
//
// One thread at a time. Write may be called more than once; each call writes the same bytes.

#ifndef CRASH_MINIDUMP_MINIDUMP_ANNOTATION_REWRITE_H_
#define CRASH_MINIDUMP_MINIDUMP_ANNOTATION_REWRITE_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "crash/util/file/file_reader.h"
#include "crash/util/file/file_writer.h"

namespace snagwell {

namespace internal {
class CopiedMinidumpWriter;
}  // namespace internal

// A new version of a minidump this library wrote, in which the process's simple annotation
// `key` is `value` (added, or replacing the one there); the rest of the dump is the same.
class MinidumpProcessAnnotationRewrite {
 public:
  MinidumpProcessAnnotationRewrite();
  MinidumpProcessAnnotationRewrite(const MinidumpProcessAnnotationRewrite&) = delete;
  MinidumpProcessAnnotationRewrite& operator=(const MinidumpProcessAnnotationRewrite&) = delete;
  ~MinidumpProcessAnnotationRewrite();

  // Reads `dump`'s header, stream directory and the library's own information stream and its
  // process simple annotations, and lays out the new version. False (logged) for a file that
  // is no such minidump (no signature, another version, no information stream or two, a
  // record of an unknown version or size) or whose records lie outside it, and when the new
  // version's offsets would not fit the format's 32 bits.
  bool Initialize(FileReaderBase* dump, const std::string& key, const std::string& value);

  // The exact bytes Write writes; 0 before a successful Initialize.
  uint64_t Size() const;

  // Writes the new version into `out` (positioned at 0), reading the dump's bytes from `dump`
  // (the dump Initialize read, unchanged since). False (logged) when a read or write fails,
  // when the dump is shorter now, or when its header or annotations' location changed;
  // what was written stays in `out`.
  bool Write(FileReaderBase* dump, FileWriterBase* out) const;

 private:
  std::unique_ptr<internal::CopiedMinidumpWriter> root_;
  uint64_t size_ = 0;
};

}  // namespace snagwell

#endif  // CRASH_MINIDUMP_MINIDUMP_ANNOTATION_REWRITE_H_
