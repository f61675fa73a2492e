/*
 * Tests ProcessMemoryDump, the background allowlist, MemoryAllocatorDump entries, resident-byte
 * counting on committed memory and the dump manager's provider dispatch. Each case builds its own
 * dumps with an explicit level of detail. The allowlist test installs a replacement list and
 * restores the built-in table before it ends. The manager test uses a scoped manager instance so
 * that other registrations do not count.
 */
#include "base/trace_event/process_memory_dump.h"

#include <windows.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/hash/hash.h"
#include "base/trace_event/memory_dump_manager.h"
#include "base/trace_event/memory_infra_background_allowlist.h"
#include "testing/immediate_crash_death_test.h"

namespace base {
namespace {

// The identifier is the SHA-1 prefix hash of "<process token>:malloc". Identifiers print as
// lowercase hex with no "0x" and no padding.
TEST(ProcessMemoryDumpTest, IdentifiersHashTheProcessTokenAndTheName) {
  ProcessMemoryDump dump(MemoryDumpArgs{MemoryDumpLevelOfDetail::kDetailed});
  MemoryAllocatorDump* malloc_dump = dump.CreateAllocatorDump("malloc");
  const std::string text = ProcessMemoryDump::GetProcessToken().ToString() + ":malloc";
  EXPECT_EQ(malloc_dump->guid().ToUint64(), Sha1PrefixHash64(text));
  EXPECT_EQ(MemoryAllocatorDumpGuid(0xABCull).ToString(), "abc");
  // The same name twice gives the first dump.
  EXPECT_EQ(dump.CreateAllocatorDump("malloc"), malloc_dump);
  EXPECT_EQ(dump.GetAllocatorDump("malloc"), malloc_dump);
  EXPECT_EQ(dump.GetAllocatorDump("other"), nullptr);
}

TEST(ProcessMemoryDumpTest, BackgroundDumpsKeepOnlyAllowlistedNames) {
  struct Case {
    const char* name;
    bool kept;
  };
  // Each name is checked through the allowlist call and through CreateAllocatorDump, so the two
  // paths must agree. "component/0x1234" becomes "component/0x?", which is not in the table.
  // "sqlite/x_connection/0x1" fails although "sqlite" is listed, since only exact entries match.
  const Case cases[] = {
      {"malloc", true},
      {"malloc/partitions/allocator", true},
      {"leveldatabase/db_0x12ab", true},
      {"leveldatabase/db_0x12ab/block_cache", true},
      {"component/0x1234", false},
      {"global/12AB", true},
      {"global/12XY", false},
      {"shared_memory/00FF", true},
      {"sqlite/x_connection/0x1", false},
  };
  ProcessMemoryDump dump(MemoryDumpArgs{MemoryDumpLevelOfDetail::kBackground});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsMemoryAllocatorDumpNameInAllowlist(c.name), c.kept);
    MemoryAllocatorDump* made = dump.CreateAllocatorDump(c.name);
    EXPECT_EQ(made->absolute_name(), c.kept ? c.name : "discarded");
    EXPECT_EQ(dump.GetAllocatorDump(c.name) != nullptr, c.kept);
  }
  // The discarded dump is never stored under its own name.
  EXPECT_EQ(dump.GetAllocatorDump("discarded"), nullptr);
  // The discarded dump is one object, whatever the name.
  EXPECT_EQ(dump.CreateAllocatorDump("a/0x1"), dump.CreateAllocatorDump("b/0x2"));

  // Detailed dumps keep every name.
  ProcessMemoryDump detailed(MemoryDumpArgs{MemoryDumpLevelOfDetail::kDetailed});
  // Detailed dumps skip the filter, so the name rejected above is stored as given.
  EXPECT_EQ(detailed.CreateAllocatorDump("component/0x1234")->absolute_name(), "component/0x1234");
}

// The replacement list stands in for the whole table, so "malloc" fails until null restores the
// table. Without the reset, later tests in the process would see the replacement list.
TEST(ProcessMemoryDumpTest, ReplacementAllowlistIsSearchedInstead) {
  static const char* const kNames[] = {"only/this", nullptr};
  SetAllocatorDumpNameAllowlistForTesting(kNames);
  EXPECT_TRUE(IsMemoryAllocatorDumpNameInAllowlist("only/this"));
  EXPECT_FALSE(IsMemoryAllocatorDumpNameInAllowlist("malloc"));
  SetAllocatorDumpNameAllowlistForTesting(nullptr);
  EXPECT_TRUE(IsMemoryAllocatorDumpNameInAllowlist("malloc"));
}

