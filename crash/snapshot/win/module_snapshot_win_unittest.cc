/*
 * Tests ModuleSnapshotWin against the test executable read as a module of its own running process.
 * Each test points fields of the executable's library-info record at structures the test builds in
 * its own memory. It then takes a fresh snapshot and checks both the values that come back and the
 * messages that are logged. SetUp copies the record and TearDown copies it back, so each test
 * starts from the executable's real record. The structures follow the 64-bit record layouts that
 * the readers walk.
 */
#include "crash/snapshot/win/module_snapshot_win.h"

#include <windows.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "crash/client/snagwell_info.h"
#include "crash/snapshot/win/pe_image_annotations_reader.h"
#include "testing/scoped_log_capture.h"

namespace snagwell {
namespace {

// The test executable read as a module of its own process, with what its library-info
// record points to replaced by a test's structures for the test's duration.
class OwnModuleTest : public testing::Test {
 protected:
  // Copies the whole record before any test writes its pointer and option fields, so TearDown can
  // put back every field a test changed.
  void SetUp() override {
    saved_ = *GetSnagwellInfo();
    ASSERT_TRUE(reader_.Initialize(::GetCurrentProcess(), ProcessSuspensionState::kRunning));
    ASSERT_FALSE(reader_.Modules().empty());
    // The tests take the first listed module as the executable whose record they edit.
    executable_ = reader_.Modules().front();
  }
  void TearDown() override { *GetSnagwellInfo() = saved_; }

  // Each call builds a new snapshot, so it sees the record and the structures as they stand at
  // that moment; an Initialize failure is reported without ending the test.
  std::unique_ptr<ModuleSnapshotWin> Snapshot() {
    auto module = std::make_unique<ModuleSnapshotWin>();
    EXPECT_TRUE(module->Initialize(&reader_, executable_));
    return module;
  }

  SnagwellInfo64 saved_;
  ProcessReaderWin reader_;
  ProcessInfo::Module executable_;
};

// Same fields and the same 32-byte size as the 64-bit annotation record the reader walks: link to
// the next node, name and value addresses, value size and type.
struct Node {
  uint64_t link;
  uint64_t name;
  uint64_t value;
  uint32_t size;
  uint16_t type;
  uint16_t reserved;
};
// The list object holds the tail sentinel's own address, then the head and tail sentinels; a walk
// starts at head.link and stops on reaching tail_pointer.
struct List {
  uint64_t tail_pointer;
  Node head;
  Node tail;
};

TEST_F(OwnModuleTest, AnnotationChainsAreReadAndCappedWithAMessage) {
  constexpr size_t kNodes = 1000;
  // Static keeps the 256,000 bytes of names off the stack and at fixed addresses while the
  // snapshot reads them.
  static char names[kNodes][256];
  static uint8_t values[kNodes];
  static Node nodes[kNodes];
  static List list;
  for (size_t i = 0; i < kNodes; ++i) {
    snprintf(names[i], sizeof(names[i]), "n%zu", i);
    values[i] = static_cast<uint8_t>(i);
    // Each node links to the next and the last one to the tail sentinel; even-indexed nodes get a
    // one-byte value and odd ones size 0, which the reader skips.
    nodes[i] = {i + 1 < kNodes ? reinterpret_cast<uintptr_t>(&nodes[i + 1])
                               : reinterpret_cast<uintptr_t>(&list.tail),
                reinterpret_cast<uintptr_t>(names[i]),
                reinterpret_cast<uintptr_t>(&values[i]),
                i % 2 == 0 ? 1u : 0u,
                1,
                0};
  }
  list.tail_pointer = reinterpret_cast<uintptr_t>(&list.tail);
  list.head.link = reinterpret_cast<uintptr_t>(&nodes[0]);
  GetSnagwellInfo()->annotations_list = reinterpret_cast<uintptr_t>(&list);

  testing_support::ScopedLogCapture log;
  const std::vector<AnnotationSnapshot> annotations = Snapshot()->AnnotationObjects();
  // 400 nodes visited; the empty ones among them give nothing.
  ASSERT_EQ(annotations.size(), 200u);
  // Index 1 is node 2, the second non-empty node: its name is "n2" and its value is the byte 2.
  EXPECT_EQ(annotations[1].name, "n2");
  EXPECT_EQ(annotations[1].value, std::vector<uint8_t>{2});
  EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "cut after 400 nodes"));

  // A chain that loops back is cut the same way.
  nodes[3].link = reinterpret_cast<uintptr_t>(&nodes[0]);
  // With nodes 0 to 3 in a cycle, 400 steps make 100 rounds of 0, 1, 2, 3; nodes 0 and 2 give one
  // annotation each per round, 200 in all.
  EXPECT_EQ(Snapshot()->AnnotationObjects().size(), 200u);

