/*
 * Finds which loaded module holds a code address. A lookup first searches the lock-guarded
 * non-native list, then the native set keyed by address range. On a miss it builds a native module
 * from the Windows loader, or else asks the auxiliary provider, and keeps the result in the set.
 * Each native module holds a loader reference until the cache destroys it. Module IDs and debug
 * names come from the PE image's debug record.
 */
#include "base/profiler/module_cache.h"

#include <psapi.h>
#include <stdio.h>

#include <algorithm>

#include "base/strings/utf_string_conversions.h"
#include "base/win/pe_image.h"

namespace base {
namespace {

struct ApplicationAddressRange {
  uintptr_t lowest;
  uintptr_t highest;
};

const ApplicationAddressRange& GetApplicationAddressRange() {
  // Computed once on first use; the system's user-mode address bounds do not change while the
  // process runs.
  static const ApplicationAddressRange range = [] {
    SYSTEM_INFO info = {};
    ::GetSystemInfo(&info);
    return ApplicationAddressRange{reinterpret_cast<uintptr_t>(info.lpMinimumApplicationAddress),
                                   reinterpret_cast<uintptr_t>(info.lpMaximumApplicationAddress)};
  }();
  return range;
}

// Owns one loader reference on the module, released in the destructor, so the module cannot unload
// while its record exists.
class WindowsModule : public ModuleCache::Module {
 public:
  WindowsModule(HMODULE handle, const MODULEINFO& info, std::string id, FilePath debug_basename)
      : handle_(handle),
        base_address_(reinterpret_cast<uintptr_t>(info.lpBaseOfDll)),
        size_(info.SizeOfImage),
        entry_point_(reinterpret_cast<uintptr_t>(info.EntryPoint)),
        id_(std::move(id)),
        debug_basename_(std::move(debug_basename)) {}
  ~WindowsModule() override { ::FreeLibrary(handle_); }

  uintptr_t GetBaseAddress() const override { return base_address_; }
  std::string GetId() const override { return id_; }
  FilePath GetDebugBasename() const override { return debug_basename_; }
  size_t GetSize() const override { return size_; }
  bool IsNative() const override { return true; }
  uintptr_t entry_point() const { return entry_point_; }

 private:
  const HMODULE handle_;
  const uintptr_t base_address_;
  const size_t size_;
  const uintptr_t entry_point_;
  const std::string id_;
  const FilePath debug_basename_;
};

}  // namespace

// Orders native modules by base address.
bool ModuleCache::ModuleAndAddressCompare::operator()(
    const std::unique_ptr<const Module>& a, const std::unique_ptr<const Module>& b) const {
  return a->GetBaseAddress() < b->GetBaseAddress();
}

// A module compares below an address when it ends at or before it.
bool ModuleCache::ModuleAndAddressCompare::operator()(const std::unique_ptr<const Module>& a,
                                                      uintptr_t b) const {
  return a->GetBaseAddress() + a->GetSize() <= b;
}

// An address compares below a module when it lies before the module's base. Together with the
// module-versus-address overload, find(address) matches the module whose range [base, base + size)
// contains it. For base 0x1000 and size 0x500, the address 0x1200 is neither below nor above the
// module, so it is found. The address 0x1500 is past the module's end.
bool ModuleCache::ModuleAndAddressCompare::operator()(
    uintptr_t a, const std::unique_ptr<const Module>& b) const {
  return a < b->GetBaseAddress();
}

ModuleCache::ModuleCache() = default;
ModuleCache::~ModuleCache() = default;

// static
std::string ModuleCache::MakeModuleId(const GUID& guid, uint32_t age) {
  char text[64];
  // Data1 gives 8 digits, Data2 and Data3 give 4 each, and the 8 Data4 bytes give 2 each, for 32
  // hex digits. The age follows in decimal; 64 bytes hold that plus up to 10 digits and the
  // terminator.
  snprintf(text, sizeof(text), "%08lX%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X%u",
           static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
           guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6],
           guid.Data4[7], age);
  return text;
}

// static
std::unique_ptr<const ModuleCache::Module> ModuleCache::CreateModuleForAddress(uintptr_t address) {
  const ApplicationAddressRange& range = GetApplicationAddressRange();
  // Addresses outside user-mode memory are rejected before the loader is asked.
  if (address < range.lowest || address > range.highest)
    return nullptr;
  HMODULE handle = nullptr;
  // Without the unchanged-refcount flag this call adds a reference to the module. Every later path
  // either frees it or hands it to WindowsModule.
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(address), &handle)) {
    return nullptr;
  }

  std::string id;
  FilePath debug_basename;
  GUID guid;
  uint32_t age = 0;
  const char* pdb_name = nullptr;
  size_t pdb_name_length = 0;
  // When there is no debug record, or its name fails UTF-8 conversion, the ID and basename stay
  // empty but the module is still created.
  if (PeImage(handle).GetDebugId(&guid, &age, &pdb_name, &pdb_name_length)) {
    std::wstring wide;
    if (UTF8ToWideInto(pdb_name, pdb_name_length, &wide)) {
      debug_basename = FilePath(wide).BaseName();
      id = MakeModuleId(guid, age);
    }
  }

  MODULEINFO info = {};
  if (!::K32GetModuleInformation(::GetCurrentProcess(), handle, &info, sizeof(info))) {
    ::FreeLibrary(handle);
    return nullptr;
  }
  return std::make_unique<WindowsModule>(handle, info, std::move(id), std::move(debug_basename));
}

const ModuleCache::Module* ModuleCache::GetModuleForAddress(uintptr_t address) {
  if (const Module* existing = GetExistingModuleForAddress(address))
    return existing;
  std::unique_ptr<const Module> made = CreateModuleForAddress(address);
  if (!made && auxiliary_module_provider_)
    made = auxiliary_module_provider_->TryCreateModuleForAddress(address);
  // Neither the loader nor the provider knows this address.
  if (!made)
    return nullptr;
  // One module per base address: a module already held wins and the new one is dropped.
  auto [it, inserted] = native_modules_.insert(std::move(made));
  return it->get();
}

const ModuleCache::Module* ModuleCache::GetExistingModuleForAddress(uintptr_t address) const {
  {
    AutoLock hold(lock_);
    // The predicate finds the first module whose end lies above the address, which depends on the
    // list being sorted by base. The base check then rejects gaps between modules. With modules
    // [0x1000,0x2000) and [0x3000,0x4000), address 0x2500 reaches the second module and fails
    // because 0x2500 is below 0x3000.
    auto it = std::upper_bound(non_native_modules_.begin(), non_native_modules_.end(), address,
                               [](uintptr_t a, const std::unique_ptr<const Module>& m) {
                                 return a < m->GetBaseAddress() + m->GetSize();
                               });
    if (it != non_native_modules_.end() && address >= (*it)->GetBaseAddress())
      return it->get();
  }
  // The native set is read outside the lock; only the non-native lists are guarded.
  auto it = native_modules_.find(address);
  return it == native_modules_.end() ? nullptr : it->get();
}

}  // namespace base
