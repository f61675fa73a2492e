/*
 * Resolves path keys by checking the cache, then the overrides, then a singly linked chain of
 * provider functions, all held in one process-wide PathData. The lock guards both maps and the
 * head of the chain. Providers run after the lock is released, and a found result is cached under
 * the lock again. Overrides and test removals empty the whole cache.
 */
#include "base/path_service.h"

#include "absl/container/flat_hash_map.h"

#include "base/base_paths.h"
#include "base/files/file_util.h"
#include "base/synchronization/lock.h"

namespace base {

namespace {

struct Provider {
  PathService::ProviderFunc func;
  Provider* next;
};

// The built-in chain. Entries are only ever added in front and never removed, so the chain
// can be walked without the lock.
Provider g_base_provider = {PathProviderBase, nullptr};
Provider g_win_provider = {PathProviderWin, &g_base_provider};
Provider g_source_root_provider = {GetSourceRootPathProvider, &g_win_provider};

struct PathData {
  Lock lock;
  absl::flat_hash_map<int, FilePath> cache;      // Keys already resolved.
  absl::flat_hash_map<int, FilePath> overrides;  // Keys fixed by an override.
  Provider* providers = &g_source_root_provider;
};

PathData& GetPathData() {
  // Allocated once and never destroyed.
  static PathData* data = new PathData();
  return *data;
}

}  // namespace

// static
bool PathService::Get(int key, FilePath* result) {
  // Read fresh on every call, bypassing both the cache and the overrides.
  if (key == CURRENT_DIR)
    return GetCurrentDirectoryW(result);

  PathData& data = GetPathData();
  Provider* provider;
  {
    AutoLock hold(data.lock);
    if (auto it = data.cache.find(key); it != data.cache.end()) {
      *result = it->second;
      return true;
    }
    if (auto it = data.overrides.find(key); it != data.overrides.end()) {
      // Copied into the cache, so the next Get for this key returns at the first lookup.
      data.cache[key] = it->second;
      *result = it->second;
      return true;
    }
    // Only the head is read under the lock. Nodes are only ever put in front and never freed, so
    // the chain behind it stays fixed while it is walked unlocked.
    provider = data.providers;
  }

  FilePath path;
  bool found = false;
  // The first provider that returns true ends the search. If its path is empty, Get fails without
  // asking the later providers.
  for (; provider && !found; provider = provider->next)
    found = provider->func(key, &path);
  if (!found || path.empty())
    return false;

  // For example, C:\a\b\..\c becomes C:\a\c. If that fails, Get returns false and leaves `result`
  // untouched.
  if (path.ReferencesParent()) {
    path = MakeAbsoluteFilePath(path);
    if (path.empty())
      return false;
  }
  *result = path;
  AutoLock hold(data.lock);
  // Another thread may have cached this key in the meantime; this write replaces its entry.
  data.cache[key] = std::move(path);
  return true;
}

// static
bool PathService::OverrideAndCreateIfNeeded(int key, const FilePath& path, bool is_absolute,
                                            bool create) {
  FilePath file_path = path;
  // Creation runs before the path is made absolute, so a relative path is created against the
  // current directory.
  if (create && !CreateDirectoryTree(file_path))
    return false;
  if (!is_absolute) {
    file_path = MakeAbsoluteFilePath(file_path);
    if (file_path.empty())
      return false;
  }
  PathData& data = GetPathData();
  AutoLock hold(data.lock);
  // Keys derived from this one may be cached: recompute everything.
  data.cache.clear();
  data.overrides[key] = std::move(file_path);
  return true;
}

// static
bool PathService::IsOverridden(int key) {
  PathData& data = GetPathData();
  AutoLock hold(data.lock);
  return data.overrides.contains(key);
}

// static
bool PathService::RemoveOverrideForTesting(int key) {
  PathData& data = GetPathData();
  AutoLock hold(data.lock);
  data.cache.clear();
  return data.overrides.erase(key) != 0;
}

// static
void PathService::RegisterProvider(ProviderFunc func, int /*key_start*/, int /*key_end*/) {
  PathData& data = GetPathData();
  // Allocated before the lock is taken and never freed, because walks done without the lock may
  // still reach it.
  Provider* provider = new Provider{func, nullptr};
  AutoLock hold(data.lock);
  provider->next = data.providers;
  data.providers = provider;
}

}  // namespace base
