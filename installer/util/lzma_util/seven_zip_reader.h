// SevenZipReader: reads a 7z archive from an open File and hands every entry, in archive
// order, to a Delegate that says where each file's bytes go. The decoding is the 7zip package's;
// this layer feeds it the file, decodes solid blocks once through a memory-mapped scratch
// file that the delegate provides, checks CRCs, tells an encrypted header apart from an
// unsupported method, and turns in-page faults on mapped memory into per-entry results.
//
//   std::unique_ptr<SevenZipReader> reader =
//       SevenZipReader::Create(std::move(archive), delegate);  // null: OnOpenFailed was told
//   if (reader) reader->Extract();
//
// Thread-safety: a reader and its delegate are used on one thread.

#ifndef INSTALLER_UTIL_LZMA_UTIL_SEVEN_ZIP_READER_H_
#define INSTALLER_UTIL_LZMA_UTIL_SEVEN_ZIP_READER_H_

#include <cstdint>
#include <memory>
#include <span>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/time/time.h"

namespace installer {

// The outcome of opening the archive or of decoding one entry.
enum class SevenZipResult {
  kOtherFault = 0,  // An in-page fault with a status outside the device errors.
  kOk = 1,
  kOutOfMemory = 2,
  kChecksumMismatch = 3,  // The SDK's CRC error, or a decoded file's CRC differs.
  kScratchMapFailed = 4,  // Mapping the scratch file for a solid block failed.
  kCorruptArchive = 5,    // Malformed data, inconsistent sizes, other SDK codes.
  kReadFailure = 6,       // A read or write failure, or an in-page fault of a device.
  kNoSpace = 7,           // An in-page fault with the status disk full.
  kUnnamedEntry = 8,      // An entry whose name is empty.
  kUnsupportedMethod = 9,
  kEncryptedHeader = 10,  // (Open only) the archive's header is encrypted.
};

// One entry as the delegate sees it.
struct EntryInfo {
  // The entry's name in the archive, separators as stored.
  base::FilePath file_path;
  // Unpacked size; 0 for an empty file.
  uint64_t file_size = 0;
  // The entry's modification time, or the null Time when the archive defines none.
  base::Time last_modified_time;
  // True for a file that shares its folder with others: the reader copies it out of its
  // scratch mapping and so can take its output in pieces (see Delegate::OnFileEntry).
  bool output_in_pieces = false;
};

class SevenZipReader {
 public:
  // Receives the archive's entries. Must outlive the reader.
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // Opening the archive failed with `result` (never kOk).
    virtual void OnOpenFailed(SevenZipResult result) = 0;
    // An open, readable and writable file that the reader may grow and map; asked for at
    // most once per reader.
    virtual base::File RequestScratchFile() = 0;
    // Prepares the output of a file entry: stores a writable span of exactly
    // `entry.file_size` bytes in `*output`. When `entry.output_in_pieces` is set the span may
    // instead be shorter (but not empty): the reader fills it and asks for the next one with
    // OnFileOutputFull until the file is complete. False skips decoding and stops the walk.
    virtual bool OnFileEntry(const EntryInfo& entry, std::span<uint8_t>* output) = 0;
    // The span last handed out is full and more of the file follows: stores the next span,
    // not empty and no longer than what remains of the file, in `*output`. False stops the
    // walk at once (the entry then gets no OnFileEntryDone). Only called on a delegate that
    // hands out spans shorter than the file.
    virtual bool OnFileOutputFull(std::span<uint8_t>* output);
    // A directory entry. False stops the walk.
    virtual bool OnDirectoryEntry(const EntryInfo& entry) = 0;
    // The file entry's bytes are in the span (`result` kOk) or decoding failed with
    // `result`. False stops the walk.
    virtual bool OnFileEntryDone(SevenZipResult result, const EntryInfo& entry) = 0;
  };

  // Opens the archive in `archive_file`. On failure tells `delegate` through OnOpenFailed,
  // closes the file and returns null.
  static std::unique_ptr<SevenZipReader> Create(base::File archive_file, Delegate& delegate);

  SevenZipReader(const SevenZipReader&) = delete;
  SevenZipReader& operator=(const SevenZipReader&) = delete;
  ~SevenZipReader();

  // Walks every entry once, in archive order; stops after a delegate call returns false.
  void Extract();

  class State;

 private:
  explicit SevenZipReader(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_LZMA_UTIL_SEVEN_ZIP_READER_H_