  // An empty list gives nothing and says nothing.
  list.head.link = list.tail_pointer;
  testing_support::ScopedLogCapture quiet;
  // A head.link equal to tail_pointer ends the walk before any node, and no cut warning is logged
  // because the walk reached the tail.
  EXPECT_TRUE(Snapshot()->AnnotationObjects().empty());
  EXPECT_FALSE(quiet.Contains(base::LOGGING_WARNING, "annotation"));
}

TEST_F(OwnModuleTest, AnOverlongValueIsCutAndAnUnreadableNameIsSkipped) {
  // 30000 bytes is more than kMaxValueSize, so the first annotation's value is cut to 20480 bytes.
  static std::vector<uint8_t> big(30000, 0xAB);
  static char name[256] = "big";
  static Node nodes[3];
  static List list;
  nodes[0] = {reinterpret_cast<uintptr_t>(&nodes[1]),
              reinterpret_cast<uintptr_t>(name),
              reinterpret_cast<uintptr_t>(big.data()),
              30000,
              1,
              0};
  // A name in unmapped memory: the node is skipped, the walk goes on.
  nodes[1] = {
      reinterpret_cast<uintptr_t>(&nodes[2]), 0x10, reinterpret_cast<uintptr_t>(name), 1, 1, 0};
  // Its value is the first two bytes of "big", so it reads as {'b', 'i'}.
  nodes[2] = {reinterpret_cast<uintptr_t>(&list.tail),
              reinterpret_cast<uintptr_t>(name),
              reinterpret_cast<uintptr_t>(name),
              2,
              1,
              0};
  list.tail_pointer = reinterpret_cast<uintptr_t>(&list.tail);
  list.head.link = reinterpret_cast<uintptr_t>(&nodes[0]);
  GetSnagwellInfo()->annotations_list = reinterpret_cast<uintptr_t>(&list);
  testing_support::ScopedLogCapture log;
  const std::vector<AnnotationSnapshot> annotations = Snapshot()->AnnotationObjects();
  // The failed name read drops only node 1: its link was already taken, so node 2 is still read.
  ASSERT_EQ(annotations.size(), 2u);
  EXPECT_EQ(annotations[0].value.size(), PEImageAnnotationsReader::kMaxValueSize);
  EXPECT_EQ(annotations[1].value, (std::vector<uint8_t>{'b', 'i'}));
  EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "could not read annotation name at index 1"));
}

TEST_F(OwnModuleTest, SimpleAnnotationsKeepTheFirstOfARepeatedKey) {
  static char dictionary[64][512];
  // 64 slots of 512 bytes, each a 256-byte key followed by a 256-byte value; zeroing gives every
  // other slot an empty key, and such slots are skipped.
  memset(dictionary, 0, sizeof(dictionary));
  strcpy(dictionary[3], "key");
  strcpy(dictionary[3] + 256, "first");
  strcpy(dictionary[9], "key");
  strcpy(dictionary[9] + 256, "second");
  memset(dictionary[5], 'k', 256);  // A key of 256 bytes without NUL.
  strcpy(dictionary[5] + 256, "long");
  GetSnagwellInfo()->simple_annotations = reinterpret_cast<uintptr_t>(dictionary);
  testing_support::ScopedLogCapture log;
  // Slot 3 comes before slot 9, so "key" keeps "first"; the 256-byte key that has no NUL is kept
  // whole.
  const std::map<std::string, std::string> map = Snapshot()->AnnotationsSimpleMap();
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("key"), "first");
  EXPECT_EQ(map.at(std::string(256, 'k')), "long");
  // The message puts the key between "annotation " and " in ", so with the key "key" it contains
  // this text.
  EXPECT_TRUE(log.Contains(base::LOGGING_INFO, "duplicate simple annotation key in "));
}

