/*
 * Sorts a minidump file's framing into whole, empty, unsigned, broken or unreadable, with a short
 * reason. It checks the header, the stream directory, and the location descriptors of the thread,
 * memory and exception streams against the file size. Check runs these steps in order and returns
 * at the first problem, so the reason names only the earliest one found. The directory is read in
 * chunks of 1024 entries and lists in chunks of 256, which caps buffer size whatever counts the
 * file claims. No stream contents are decoded beyond the locations they point to.
 */
#include "crash/snapshot/minidump/minidump_frame.h"

#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "crash/util/misc/minidump_layout.h"

namespace snagwell {

namespace {

// A judgement and, for a dump that is not whole, what makes it so.
struct Verdict {
  MinidumpFrame frame;
  const char* why;
};

constexpr Verdict kWhole = {MinidumpFrame::kWhole, ""};

bool Inside(const MinidumpLocationDescriptor& location, uint64_t file_size) {
  // The sum is formed in 64 bits, so a large RVA plus size cannot wrap; a range that ends exactly
  // at the file size counts as inside.
  return uint64_t{location.Rva} + location.DataSize <= file_size;
}

bool ReadAt(FileReaderBase* reader, uint64_t offset, void* buffer, size_t size) {
  return reader->SeekSet(static_cast<FileOffset>(offset)) && reader->ReadExactly(buffer, size);
}

// The size and offset fields (a `MinidumpLocationDescriptor`) of the ranges that a thread
// list entry and a memory list entry locate.
constexpr uint32_t kThreadLocations[] = {offsetof(MinidumpThread, Stack.Memory),
                                         offsetof(MinidumpThread, ThreadContext)};
constexpr uint32_t kMemoryLocations[] = {offsetof(MinidumpMemoryDescriptor, Memory)};

// A list stream (a u32 count, then that many entries of `entry_size` bytes, which fill the
// stream when `exact`, else fit in it) whose location descriptors at `locations` in each
// entry all lie inside the file.
Verdict CheckList(FileReaderBase* reader, uint64_t file_size,
                  const MinidumpLocationDescriptor& stream, uint32_t entry_size, bool exact,
                  std::span<const uint32_t> locations, const char* size_mismatch,
                  const char* outside) {
  uint32_t count = 0;
  if (stream.DataSize < sizeof(count))
    return {MinidumpFrame::kBroken, size_mismatch};
  if (!ReadAt(reader, stream.Rva, &count, sizeof(count)))
    return {MinidumpFrame::kUnreadable, "read failed"};
  const uint64_t size = sizeof(count) + uint64_t{count} * entry_size;
  // A thread list must be filled exactly by its entries, while a memory list may carry trailing
  // bytes: count 2 with entry size 16 gives 36, which a 40-byte memory list accepts and a thread
  // list would refuse.
  if (exact ? size != stream.DataSize : size > stream.DataSize)
    return {MinidumpFrame::kBroken, size_mismatch};
  constexpr uint32_t kChunk = 256;
  std::vector<char> entries;
  // Reading continues from the position just after the count, so chunks are read back to back
  // without further seeks.
  for (uint32_t done = 0; done < count;) {
    const uint32_t chunk = std::min(kChunk, count - done);
    entries.resize(size_t{chunk} * entry_size);
    if (!reader->ReadExactly(entries.data(), entries.size()))
      return {MinidumpFrame::kUnreadable, "read failed"};
    for (uint32_t i = 0; i < chunk; ++i) {
      for (const uint32_t offset : locations) {
        MinidumpLocationDescriptor location;
        // memcpy reads the descriptor from the raw entry bytes without relying on alignment.
        memcpy(&location, entries.data() + size_t{i} * entry_size + offset, sizeof(location));
        if (!Inside(location, file_size))
          return {MinidumpFrame::kBroken, outside};
      }
    }
    done += chunk;
  }
  return kWhole;
}

Verdict Check(FileReaderBase* reader, uint64_t file_size) {
  MinidumpHeader header = {};
  // A file too short for the signature counts as unsigned rather than unreadable.
  if (file_size < sizeof(header.Signature))
    return {MinidumpFrame::kUnsigned, "no signature"};
  // Only as much of the header as the file holds is read, so a short file still has its signature
  // checked before it is reported as cut short.
  const size_t header_bytes = static_cast<size_t>(std::min<uint64_t>(file_size, sizeof(header)));
  if (!ReadAt(reader, 0, &header, header_bytes))
    return {MinidumpFrame::kUnreadable, "read failed"};
  if (header.Signature != kMinidumpSignature)
    return {MinidumpFrame::kUnsigned, "no signature"};
  if (header_bytes < sizeof(header))
    return {MinidumpFrame::kBroken, "header cut short"};
  if (header.Version != kMinidumpVersion)
    return {MinidumpFrame::kBroken, "version mismatch"};
  if (header.NumberOfStreams == 0)
    return {MinidumpFrame::kEmpty, "no stream"};
  // 64-bit arithmetic keeps a large stream count from wrapping the end offset of the directory.
  const uint64_t directory_end = uint64_t{header.StreamDirectoryRva} +
                                 uint64_t{header.NumberOfStreams} * sizeof(MinidumpDirectory);
  if (directory_end > file_size)
    return {MinidumpFrame::kBroken, "stream directory past the end of the file"};
  if (!reader->SeekSet(header.StreamDirectoryRva))
    return {MinidumpFrame::kUnreadable, "read failed"};
  constexpr uint32_t kChunk = 1024;
  std::vector<MinidumpDirectory> entries;
  std::set<uint32_t> types;
  std::optional<MinidumpLocationDescriptor> threads, memory, exception;
  for (uint32_t done = 0; done < header.NumberOfStreams;) {
    const uint32_t count = std::min(kChunk, header.NumberOfStreams - done);
    entries.resize(count);
    if (!reader->ReadExactly(entries.data(), count * sizeof(MinidumpDirectory)))
      return {MinidumpFrame::kUnreadable, "read failed"};
    for (const MinidumpDirectory& entry : entries) {
      if (!Inside(entry.Location, file_size))
        return {MinidumpFrame::kBroken, "stream past the end of the file"};
      // Duplicate stream types are refused, so threads, memory and exception are each recorded at
      // most once.
      if (!types.insert(entry.StreamType).second)
        return {MinidumpFrame::kBroken, "stream type listed twice"};
      if (entry.StreamType == kMinidumpStreamTypeThreadList)
        threads = entry.Location;
      if (entry.StreamType == kMinidumpStreamTypeMemoryList)
        memory = entry.Location;
      if (entry.StreamType == kMinidumpStreamTypeException)
        exception = entry.Location;
    }
    done += count;
  }
  // Lists are checked only when the directory names them; a dump without them can still be whole.
  if (threads) {
    const Verdict verdict =
        CheckList(reader, file_size, *threads, sizeof(MinidumpThread), true, kThreadLocations,
                  "thread_list size mismatch", "thread stack or context past the end of the file");
    if (verdict.frame != MinidumpFrame::kWhole)
      return verdict;
  }
  if (memory) {
    const Verdict verdict = CheckList(reader, file_size, *memory, sizeof(MinidumpMemoryDescriptor),
                                      false, kMemoryLocations, "memory_list size mismatch",
                                      "memory range past the end of the file");
    if (verdict.frame != MinidumpFrame::kWhole)
      return verdict;
  }
  if (exception) {
    // The stream must be at least the fixed exception stream size before its context descriptor is
    // read from a fixed offset within it.
    if (exception->DataSize < kMinidumpExceptionStreamSize)
      return {MinidumpFrame::kBroken, "exception stream size mismatch"};
    MinidumpLocationDescriptor context;
    if (!ReadAt(reader, uint64_t{exception->Rva} + kMinidumpExceptionContextOffset, &context,
                sizeof(context))) {
      return {MinidumpFrame::kUnreadable, "read failed"};
    }
    if (!Inside(context, file_size))
      return {MinidumpFrame::kBroken, "exception context past the end of the file"};
  }
  return kWhole;
}

}  // namespace

MinidumpFrame CheckMinidumpFrame(FileReaderBase* reader, uint64_t file_size, std::string* why) {
  const Verdict verdict = Check(reader, file_size);
  // `why` may be null; the frame is returned either way.
  if (why)
    *why = verdict.why;
  return verdict.frame;
}

}  // namespace snagwell
