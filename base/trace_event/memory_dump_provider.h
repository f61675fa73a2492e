// The memory-dump side of the metrics subsystem, as far as platform components use it: a
// MemoryDumpProvider adds allocator dumps to a ProcessMemoryDump when a dump is taken, and
// registers once with the process-wide MemoryDumpRegistry. The registry is thread-safe;
// a ProcessMemoryDump is filled by one thread at a time.

#ifndef BASE_TRACE_EVENT_MEMORY_DUMP_PROVIDER_H_
#define BASE_TRACE_EVENT_MEMORY_DUMP_PROVIDER_H_

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/synchronization/lock.h"

namespace base {

class SequencedTaskRunner;

// How detailed a dump is.
enum class MemoryDumpLevelOfDetail : int32_t { kBackground = 0, kLight = 1, kDetailed = 2 };

struct MemoryDumpArgs {
  MemoryDumpLevelOfDetail level_of_detail = MemoryDumpLevelOfDetail::kDetailed;
  uint64_t dump_guid = 0;
};

// One named node of a dump with its scalar values.
class AllocatorDump {
 public:
  struct Entry {
    std::string name;
    std::string units;
    uint64_t value = 0;
  };

  AllocatorDump(std::string name, uint64_t guid) : name_(std::move(name)), guid_(guid) {}
  AllocatorDump(const AllocatorDump&) = delete;
  AllocatorDump& operator=(const AllocatorDump&) = delete;

  const std::string& name() const { return name_; }
  // Identifies the dump in ownership edges.
  uint64_t guid() const { return guid_; }

  // Appends a named scalar, e.g. ("size", "bytes", 4096).
  void AddScalar(const char* name, const char* units, uint64_t value);
  const std::vector<Entry>& entries() const { return entries_; }
  // The value of the first scalar named `name`, if any.
  std::optional<uint64_t> GetScalar(const std::string& name) const;

 private:
  const std::string name_;
  const uint64_t guid_;
  std::vector<Entry> entries_;
};

// The dump of one process: process-local allocator dumps by name, global dumps (shared
// between processes) by identifier, and ownership edges between them.
class ProcessMemoryDump {
 public:
  struct Edge {
    uint64_t target = 0;
    int importance = 0;
    bool overridable = false;
  };

  explicit ProcessMemoryDump(const MemoryDumpArgs& args);
  ProcessMemoryDump(const ProcessMemoryDump&) = delete;
  ProcessMemoryDump& operator=(const ProcessMemoryDump&) = delete;
  virtual ~ProcessMemoryDump();

  const MemoryDumpArgs& dump_args() const { return args_; }

  // The allocator dump named `name`, or null.
  AllocatorDump* FindAllocatorDump(const std::string& name) const;
  // A new allocator dump registered under `name`; an existing one of that name is returned
  // as it is.
  AllocatorDump* CreateAllocatorDump(const std::string& name);
  // The global dump with identifier `guid`, created when absent.
  AllocatorDump* CreateGlobalAllocatorDump(uint64_t guid);
  // The global dump with identifier `guid`, or null.
  AllocatorDump* GetGlobalAllocatorDump(uint64_t guid) const;

  // Records that `source` is owned by `target`, overridable by a stronger edge; does nothing
  // when `source` already has an edge.
  void AddOverridableOwnershipEdge(uint64_t source, uint64_t target, int importance);
  // The edge leaving `source`, if any.
  std::optional<Edge> GetOwnershipEdge(uint64_t source) const;

  const std::map<std::string, std::unique_ptr<AllocatorDump>>& allocator_dumps() const {
    return allocator_dumps_;
  }
  size_t global_dump_count() const { return global_dumps_.size(); }

  // The resident bytes of shared memory in [start rounded down to the page size, start +
  // size), or nothing when the system cannot tell.
  virtual std::optional<size_t> CountResidentBytesInSharedMemory(void* start, size_t size);

 private:
  const MemoryDumpArgs args_;
  std::map<std::string, std::unique_ptr<AllocatorDump>> allocator_dumps_;
  std::map<uint64_t, std::unique_ptr<AllocatorDump>> global_dumps_;
  std::map<uint64_t, Edge> edges_;
  uint64_t next_local_guid_ = 1;
};

class MemoryDumpProvider {
 public:
  struct Options {
    // Options byte of the registration: 1 when the provider may be dumped on any thread.
    uint8_t flags = 1;
  };

  virtual ~MemoryDumpProvider() = default;
  // Adds this provider's dumps to `dump`; returns false when it could not.
  virtual bool OnMemoryDump(const MemoryDumpArgs& args, ProcessMemoryDump* dump) = 0;
};

// The process's memory-dump providers.
class MemoryDumpRegistry {
 public:
  // The registry, created on first use and never destroyed.
  static MemoryDumpRegistry* Get();

  // Adds `provider` under `name`; it is asked on `task_runner` (null: any thread). The
  // provider must stay alive while registered.
  void RegisterProvider(MemoryDumpProvider* provider, const char* name,
                        SequencedTaskRunner* task_runner,
                        MemoryDumpProvider::Options options = {});
  // Whether a provider is registered under `name`.
  bool IsRegistered(const std::string& name) const;
  // Asks every provider registered to run on any thread, in registration order, to add its
  // dumps to `dump`. Returns false when one of them failed.
  bool DumpProvidersOnAnyThread(ProcessMemoryDump* dump);

 private:
  struct Registration {
    MemoryDumpProvider* provider;
    std::string name;
    SequencedTaskRunner* task_runner;
    MemoryDumpProvider::Options options;
  };

  MemoryDumpRegistry() = default;

  mutable Lock lock_;
  std::vector<Registration> providers_;
};

}  // namespace base

#endif  // BASE_TRACE_EVENT_MEMORY_DUMP_PROVIDER_H_
