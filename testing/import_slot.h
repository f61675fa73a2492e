// FindImportSlot: the import-address slot through which this executable calls a function of
// a system DLL, so that a test (or the test main) can stand in for that function for the
// whole process, including the calls that statically linked libraries make. The slot is
// read-only once the loader has filled it: write it through WriteImportSlot. Test-only;
// header-only.

#ifndef TESTING_IMPORT_SLOT_H_
#define TESTING_IMPORT_SLOT_H_

#include <windows.h>
#include <string.h>

namespace testing_support {

// The slot of `function` (imported by name from `dll`, compared ignoring case) in this
// executable's import table, or nullptr when the executable does not import it.
inline ULONGLONG* FindImportSlot(const char* dll, const char* function) {
  auto* image = reinterpret_cast<BYTE*>(::GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0)
    return nullptr;
  for (auto* entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(image + imports.VirtualAddress);
       entry->Name != 0; ++entry) {
    if (::lstrcmpiA(reinterpret_cast<const char*>(image + entry->Name), dll) != 0)
      continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(image + entry->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(image + entry->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
        continue;
      const auto* by_name =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(image + names->u1.AddressOfData);
      if (strcmp(reinterpret_cast<const char*>(by_name->Name), function) == 0)
        return &slots->u1.Function;
    }
  }
  return nullptr;
}

// Stores `value` in `slot`; every later call through the slot, from any thread, goes there.
inline void WriteImportSlot(ULONGLONG* slot, ULONGLONG value) {
  DWORD old_protect = 0;
  ::VirtualProtect(slot, sizeof(*slot), PAGE_READWRITE, &old_protect);
  *slot = value;
  ::VirtualProtect(slot, sizeof(*slot), old_protect, &old_protect);
}

}  // namespace testing_support

#endif  // TESTING_IMPORT_SLOT_H_
