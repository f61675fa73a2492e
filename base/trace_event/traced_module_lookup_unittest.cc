/*
 * Checks the module lookup against this test executable's own code and against an address where no
 * module is loaded.
 */
#include "base/trace_event/traced_module_lookup.h"

#include <windows.h>
#include <stdint.h>

#include "gtest/gtest.h"

namespace base::trace_event {
namespace {

void AFunctionOfThisExecutable() {}

TEST(TracedModuleLookupTest, FindsTheExecutableOfACodeAddressOncePerCache) {
  std::unique_ptr<lumetra::TracedModuleCache> cache = CreateModuleCacheLookup()->CreateCache();
  const uint64_t address = reinterpret_cast<uintptr_t>(&AFunctionOfThisExecutable);
  const lumetra::TracedModule* module = cache->ModuleForAddress(address);
  ASSERT_NE(nullptr, module);
  // GetModuleHandleW(nullptr) returns the executable's base address.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(::GetModuleHandleW(nullptr)), module->BaseAddress());
  EXPECT_LT(module->BaseAddress(), address);
  // The same record for every address of the module, so the client interns it once.
  EXPECT_EQ(module, cache->ModuleForAddress(address + 1));
}

TEST(TracedModuleLookupTest, AnAddressInNoModuleHasNone) {
  std::unique_ptr<lumetra::TracedModuleCache> cache = CreateModuleCacheLookup()->CreateCache();
  // An address in the lowest page of the address space, where no module is loaded.
  EXPECT_EQ(nullptr, cache->ModuleForAddress(0x10));
}

}  // namespace
}  // namespace base::trace_event
