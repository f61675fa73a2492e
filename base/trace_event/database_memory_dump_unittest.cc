// Dumps of real LevelDB databases and a real SQLite connection.

#include <windows.h>
#include <string.h>

#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "leveldb/write_batch.h"
#include "sqlite3.h"

#include "base/trace_event/leveldb_memory_dump.h"
#include "base/trace_event/memory_dump_manager.h"
#include "base/trace_event/process_memory_dump.h"
#include "base/trace_event/sql_memory_dump_provider.h"

namespace leveldb_env {
namespace {

using base::MemoryAllocatorDump;
using base::MemoryDumpArgs;
using base::MemoryDumpLevelOfDetail;
using base::ProcessMemoryDump;

// Returns a fresh path under the temp directory, made unique per process and per call by the pid
// and a counter. The directory itself is not created here.
std::string NewTempDir() {
  char temp[MAX_PATH];
  ::GetTempPathA(MAX_PATH, temp);
  static int counter = 0;
  std::string dir = std::string(temp) + "leveldb_dump_" + std::to_string(::GetCurrentProcessId()) +
                    "_" + std::to_string(++counter);
  return dir;
}

// Formats a pointer as 0x plus upper-case hex, the form the tests expect inside the "db_" and
// "memenv_" dump names.
std::string Address(const void* p) {
  char text[32];
  snprintf(text, sizeof(text), "0x%llX",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return text;
}

// Records a failure for a missing dump but returns 0, so the rest of the test still runs.
uint64_t Size(const ProcessMemoryDump& pmd, const std::string& name) {
  const MemoryAllocatorDump* dump = pmd.GetAllocatorDump(name);
  EXPECT_NE(dump, nullptr) << name;
  return dump ? dump->GetSizeInternal() : 0;
}

// Reads table files through copies, as on systems where LevelDB does not map them: mapped
// blocks never enter a block cache, copied ones do.
class CopyingEnv : public leveldb::EnvWrapper {
 public:
  // Wraps the default environment and overrides only the opening of files for random access.
  CopyingEnv() : leveldb::EnvWrapper(leveldb::Env::Default()) {}
  // On failure `*result` is null, and the status passes through unchanged.
  leveldb::Status NewRandomAccessFile(const std::string& name,
                                      leveldb::RandomAccessFile** result) override {
    leveldb::RandomAccessFile* file = nullptr;
    leveldb::Status status = target()->NewRandomAccessFile(name, &file);
    *result = status.ok() ? new CopyingFile(file) : nullptr;
    return status;
  }

 private:
  class CopyingFile : public leveldb::RandomAccessFile {
   public:
    // Takes ownership of the wrapped file.
    explicit CopyingFile(leveldb::RandomAccessFile* file) : file_(file) {}
    // When the wrapped file answers with a slice outside `scratch`, as a mapped file does, the
    // bytes are copied into `scratch`. Every result then lives in the caller's buffer, and such
    // blocks are cached.
    leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result,
                         char* scratch) const override {
      leveldb::Slice read;
      leveldb::Status status = file_->Read(offset, n, &read, scratch);
      if (status.ok() && read.data() != scratch) {
        memcpy(scratch, read.data(), read.size());
        read = leveldb::Slice(scratch, read.size());
      }
      *result = read;
      return status;
    }

   private:
    std::unique_ptr<leveldb::RandomAccessFile> file_;
  };
};

class LevelDBDumpTest : public testing::Test {
 protected:
  // Closes every database first, then removes each database's files from its directory.
  void TearDown() override {
    dbs_.clear();
    for (const std::string& path : paths_)
      leveldb::DestroyDB(path, leveldb::Options());
  }

  // Opens a tracked database with the copying environment in a new temp directory. It writes 2,000
  // keys with 100-byte values and compacts so the data sits in table files. It then reads every
  // seventh key (286 reads, keys 0 to 1995) so blocks land in the block cache. `dbs_` owns the
  // returned database.
  DBTracker::TrackedDB* Open(DBTracker& tracker, const std::string& name, SharedReadCacheUse use) {
    leveldb::Options options;
    options.create_if_missing = true;
    options.env = &env_;
    paths_.push_back(NewTempDir());
    dbs_.emplace_back();
    leveldb::Status status = tracker.OpenDB(options, paths_.back(), name, use, &dbs_.back());
    EXPECT_TRUE(status.ok()) << status.ToString();
    // Enough data to reach the block cache on reads.
    leveldb::WriteBatch batch;
    for (int i = 0; i < 2000; ++i)
      batch.Put("key" + std::to_string(i), std::string(100, 'v'));
    EXPECT_TRUE(dbs_.back()->db()->Write(leveldb::WriteOptions(), &batch).ok());
    dbs_.back()->db()->CompactRange(nullptr, nullptr);
    std::string value;
    for (int i = 0; i < 2000; i += 7)
      dbs_.back()->db()->Get(leveldb::ReadOptions(), "key" + std::to_string(i), &value);
    return dbs_.back().get();
  }

