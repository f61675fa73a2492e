// ModuleCache answers which loaded module contains a code address, for the stack sampler's
// frames: a module record is made the first time one of its addresses is asked for and kept
// (with the module pinned in the process) for the cache's lifetime.
//
// Thread-safety: the lock guards only the non-native lists; the native set belongs to the
// thread that owns the cache.

#ifndef BASE_PROFILER_MODULE_CACHE_H_
#define BASE_PROFILER_MODULE_CACHE_H_

#include <windows.h>
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/synchronization/lock.h"

namespace base {

class ModuleCache {
 public:
  class Module {
   public:
    virtual ~Module() = default;
    virtual uintptr_t GetBaseAddress() const = 0;
    // Identifies the module's build for symbol lookup; empty without a PDB record.
    virtual std::string GetId() const = 0;
    // File name of the module's PDB; empty without a PDB record.
    virtual FilePath GetDebugBasename() const = 0;
    virtual size_t GetSize() const = 0;
    virtual bool IsNative() const = 0;
  };

  // Asked for modules that the operating system does not know.
  class AuxiliaryModuleProvider {
   public:
    virtual ~AuxiliaryModuleProvider() = default;
    virtual std::unique_ptr<const Module> TryCreateModuleForAddress(uintptr_t address) = 0;
  };

  ModuleCache();
  ModuleCache(const ModuleCache&) = delete;
  ModuleCache& operator=(const ModuleCache&) = delete;
  ~ModuleCache();

  // The module containing `address`, created on demand; null when none does.
  const Module* GetModuleForAddress(uintptr_t address);
  // The same without creating anything.
  const Module* GetExistingModuleForAddress(uintptr_t address) const;

  void set_auxiliary_module_provider(AuxiliaryModuleProvider* provider) {
    auxiliary_module_provider_ = provider;
  }

  // A native module for `address` from the loader, or null.
  static std::unique_ptr<const Module> CreateModuleForAddress(uintptr_t address);

  // The ID text of a PDB record: the GUID's 32 upper-case hexadecimal digits, then the age.
  static std::string MakeModuleId(const GUID& guid, uint32_t age);

 private:
  struct ModuleAndAddressCompare {
    using is_transparent = void;
    bool operator()(const std::unique_ptr<const Module>& a,
                    const std::unique_ptr<const Module>& b) const;
    bool operator()(const std::unique_ptr<const Module>& a, uintptr_t b) const;
    bool operator()(uintptr_t a, const std::unique_ptr<const Module>& b) const;
  };

  std::set<std::unique_ptr<const Module>, ModuleAndAddressCompare> native_modules_;
  mutable Lock lock_;
  std::vector<std::unique_ptr<const Module>> non_native_modules_;
  std::vector<std::unique_ptr<const Module>> inactive_non_native_modules_;
  AuxiliaryModuleProvider* auxiliary_module_provider_ = nullptr;
};

}  // namespace base

#endif  // BASE_PROFILER_MODULE_CACHE_H_
