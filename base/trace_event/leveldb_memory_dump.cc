/*
 * Reports LevelDB memory to memory dumps. Globals holds the process-wide block caches (a browser
 * LRU cache, a separate web cache except on low-end devices, and a cache that keeps nothing for
 * in-memory databases) and the list of in-memory environments. DBTracker::OpenDB gives each
 * database the shared cache of its type and records the handle and a per-type count. The handle's
 * destructor untracks it, and an environment's destructor unlists it. OnMemoryDump writes the
 * shared caches first, then each database's share of its cache plus its own usage, then the
 * environments. DBTracker::lock_, Globals::env_lock_ and each InMemoryEnv::lock_ guard their own
 * lists.
 */
#include "base/trace_event/leveldb_memory_dump.h"

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <charconv>

#include "leveldb/helpers/memenv.h"

#include "base/feature_list.h"
#include "base/metrics/field_trial_params.h"
#include "base/trace_event/memory_dump_manager.h"
#include "base/trace_event/process_memory_dump.h"
#include "base/win/windows_version.h"

namespace leveldb_env {

// Off by default, so the cache size normally comes from the device class in DefaultBlockCacheSize.
BASE_FEATURE(kLevelDBCacheSize, "LevelDBCacheSize", base::FEATURE_DISABLED_BY_DEFAULT);

namespace {

// The tag of the block caches' memory-pressure registration.
constexpr int32_t kGlobalsMemoryPressureTag = 3;

// Keeps nothing: the block cache of databases that live in memory anyway. An inserted block
// lives only while its handle is held.
class NullCache : public leveldb::Cache {
 public:
  // Nothing is stored: the handle owns a copy of the key plus the value and its deleter. Lookup
  // never finds anything, so the value is freed as soon as the handle is released.
  Handle* Insert(const leveldb::Slice& key, void* value, size_t,
                 void (*deleter)(const leveldb::Slice& key, void* value)) override {
    return reinterpret_cast<Handle*>(new Entry{key.ToString(), value, deleter});
  }
  Handle* Lookup(const leveldb::Slice&) override { return nullptr; }
  void Release(Handle* handle) override {
    auto* entry = reinterpret_cast<Entry*>(handle);
    entry->deleter(leveldb::Slice(entry->key), entry->value);
    delete entry;
  }
  void* Value(Handle* handle) override { return reinterpret_cast<Entry*>(handle)->value; }
  void Erase(const leveldb::Slice&) override {}
  // The IDs are atomic and start at 1.
  uint64_t NewId() override { return ++last_id_; }
  void Prune() override {}
  // A charge of 0 makes the in-memory cache dump report 0 bytes.
  size_t TotalCharge() const override { return 0; }

 private:
  struct Entry {
    std::string key;
    void* value;
    void (*deleter)(const leveldb::Slice& key, void* value);
  };
  std::atomic<uint64_t> last_id_{0};
};

// For example, prefix "leveldatabase/db_" and address 0x1A2B give "leveldatabase/db_0x1A2B". The
// buffer holds the prefixes used here plus 16 hex digits.
std::string AddressName(const char* prefix, const void* address) {
  char text[64];
  snprintf(text, sizeof(text), "%s0x%llX", prefix,
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address)));
  return text;
}

uint64_t ParseUint64(const std::string& text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole string must be a decimal number: "", "12abc" and values beyond 64 bits all give 0.
  if (error != std::errc() || end != text.data() + text.size())
    return 0;
  return value;
}

}  // namespace

