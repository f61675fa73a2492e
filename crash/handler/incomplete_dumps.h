// File: crash/handler/incomplete_dumps.h
//
// Removing the dumps that a handler ended in the middle of a capture left behind: files in
// the database's "reports" folder that no record lists and whose writing provably never
// finished. The minidump writer puts the signature "MDMP" at the start of the file last, so
// a dump without it is incomplete; a file that another process still holds open (a capture
// in progress, in this or another handler sharing the database) cannot be opened
// exclusively and is left alone. Unlisted dumps that are complete are left for the
// database's own sweep.
//
//   RemoveIncompleteDumps(database.get(), database_path);
//
// Called by the handler main once its database is open; any thread.

#ifndef CRASH_HANDLER_INCOMPLETE_DUMPS_H_
#define CRASH_HANDLER_INCOMPLETE_DUMPS_H_

#include "base/files/file_path.h"

namespace snagwell {

class CrashReportDatabase;

// Deletes "<uuid>.dmp" files of `database_path`\reports that `database` does not list, that
// no process holds open and that do not begin with "MDMP"; returns how many it deleted. Each
// deletion is logged as a warning; a file it cannot judge is kept.
int RemoveIncompleteDumps(CrashReportDatabase* database, const base::FilePath& database_path);

}  // namespace snagwell

#endif  // CRASH_HANDLER_INCOMPLETE_DUMPS_H_
