/*
 * Keeps the registered managers as pointers in one hash set behind one lock. Each call takes the
 * lock for its whole lookup or change. The pointers are only stored and compared here, never
 * dereferenced.
 */
#include "base/task/common/execution_fence_registry.h"

#include "absl/container/flat_hash_set.h"

#include "base/check.h"
#include "base/synchronization/lock.h"

namespace base {

namespace {

struct Registry {
  Lock lock;
  absl::flat_hash_set<const ExecutionFenceRegistry::Manager*> managers;
};

// Created on first use and never destroyed.
Registry& GetRegistry() {
  static Registry* const registry = new Registry;
  return *registry;
}

}  // namespace

// static
void ExecutionFenceRegistry::Add(Manager* manager) {
  Registry& registry = GetRegistry();
  AutoLock hold(registry.lock);
  // insert reports false for a pointer already present, and the CHECK turns that into a crash.
  const bool inserted = registry.managers.insert(manager).second;
  CHECK(inserted);
}

// static
void ExecutionFenceRegistry::Remove(Manager* manager) {
  Registry& registry = GetRegistry();
  AutoLock hold(registry.lock);
  const size_t erased = registry.managers.erase(manager);
  // erase returns 0 for a pointer that is not present.
  CHECK_EQ(erased, 1u);
}

// static
bool ExecutionFenceRegistry::ContainsForTesting(const Manager* manager) {
  Registry& registry = GetRegistry();
  AutoLock hold(registry.lock);
  return registry.managers.contains(manager);
}

// static
size_t ExecutionFenceRegistry::SizeForTesting() {
  Registry& registry = GetRegistry();
  AutoLock hold(registry.lock);
  return registry.managers.size();
}

}  // namespace base