// 0x12ab names the dump "global/12ab", and the caller's identifier is used unchanged, not hashed
// from the name.
TEST(ProcessMemoryDumpTest, SharedGlobalDumpsAreNamedByIdentifierAndLoseTheirWeakFlag) {
  ProcessMemoryDump dump(MemoryDumpArgs{MemoryDumpLevelOfDetail::kDetailed});
  const MemoryAllocatorDumpGuid guid(0x12ab);
  MemoryAllocatorDump* global = dump.CreateSharedGlobalAllocatorDump(guid);
  EXPECT_EQ(global->absolute_name(), "global/12ab");
  EXPECT_EQ(global->guid(), guid);
  // Marking the dump weak before the second create lets the test check that reuse clears the flag.
  global->set_flags(MemoryAllocatorDump::kWeak);
  EXPECT_EQ(dump.CreateSharedGlobalAllocatorDump(guid), global);
  EXPECT_EQ(global->flags() & MemoryAllocatorDump::kWeak, 0);
  EXPECT_EQ(dump.GetSharedGlobalAllocatorDump(guid), global);
}

TEST(ProcessMemoryDumpTest, OwnershipEdgesKeepTheStrongerImportance) {
  ProcessMemoryDump dump(MemoryDumpArgs{MemoryDumpLevelOfDetail::kDetailed});
  const MemoryAllocatorDumpGuid a(1), b(2), c(3);
  dump.AddOverridableOwnershipEdge(a, b, 5);
  dump.AddOverridableOwnershipEdge(a, c, 9);  // Ignored: `a` has an edge.
  auto edge = dump.GetOwnershipEdge(a);
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->target, b);
  EXPECT_EQ(edge->importance, 5);
  EXPECT_TRUE(edge->overridable);

  // The strong edge replaces target b with c but keeps importance 5 from the overridable edge,
  // because the larger of 0 and the old value is kept.
  dump.AddOwnershipEdge(a, c);
  edge = dump.GetOwnershipEdge(a);
  EXPECT_EQ(edge->target, c);
  EXPECT_EQ(edge->importance, 5);
  EXPECT_FALSE(edge->overridable);
  // Edges are stored only under their source, so c has none.
  EXPECT_FALSE(dump.GetOwnershipEdge(c));
}

TEST(ProcessMemoryDumpTest, SuballocationMakesAChildOwnedByTheSource) {
  ProcessMemoryDump dump(MemoryDumpArgs{MemoryDumpLevelOfDetail::kDetailed});
  const MemoryAllocatorDumpGuid source(0xfeed);
  dump.AddSuballocation(source, "malloc/allocated_objects");
  MemoryAllocatorDump* child = dump.GetAllocatorDump("malloc/allocated_objects/__feed");
  ASSERT_NE(child, nullptr);
  auto edge = dump.GetOwnershipEdge(source);
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->target, child->guid());

  // A background dump makes no child dump and no edge, even though the target name is on the
  // allowlist.
  ProcessMemoryDump background(MemoryDumpArgs{MemoryDumpLevelOfDetail::kBackground});
  background.AddSuballocation(source, "malloc/allocated_objects");
  EXPECT_TRUE(background.allocator_dumps().empty());
  EXPECT_FALSE(background.GetOwnershipEdge(source));
}

// Only the first "size" entry that is a scalar in bytes counts, so units of "objects" give 0. For
// "b", the string entry is skipped and 42 wins over the later 43, while all three entries stay in
// insertion order.
TEST(MemoryAllocatorDumpTest, SizeIsTheFirstSizeInBytes) {
  MemoryAllocatorDump objects("a", MemoryDumpLevelOfDetail::kDetailed, MemoryAllocatorDumpGuid(1));
  objects.AddScalar("size", "objects", 7);
  EXPECT_EQ(objects.GetSizeInternal(), 0u);

  MemoryAllocatorDump bytes("b", MemoryDumpLevelOfDetail::kDetailed, MemoryAllocatorDumpGuid(2));
  bytes.AddString("size", "bytes", "12");
  bytes.AddScalar("size", "bytes", 42);
  bytes.AddScalar("size", "bytes", 43);
  EXPECT_EQ(bytes.GetSizeInternal(), 42u);
  ASSERT_EQ(bytes.entries().size(), 3u);
  EXPECT_EQ(bytes.entries()[0].type, MemoryAllocatorDump::EntryType::kString);
  EXPECT_EQ(bytes.entries()[0].value_string, "12");
}

