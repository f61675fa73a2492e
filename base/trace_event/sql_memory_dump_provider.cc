/*
 * Reports one SQLite connection's memory to memory dumps. ResetDatabase and OnMemoryDump both hold
 * lock_, so a dump never reads a connection after ResetDatabase has dropped it.
 */
#include "base/trace_event/sql_memory_dump_provider.h"

#include <stdio.h>

#include "sqlite3.h"

#include "base/trace_event/process_memory_dump.h"

namespace sql {

DatabaseMemoryDumpProvider::DatabaseMemoryDumpProvider(sqlite3* db, std::string name)
    : db_(db), connection_name_(std::move(name)) {}

DatabaseMemoryDumpProvider::~DatabaseMemoryDumpProvider() = default;

void DatabaseMemoryDumpProvider::ResetDatabase() {
  base::AutoLock hold(lock_);
  db_ = nullptr;
}

bool DatabaseMemoryDumpProvider::OnMemoryDump(const base::MemoryDumpArgs& args,
                                              base::ProcessMemoryDump* pmd) {
  // Light dumps return success before taking the lock and add no dump.
  if (args.level_of_detail == base::MemoryDumpLevelOfDetail::kLight)
    return true;
  base::AutoLock hold(lock_);
  // After ResetDatabase the dump fails.
  if (!db_)
    return false;
  // high_water is a shared sink whose value is unused; a reset flag of 0 leaves SQLite's
  // high-water marks as they were.
  int cache_size = 0, schema_size = 0, statement_size = 0, high_water = 0;
  sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_USED, &cache_size, &high_water, 0);
  sqlite3_db_status(db_, SQLITE_DBSTATUS_SCHEMA_USED, &schema_size, &high_water, 0);
  sqlite3_db_status(db_, SQLITE_DBSTATUS_STMT_USED, &statement_size, &high_water, 0);

  char name[256];
  // The provider's address makes the name distinct even when two connections share a name; an
  // empty name becomes "Unknown".
  snprintf(name, sizeof(name), "sqlite/%s_connection/0x%llX",
           connection_name_.empty() ? "Unknown" : connection_name_.c_str(),
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
  base::MemoryAllocatorDump* dump = pmd->CreateAllocatorDump(name);
  // SQLite reports non-negative counts; a negative one would be its own fault and counts 0.
  auto bytes = [](int value) { return static_cast<uint64_t>(value > 0 ? value : 0); };
  // size is the sum of the three parts reported below.
  dump->AddScalar("size", "bytes", bytes(cache_size) + bytes(schema_size) + bytes(statement_size));
  dump->AddScalar("cache_size", "bytes", bytes(cache_size));
  dump->AddScalar("schema_size", "bytes", bytes(schema_size));
  dump->AddScalar("statement_size", "bytes", bytes(statement_size));
  return true;
}

}  // namespace sql
