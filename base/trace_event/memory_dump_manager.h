// The process-wide registry of memory-dump providers. Registration is thread-safe; entries
// are reference-counted so that a dump in progress keeps them alive.

#ifndef BASE_TRACE_EVENT_MEMORY_DUMP_MANAGER_H_
#define BASE_TRACE_EVENT_MEMORY_DUMP_MANAGER_H_

#include <stdint.h>

#include <set>
#include <string>

#include "base/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/trace_event/memory_dump_provider.h"

namespace base {

class ProcessMemoryDump;
class SequencedTaskRunner;

class MemoryDumpManager {
 public:
  // One registered provider.
  struct ProviderInfo : RefCountedThreadSafe<ProviderInfo> {
    ProviderInfo(MemoryDumpProvider* provider, const char* name, SequencedTaskRunner* task_runner,
                 MemoryDumpProvider::Options options, bool allowed_in_background_mode);

    MemoryDumpProvider* const provider;
    const std::string name;
    SequencedTaskRunner* const task_runner;
    const MemoryDumpProvider::Options options;
    const bool allowed_in_background_mode;
    int consecutive_failures = 0;
    bool disabled = false;

    // Ordered by task runner, then provider, larger addresses first.
    struct Comparator {
      bool operator()(const ScopedRefPtr<ProviderInfo>& a,
                      const ScopedRefPtr<ProviderInfo>& b) const;
    };

   private:
    friend class RefCountedThreadSafe<ProviderInfo>;
    ~ProviderInfo() = default;
  };

  // Makes GetInstance() answer an empty manager of its own for the life of the object, so
  // that a test sees only the providers it registers (tests only; not nested across
  // threads).
  class ScopedInstanceForTesting {
   public:
    ScopedInstanceForTesting();
    ScopedInstanceForTesting(const ScopedInstanceForTesting&) = delete;
    ScopedInstanceForTesting& operator=(const ScopedInstanceForTesting&) = delete;
    ~ScopedInstanceForTesting();

   private:
    MemoryDumpManager* previous_;
  };

  // The manager, created on first use.
  static MemoryDumpManager* GetInstance();

  MemoryDumpManager(const MemoryDumpManager&) = delete;
  MemoryDumpManager& operator=(const MemoryDumpManager&) = delete;

  // Adds `provider` under `name`; it is asked on `task_runner` (null: any thread). The
  // provider must stay alive while registered. Ignored once registrations are refused.
  void RegisterDumpProvider(MemoryDumpProvider* provider, const char* name,
                            SequencedTaskRunner* task_runner,
                            MemoryDumpProvider::Options options = {});
  // Registrations made after this are dropped.
  void RefuseRegistrationsForTesting();

  bool IsDumpProviderRegistered(const std::string& name) const;
  // Whether the provider registered under `name` may run in background dumps.
  bool IsAllowedInBackground(const std::string& name) const;

  // Asks every enabled provider that has no task runner of its own (and, for a background
  // dump, may run in one) to fill `dump`, in the set's order, on the calling thread.
  // Returns false when one of them failed.
  bool DumpProvidersWithoutTaskRunner(ProcessMemoryDump* dump);

 private:
  MemoryDumpManager() = default;

  mutable Lock lock_;
  std::set<ScopedRefPtr<ProviderInfo>, ProviderInfo::Comparator> providers_;
  bool refuse_registrations_ = false;
};

}  // namespace base

#endif  // BASE_TRACE_EVENT_MEMORY_DUMP_MANAGER_H_