  // The test's globals and tracker, made by the fixture so that they outlive the databases
  // open in `dbs_` (closed first, in TearDown).
  DBTracker& StartTracker(bool low_end_device) {
    globals_ = std::make_unique<Globals>(low_end_device, 1 << 20);
    tracker_ = std::make_unique<DBTracker>(globals_.get());
    return *tracker_;
  }

  // Declared before `dbs_`, and members are destroyed in reverse order, so every database closes
  // before the environment goes.
  CopyingEnv env_;

  std::unique_ptr<Globals> globals_;
  std::unique_ptr<DBTracker> tracker_;
  std::vector<std::string> paths_;
  // Declared last, so these are destroyed before the tracker and globals they were opened through.
  std::vector<std::unique_ptr<DBTracker::TrackedDB>> dbs_;
};

// Two databases use the browser cache and one uses the web cache. A detailed dump must report each
// shared cache at its total charge, split the browser cache evenly between its two users, and
// record each database's name.
TEST_F(LevelDBDumpTest, DatabasesShareTheirCacheAndCarryTheirNames) {
  DBTracker& tracker = StartTracker(/*low_end_device=*/false);
  Globals& globals = *globals_;
  DBTracker::TrackedDB* first = Open(tracker, "First", SharedReadCacheUse::kBrowser);
  DBTracker::TrackedDB* second = Open(tracker, "Second", SharedReadCacheUse::kBrowser);
  DBTracker::TrackedDB* web = Open(tracker, "Web", SharedReadCacheUse::kWeb);
  ASSERT_TRUE(first && second && web);

  ProcessMemoryDump pmd(MemoryDumpArgs{MemoryDumpLevelOfDetail::kDetailed});
  ASSERT_TRUE(tracker.OnMemoryDump(pmd.dump_args(), &pmd));
  ASSERT_NE(pmd.GetAllocatorDump("leveldatabase"), nullptr);
  const uint64_t browser = Size(pmd, "leveldatabase/block_cache/browser");
  EXPECT_EQ(browser, globals.browser_block_cache()->TotalCharge());
  EXPECT_GT(browser, 0u);
  EXPECT_EQ(Size(pmd, "leveldatabase/block_cache/web"), globals.web_block_cache()->TotalCharge());
  EXPECT_EQ(Size(pmd, "leveldatabase/block_cache/in_memory"), 0u);
  EXPECT_EQ(pmd.GetAllocatorDump("leveldatabase/block_cache/unified"), nullptr);

  for (const auto* db : {first, second}) {
    const std::string name = "leveldatabase/db_" + Address(db);
    // The two users split the charge evenly: a 200,000-byte browser cache reports 100,000 under
    // each database.
    EXPECT_EQ(Size(pmd, name + "/block_cache"), browser / 2);
    std::string usage;
    ASSERT_TRUE(db->db()->GetProperty("leveldb.approximate-memory-usage", &usage));
    // The database's own usage (memtable) plus its share of the cache.
    EXPECT_GE(Size(pmd, name), browser / 2);
    const MemoryAllocatorDump* dump = pmd.GetAllocatorDump(name);
    ASSERT_FALSE(dump->entries().empty());
    EXPECT_EQ(dump->entries().back().name, "name");
    EXPECT_EQ(dump->entries().back().value_string, db->name());
    // The cache dump is a suballocation of the shared cache.
    const auto edge = pmd.GetOwnershipEdge(pmd.GetAllocatorDump(name + "/block_cache")->guid());
    ASSERT_TRUE(edge);
    EXPECT_EQ(pmd.GetAllocatorDump("leveldatabase/block_cache/browser/__" +
                                   pmd.GetAllocatorDump(name + "/block_cache")->guid().ToString())
                  ->guid(),
              edge->target);
  }
  // The only web user carries the whole web cache.
  EXPECT_EQ(Size(pmd, "leveldatabase/db_" + Address(web) + "/block_cache"),
            Size(pmd, "leveldatabase/block_cache/web"));

  // A second call into the same process dump adds nothing.
  const size_t dumps = pmd.allocator_dumps().size();
  EXPECT_TRUE(tracker.OnMemoryDump(pmd.dump_args(), &pmd));
  EXPECT_EQ(pmd.allocator_dumps().size(), dumps);

  // Destroying the tracked databases removes them from the tracker.
  dbs_.clear();
  EXPECT_EQ(tracker.tracked_count(), 0u);
}

// On a low-end device both getters return one cache, and a web request is recorded as kUnified. A
// background dump then reports only the unified cache and no name entries.
TEST_F(LevelDBDumpTest, LowEndDevicesUseOneUnifiedCache) {
  DBTracker& tracker = StartTracker(/*low_end_device=*/true);
  Globals& globals = *globals_;
  EXPECT_EQ(globals.web_block_cache(), globals.browser_block_cache());
  DBTracker::TrackedDB* db = Open(tracker, "Db", SharedReadCacheUse::kWeb);
  EXPECT_EQ(db->cache_use(), SharedReadCacheUse::kUnified);

  ProcessMemoryDump pmd(MemoryDumpArgs{MemoryDumpLevelOfDetail::kBackground});
  ASSERT_TRUE(tracker.OnMemoryDump(pmd.dump_args(), &pmd));
  EXPECT_EQ(pmd.GetAllocatorDump("leveldatabase/block_cache/browser"), nullptr);
  EXPECT_EQ(pmd.GetAllocatorDump("leveldatabase/block_cache/web"), nullptr);
  const uint64_t unified = Size(pmd, "leveldatabase/block_cache/unified");
  EXPECT_EQ(unified, globals.browser_block_cache()->TotalCharge());
  // Background dumps keep the allowlisted database names but carry no text.
  const MemoryAllocatorDump* dump = pmd.GetAllocatorDump("leveldatabase/db_" + Address(db));
  ASSERT_NE(dump, nullptr);
  for (const auto& entry : dump->entries())
    EXPECT_NE(entry.name, "name");
}

// Closing the only database leaves its blocks charged to the cache. No pressure keeps them, and
// critical pressure empties the cache.
TEST_F(LevelDBDumpTest, MemoryPressurePrunesTheCaches) {
  DBTracker& tracker = StartTracker(/*low_end_device=*/false);
  Globals& globals = *globals_;
  ASSERT_NE(Open(tracker, "Db", SharedReadCacheUse::kBrowser), nullptr);
  dbs_.clear();  // Closing releases the blocks; the cache still holds them.
  ASSERT_GT(globals.browser_block_cache()->TotalCharge(), 0u);
  globals.OnMemoryPressure(base::MemoryPressureLevel::kNone);
  EXPECT_GT(globals.browser_block_cache()->TotalCharge(), 0u);
  globals.OnMemoryPressure(base::MemoryPressureLevel::kCritical);
  EXPECT_EQ(globals.browser_block_cache()->TotalCharge(), 0u);
}

TEST_F(LevelDBDumpTest, InMemoryEnvironmentsAddUpTheirFiles) {
  DBTracker& tracker = StartTracker(/*low_end_device=*/false);
  Globals& globals = *globals_;
  std::unique_ptr<InMemoryEnv> env = globals.NewInMemoryEnv("Mem");
  leveldb::WritableFile* file = nullptr;
  ASSERT_TRUE(env->NewWritableFile("/mem/a", &file).ok());
  ASSERT_TRUE(file->Append(std::string(1000, 'x')).ok());
  delete file;
  ASSERT_TRUE(env->NewWritableFile("/mem/bb", &file).ok());
  delete file;
  // Each file counts its data plus its name length plus 49. "/mem/a" gives 1000 + 6 + 49 = 1,055,
  // and the empty "/mem/bb" gives 0 + 7 + 49 = 56, for 1,111 in all.
  EXPECT_EQ(env->MemoryUsage(), (1000u + 6 + 49) + (0u + 7 + 49));

  ProcessMemoryDump pmd(MemoryDumpArgs{MemoryDumpLevelOfDetail::kDetailed});
  ASSERT_TRUE(tracker.OnMemoryDump(pmd.dump_args(), &pmd));
  EXPECT_EQ(Size(pmd, "leveldatabase/memenv_" + Address(env.get())), env->MemoryUsage());

  // A database inside the environment is dumped with it.
  leveldb::Options options;
  options.create_if_missing = true;
  options.env = env.get();
  std::unique_ptr<DBTracker::TrackedDB> db;
  // A database with kInMemory use reports a zero block cache, while its 5,000-byte value grows the
  // environment's usage beyond 1,000.
  ASSERT_TRUE(
      tracker.OpenDB(options, "/mem/db", "InMemory", SharedReadCacheUse::kInMemory, &db).ok());
  ASSERT_TRUE(db->db()->Put(leveldb::WriteOptions(), "k", std::string(5000, 'v')).ok());
  std::string value;
  ASSERT_TRUE(db->db()->Get(leveldb::ReadOptions(), "k", &value).ok());
  EXPECT_EQ(value.size(), 5000u);
  ProcessMemoryDump again(MemoryDumpArgs{MemoryDumpLevelOfDetail::kDetailed});
  ASSERT_TRUE(tracker.OnMemoryDump(again.dump_args(), &again));
  EXPECT_EQ(Size(again, "leveldatabase/db_" + Address(db.get()) + "/block_cache"), 0u);
  EXPECT_GT(Size(again, "leveldatabase/memenv_" + Address(env.get())), 1000u);
  db.reset();

  // Once the environment is destroyed, no "memenv" dump remains.
  env.reset();
  ProcessMemoryDump after(MemoryDumpArgs{MemoryDumpLevelOfDetail::kDetailed});
  ASSERT_TRUE(tracker.OnMemoryDump(after.dump_args(), &after));
  for (const auto& [name, unused] : after.allocator_dumps())
    EXPECT_EQ(name.find("memenv"), std::string::npos);
}

// The tracker is a single process-wide instance, registered as "LevelDB" and allowed in background
// dumps. Default cache sizes are 1 MiB for low-end devices and 8 MiB otherwise.
TEST(LevelDBGlobalsTest, ProcessTrackerIsRegisteredAsLevelDB) {
  DBTracker* tracker = DBTracker::GetInstance();
  EXPECT_EQ(tracker, DBTracker::GetInstance());
  EXPECT_TRUE(base::MemoryDumpManager::GetInstance()->IsDumpProviderRegistered("LevelDB"));
  EXPECT_TRUE(base::MemoryDumpManager::GetInstance()->IsAllowedInBackground("LevelDB"));
  EXPECT_EQ(Globals::DefaultBlockCacheSize(true), 1'048'576u);
  EXPECT_EQ(Globals::DefaultBlockCacheSize(false), 8'388'608u);
}

}  // namespace
}  // namespace leveldb_env

