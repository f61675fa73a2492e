// Memory-dump provider of one SQLite connection: its page cache, schema and prepared
// statement memory, as SQLite itself counts them.

#ifndef BASE_TRACE_EVENT_SQL_MEMORY_DUMP_PROVIDER_H_
#define BASE_TRACE_EVENT_SQL_MEMORY_DUMP_PROVIDER_H_

#include <string>

#include "base/synchronization/lock.h"
#include "base/trace_event/memory_dump_provider.h"

struct sqlite3;

namespace sql {

class DatabaseMemoryDumpProvider : public base::MemoryDumpProvider {
 public:
  // `db` is borrowed until ResetDatabase; `name` is the connection's histogram tag.
  DatabaseMemoryDumpProvider(sqlite3* db, std::string name);
  ~DatabaseMemoryDumpProvider() override;

  // The connection is closing: later dumps report nothing and fail.
  void ResetDatabase();

  // Light dumps report nothing. Fails when the connection is gone.
  bool OnMemoryDump(const base::MemoryDumpArgs& args, base::ProcessMemoryDump* pmd) override;

 private:
  base::Lock lock_;
  sqlite3* db_;
  const std::string connection_name_;
};

}  // namespace sql

#endif  // BASE_TRACE_EVENT_SQL_MEMORY_DUMP_PROVIDER_H_
