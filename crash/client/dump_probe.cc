#include "crash/client/dump_probe.h"

#include <windows.h>
#include <time.h>

#include <algorithm>

#include "crash/util/file/file_reader.h"
#include "crash/util/misc/minidump_frame.h"
#include "crash/util/win/scoped_handle.h"
#include "crash/util/win/time.h"

namespace snagwell {

namespace {

// The state of the dump open as `file`, `file_size` bytes long, by the frame the minidump
// reader reads.
DumpState DumpStateOf(HANDLE file, uint64_t file_size) {
  BorrowedFileReader reader(file);
  switch (CheckMinidumpFrame(&reader, file_size)) {
    case MinidumpFrame::kUnsigned:
      return DumpState::kUnfinished;
    case MinidumpFrame::kBroken:
    case MinidumpFrame::kEmpty:
      return DumpState::kPartial;
    case MinidumpFrame::kUnreadable:
      return DumpState::kLeaveAlone;
    case MinidumpFrame::kWhole:
      return DumpState::kComplete;
  }
  return DumpState::kLeaveAlone;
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
