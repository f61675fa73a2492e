/*
 * Adapts the metrics library's ModuleCache to the tracing client's module interfaces. Each
 * CreateCache call makes a ThreadModuleCacheView that owns a ModuleCache of its own and a map from
 * module record to view; the views borrow records owned by that cache, and ModuleForAddress
 * returns the same view for every address inside one module.
 */
#include "base/trace_event/traced_module_lookup.h"

#include <stdint.h>

#include <map>
#include <memory>
#include <string>

#include "base/profiler/module_cache.h"

namespace base::trace_event {
namespace {

// A module record of the cache as the tracing client reads it.
class CachedModuleView final : public lumetra::TracedModule {
 public:
  explicit CachedModuleView(const ModuleCache::Module* module) : module_(module) {}
  uint64_t BaseAddress() const override { return module_->GetBaseAddress(); }
  std::string Identifier() const override { return module_->GetId(); }
  std::string DebugFileNameAscii() const override {
    return module_->GetDebugBasename().MaybeAsASCII();
  }

 private:
  const ModuleCache::Module* const module_;
};

class ThreadModuleCacheView final : public lumetra::TracedModuleCache {
 public:
  const lumetra::TracedModule* ModuleForAddress(uint64_t address) override {
    // The client's 64-bit address is narrowed to the platform's pointer width for the cache.
    const ModuleCache::Module* module = cache_.GetModuleForAddress(static_cast<uintptr_t>(address));
    if (!module)
      return nullptr;
    // One view per module record, so the client's module ids stay one per module.
    std::unique_ptr<CachedModuleView>& view = views_[module];
    if (!view)
      view = std::make_unique<CachedModuleView>(module);
    return view.get();
  }

 private:
  ModuleCache cache_;
  // Declared after cache_, so the views are destroyed before the module records they point to.
  std::map<const ModuleCache::Module*, std::unique_ptr<CachedModuleView>> views_;
};

class ModuleCacheLookup final : public lumetra::TracedModuleLookup {
 public:
  std::unique_ptr<lumetra::TracedModuleCache> CreateCache() override {
    return std::make_unique<ThreadModuleCacheView>();
  }
};

}  // namespace

std::unique_ptr<lumetra::TracedModuleLookup> CreateModuleCacheLookup() {
  return std::make_unique<ModuleCacheLookup>();
}

}  // namespace base::trace_event
