/*
 * Tests the tracker's singleton registration, how it names and identifies a mapping's dumps from
 * its token, the local and global dumps it writes, and what destroying a mapping does: untracking
 * it, releasing its address-space reservation and unmapping it through its mapper. RecordingMapper
 * and FixedResidentDump stand in for real unmapping and for the resident-byte count, so mappings
 * over ordinary vectors can be dumped and destroyed without touching real sections. MakeTracked
 * reserves first, then constructs, then records the mapping. The last test maps a real Win32
 * section through the default mapper.
 */
#include "base/trace_event/shared_memory_tracker.h"

#include <windows.h>

#include <optional>
#include <span>
#include <vector>

#include "gtest/gtest.h"

#include "base/hash/hash.h"
#include "base/shared_memory/shared_memory_mapping.h"
#include "base/token.h"
#include "base/trace_event/memory_dump_manager.h"
#include "base/win/windows_version.h"
#include "testing/immediate_crash_death_test.h"

namespace base {
namespace {

// Records unmaps instead of performing them, for mappings over ordinary memory.
class RecordingMapper : public SharedMemoryMapper {
 public:
  // Always declines: these tests never map through this mapper, they only build mappings over
  // memory they already own.
  std::optional<std::span<uint8_t>> Map(HANDLE, bool, uint64_t, size_t) override {
    return std::nullopt;
  }
  // Keeps the span so a test can check which start and length destruction would release, without
  // freeing vector memory or an arbitrary address.
  void Unmap(std::span<uint8_t> mapping) override { unmapped.push_back(mapping); }
  std::vector<std::span<uint8_t>> unmapped;
};

// A process dump whose resident-byte count is chosen by the test.
class FixedResidentDump : public ProcessMemoryDump {
 public:
  explicit FixedResidentDump(std::optional<size_t> resident)
      : ProcessMemoryDump(MemoryDumpArgs()), resident_(resident) {}
  // Ignores the address and size; with nullopt the dump's size falls back to the whole mapped
  // size, as the second dump case expects.
  std::optional<size_t> CountResidentBytesInSharedMemory(void*, size_t) override {
    return resident_;
  }

