// File: crash/client/dump_probe.h
//
// ProbeUnlistedDump: what a dump file in the report database's "reports" folder is, for the
// database to decide whether a dump that no record lists is taken back, removed or left
// alone. The judgement is the minidump reader's own: the reader reads the whole dump, and
// only a dump it reads is complete. The reader sits above this library (crash_snapshot), so
// it is installed here at start-up (SetUnlistedDumpReader; snagwell::InstallDumpReader of
// crash/snapshot/minidump/process_snapshot_minidump.h). Without one, no dump is judged
// complete and none that carries its signature is removed: nothing is taken back on a
// guess. A dump that any other handle holds is never judged.
//
//   snagwell::InstallDumpReader();  // once, at start-up
//   int64_t created;
//   if (ProbeUnlistedDump(path, &created) == DumpState::kComplete) { /* list it */ }
//
// Thread-safety: ProbeUnlistedDump may run on any thread; the file's own sharing rules
// serialise probes of one file. SetUnlistedDumpReader only at start-up or in tests.

#ifndef CRASH_CLIENT_DUMP_PROBE_H_
#define CRASH_CLIENT_DUMP_PROBE_H_

#include <stdint.h>

#include <memory>

#include "base/files/file_path.h"
#include "crash/util/file/file_reader.h"

namespace snagwell {

// What the minidump reader makes of a whole dump.
//   kRefused: it does not read it (a size or a count that does not match, a record, string
//     or range that the file cannot hold, a version it does not know, ...).
//   kNoStreams: it reads it, but the dump lists no stream (an empty process): no report.
//   kRead: it reads it, streams and all.
enum class DumpReading { kRefused, kNoStreams, kRead };

// The minidump reader, as the database asks it about a dump.
class UnlistedDumpReader {
 public:
  virtual ~UnlistedDumpReader() = default;
  // Reads the dump `file` gives, from its start to its end, as the reader reads it for an
  // upload, without keeping its captured memory: memory bounded whatever the file holds.
  virtual DumpReading Read(FileReaderBase* file) const = 0;
};

// Installs `reader` (none for null) and hands back the one installed before.
std::unique_ptr<UnlistedDumpReader> SetUnlistedDumpReader(
    std::unique_ptr<UnlistedDumpReader> reader);

// What a dump file is.
//   kLeaveAlone: some handle holds it open (its writer still writes it, an uploader reads
//     it, or it is being removed), it cannot be opened, sized or read, or it is signed but
//     no reader is installed to read it.
//   kUnfinished: no signature "MDMP" at its start. The minidump writer puts the signature in
//     last, so its writer never finished it.
//   kPartial: signed, but the reader refuses it (a dump cut short after it was finished:
//     the captured memory comes last, so a cut anywhere shows; or a dump with a record the
//     reader cannot read), or it lists no stream.
//   kComplete: the reader reads it.
enum class DumpState { kLeaveAlone, kUnfinished, kPartial, kComplete };

// What the unlisted dump `path` is; for a complete one also `creation_time`, when its file
// was made, in seconds since 1970: the earlier of its creation and last write times, as a
// file system that keeps no creation time (Wine's on most hosts) reports the last status
// change instead. It is opened with no sharing at all, so that a dump any other handle
// holds is left alone.
DumpState ProbeUnlistedDump(const base::FilePath& path, int64_t* creation_time);

}  // namespace snagwell

#endif  // CRASH_CLIENT_DUMP_PROBE_H_
