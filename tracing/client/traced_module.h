// File: tracing/client/traced_module.h
//
// Interned modules and code addresses. A site that names a piece of code (an IPC method) writes
// the interned id of its address (kind 28); the first use of an address writes, in its packet,
// the entries of the module that holds it: its identifier string (kind 16), its debug file
// name (kind 17), the module (kind 19, naming those two), then the address (kind 28: the
// module's id and the address's offset in it).
//
// Which module holds an address is the metrics library's module cache, which sits above this
// library; it installs a `TracedModuleLookup` at start-up (base::InstallMetricsPlatformServices).
// Until one is installed no address lies in a module, so sites omit the field.
//
//   if (uint64_t id = InternCodeAddress(context, reinterpret_cast<uintptr_t>(&Method)))
//     ipc->AppendVarInt(4, id);
//
// Thread-safety: SetTracedModuleLookup is for start-up and tests; the rest runs on the writing
// thread. A lookup's caches are made per thread and live in the thread's tracing state.

#ifndef TRACING_CLIENT_TRACED_MODULE_H_
#define TRACING_CLIENT_TRACED_MODULE_H_

#include <stdint.h>

#include <memory>
#include <string>

namespace lumetra {

class EventContext;

// The interned-data kinds of modules and code addresses.
inline constexpr uint64_t kInternedModuleIdentifiers = 16;
inline constexpr uint64_t kInternedModuleDebugFileNames = 17;
inline constexpr uint64_t kInternedModules = 19;
inline constexpr uint64_t kInternedCodeAddresses = 28;

// One loaded module; it stays valid for the lifetime of the cache that returned it.
class TracedModule {
 public:
  virtual ~TracedModule() = default;
  virtual uint64_t BaseAddress() const = 0;
  // The module's build identifier (may be empty).
  virtual std::string Identifier() const = 0;
  // The module's debug file name when it is all ASCII, else the empty string.
  virtual std::string DebugFileNameAscii() const = 0;
};

// One thread's cache of modules.
class TracedModuleCache {
 public:
  virtual ~TracedModuleCache() = default;
  // The module containing |address|, or null when none does.
  virtual const TracedModule* ModuleForAddress(uint64_t address) = 0;
};

class TracedModuleLookup {
 public:
  virtual ~TracedModuleLookup() = default;
  virtual std::unique_ptr<TracedModuleCache> CreateCache() = 0;
};

// Installs |lookup| (none for null) and hands back the lookup installed before. What is
// installed is never destroyed by this library, so tracing during exit still reaches it; the
// caches a lookup made stay with their threads after it is replaced.
std::unique_ptr<TracedModuleLookup> SetTracedModuleLookup(
    std::unique_ptr<TracedModuleLookup> lookup);

// The id of |address| among the code addresses of the context's sequence; 0 (no id) when no
// lookup is installed, the thread has no tracing state or no module contains the address.
// New entries go into the event's packet in the order 16, 17, 19, 28.
uint64_t InternCodeAddress(EventContext& context, uint64_t address);

}  // namespace lumetra

#endif  // TRACING_CLIENT_TRACED_MODULE_H_