namespace sql {
namespace {

using base::MemoryDumpArgs;
using base::MemoryDumpLevelOfDetail;
using base::ProcessMemoryDump;

// Runs a provider over a real in-memory SQLite connection. The connection holds a table, an
// 8,000-character row (the hex of 4,000 random bytes) and a prepared statement, so cache, schema
// and statement memory are all above zero.
TEST(SqlMemoryDumpTest, ConnectionMemoryIsReportedUnderItsName) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);"
                         "INSERT INTO t(b) VALUES (hex(randomblob(4000)));",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT b FROM t WHERE a = ?", -1, &statement, nullptr),
            SQLITE_OK);

  struct Case {
    const char* name;
    const char* shown;
  };
  // An empty name shows as "Unknown" in the dump path, which also carries the provider's address.
  for (const Case& c : {Case{"History", "History"}, Case{"", "Unknown"}}) {
    DatabaseMemoryDumpProvider provider(db, c.name);
    ProcessMemoryDump pmd(MemoryDumpArgs{MemoryDumpLevelOfDetail::kDetailed});
    ASSERT_TRUE(provider.OnMemoryDump(pmd.dump_args(), &pmd));
    char name[128];
    snprintf(name, sizeof(name), "sqlite/%s_connection/0x%llX", c.shown,
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&provider)));
    const base::MemoryAllocatorDump* dump = pmd.GetAllocatorDump(name);
    ASSERT_NE(dump, nullptr) << name;

    int cache = 0, schema = 0, stmt = 0, high = 0;
    // `high` receives the high-water mark, which the test ignores. Reset flag 0 leaves the
    // counters as they are.
    sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_USED, &cache, &high, 0);
    sqlite3_db_status(db, SQLITE_DBSTATUS_SCHEMA_USED, &schema, &high, 0);
    sqlite3_db_status(db, SQLITE_DBSTATUS_STMT_USED, &stmt, &high, 0);
    EXPECT_GT(cache, 0);
    EXPECT_GT(schema, 0);
    EXPECT_GT(stmt, 0);
    EXPECT_EQ(dump->GetScalar("cache_size"), static_cast<uint64_t>(cache));
    EXPECT_EQ(dump->GetScalar("schema_size"), static_cast<uint64_t>(schema));
    EXPECT_EQ(dump->GetScalar("statement_size"), static_cast<uint64_t>(stmt));
    // The total "size" is the sum of the three parts.
    EXPECT_EQ(dump->GetScalar("size"), static_cast<uint64_t>(cache + schema + stmt));

    // Light dumps report nothing; a closed connection fails the dump.
    ProcessMemoryDump light(MemoryDumpArgs{MemoryDumpLevelOfDetail::kLight});
    EXPECT_TRUE(provider.OnMemoryDump(light.dump_args(), &light));
    EXPECT_TRUE(light.allocator_dumps().empty());
    provider.ResetDatabase();
    ProcessMemoryDump closed(MemoryDumpArgs{MemoryDumpLevelOfDetail::kDetailed});
    EXPECT_FALSE(provider.OnMemoryDump(closed.dump_args(), &closed));
    EXPECT_TRUE(closed.allocator_dumps().empty());
  }
  // The statement is finalized first because sqlite3_close returns SQLITE_BUSY while statements
  // remain.
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

}  // namespace
}  // namespace sql
