/*
 * Exercises a process dump and a provider registry through their public calls. Dumps are found or
 * created by name with one object per name, and global dumps by a numeric identifier. The first
 * overridable edge of a source stays, and scalars keep their insertion order. Resident bytes of a
 * shared section are counted from page starts, and a dump through the registry asks each
 * registered provider and fails when any of them does. Each test builds its own dump, while the
 * registry test works on one process-wide registry.
 */
#include "base/trace_event/memory_dump_provider.h"

#include <windows.h>

#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

// Creating a name twice returns the first object, so "b" is checked to get an identifier different
// from the one "a" has.
TEST(ProcessMemoryDumpTest, DumpsAreFoundOrCreatedOnce) {
  ProcessMemoryDump dump{MemoryDumpArgs()};
  EXPECT_EQ(dump.FindAllocatorDump("a"), nullptr);
  AllocatorDump* a = dump.CreateAllocatorDump("a");
  EXPECT_EQ(dump.FindAllocatorDump("a"), a);
  EXPECT_EQ(dump.CreateAllocatorDump("a"), a);
  EXPECT_NE(dump.CreateAllocatorDump("b")->guid(), a->guid());

  AllocatorDump* global = dump.CreateGlobalAllocatorDump(77);
  EXPECT_EQ(global->guid(), 77u);
  EXPECT_EQ(dump.CreateGlobalAllocatorDump(77), global);
  EXPECT_EQ(dump.global_dump_count(), 1u);
}

// The second call for source 1 changes nothing: the target stays 10 and the importance 0, and
// target 10 gets no edge of its own.
TEST(ProcessMemoryDumpTest, OverridableEdgeKeepsTheFirstEdgeOfASource) {
  ProcessMemoryDump dump{MemoryDumpArgs()};
  dump.AddOverridableOwnershipEdge(1, 10, 0);
  dump.AddOverridableOwnershipEdge(1, 20, 2);
  auto edge = dump.GetOwnershipEdge(1);
  ASSERT_TRUE(edge.has_value());
  EXPECT_EQ(edge->target, 10u);
  EXPECT_EQ(edge->importance, 0);
  EXPECT_FALSE(dump.GetOwnershipEdge(10).has_value());
}

TEST(ProcessMemoryDumpTest, ScalarsKeepTheirOrderAndUnits) {
  AllocatorDump dump("x", 1);
  dump.AddScalar("size", "bytes", 4096);
  dump.AddScalar("virtual_size", "bytes", 65536);
  ASSERT_EQ(dump.entries().size(), 2u);
  EXPECT_EQ(dump.entries()[1].name, "virtual_size");
  EXPECT_EQ(dump.entries()[1].units, "bytes");
  EXPECT_EQ(dump.GetScalar("size"), 4096u);
  EXPECT_FALSE(dump.GetScalar("count").has_value());
}

// Pages 0 and 1 are written, but the system may trim them, so the count is only bounded and
// checked only when the query succeeds. Worked: view + 100 with size 8092 rounds down to view and
// grows to 8192, two pages, so the result is 0, 4096 or 8192.
TEST(ProcessMemoryDumpTest, ResidentCountCoversTouchedPagesOfASection) {
  HANDLE section = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        4 * 4096, nullptr);
  ASSERT_NE(section, nullptr);
  auto* view = static_cast<uint8_t*>(::MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 4 * 4096));
  ASSERT_NE(view, nullptr);
  view[0] = 1;
  view[4096] = 1;
  ProcessMemoryDump dump{MemoryDumpArgs()};
  // Starting inside the first page counts from its start.
  const auto resident = dump.CountResidentBytesInSharedMemory(view + 100, 2 * 4096 - 100);
  if (resident.has_value()) {
    EXPECT_LE(*resident, 2u * 4096u);
    EXPECT_EQ(*resident % 4096u, 0u);
  }
  ::UnmapViewOfFile(view);
  ::CloseHandle(section);
}

// Each call stores its running call count as the "calls" scalar of the "counting" dump and returns
// the result fixed at construction.
class CountingProvider : public MemoryDumpProvider {
 public:
  explicit CountingProvider(bool result) : result_(result) {}
  bool OnMemoryDump(const MemoryDumpArgs&, ProcessMemoryDump* dump) override {
    dump->CreateAllocatorDump("counting")->AddScalar("calls", "objects", ++calls);
    return result_;
  }
  int calls = 0;

 private:
  bool result_;
};

// The providers are static so they stay alive after the test returns. The failing provider is
// registered only after the first dump, so the first dump succeeds. The second dump asks both,
// still calls the succeeding one, and reports failure.
TEST(MemoryDumpRegistryTest, DumpAsksEveryAnyThreadProviderAndReportsFailures) {
  static CountingProvider succeeding(true);
  static CountingProvider failing(false);
  MemoryDumpRegistry* registry = MemoryDumpRegistry::Get();
  EXPECT_EQ(registry, MemoryDumpRegistry::Get());
  registry->RegisterProvider(&succeeding, "RegistryTestSucceeding", nullptr);
  EXPECT_TRUE(registry->IsRegistered("RegistryTestSucceeding"));
  EXPECT_FALSE(registry->IsRegistered("RegistryTestFailing"));

  ProcessMemoryDump first{MemoryDumpArgs()};
  EXPECT_TRUE(registry->DumpProvidersOnAnyThread(&first));
  EXPECT_EQ(succeeding.calls, 1);

  registry->RegisterProvider(&failing, "RegistryTestFailing", nullptr);
  ProcessMemoryDump second{MemoryDumpArgs()};
  EXPECT_FALSE(registry->DumpProvidersOnAnyThread(&second));
  EXPECT_EQ(succeeding.calls, 2);
  EXPECT_EQ(failing.calls, 1);
}

}  // namespace
}  // namespace base
