// File: crash/client/dump_probe.h
//
// ProbeUnlistedDump: what a dump file in the report database's "reports" folder is, judged
// from the minidump format, for the database to decide whether a dump that no record lists is
// taken back, removed or left alone. A dump that any other handle holds is never judged.
//
//   int64_t created;
//   if (ProbeUnlistedDump(path, &created) == DumpState::kComplete) { /* list it */ }
//
// Thread-safety: stateless; the file's own sharing rules serialise probes of one file.

#ifndef CRASH_CLIENT_DUMP_PROBE_H_
#define CRASH_CLIENT_DUMP_PROBE_H_

#include <stdint.h>

#include "base/files/file_path.h"

namespace snagwell {

// What a dump file is, from the minidump format.
//   kLeaveAlone: some handle holds it open (its writer still writes it, an uploader reads
//     it, or it is being removed), or it cannot be opened or sized.
//   kUnfinished: no signature "MDMP" at its start. The minidump writer puts the signature in
//     last, so its writer never finished it.
//   kPartial: signed, but not whole: shorter than the 32-byte header, a version whose lower
//     half is not 0xA793, or a stream directory, a stream, or a thread's stack or context
//     or a memory range that lies past the end of the file (a dump cut short after it was
//     finished; the captured memory comes last, so a cut anywhere shows there).
//   kComplete: signed, with the format's version, and the stream directory, every stream it
//     names, and every range that the thread list and the memory list locate lie inside the
//     file.
enum class DumpState { kLeaveAlone, kUnfinished, kPartial, kComplete };

// What the unlisted dump `path` is; for a complete one also `creation_time`, when its file
// was made, in seconds since 1970: the earlier of its creation and last write times, as a
// file system that keeps no creation time (Wine's on most hosts) reports the last status
// change instead. It is opened with no sharing at all, so that a dump any other handle
// holds is left alone.
DumpState ProbeUnlistedDump(const base::FilePath& path, int64_t* creation_time);

}  // namespace snagwell

#endif  // CRASH_CLIENT_DUMP_PROBE_H_
