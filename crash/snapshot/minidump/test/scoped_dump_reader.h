// ScopedDumpReader: the minidump reader installed as the report database's judge of unlisted
// dumps (InstallDumpReader) for one scope, as the crash handler installs it; what was
// installed before comes back at the end. Test-only.

#ifndef CRASH_SNAPSHOT_MINIDUMP_TEST_SCOPED_DUMP_READER_H_
#define CRASH_SNAPSHOT_MINIDUMP_TEST_SCOPED_DUMP_READER_H_

#include <memory>

#include "crash/client/dump_probe.h"
#include "crash/snapshot/minidump/process_snapshot_minidump.h"

namespace snagwell {
namespace test {

class ScopedDumpReader {
 public:
  ScopedDumpReader() : previous_(InstallDumpReader()) {}
  ScopedDumpReader(const ScopedDumpReader&) = delete;
  ScopedDumpReader& operator=(const ScopedDumpReader&) = delete;
  ~ScopedDumpReader() { SetUnlistedDumpReader(std::move(previous_)); }

 private:
  std::unique_ptr<UnlistedDumpReader> previous_;
};

// No reader installed for one scope; what was installed before comes back at the end.
class ScopedNoDumpReader {
 public:
  ScopedNoDumpReader() : previous_(SetUnlistedDumpReader(nullptr)) {}
  ScopedNoDumpReader(const ScopedNoDumpReader&) = delete;
  ScopedNoDumpReader& operator=(const ScopedNoDumpReader&) = delete;
  ~ScopedNoDumpReader() { SetUnlistedDumpReader(std::move(previous_)); }

 private:
  std::unique_ptr<UnlistedDumpReader> previous_;
};

}  // namespace test
}  // namespace snagwell

#endif  // CRASH_SNAPSHOT_MINIDUMP_TEST_SCOPED_DUMP_READER_H_
