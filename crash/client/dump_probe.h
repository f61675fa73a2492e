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

// What a dump file is, by the frame the minidump reader reads (CheckMinidumpFrame,
// crash/util/misc/minidump_frame.h: the one definition of a readable dump).
//   kLeaveAlone: some handle holds it open (its writer still writes it, an uploader reads
//     it, or it is being removed), or it cannot be opened, sized or read.
//   kUnfinished: no signature "MDMP" at its start. The minidump writer puts the signature in
//     last, so its writer never finished it.
//   kPartial: signed, but a frame the reader refuses (a dump cut short after it was
//     finished: the captured memory comes last, so a cut anywhere shows; or no dump this
//     library wrote, such as a bare header without streams).
//   kComplete: a frame the reader reads.
enum class DumpState { kLeaveAlone, kUnfinished, kPartial, kComplete };

// What the unlisted dump `path` is; for a complete one also `creation_time`, when its file
// was made, in seconds since 1970: the earlier of its creation and last write times, as a
// file system that keeps no creation time (Wine's on most hosts) reports the last status
// change instead. It is opened with no sharing at all, so that a dump any other handle
// holds is left alone.
DumpState ProbeUnlistedDump(const base::FilePath& path, int64_t* creation_time);

}  // namespace snagwell

#endif  // CRASH_CLIENT_DUMP_PROBE_H_