TEST_F(OwnModuleTest, RangeBagAndUserDataStreams) {
  // 64 pairs of base and size; all-zero pairs do not appear in the result.
  static uint64_t bag[64][2];
  memset(bag, 0, sizeof(bag));
  bag[0][0] = 0x2000, bag[0][1] = 0x100;
  bag[7][0] = 0x1000, bag[7][1] = 0x10;
  bag[9][0] = 0x2000, bag[9][1] = 0x100;
  GetSnagwellInfo()->extra_memory_ranges = reinterpret_cast<uintptr_t>(bag);

  struct StreamNode {
    uint64_t next, base, size;
    uint32_t type, reserved;
  };
  static StreamNode nodes[3];
  static const char data[] = "stream bytes";
  // Node 0 covers the first 6 bytes of the data, "stream".
  nodes[0] = {reinterpret_cast<uintptr_t>(&nodes[1]), reinterpret_cast<uintptr_t>(data), 6, 0x1001,
              0};
  // Size 0: this node gives no stream, so type 0x1002 is missing from the result.
  nodes[1] = {reinterpret_cast<uintptr_t>(&nodes[2]), reinterpret_cast<uintptr_t>(data), 0, 0x1002,
              0};
  // next 0 ends the list; this stream is "bytes", starting at offset 7.
  nodes[2] = {0, reinterpret_cast<uintptr_t>(data + 7), 5, 0x1003, 0};
  GetSnagwellInfo()->user_data_minidump_stream_head = reinterpret_cast<uintptr_t>(&nodes[0]);

  std::unique_ptr<ModuleSnapshotWin> module = Snapshot();
  const std::set<ExtraMemoryRange> ranges = module->ExtraMemoryRanges();
  // Pairs 0 and 9 are the same range and appear only once; the set orders ranges by base, so
  // 0x1000 comes first.
  EXPECT_EQ(std::vector<ExtraMemoryRange>(ranges.begin(), ranges.end()),
            (std::vector<ExtraMemoryRange>{{0x1000, 0x10}, {0x2000, 0x100}}));
  std::vector<const UserMinidumpStream*> streams = module->CustomMinidumpStreams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0]->stream_type(), 0x1001u);
  EXPECT_EQ(streams[1]->stream_type(), 0x1003u);
  EXPECT_EQ(streams[1]->memory()->Address(), reinterpret_cast<uintptr_t>(data + 7));

  // A list that loops is cut with a message.
  nodes[2].next = reinterpret_cast<uintptr_t>(&nodes[0]);
  testing_support::ScopedLogCapture log;
  // Same snapshot object as above; the count reflects the list as it now stands.
  streams = module->CustomMinidumpStreams();
  // The 3-node cycle is cut at 1024 visits: 341 rounds give 682 streams, and the extra visit to
  // node 0 gives one more, 683.
  EXPECT_EQ(streams.size(), 2 * ModuleSnapshotWin::kMaxUserDataStreams / 3 + 1);
  EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "cut after 1024 nodes"));

  // Options come from the record.
  GetSnagwellInfo()->gather_indirect_memory = 1;
  GetSnagwellInfo()->indirect_memory_cap = 1234;
  CrashClientOptions options;
  // A new snapshot reads the options from the record as it stands now; a stored 1 shows as
  // kEnabled.
  Snapshot()->GetCrashClientOptions(&options);
  EXPECT_EQ(options.gather_indirect_memory, TriState::kEnabled);
  EXPECT_EQ(options.indirect_memory_cap, 1234u);
}

TEST_F(OwnModuleTest, UserDataStreamsTheProcessDoesNotHoldAreLeftOut) {
  // Reserved only: no page of it is readable.
  void* reserved = ::VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(reserved, nullptr);
  struct StreamNode {
    uint64_t next, base, size;
    uint32_t type, reserved;
  };
  static StreamNode nodes[4];
  static const char data[] = "stream bytes";
  const uint64_t held = reinterpret_cast<uintptr_t>(data);
  const struct {
    uint64_t base;
    uint64_t size;
  } streams_of_nodes[] = {
      {held, sizeof(data)},
      {reinterpret_cast<uintptr_t>(reserved), 16},  // A freed buffer, say.
      {held, uint64_t{1} << 40},                    // A garbage size.
      {held + 7, 5},
  };
  // Node i carries stream type 0x2001 + i and links to node i + 1; the last node has next 0.
  for (size_t i = 0; i < 4; ++i) {
    nodes[i] = {i + 1 < 4 ? reinterpret_cast<uintptr_t>(&nodes[i + 1]) : 0,
                streams_of_nodes[i].base, streams_of_nodes[i].size, 0x2001 + uint32_t(i), 0};
  }
  GetSnagwellInfo()->user_data_minidump_stream_head = reinterpret_cast<uintptr_t>(&nodes[0]);

  testing_support::ScopedLogCapture log;
  std::unique_ptr<ModuleSnapshotWin> module = Snapshot();
  const std::vector<const UserMinidumpStream*> streams = module->CustomMinidumpStreams();
  ::VirtualFree(reserved, 0, MEM_RELEASE);
  // Nodes 1 and 2, with an unreadable base and a 2^40-byte size, are left out; nodes 0 and 3
  // remain.
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0]->stream_type(), 0x2001u);
  EXPECT_EQ(streams[0]->memory()->Size(), sizeof(data));
  EXPECT_EQ(streams[1]->stream_type(), 0x2004u);
  // Types 0x2002 and 0x2003 are 8194 and 8195 in decimal, the form the messages print.
  EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "user data stream of type 8194 at 0x"));
  EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "user data stream of type 8195 at 0x"));
}

}  // namespace
}  // namespace snagwell