// These names are used both to create the shared dumps and as suballocation targets, so the two
// uses must match.
const char* BlockCacheDumpName(SharedReadCacheUse use) {
  switch (use) {
    case SharedReadCacheUse::kBrowser:
      return "leveldatabase/block_cache/browser";
    case SharedReadCacheUse::kWeb:
      return "leveldatabase/block_cache/web";
    case SharedReadCacheUse::kUnified:
      return "leveldatabase/block_cache/unified";
    case SharedReadCacheUse::kInMemory:
      return "leveldatabase/block_cache/in_memory";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

InMemoryEnv::InMemoryEnv(std::string name, Globals* globals)
    // Every operation goes to the in-memory environment, which this object owns.
    : leveldb::EnvWrapper(leveldb::NewMemEnv(leveldb::Env::Default())),
      mem_env_(target()),
      name_(std::move(name)),
      globals_(globals) {}

// A null `globals` means the environment was never listed.
InMemoryEnv::~InMemoryEnv() {
  if (globals_)
    globals_->RemoveInMemoryEnv(this);
}

// For example, one 100-byte file named "000003.log" (10 characters) counts 100 + 10 + 49 = 159.
uint64_t InMemoryEnv::MemoryUsage() {
  base::AutoLock hold(lock_);
  uint64_t total = 0;
  for (const std::string& file : files_) {
    uint64_t size = 0;
    if (!mem_env_->GetFileSize(file, &size).ok())
      continue;
    total += size + file.size() + 49;
  }
  return total;
}

leveldb::Status InMemoryEnv::NewWritableFile(const std::string& fname,
                                             leveldb::WritableFile** result) {
  base::AutoLock hold(lock_);
  // Only a successful creation is recorded, so the set mirrors the files that exist. The set also
  // ignores a name that is created twice.
  leveldb::Status status = mem_env_->NewWritableFile(fname, result);
  if (status.ok())
    files_.insert(fname);
  return status;
}

leveldb::Status InMemoryEnv::NewAppendableFile(const std::string& fname,
                                               leveldb::WritableFile** result) {
  base::AutoLock hold(lock_);
  leveldb::Status status = mem_env_->NewAppendableFile(fname, result);
  if (status.ok())
    files_.insert(fname);
  return status;
}

leveldb::Status InMemoryEnv::RemoveFile(const std::string& fname) {
  base::AutoLock hold(lock_);
  // A failed removal keeps the name, because the file still exists.
  leveldb::Status status = mem_env_->RemoveFile(fname);
  if (status.ok())
    files_.erase(fname);
  return status;
}

leveldb::Status InMemoryEnv::RenameFile(const std::string& src, const std::string& target) {
  base::AutoLock hold(lock_);
  leveldb::Status status = mem_env_->RenameFile(src, target);
  // A rename onto an existing name leaves a single entry for the target.
  if (status.ok()) {
    files_.erase(src);
    files_.insert(target);
  }
  return status;
}

// static
size_t Globals::DefaultBlockCacheSize(bool low_end_device) {
  if (base::FeatureList::IsEnabled(kLevelDBCacheSize)) {
    // Without the parameter the size is 262144 bytes. A negative value is clamped to 0 before the
    // conversion to size_t.
    const int bytes = base::GetFieldTrialParamByFeatureAsInt(kLevelDBCacheSize,
                                                             "leveldb_cache_size_bytes", 262'144);
    return static_cast<size_t>(std::max(bytes, 0));
  }
  return low_end_device ? 1'048'576 : 8'388'608;
}

// static
Globals* Globals::GetInstance() {
  // Static initialisation makes the creation happen once even under concurrent first calls. The
  // object is never deleted.
  static Globals* const globals = [] {
    const bool low_end = base::IsLowEndDevice();
    return new Globals(low_end, DefaultBlockCacheSize(low_end));
  }();
  return globals;
}

// Members are built in declaration order, so the pressure registration is made after the caches
// and lists it may touch.
Globals::Globals(bool low_end_device, size_t capacity)
    : browser_block_cache_(leveldb::NewLRUCache(capacity)),
      in_memory_block_cache_(std::make_unique<NullCache>()),
      memory_pressure_registration_(base::Location("Globals", __FILE__, __LINE__),
                                    kGlobalsMemoryPressureTag, this, /*synchronous=*/false) {
  // On a low-end device web_block_cache_ stays null, and web_block_cache() falls back to the
  // browser cache.
  if (!low_end_device)
    web_block_cache_.reset(leveldb::NewLRUCache(capacity));
}

Globals::~Globals() = default;

leveldb::Cache* Globals::GetCache(SharedReadCacheUse use) const {
  switch (use) {
    case SharedReadCacheUse::kWeb:
      return web_block_cache();
    case SharedReadCacheUse::kInMemory:
      return in_memory_block_cache_.get();
    case SharedReadCacheUse::kBrowser:
    case SharedReadCacheUse::kUnified:
      break;
  }
  // kBrowser and kUnified both resolve to the browser cache, which is the single shared one when
  // no web cache exists.
  return browser_block_cache();
}

void Globals::OnMemoryPressure(base::MemoryPressureLevel level) {
  if (level == base::MemoryPressureLevel::kNone)
    return;
  browser_block_cache_->Prune();
  // When the two caches are one, it is pruned only once. The in-memory cache holds nothing, so it
  // is skipped.
  if (web_block_cache() != browser_block_cache())
    web_block_cache()->Prune();
}

std::unique_ptr<InMemoryEnv> Globals::NewInMemoryEnv(const std::string& name) {
  // The environment is built before the lock is taken. Only the list update happens under
  // env_lock_.
  auto env = std::make_unique<InMemoryEnv>(name, this);
  base::AutoLock hold(env_lock_);
  in_memory_envs_.push_back(env.get());
  return env;
}

void Globals::RemoveInMemoryEnv(InMemoryEnv* env) {
  base::AutoLock hold(env_lock_);
  in_memory_envs_.erase(std::remove(in_memory_envs_.begin(), in_memory_envs_.end(), env),
                        in_memory_envs_.end());
}

void Globals::DumpInMemoryEnvs(base::ProcessMemoryDump* pmd) {
  const bool background =
      pmd->dump_args().level_of_detail == base::MemoryDumpLevelOfDetail::kBackground;
  // The lock is held across each MemoryUsage call. An environment being destroyed blocks in
  // RemoveInMemoryEnv before its members go away, so every listed pointer stays usable for the
  // loop.
  base::AutoLock hold(env_lock_);
  for (InMemoryEnv* env : in_memory_envs_) {
    base::MemoryAllocatorDump* dump =
        pmd->CreateAllocatorDump(AddressName("leveldatabase/memenv_", env));
    dump->AddScalar("size", "bytes", env->MemoryUsage());
    // Background dumps leave out the names.
    if (!background)
      dump->AddString("name", "", env->name());
    pmd->AddSuballocation(dump->guid(), "malloc/allocated_objects");
  }
}

DBTracker::TrackedDB::TrackedDB(DBTracker* tracker, std::unique_ptr<leveldb::DB> db,
                                std::string name, SharedReadCacheUse use)
    : tracker_(tracker), db_(std::move(db)), name_(std::move(name)), cache_use_(use) {}

DBTracker::TrackedDB::~TrackedDB() {
  // This runs before db_ is destroyed and waits on the tracker's lock. A dump that is using this
  // database therefore finishes before the database closes.
  tracker_->Untrack(this);
}

// static
DBTracker* DBTracker::GetInstance() {
  static DBTracker* const tracker = [] {
    auto* made = new DBTracker(Globals::GetInstance());
    // Registration happens inside the one-time initialiser, so the provider is registered once.
    base::MemoryDumpManager::GetInstance()->RegisterDumpProvider(made, "LevelDB", nullptr);
    return made;
  }();
  return tracker;
}

DBTracker::DBTracker(Globals* globals) : globals_(globals) {}
DBTracker::~DBTracker() = default;

leveldb::Status DBTracker::OpenDB(leveldb::Options options, const std::string& path,
                                  const std::string& name, SharedReadCacheUse use,
                                  std::unique_ptr<TrackedDB>* result) {
  // When the two caches are one object, both types are counted and dumped as kUnified, matching
  // the single unified dump that OnMemoryDump writes.
  if ((use == SharedReadCacheUse::kBrowser || use == SharedReadCacheUse::kWeb) &&
      globals_->web_block_cache() == globals_->browser_block_cache()) {
    use = SharedReadCacheUse::kUnified;
  }
  // `options` is a copy, so the caller's options keep their own block cache.
  options.block_cache = globals_->GetCache(use);
  leveldb::DB* opened = nullptr;
  leveldb::Status status = leveldb::DB::Open(options, path, &opened);
  // On failure, `result` is left untouched and nothing is tracked.
  if (!status.ok())
    return status;
  result->reset(new TrackedDB(this, std::unique_ptr<leveldb::DB>(opened), name, use));
  base::AutoLock hold(lock_);
  databases_.push_back(result->get());
  // The count uses the remapped `use`, the same value the handle stores, so Untrack decrements the
  // same counter.
  ++database_use_count_[static_cast<int>(use)];
  return status;
}

void DBTracker::Untrack(TrackedDB* db) {
  base::AutoLock hold(lock_);
  auto it = std::find(databases_.begin(), databases_.end(), db);
  // An unknown handle changes nothing, so the counts cannot go negative.
  if (it == databases_.end())
    return;
  databases_.erase(it);
  --database_use_count_[static_cast<int>(db->cache_use())];
}

size_t DBTracker::tracked_count() const {
  base::AutoLock hold(lock_);
  return databases_.size();
}

bool DBTracker::OnMemoryDump(const base::MemoryDumpArgs& args, base::ProcessMemoryDump* pmd) {
  // When a previous call has already filled this process dump, it is not written twice.
  if (pmd->GetAllocatorDump("leveldatabase"))
    return true;
  pmd->CreateAllocatorDump("leveldatabase");

  std::vector<SharedReadCacheUse> shared;
  // For example, separate caches give browser, web and in-memory dumps, while one shared cache
  // gives unified and in-memory dumps.
  if (globals_->browser_block_cache() != globals_->web_block_cache()) {
    shared = {SharedReadCacheUse::kBrowser, SharedReadCacheUse::kWeb};
  } else {
    shared = {SharedReadCacheUse::kUnified};
  }
  shared.push_back(SharedReadCacheUse::kInMemory);
  for (SharedReadCacheUse use : shared) {
    leveldb::Cache* cache = globals_->GetCache(use);
    if (!cache)
      continue;
    base::MemoryAllocatorDump* dump = pmd->CreateAllocatorDump(BlockCacheDumpName(use));
    // The shared dump's size is the cache's charge. It is always 0 for the in-memory type.
    dump->AddScalar("size", "bytes", cache->TotalCharge());
    pmd->AddSuballocation(dump->guid(), "malloc/allocated_objects");
  }

  const bool background = args.level_of_detail == base::MemoryDumpLevelOfDetail::kBackground;
  {
    base::AutoLock hold(lock_);
    for (TrackedDB* db : databases_) {
      const std::string db_name = AddressName("leveldatabase/db_", db);
      base::MemoryAllocatorDump* cache_dump = pmd->CreateAllocatorDump(db_name + "/block_cache");
      const char* shared_name = BlockCacheDumpName(db->cache_use());
      // Links the database's slice to its shared cache dump, whose name comes from the same
      // function.
      pmd->AddSuballocation(cache_dump->guid(), shared_name);
      const base::MemoryAllocatorDump* shared_dump = pmd->GetAllocatorDump(shared_name);
      const uint64_t cache_usage = shared_dump ? shared_dump->GetSizeInternal() : 0;
      // Every tracked database counts towards its type, but a count is never a divisor
      // before it is known to be positive.
      const int count = database_use_count_[static_cast<int>(db->cache_use())];
      // For example, an 8388608-byte shared cache charge split over 3 browser databases gives each
      // database 2796202 bytes, because integer division drops the remainder.
      const uint64_t share = count > 0 ? cache_usage / static_cast<uint64_t>(count) : 0;
      cache_dump->AddScalar("size", "bytes", share);

      std::string property;
      const uint64_t approximate =
          db->db()->GetProperty("leveldb.approximate-memory-usage", &property)
              ? ParseUint64(property)
              : 0;
      base::MemoryAllocatorDump* db_dump = pmd->CreateAllocatorDump(db_name);
      // The approximate usage includes the whole shared cache; a smaller figure (a cache
      // that grew between the two reads) counts as no usage of the database's own.
      const uint64_t own = approximate > cache_usage ? approximate - cache_usage : 0;
      // For example, an approximate usage of 3000000 bytes with a shared charge of 2000000 gives
      // 1000000 bytes of the database's own, added to its share of the cache.
      db_dump->AddScalar("size", "bytes", share + own);
      if (!background)
        db_dump->AddString("name", "", db->name());
    }
  }
  // DBTracker::lock_ has been released by this point, so only env_lock_ is held while the
  // environments are dumped.
  globals_->DumpInMemoryEnvs(pmd);
  return true;
}

}  // namespace leveldb_env