 private:
  std::optional<size_t> resident_;
};

// A tracked mapping over `bytes` of ordinary memory, as a creator would make it.
std::unique_ptr<SharedMemoryMapping> MakeTracked(void* address, size_t size, const Token& id,
                                                 SharedMemoryMapper* mapper) {
  // Reserving before the mapping exists balances the release its destruction makes; without it
  // GetSharedMemoryReservation would end below its starting value.
  ReserveAddressSpaceForMapping(size);
  auto mapping = std::make_unique<SharedMemoryMapping>(address, size, size, id, mapper);
  SharedMemoryTracker::GetInstance()->IncrementMemoryUsage(*mapping);
  return mapping;
}

TEST(SharedMemoryTrackerTest, RegistersItselfAsAMemoryDumpProvider) {
  SharedMemoryTracker* tracker = SharedMemoryTracker::GetInstance();
  // A second call yields the same instance, so only one provider is ever registered.
  EXPECT_EQ(tracker, SharedMemoryTracker::GetInstance());
  EXPECT_TRUE(MemoryDumpManager::GetInstance()->IsDumpProviderRegistered("SharedMemoryTracker"));
}

TEST(SharedMemoryTrackerTest, DumpNamesAndGlobalIdsComeFromTheToken) {
  const Token id(1, 0x0A);
  EXPECT_EQ(SharedMemoryTracker::GetDumpNameForTracing(id),
            "shared_memory/0000000000000001000000000000000A");
  // The global id is a hash of the dump name alone, so every process that maps the same token
  // computes the same id.
  EXPECT_EQ(SharedMemoryTracker::GetGlobalDumpIdForTracing(id),
            Sha1PrefixHash64("shared_memory/0000000000000001000000000000000A"));
  EXPECT_NE(SharedMemoryTracker::GetGlobalDumpIdForTracing(Token(1, 0x0B)),
            SharedMemoryTracker::GetGlobalDumpIdForTracing(id));
}

TEST(SharedMemoryTrackerTest, DumpAddsLocalAndGlobalDumpsLinkedByAnEdge) {
  struct Case {
    std::optional<size_t> resident;
    uint64_t expected_size;
  };
  // Worked cases over a 12288-byte mapping: 4096 resident bytes give size 4096; an unknown count
  // gives size 12288. virtual_size is 12288 in both.
  for (const Case& c : {Case{4096, 4096}, Case{std::nullopt, 3 * 4096}}) {
    FixedResidentDump dump(c.resident);
    std::vector<uint8_t> memory(3 * 4096);
    const Token id = Token::CreateRandom();
    const MemoryAllocatorDump* local =
        SharedMemoryTracker::AddOwnershipEdges(memory.data(), memory.size(), id, &dump);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->absolute_name(), SharedMemoryTracker::GetDumpNameForTracing(id));
    EXPECT_EQ(local->GetScalar("size"), c.expected_size);
    EXPECT_EQ(local->GetScalar("virtual_size"), memory.size());

    const uint64_t global_id = SharedMemoryTracker::GetGlobalDumpIdForTracing(id);
    const MemoryAllocatorDump* global =
        dump.GetSharedGlobalAllocatorDump(MemoryAllocatorDumpGuid(global_id));
    ASSERT_NE(global, nullptr);
    EXPECT_EQ(global->GetScalar("size"), c.expected_size);

    // The edge runs from the local dump's guid to the global id.
    const auto edge = dump.GetOwnershipEdge(local->guid());
    ASSERT_TRUE(edge.has_value());
    EXPECT_EQ(edge->target.ToUint64(), global_id);
    EXPECT_EQ(edge->importance, 0);
    EXPECT_TRUE(edge->overridable);
  }
}

TEST(SharedMemoryTrackerTest, TwoMappingsOfOneIdAreDumpedOnce) {
  RecordingMapper mapper;
  std::vector<uint8_t> a(4096), b(8192);
  const Token id = Token::CreateRandom();
  // Both mappings carry the same token at different addresses, so they map to one dump name.
  auto first = MakeTracked(a.data(), a.size(), id, &mapper);
  auto second = MakeTracked(b.data(), b.size(), id, &mapper);

  // The tracker itself is asked: providers that earlier tests left registered with the
  // process-wide manager may refuse a dump of this kind.
  FixedResidentDump dump(std::nullopt);
  EXPECT_TRUE(SharedMemoryTracker::GetInstance()->OnMemoryDump(dump.dump_args(), &dump));
  const MemoryAllocatorDump* local =
      dump.GetAllocatorDump(SharedMemoryTracker::GetDumpNameForTracing(id));
  ASSERT_NE(local, nullptr);
  // Whichever mapping has the lower address was dumped; the other found its dump.
  EXPECT_EQ(local->entries().size(), 2u);
  // rfind at position 0 is a prefix test for "global/".
  size_t global_dumps = 0;
  for (const auto& [name, unused] : dump.allocator_dumps())
    global_dumps += name.rfind("global/", 0) == 0 ? 1 : 0;
  EXPECT_EQ(global_dumps, 1u);
}

TEST(SharedMemoryTrackerTest, DestroyingAMappingUntracksReleasesAndUnmapsFromTheGranule) {
  const size_t granularity = static_cast<size_t>(AllocationGranularity());
  RecordingMapper mapper;
  // An address 100 bytes into a granule (never dereferenced: the mapper only records).
  auto* base = reinterpret_cast<uint8_t*>(16 * granularity);
  uint8_t* address = base + 100;
  const int64_t reserved_before = GetSharedMemoryReservation();
  auto mapping = MakeTracked(address, 5000, Token::CreateRandom(), &mapper);
  // The 5000 bytes starting 100 bytes into the granule fit in one granule, so the reservation
  // grows by exactly one.
  EXPECT_EQ(GetSharedMemoryReservation(), reserved_before + static_cast<int64_t>(granularity));
  EXPECT_TRUE(SharedMemoryTracker::GetInstance()->IsTracked(address));

  mapping.reset();
  EXPECT_EQ(GetSharedMemoryReservation(), reserved_before);
  EXPECT_FALSE(SharedMemoryTracker::GetInstance()->IsTracked(address));
  ASSERT_EQ(mapper.unmapped.size(), 1u);
  EXPECT_EQ(mapper.unmapped[0].data(), base);
  // The unmapped span starts at the granule base and covers 100 + 5000 = 5100 bytes.
  EXPECT_EQ(mapper.unmapped[0].size(), 5100u);
}

TEST(SharedMemoryTrackerTest, EmptyMappingOnlyForgetsItsMapper) {
  RecordingMapper mapper;
  const int64_t reserved_before = GetSharedMemoryReservation();
  {
    // Span size 0: no view, even with an address set and nothing tracked.
    SharedMemoryMapping mapping(reinterpret_cast<void*>(0x10000), 0, 4096, Token(), &mapper);
  }
  // An empty span neither releases a reservation nor calls the mapper.
  EXPECT_EQ(GetSharedMemoryReservation(), reserved_before);
  EXPECT_TRUE(mapper.unmapped.empty());
}

TEST(SharedMemoryTrackerTest, ReservationsRoundUpToTheAllocationGranularity) {
  const int64_t granularity = static_cast<int64_t>(AllocationGranularity());
  struct Case {
    size_t size;
    int64_t granules;
  };
  // Worked: 1 byte and exactly one granularity take 1 granule, granularity + 1 takes 2, and 0
  // takes none.
  for (const Case& c : {Case{1, 1}, Case{static_cast<size_t>(granularity), 1},
                        Case{static_cast<size_t>(granularity) + 1, 2}, Case{0, 0}}) {
    const int64_t before = GetSharedMemoryReservation();
    // Releasing first and reserving again leaves the process-wide count where the case found it.
    ReleaseReservationForMapping(c.size);
    EXPECT_EQ(before - GetSharedMemoryReservation(), c.granules * granularity) << c.size;
    ReserveAddressSpaceForMapping(c.size);
    EXPECT_EQ(GetSharedMemoryReservation(), before) << c.size;
  }
}

TEST(SharedMemoryTrackerTest, DefaultMapperMapsAndUnmapsARealSection) {
  HANDLE section =
      ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536, nullptr);
  ASSERT_NE(section, nullptr);
  auto view = GetDefaultSharedMemoryMapper()->Map(section, true, 0, 65536);
  ::CloseHandle(section);
  ASSERT_TRUE(view.has_value());
  (*view)[10] = 42;

  // With a null mapper the test expects destruction to unmap the view, so VirtualQuery then
  // reports the range free.
  auto mapping = MakeTracked(view->data(), view->size(), Token::CreateRandom(), nullptr);
  mapping.reset();
  MEMORY_BASIC_INFORMATION info = {};
  ASSERT_NE(::VirtualQuery(view->data(), &info, sizeof(info)), 0u);
  EXPECT_EQ(info.State, static_cast<DWORD>(MEM_FREE));
}

TEST(SharedMemoryTrackerDeathTest, RemovingAnUntrackedMappingEndsTheProcess) {
  // The mapping was never recorded, so removing it must end the process at once.
  EXPECT_IMMEDIATE_CRASH({
    SharedMemoryMapping mapping(reinterpret_cast<void*>(0x20000), 16, 16, Token(1, 2), nullptr);
    SharedMemoryTracker::GetInstance()->DecrementMemoryUsage(mapping);
  });
}

}  // namespace
}  // namespace base
