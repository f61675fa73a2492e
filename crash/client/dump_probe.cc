#include "crash/client/dump_probe.h"

#include <windows.h>
#include <stddef.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "crash/util/misc/minidump_layout.h"
#include "crash/util/win/scoped_handle.h"
#include "crash/util/win/time.h"

namespace snagwell {

namespace {

// Reads up to `size` bytes at the current position; the count read, or -1.
int64_t ReadUpTo(HANDLE file, void* buffer, DWORD size) {
  DWORD total = 0;
  while (total < size) {
    DWORD read = 0;
    if (!::ReadFile(file, static_cast<char*>(buffer) + total, size - total, &read, nullptr))
      return -1;
    if (read == 0)
      break;
    total += read;
  }
  return total;
}

// The size and offset fields (a `MinidumpLocationDescriptor`) of the ranges that a thread
// list entry and a memory list entry locate.
constexpr uint32_t kThreadLocations[] = {offsetof(MinidumpThread, Stack.Memory),
                                         offsetof(MinidumpThread, ThreadContext)};
constexpr uint32_t kMemoryLocations[] = {offsetof(MinidumpMemoryDescriptor, Memory)};

// Whether the list stream `stream` (a u32 count, then that many entries of `entry_size`
// bytes, within the stream's own size) fits its record, and each location descriptor (a u32
// size, then a u32 offset) at `locations` in each entry lies inside the file. Read a bounded
// chunk at a time.
DumpState ListState(HANDLE file, uint64_t file_size, const MinidumpLocationDescriptor& stream,
                    uint32_t entry_size, std::span<const uint32_t> locations) {
  LARGE_INTEGER position;
  position.QuadPart = stream.Rva;
  uint32_t count = 0;
  if (stream.DataSize < sizeof(count))
    return DumpState::kPartial;
  if (!::SetFilePointerEx(file, position, nullptr, FILE_BEGIN) ||
      ReadUpTo(file, &count, sizeof(count)) != sizeof(count)) {
    return DumpState::kLeaveAlone;  // The directory check said the bytes were there.
  }
  if (sizeof(count) + uint64_t{count} * entry_size > stream.DataSize)
    return DumpState::kPartial;
  constexpr uint32_t kChunk = 256;
  std::vector<char> entries;
  for (uint32_t done = 0; done < count;) {
    const uint32_t chunk = std::min(kChunk, count - done);
    entries.resize(size_t{chunk} * entry_size);
    if (ReadUpTo(file, entries.data(), static_cast<DWORD>(entries.size())) !=
        static_cast<int64_t>(entries.size())) {
      return DumpState::kLeaveAlone;
    }
    for (uint32_t i = 0; i < chunk; ++i) {
      for (const uint32_t offset : locations) {
        MinidumpLocationDescriptor location;
        memcpy(&location, entries.data() + size_t{i} * entry_size + offset, sizeof(location));
        if (uint64_t{location.Rva} + location.DataSize > file_size)
          return DumpState::kPartial;
      }
    }
    done += chunk;
  }
  return DumpState::kComplete;
}

// The state of the dump open as `file`, `file_size` bytes long. The directory is read a
// bounded chunk at a time, and only as far as the file reaches.
DumpState DumpStateOf(HANDLE file, uint64_t file_size) {
  MinidumpHeader header = {};
  const int64_t read = ReadUpTo(file, &header, sizeof(header));
  if (read < 0)
    return DumpState::kLeaveAlone;
  if (read < 4 || header.Signature != kMinidumpSignature)
    return DumpState::kUnfinished;
  if (read < static_cast<int64_t>(sizeof(header)) || (header.Version & 0xFFFF) != kMinidumpVersion)
    return DumpState::kPartial;
  if (header.NumberOfStreams == 0)
    return DumpState::kComplete;
  const uint64_t directory_end = uint64_t{header.StreamDirectoryRva} +
                                 uint64_t{header.NumberOfStreams} * sizeof(MinidumpDirectory);
  if (directory_end > file_size)
    return DumpState::kPartial;
  LARGE_INTEGER position;
  position.QuadPart = header.StreamDirectoryRva;
  if (!::SetFilePointerEx(file, position, nullptr, FILE_BEGIN))
    return DumpState::kLeaveAlone;
  constexpr uint32_t kChunk = 1024;
  std::vector<MinidumpDirectory> entries;
  // The first thread list and memory list, which locate the captured memory.
  std::optional<MinidumpLocationDescriptor> threads, memory;
  for (uint32_t done = 0; done < header.NumberOfStreams;) {
    const uint32_t count = std::min(kChunk, header.NumberOfStreams - done);
    entries.resize(count);
    const DWORD bytes = count * static_cast<DWORD>(sizeof(MinidumpDirectory));
    if (ReadUpTo(file, entries.data(), bytes) != bytes)
      return DumpState::kLeaveAlone;  // The size said the bytes were there.
    for (const MinidumpDirectory& entry : entries) {
      if (uint64_t{entry.Location.Rva} + entry.Location.DataSize > file_size)
        return DumpState::kPartial;
      if (entry.StreamType == kMinidumpStreamTypeThreadList && !threads)
        threads = entry.Location;
      if (entry.StreamType == kMinidumpStreamTypeMemoryList && !memory)
        memory = entry.Location;
    }
    done += count;
  }
  if (threads) {
    const DumpState state =
        ListState(file, file_size, *threads, sizeof(MinidumpThread), kThreadLocations);
    if (state != DumpState::kComplete)
      return state;
  }
  if (memory)
    return ListState(file, file_size, *memory, sizeof(MinidumpMemoryDescriptor), kMemoryLocations);
  return DumpState::kComplete;
}

}  // namespace

DumpState ProbeUnlistedDump(const base::FilePath& path, int64_t* creation_time) {
  ScopedFileHANDLE file(::CreateFileW(path.value().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_valid() || ::GetFileType(file.get()) != FILE_TYPE_DISK)
    return DumpState::kLeaveAlone;
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(file.get(), &size))
    return DumpState::kLeaveAlone;
  const DumpState state = DumpStateOf(file.get(), static_cast<uint64_t>(size.QuadPart));
  if (state != DumpState::kComplete)
    return state;
  FILETIME created, written;
  *creation_time = ::GetFileTime(file.get(), &created, nullptr, &written)
                       ? std::min(FiletimeToTimespecEpoch(created).tv_sec,
                                  FiletimeToTimespecEpoch(written).tv_sec)
                       : _time64(nullptr);
  return DumpState::kComplete;
}

}  // namespace snagwell