// AddString on a background dump ends the process at once instead of returning.
TEST(MemoryAllocatorDumpDeathTest, StringInABackgroundDumpEndsTheProcess) {
  MemoryAllocatorDump dump("a", MemoryDumpLevelOfDetail::kBackground, MemoryAllocatorDumpGuid(1));
  EXPECT_IMMEDIATE_CRASH(dump.AddString("name", "", "x"));
}

// Five of the sixteen committed pages are written. The rest may or may not be resident, so only
// bounds are checked.
TEST(ProcessMemoryDumpTest, CountsResidentPagesOfCommittedMemory) {
  const size_t size = 16 * 4096;
  auto* memory = static_cast<uint8_t*>(
      ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(memory, nullptr);
  for (size_t i = 0; i < 5; ++i)
    memory[i * 4096] = 1;
  const std::optional<size_t> resident = ProcessMemoryDump::CountResidentBytes(memory, size);
  ASSERT_TRUE(resident);
  EXPECT_GE(*resident, 5 * 4096u);
  EXPECT_LE(*resident, size);
  EXPECT_EQ(ProcessMemoryDump::CountResidentBytes(memory, 0), 0u);

  // From an address inside a page the whole first page counts.
  ProcessMemoryDump dump(MemoryDumpArgs{});
  // An address 100 bytes into the first written page with size 10 counts as that one whole page,
  // 4096 bytes.
  EXPECT_EQ(dump.CountResidentBytesInSharedMemory(memory + 100, 10), 4096u);
  ::VirtualFree(memory, 0, MEM_RELEASE);
}

// Counts its calls, creates a "malloc" dump, which the background allowlist accepts, and returns
// the result fixed at construction.
class CountingProvider : public MemoryDumpProvider {
 public:
  explicit CountingProvider(bool result) : result_(result) {}
  bool OnMemoryDump(const MemoryDumpArgs&, ProcessMemoryDump* dump) override {
    ++calls;
    dump->CreateAllocatorDump("malloc");
    return result_;
  }
  int calls = 0;

 private:
  bool result_;
};

// "LevelDB" is in the provider allowlist and "SomeComponent" is not, so the background dump asks
// only the first. The detailed dump asks both, and the false from the second makes the whole call
// return false.
TEST(MemoryDumpManagerTest, RegisteredProvidersAreAskedAndBackgroundOnesFiltered) {
  // Providers other tests of this process registered are not asked, nor are those of an
  // earlier run of this test.
  MemoryDumpManager::ScopedInstanceForTesting scoped_manager;
  MemoryDumpManager* manager = MemoryDumpManager::GetInstance();
  EXPECT_EQ(manager, MemoryDumpManager::GetInstance());
  CountingProvider allowed(true), other(false);
  manager->RegisterDumpProvider(&allowed, "LevelDB", nullptr);
  manager->RegisterDumpProvider(&other, "SomeComponent", nullptr);
  EXPECT_TRUE(manager->IsAllowedInBackground("LevelDB"));
  EXPECT_FALSE(manager->IsAllowedInBackground("SomeComponent"));

  ProcessMemoryDump background(MemoryDumpArgs{MemoryDumpLevelOfDetail::kBackground});
  EXPECT_TRUE(manager->DumpProvidersWithoutTaskRunner(&background));
  EXPECT_EQ(allowed.calls, 1);
  EXPECT_EQ(other.calls, 0);

  ProcessMemoryDump detailed(MemoryDumpArgs{MemoryDumpLevelOfDetail::kDetailed});
  EXPECT_FALSE(manager->DumpProvidersWithoutTaskRunner(&detailed));
  EXPECT_EQ(allowed.calls, 2);
  EXPECT_EQ(other.calls, 1);
}

}  // namespace
}  // namespace base
