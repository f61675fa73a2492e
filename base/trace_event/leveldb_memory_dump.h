// LevelDB's side of memory dumps: the process-wide block caches shared by databases (pruned
// under memory pressure), in-memory environments, and the tracker of open databases that
// reports all of them as the dump provider "LevelDB".
//
// Thread-safety: every function may be called from any thread.

#ifndef BASE_TRACE_EVENT_LEVELDB_MEMORY_DUMP_H_
#define BASE_TRACE_EVENT_LEVELDB_MEMORY_DUMP_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "leveldb/cache.h"
#include "leveldb/db.h"
#include "leveldb/env.h"

#include "base/memory/memory_pressure_listener.h"
#include "base/synchronization/lock.h"
#include "base/trace_event/memory_dump_provider.h"

namespace leveldb_env {

class Globals;

enum class SharedReadCacheUse : int { kBrowser = 0, kWeb = 1, kUnified = 2, kInMemory = 3 };
inline constexpr int kSharedReadCacheUseCount = 4;

// Absolute dump name of a shared cache type.
const char* BlockCacheDumpName(SharedReadCacheUse use);

// An environment whose files live in memory and that knows its files, so that a dump can
// add up their sizes.
class InMemoryEnv : public leveldb::EnvWrapper {
 public:
  // Made by Globals::NewInMemoryEnv, which lists it until it is destroyed.
  InMemoryEnv(std::string name, Globals* globals);
  ~InMemoryEnv() override;

  const std::string& name() const { return name_; }
  // Sum over the files of size + name length + 49 (a file whose size cannot be read is
  // skipped).
  uint64_t MemoryUsage();

  leveldb::Status NewWritableFile(const std::string& fname,
                                  leveldb::WritableFile** result) override;
  leveldb::Status NewAppendableFile(const std::string& fname,
                                    leveldb::WritableFile** result) override;
  leveldb::Status RemoveFile(const std::string& fname) override;
  leveldb::Status RenameFile(const std::string& src, const std::string& target) override;

 private:
  std::unique_ptr<leveldb::Env> mem_env_;
  const std::string name_;
  Globals* const globals_;
  base::Lock lock_;
  std::set<std::string> files_;
};

// Its memory-pressure registration (made with it, on the creating sequence) prunes the block
// caches when the process-wide registry reports pressure.
class Globals : public base::MemoryPressureListener {
 public:
  // The process's instance, created on first use and never destroyed.
  static Globals* GetInstance();
  // Block caches of `capacity` bytes each; a low-end device shares one between browser and
  // web databases.
  Globals(bool low_end_device, size_t capacity);
  ~Globals() override;

  // 1 MiB on low-end devices and 8 MiB otherwise, unless "LevelDBCacheSize" chooses.
  static size_t DefaultBlockCacheSize(bool low_end_device);

  leveldb::Cache* browser_block_cache() const { return browser_block_cache_.get(); }
  // The web databases' cache: the browser cache when there is no separate one.
  leveldb::Cache* web_block_cache() const {
    return web_block_cache_ ? web_block_cache_.get() : browser_block_cache_.get();
  }
  // The cache of a type; the in-memory type has a cache that stores nothing.
  leveldb::Cache* GetCache(SharedReadCacheUse use) const;

  // Level kNone does nothing; any other prunes the block caches.
  void OnMemoryPressure(base::MemoryPressureLevel level) override;

  // In-memory environments appear in dumps while they exist.
  std::unique_ptr<InMemoryEnv> NewInMemoryEnv(const std::string& name);
  void DumpInMemoryEnvs(base::ProcessMemoryDump* pmd);

 private:
  friend class InMemoryEnv;
  void RemoveInMemoryEnv(InMemoryEnv* env);

  std::unique_ptr<leveldb::Cache> web_block_cache_;
  std::unique_ptr<leveldb::Cache> browser_block_cache_;
  std::unique_ptr<leveldb::Cache> in_memory_block_cache_;
  base::Lock env_lock_;
  std::vector<InMemoryEnv*> in_memory_envs_;
  // Last, so that it goes first: no notification reaches a half-destroyed object.
  base::AsyncMemoryPressureListenerRegistration memory_pressure_registration_;
};

// The open databases that memory dumps report.
class DBTracker : public base::MemoryDumpProvider {
 public:
  // A database the tracker reports while this handle exists; it owns the database.
  class TrackedDB {
   public:
    ~TrackedDB();
    leveldb::DB* db() const { return db_.get(); }
    const std::string& name() const { return name_; }
    SharedReadCacheUse cache_use() const { return cache_use_; }

   private:
    friend class DBTracker;
    TrackedDB(DBTracker* tracker, std::unique_ptr<leveldb::DB> db, std::string name,
              SharedReadCacheUse use);
    DBTracker* const tracker_;
    const std::unique_ptr<leveldb::DB> db_;
    const std::string name_;
    const SharedReadCacheUse cache_use_;
  };

  // The process's tracker, registered as "LevelDB" on first use.
  static DBTracker* GetInstance();
  // A tracker that dumps `globals` and registers nowhere (for tests).
  explicit DBTracker(Globals* globals);
  ~DBTracker() override;

  // Opens `path` with `options`, its block cache taken from the shared cache of `use` (the
  // web and browser types become the unified one when the two caches are one).
  leveldb::Status OpenDB(leveldb::Options options, const std::string& path, const std::string& name,
                         SharedReadCacheUse use, std::unique_ptr<TrackedDB>* result);
  size_t tracked_count() const;

  bool OnMemoryDump(const base::MemoryDumpArgs& args, base::ProcessMemoryDump* pmd) override;

 private:
  void Untrack(TrackedDB* db);

  Globals* const globals_;
  mutable base::Lock lock_;
  std::vector<TrackedDB*> databases_;
  int database_use_count_[kSharedReadCacheUseCount] = {};
};

}  // namespace leveldb_env

#endif  // BASE_TRACE_EVENT_LEVELDB_MEMORY_DUMP_H_
