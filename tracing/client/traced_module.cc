#include "tracing/client/traced_module.h"

#include <atomic>
#include <utility>

#include "tracing/client/event_context.h"
#include "tracing/client/interned_index_forms.h"
#include "tracing/client/track_event_state.h"

namespace lumetra {
namespace {

// Owns the installed lookup. One atomic word, never destroyed: the lookup outlives static
// destruction.
constinit std::atomic<TracedModuleLookup*> g_traced_module_lookup{nullptr};

// The thread's module cache, kept in its tracing state under the address of this object: it
// survives incremental-state clears, so its module records (the keys of kind 19) do too.
const char kModuleCacheHolderKey = 0;

class ModuleCacheHolder : public TrackEventTlsUserData {
 public:
  explicit ModuleCacheHolder(std::unique_ptr<TracedModuleCache> cache) : cache(std::move(cache)) {}
  std::unique_ptr<TracedModuleCache> cache;
};

TracedModuleCache* ThreadModuleCache(EventContext& context, TracedModuleLookup* lookup) {
  auto* holder = static_cast<ModuleCacheHolder*>(context.GetTlsUserData(&kModuleCacheHolderKey));
  if (!holder) {
    auto created = std::make_unique<ModuleCacheHolder>(lookup->CreateCache());
    holder = created.get();
    context.SetTlsUserData(&kModuleCacheHolderKey, std::move(created));
  }
  return holder->cache.get();
}

uint64_t InternModule(TrackEventIncrementalState* state, const TracedModule* module) {
  uint64_t id = 0;
  if (!interned_index_forms::FindOrInsertPointer(state, kInternedModules, module, &id))
    return id;
  // The module's strings come first, so its entry follows the entries it names.
  const uint64_t identifier =
      interned_index_forms::GetString(state, kInternedModuleIdentifiers, module->Identifier());
  const uint64_t debug_name = interned_index_forms::GetString(state, kInternedModuleDebugFileNames,
                                                              module->DebugFileNameAscii());
  ProtoMessage* entry =
      state->interned_data->BeginNestedMessage(static_cast<uint32_t>(kInternedModules));
  entry->AppendVarInt(1, id);
  entry->AppendVarInt(2, identifier);
  entry->AppendVarInt(7, debug_name);
  return id;
}

}  // namespace

std::unique_ptr<TracedModuleLookup> SetTracedModuleLookup(
    std::unique_ptr<TracedModuleLookup> lookup) {
  return std::unique_ptr<TracedModuleLookup>(
      g_traced_module_lookup.exchange(lookup.release(), std::memory_order_acq_rel));
}

uint64_t InternCodeAddress(EventContext& context, uint64_t address) {
  TracedModuleLookup* lookup = g_traced_module_lookup.load(std::memory_order_acquire);
  TrackEventIncrementalState* state = context.incremental_state();
  if (!lookup || !state || !context.tls_state())
    return 0;
  const TracedModule* module = ThreadModuleCache(context, lookup)->ModuleForAddress(address);
  if (!module)
    return 0;
  uint64_t id = 0;
  if (!interned_index_forms::FindOrInsertAddress(state, kInternedCodeAddresses, address, &id))
    return id;
  const uint64_t module_id = InternModule(state, module);
  ProtoMessage* entry =
      state->interned_data->BeginNestedMessage(static_cast<uint32_t>(kInternedCodeAddresses));
  entry->AppendVarInt(1, id);
  entry->AppendVarInt(2, module_id);
  entry->AppendVarInt(3, address - module->BaseAddress());
  return id;
}

}  // namespace lumetra
