// Layouts and failure paths of the minidump writers, written into memory and read back with
// the test's own reader.

#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "crash/minidump/minidump_context_writer.h"
#include "crash/minidump/minidump_file_writer.h"
#include "crash/minidump/minidump_memory_writer.h"
#include "crash/minidump/minidump_stream_writers.h"
#include "crash/minidump/minidump_string_writer.h"
#include "crash/minidump/minidump_thread_writer.h"
#include "crash/minidump/minidump_writer_util.h"
#include "crash/minidump/test/fake_snapshots.h"
#include "crash/minidump/test/minidump_test_util.h"
#include "crash/snapshot/memory_snapshot_generic.h"
#include "crash/util/process/process_memory.h"
#include "testing/scoped_log_capture.h"

namespace snagwell {
namespace {

using test::DumpReader;
using test::FakeMemorySnapshot;
using test::StringFileWriter;

// Owns the fakes a memory list refers to.
struct MemoryListFixture {
  // Owns the fakes and the stack writers that the list only refers to. The list is declared last,
  // so it is destroyed before them.
  std::vector<std::unique_ptr<FakeMemorySnapshot>> memory;
  std::vector<std::unique_ptr<SnapshotMemoryWriter>> stacks;
  MinidumpMemoryListWriter list;

  // One fake per (address, size) pair, all handed to the list as owned memory in one call.
  void AddExtra(const std::vector<std::pair<uint64_t, size_t>>& ranges) {
    std::vector<const MemorySnapshot*> snapshots;
    for (const auto& [address, size] : ranges) {
      memory.push_back(std::make_unique<FakeMemorySnapshot>(address, size));
      snapshots.push_back(memory.back().get());
    }
    list.AddFromSnapshot(snapshots);
  }
  // The (start, size) of every descriptor, in order.
  std::vector<std::pair<uint64_t, uint32_t>> Write(std::string* data) {
    // Expects a successful write; the bytes are returned through `data` for the byte checks.
    StringFileWriter file;
    EXPECT_TRUE(list.WriteEverything(&file));
    *data = file.data();
    DumpReader reader(*data);
    std::vector<std::pair<uint64_t, uint32_t>> result;
    // The list is a 32-bit count at 0 followed by 16-byte descriptors: a 64-bit start at 4 + 16i
    // and a 32-bit size 8 bytes later.
    for (uint32_t i = 0; i < reader.U32(0); ++i)
      result.emplace_back(reader.U64(4 + 16 * i), reader.U32(4 + 16 * i + 8));
    return result;
  }
};

TEST(MinidumpMemoryListWriterTest, OwnedRangesMergeSortAndLeaveStacksAlone) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, size_t>> extra;
    std::vector<std::pair<uint64_t, uint32_t>> expected;
  };
  // In every case a stack at 0x10000 of 0x1000 bytes is registered first. For "merged, then cut":
  // 0xFF00+0x200 and 0xFF80+0x100 merge to 0xFF00..0x10100, then lose the stack's part to leave
  // 0xFF00+0x100. 0x10800+0x10 lies inside the stack and vanishes. 0x10FF0+0x20 becomes
  // 0x11000..0x11010 and merges with 0x11008+0x10 into 0x11000+0x18.
  const Case cases[] = {
      {"abutting", {{0x1000, 0x1000}, {0x2000, 0x800}}, {{0x1000, 0x1800}}},
      {"contained", {{0x1000, 0x2000}, {0x2000, 0x100}}, {{0x1000, 0x2000}}},
      {"out of order", {{0x9000, 0x10}, {0x3000, 0x10}}, {{0x3000, 0x10}, {0x9000, 0x10}}},
      {"same start", {{0x4000, 0x100}, {0x4000, 0x200}}, {{0x4000, 0x200}}},
      {"all empty", {{0x4000, 0}, {0x5000, 0}}, {}},
      {"inside the stack", {{0x10100, 0x10}}, {}},
      {"the stack itself", {{0x10000, 0x1000}}, {}},
      // Bytes outside the stack are kept; the stack's own are written once, under its thread.
      {"touching the stack", {{0x11000, 0x10}}, {{0x11000, 0x10}}},
      {"across the stack's end", {{0x10F00, 0x200}}, {{0x11000, 0x100}}},
      {"around the stack", {{0xF000, 0x3000}}, {{0xF000, 0x1000}, {0x11000, 0x1000}}},
      {"merged, then cut",
       {{0xFF00, 0x200}, {0xFF80, 0x100}, {0x10800, 0x10}, {0x10FF0, 0x20}, {0x11008, 0x10}},
       {{0xFF00, 0x100}, {0x11000, 0x18}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryListFixture fixture;
    fixture.memory.push_back(std::make_unique<FakeMemorySnapshot>(0x10000, 0x1000));
    fixture.stacks.push_back(std::make_unique<SnapshotMemoryWriter>(fixture.memory.back().get()));
    fixture.list.AddNonOwnedMemory(fixture.stacks.back().get());
    fixture.AddExtra(c.extra);
    std::string data;
    // The stack's descriptor is expected first, at 0x10000 with size 0 in this stand-alone write;
    // the loop below compares only the owned ranges after it.
    std::vector<std::pair<uint64_t, uint32_t>> expected = {{0x10000, 0}};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    const auto actual = fixture.Write(&data);
    ASSERT_EQ(actual.size(), expected.size());
    DumpReader reader(data);
    for (size_t i = 1; i < actual.size(); ++i) {
      EXPECT_EQ(actual[i], expected[i]);
      // Each range holds its own addresses' bytes.
      const uint32_t rva = reader.U32(4 + 16 * static_cast<uint32_t>(i) + 12);
      for (uint32_t b = 0; b < actual[i].second; ++b) {
        // Expects each written byte to equal the low 8 bits of its address, which shows the range
        // holds its own bytes and not a neighbour's.
        ASSERT_EQ(static_cast<uint8_t>(data[rva + b]), static_cast<uint8_t>(actual[i].first + b))
            << i << " +" << b;
      }
    }
  }
}

TEST(MinidumpMemoryListWriterTest, BytesAreWrittenAlignedAtTheirDescriptors) {
  MemoryListFixture fixture;
  // The first range's 0x13 bytes end off a 16-byte boundary and the second starts at an odd
  // address, so RVA % 16 == 0 for both can hold only if padding is placed between them.
  fixture.AddExtra({{0x2000, 0x13}, {0x3001, 0x7}});
  std::string data;
  ASSERT_EQ(fixture.Write(&data).size(), 2u);
  DumpReader reader(data);
  for (uint32_t i = 0; i < 2; ++i) {
    const uint64_t start = reader.U64(4 + 16 * i);
    // The size is at 12 + 16i and the RVA at 16 + 16i, i.e. offsets 8 and 12 within each
    // descriptor.
    const uint32_t size = reader.U32(12 + 16 * i);
    const uint32_t rva = reader.U32(16 + 16 * i);
    EXPECT_EQ(rva % 16, 0u);
    for (uint32_t b = 0; b < size; ++b)
      EXPECT_EQ(static_cast<uint8_t>(data[rva + b]), static_cast<uint8_t>(start + b));
  }
}

TEST(MinidumpFileWriterTest, AnEmptyDumpIsAHeader) {
  MinidumpFileWriter writer;
  StringFileWriter file;
  ASSERT_TRUE(writer.WriteEverything(&file));
  DumpReader reader(file.data());
  // Only the 32-byte header; its stream count at 8 and directory RVA at 12 are both 0.
  EXPECT_EQ(file.data().size(), 32u);
  EXPECT_EQ(reader.U32(0), 0x504D444Du);
  EXPECT_EQ(reader.U32(8), 0u);
  EXPECT_EQ(reader.U32(12), 0u);
}

TEST(MinidumpFileWriterTest, ASecondStreamOfATypeIsRefused) {
  MinidumpFileWriter writer;
  testing_support::ScopedLogCapture log;
  EXPECT_TRUE(writer.AddUserExtensionStream(
      std::make_unique<BufferUserStreamDataSource>(0x4B6B0002, "first")));
  // A second stream of an already-added type is refused with a warning, and the first one is kept.
  EXPECT_FALSE(writer.AddUserExtensionStream(
      std::make_unique<BufferUserStreamDataSource>(0x4B6B0002, "second")));
  EXPECT_TRUE(
      log.Contains(base::LOGGING_WARNING, "discarding duplicate stream of type 1265303554"));
  // A stream of size 0 takes no padding.
  EXPECT_TRUE(
      writer.AddUserExtensionStream(std::make_unique<BufferUserStreamDataSource>(0x4B6B0003, "")));
  StringFileWriter file;
  ASSERT_TRUE(writer.WriteEverything(&file));
  DumpReader reader(file.data());
  ASSERT_EQ(reader.StreamCount(), 2u);
  EXPECT_EQ(file.data().substr(reader.StreamRva(0), reader.StreamSize(0)), "first");
  EXPECT_EQ(reader.StreamSize(1), 0u);
  // 32 header bytes, two 12-byte directory entries and the 5 bytes of "first"; the empty stream
  // adds neither data nor padding.
  EXPECT_EQ(file.data().size(), 32u + 24u + 5u);
}

// A write that fails anywhere leaves a file whose first four bytes are not "MDMP".
TEST(MinidumpFileWriterTest, AFailedWriteNeverCarriesTheSignature) {
  // Fails the file at different points, from the very first byte to well inside the 40-byte
  // stream; in each case the start of the file must not be the signature.
  for (size_t limit : {size_t{0}, size_t{10}, size_t{40}, size_t{60}}) {
    SCOPED_TRACE(limit);
    MinidumpFileWriter writer;
    writer.AddUserExtensionStream(
        std::make_unique<BufferUserStreamDataSource>(0x4B6B0002, std::string(40, 'x')));
    StringFileWriter file;
    file.FailAfter(limit);
    EXPECT_FALSE(writer.WriteEverything(&file));
    EXPECT_NE(file.data().substr(0, 4), "MDMP");
  }
}

// The descriptors of the memory list that is a dump's first stream, and the bytes each
// points to.
std::vector<std::pair<uint64_t, std::string>> MemoryListRanges(const std::string& dump) {
  DumpReader reader(dump);
  // The first stream's RVA from the directory; the list is a count followed by 16-byte
  // descriptors.
  const uint32_t list = reader.StreamRva(0);
  std::vector<std::pair<uint64_t, std::string>> ranges;
  for (uint32_t i = 0; i < reader.U32(list); ++i) {
    const uint32_t descriptor = list + 4 + 16 * i;
    const uint32_t size = reader.U32(descriptor + 8);
    const uint32_t rva = reader.U32(descriptor + 12);
    // A descriptor pointing past the end yields a marker string instead of an out-of-bounds read,
    // so any such mismatch fails the comparison.
    ranges.emplace_back(reader.U64(descriptor), rva + size <= dump.size()
                                                    ? dump.substr(rva, size)
                                                    : std::string("<outside the dump>"));
  }
  return ranges;
}

// Memory that can no longer be read when the dump is written is stood in for by 0xFE bytes
// of its length: the dump stays complete and every descriptor, also of later ranges, true.
TEST(MinidumpFileWriterTest, UnreadableMemoryIsWrittenAsFiller) {
  // Longer than one chunk of filler.
  FakeMemorySnapshot unreadable(0x5000, 0x1234, /*readable=*/false);
  // 0x1234 is 4660 bytes, the length the expected warning names.
  FakeMemorySnapshot readable(0x9000, 0x20);
  auto write = [&](StringFileWriter* file) {
    auto list = std::make_unique<MinidumpMemoryListWriter>();
    list->AddFromSnapshot({&unreadable, &readable});
    MinidumpFileWriter writer;
    writer.AddStream(std::move(list));
    return writer.WriteEverything(file);
  };
  StringFileWriter file;
  testing_support::ScopedLogCapture log;
  ASSERT_TRUE(write(&file));
  EXPECT_EQ(file.data().substr(0, 4), "MDMP");
  EXPECT_TRUE(log.Contains(base::LOGGING_WARNING,
                           "memory at 0x5000 of 4660 bytes could not be read, written as 0xFE"));
  const auto ranges = MemoryListRanges(file.data());
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0].first, 0x5000u);
  EXPECT_TRUE(ranges[0].second == std::string(0x1234, '\xFE')) << "not 0x1234 bytes of 0xFE";
  EXPECT_EQ(ranges[1].first, 0x9000u);
  std::string pattern;
  for (int i = 0; i < 0x20; ++i)
    pattern.push_back(static_cast<char>(i));
  EXPECT_EQ(ranges[1].second, pattern);

  // A file that refuses the filler fails the dump: nothing claims to be complete.
  StringFileWriter refusing;
  // find locates where the filler starts in the good dump, so this file accepts data only up to
  // 0x100 bytes into the filler.
  refusing.FailAfter(file.data().find(std::string(0x1234, '\xFE')) + 0x100);
  EXPECT_FALSE(write(&refusing));
  EXPECT_NE(refusing.data().substr(0, 4), "MDMP");
}

// Process memory whose ranges can be unmapped between the snapshot and the writing. (Wine
// reads pages released in a real process as zeros, so a live process cannot show this.)
class UnmappableProcessMemory final : public ProcessMemory {
 public:
  void Map(uint64_t address, std::string bytes) { ranges_[address] = std::move(bytes); }
  void Unmap(uint64_t address) { ranges_.erase(address); }
  int64_t ReadUpTo(uint64_t address, size_t size, void* buffer) const override {
    for (const auto& [start, bytes] : ranges_) {
      // Written as address - start < size so that start + size cannot overflow.
      if (address >= start && address - start < bytes.size()) {
        // Returns at most the rest of the containing range, and -1 when the address lies in no
        // mapped range.
        const size_t count = std::min(size, static_cast<size_t>(bytes.size() - (address - start)));
        memcpy(buffer, bytes.data() + (address - start), count);
        return static_cast<int64_t>(count);
      }
    }
    return -1;
  }

 private:
  std::map<uint64_t, std::string> ranges_;
};

// Collects what a memory snapshot hands over; optionally reads a second snapshot of the same
// reader from inside its own delegate call.
class CollectingDelegate final : public MemorySnapshot::Delegate {
 public:
  explicit CollectingDelegate(const MemorySnapshot* nested = nullptr) : nested_(nested) {}
  bool MemorySnapshotDelegateRead(void* data, size_t size) override {
    // The nested read runs before this call copies its own bytes, so any reuse of the reader's
    // buffer by the nested read would show up in `bytes`.
    if (nested_) {
      CollectingDelegate inner;
      if (!nested_->Read(&inner))
        return false;
      nested_bytes = inner.bytes;
    }
    bytes.assign(static_cast<const char*>(data), size);
    return true;
  }
  std::string bytes;
  std::string nested_bytes;

 private:
  const MemorySnapshot* nested_;
};

// Snapshots of one reader read one after another (as the minidump writer reads the stacks)
// and one inside another all get their own bytes, whatever buffer holds them.
TEST(MemorySnapshotGenericTest, ReadsInTurnAndNestedEachGetTheirOwnBytes) {
  UnmappableProcessMemory process_memory;
  const std::string stack_1(0x3000, '\x11');
  const std::string stack_2 = std::string(0x800, '\x22') + std::string(0x800, '\x23');
  // Larger than the buffer size the reader keeps by 0x1000 bytes, so this read cannot fit in a
  // kept buffer.
  const std::string large(ProcessMemory::kMaxKeptBufferBytes + 0x1000, '\x44');
  process_memory.Map(0x10000, stack_1);
  process_memory.Map(0x20000, stack_2);
  process_memory.Map(0x40000000, large);
  MemorySnapshotGeneric first, second, over_the_kept_size;
  first.Initialize(&process_memory, 0x10000, stack_1.size());
  second.Initialize(&process_memory, 0x20000, stack_2.size());
  over_the_kept_size.Initialize(&process_memory, 0x40000000, large.size());

  // first and second are read again after other reads, including the oversized one, so leftover
  // bytes in a reused buffer would fail the comparison.
  for (const MemorySnapshot* snapshot : {&first, &second, &first, &over_the_kept_size, &second}) {
    CollectingDelegate delegate;
    ASSERT_TRUE(snapshot->Read(&delegate));
    const std::string& expected = snapshot == &first    ? stack_1
                                  : snapshot == &second ? stack_2
                                                        : large;
    EXPECT_TRUE(delegate.bytes == expected) << "read at 0x" << std::hex << snapshot->Address();
  }

  // first is read, and second is read from inside first's delegate call.
  CollectingDelegate outer(&second);
  ASSERT_TRUE(first.Read(&outer));
  EXPECT_TRUE(outer.bytes == stack_1) << "the outer read's bytes changed under it";
  EXPECT_TRUE(outer.nested_bytes == stack_2);
}

TEST(MinidumpFileWriterTest, MemoryUnmappedAfterTheSnapshotIsWrittenAsFiller) {
  UnmappableProcessMemory process_memory;
  process_memory.Map(0x10000, std::string(0x3000, '\x11'));
  process_memory.Map(0x20000, std::string(0x100, '\x22'));
  MemorySnapshotGeneric gone;
  gone.Initialize(&process_memory, 0x10000, 0x3000);
  MemorySnapshotGeneric kept;
  kept.Initialize(&process_memory, 0x20000, 0x100);
  auto list = std::make_unique<MinidumpMemoryListWriter>();
  list->AddFromSnapshot({&gone, &kept});
  MinidumpFileWriter writer;
  writer.AddStream(std::move(list));
  // Unmapped after the list is built but before writing, so only the read at write time fails. The
  // expected result is 0x3000 bytes of filler, with the kept range unmoved.
  process_memory.Unmap(0x10000);
  StringFileWriter file;
  testing_support::ScopedLogCapture log;
  ASSERT_TRUE(writer.WriteEverything(&file));
  EXPECT_EQ(file.data().substr(0, 4), "MDMP");
  const auto ranges = MemoryListRanges(file.data());
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0].first, 0x10000u);
  EXPECT_TRUE(ranges[0].second == std::string(0x3000, '\xFE')) << "not 0x3000 bytes of 0xFE";
  EXPECT_EQ(ranges[1].first, 0x20000u);
  EXPECT_TRUE(ranges[1].second == std::string(0x100, '\x22')) << "the kept range moved";
}

TEST(MinidumpFileWriterTest, WithoutSeekingOnlyACompleteDumpIsWritten) {
  {
    MinidumpFileWriter writer;
    writer.AddUserExtensionStream(std::make_unique<BufferUserStreamDataSource>(7, "abc"));
    StringFileWriter file;
    ASSERT_TRUE(writer.WriteMinidump(&file, /*allow_seek=*/false));
    EXPECT_EQ(file.data().substr(0, 4), "MDMP");
    // 32 header bytes, one 12-byte directory entry and 3 data bytes.
    EXPECT_EQ(file.data().size(), 32u + 12u + 3u);
  }
  {
    // A stream that cannot deliver its bytes.
    class FailingSource final : public UserStreamDataSource {
     public:
      uint32_t stream_type() const override { return 0x4B6B0011; }
      size_t StreamDataSize() override { return 8; }
      // Announces 8 bytes but cannot deliver them; without seeking, the expected result is an
      // empty file.
      bool ReadStreamData(Delegate*) override { return false; }
    };
    MinidumpFileWriter writer;
    writer.AddUserExtensionStream(std::make_unique<FailingSource>());
    StringFileWriter file;
    EXPECT_FALSE(writer.WriteMinidump(&file, /*allow_seek=*/false));
    EXPECT_TRUE(file.data().empty());
  }
}

// A data source that delivers other than the size it announced would move every later
// object: the write fails instead.
TEST(MinidumpFileWriterTest, AUserStreamMustDeliverItsAnnouncedSize) {
  class LyingSource final : public UserStreamDataSource {
   public:
    uint32_t stream_type() const override { return 0x4B6B0010; }
    size_t StreamDataSize() override { return 8; }
    bool ReadStreamData(Delegate* delegate) override {
      // Delivers 4 of the 8 announced bytes, so the written-size check in WriteEverything fails.
      return delegate->ExtensionStreamDataSourceRead("four", 4);
    }
  };
  MinidumpFileWriter writer;
  writer.AddUserExtensionStream(std::make_unique<LyingSource>());
  StringFileWriter file;
  EXPECT_FALSE(writer.WriteEverything(&file));
  EXPECT_NE(file.data().substr(0, 4), "MDMP");
}

TEST(MinidumpStringWriterTest, StringsListsAndDictionariesHaveTheirLayouts) {
  struct Case {
    const char* text;
    size_t utf16_size;
    size_t utf8_size;
  };
  // A UTF-16 string is a 4-byte length plus 2 bytes per unit plus a 2-byte terminator: 6 for ""
  // and 12 for "abc". The UTF-8 string is 4 + length + 1: 5 and 8. The length field counts bytes,
  // 2 per character.
  for (const Case& c : {Case{"", 6, 5}, Case{"abc", 12, 8}}) {
    MinidumpUTF16StringWriter utf16;
    utf16.SetUTF8(c.text);
    StringFileWriter file16;
    ASSERT_TRUE(utf16.WriteEverything(&file16));
    EXPECT_EQ(file16.data().size(), c.utf16_size);
    EXPECT_EQ(DumpReader(file16.data()).U32(0), 2 * strlen(c.text));
    MinidumpUTF8StringWriter utf8;
    utf8.SetUTF8(c.text);
    StringFileWriter file8;
    ASSERT_TRUE(utf8.WriteEverything(&file8));
    EXPECT_EQ(file8.data().size(), c.utf8_size);
  }

  MinidumpSimpleStringDictionaryWriter dictionary;
  dictionary.InitializeFromMap({{"b", "2"}, {"a", "1"}, {"ab", "x"}});
  auto replacement = std::make_unique<MinidumpSimpleStringDictionaryEntryWriter>();
  replacement->SetKeyValue("ab", "3");
  // Added after a map that already holds "ab", so the dictionary is expected to keep 3 entries,
  // with "ab" taking the value "3".
  dictionary.AddEntry(std::move(replacement));
  StringFileWriter file;
  ASSERT_TRUE(dictionary.WriteEverything(&file));
  DumpReader reader(file.data());
  ASSERT_EQ(reader.U32(0), 3u);
  std::vector<std::string> keys, values;
  for (uint32_t i = 0; i < 3; ++i) {
    // Each 8-byte entry holds a key RVA and then a value RVA; keys are expected 4-aligned and
    // sorted.
    const uint32_t key = reader.U32(4 + 8 * i);
    EXPECT_EQ(key % 4, 0u);
    keys.push_back(reader.Utf8String(key));
    values.push_back(reader.Utf8String(reader.U32(8 + 8 * i)));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "ab", "b"}));
  EXPECT_EQ(values, (std::vector<std::string>{"1", "3", "2"}));

  MinidumpAnnotationListWriter annotations;
  annotations.InitializeFromList({{"one", 1, {}}, {"two", 0x8001, {}}});
  StringFileWriter annotation_file;
  ASSERT_TRUE(annotations.WriteEverything(&annotation_file));
  DumpReader annotation_reader(annotation_file.data());
  ASSERT_EQ(annotation_reader.U32(0), 2u);
  // Entries are 12 bytes starting at 4; the 16-bit type is 4 bytes into each, and the first
  // value's RVA (at 12) points to a zero-length byte array.
  EXPECT_EQ(annotation_reader.Get<uint16_t>(8), 1u);
  EXPECT_EQ(annotation_reader.Get<uint16_t>(20), 0x8001u);
  EXPECT_EQ(annotation_reader.U32(annotation_reader.U32(12)), 0u);  // An empty byte array.
}

TEST(MinidumpWriterUtilTest, ConversionsAndTheirWarnings) {
  testing_support::ScopedLogCapture log;
  uint32_t time = 0;
  // -1 is expected as 0xFFFFFFFF, and 2^32 + 5 as 5 with a range warning.
  TimeToMinidumpTime(-1, &time);
  EXPECT_EQ(time, 0xFFFFFFFFu);
  TimeToMinidumpTime((int64_t{1} << 32) + 5, &time);
  EXPECT_EQ(time, 5u);
  EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "timestamp 4294967301 out of range"));

  char16_t field[40];
  // 45 characters into a 40-unit field leave 39 characters and the terminator.
  AssignUtf8ToUtf16(field, 40, std::string(45, 'x'));
  EXPECT_EQ(std::u16string(field), std::u16string(39, u'x'));
  EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "will be truncated to UTF-16 length 39"));
  AssignUtf8ToUtf16(field, 40, "abc");
  // A short string leaves the rest of the field zero-filled.
  EXPECT_EQ(std::u16string(field, 40), u"abc" + std::u16string(37, u'\0'));
  // The invalid byte 0x80 becomes U+FFFD and produces a warning.
  EXPECT_EQ(SafeUtf8ToUtf16("a\x80z"), u"a\uFFFDz");
  EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "cannot be converted to UTF-16 losslessly"));
  // An out-of-range value yields the given fallback: 2^32 yields 0xFFFFFFFF, and -1 yields 7.
  EXPECT_EQ(InRangeCastU32(uint64_t{1} << 32, 0xFFFFFFFF), 0xFFFFFFFFu);
  EXPECT_EQ(InRangeCastU32(int32_t{-1}, 7), 7u);
}

TEST(MinidumpContextWriterTest, AMD64RecordsWithAndWithoutExtendedState) {
  struct Case {
    uint32_t features;
    uint32_t flags;
    size_t size;
  };
  for (const Case& c :
       {Case{0, 0x0010001F, 1232}, Case{0x7, 0x0010005F, 1232}, Case{0x807, 0x0010005F, 1376}}) {
    SCOPED_TRACE(c.features);
    CPUContextX86_64 registers = {};
    registers.rip = 0x1122334455667788;
    registers.rcx = 0xC;
    registers.dr4 = 0xBAD;
    registers.xstate.enabled_features = c.features;
    registers.xstate.cet_u = 0xCE7;
    registers.xstate.ssp = 0x55;
    CPUContext context;
    context.architecture = CPUArchitecture::kX86_64;
    context.x86_64 = &registers;
    std::unique_ptr<MinidumpContextWriter> writer =
        MinidumpContextWriter::CreateFromSnapshot(&context);
    ASSERT_TRUE(writer);
    StringFileWriter file;
    ASSERT_TRUE(writer->WriteEverything(&file));
    DumpReader reader(file.data());
    ASSERT_EQ(file.data().size(), c.size);
    // Offsets follow the well-known AMD64 context layout: flags at 48, Rcx at 128, Rip at 248.
    EXPECT_EQ(reader.U32(48), c.flags);
    EXPECT_EQ(reader.U64(248), registers.rip);
    EXPECT_EQ(reader.U64(128), registers.rcx);
    // The little-endian 8-byte form of the dr4 value must appear nowhere, so that register is not
    // copied into the record.
    EXPECT_EQ(file.data().find(std::string("\xAD\x0B\0\0\0\0\0\0", 8)), std::string::npos);
    if (c.size == 1376) {
      EXPECT_EQ(reader.U32(1252), 80u);
      EXPECT_EQ(reader.U64(1296), 0x800u);
      EXPECT_EQ(reader.U64(1304), 0x8000000000000800u);
      // The cet_u and ssp values set above are expected at the end of the longer record.
      EXPECT_EQ(reader.U64(1360), 0xCE7u);
      EXPECT_EQ(reader.U64(1368), 0x55u);
    }
  }
  CPUContextX86 registers = {};
  registers.gs = 0x2B;
  registers.fxsave.mxcsr = 0x1F80;
  CPUContext context;
  context.architecture = CPUArchitecture::kX86;
  context.x86 = &registers;
  StringFileWriter file;
  ASSERT_TRUE(MinidumpContextWriter::CreateFromSnapshot(&context)->WriteEverything(&file));
  ASSERT_EQ(file.data().size(), 716u);
  EXPECT_EQ(DumpReader(file.data()).U32(140), 0x2Bu);
  // The x86 record is 716 bytes, with gs at 140 and the 512-byte fxsave area copied verbatim at
  // 204.
  EXPECT_EQ(memcmp(file.data().data() + 204, &registers.fxsave, 512), 0);

  CPUContext arm;
  arm.architecture = CPUArchitecture::kARM64;
  testing_support::ScopedLogCapture log;
  // An unhandled architecture gives a null writer and an error log.
  EXPECT_FALSE(MinidumpContextWriter::CreateFromSnapshot(&arm));
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "unknown context architecture 4"));
}

class FakeThread final : public ThreadSnapshot {
 public:
  explicit FakeThread(uint64_t id) : id_(id) {}
  // A fake without context or stack, usable only where an ID is needed, such as building the ID
  // map.
  const CPUContext* Context() const override { return nullptr; }
  const MemorySnapshot* Stack() const override { return nullptr; }
  uint64_t ThreadID() const override { return id_; }
  std::string ThreadName() const override { return {}; }
  int32_t SuspendCount() const override { return 0; }
  int32_t Priority() const override { return 0; }
  uint64_t ThreadSpecificDataAddress() const override { return 0; }
  std::vector<const MemorySnapshot*> ExtraMemory() const override { return {}; }

 private:
  uint64_t id_;
};

TEST(MinidumpThreadIdMapTest, IdsKeepTheirLowBitsUnlessTheyCollide) {
  FakeThread a(7), b(0x100000007), c(9), a_again(7);
  MinidumpThreadIdMap map;
  // a_again repeats ID 7 and is skipped, and the IDs keep their low bits.
  BuildMinidumpThreadIdMap({&a, &c, &a_again}, &map);
  EXPECT_EQ(map, (MinidumpThreadIdMap{{7, 7}, {9, 9}}));
  map.clear();
  // b shares its low 32 bits with a, so all three are renumbered in order of appearance.
  BuildMinidumpThreadIdMap({&c, &a, &b}, &map);
  EXPECT_EQ(map, (MinidumpThreadIdMap{{9, 0}, {7, 1}, {0x100000007, 2}}));
}

TEST(MinidumpHandleDataWriterTest, TypeNamesAreSharedStrings) {
  std::vector<HandleSnapshot> handles;
  for (int i = 0; i < 5; ++i)
    handles.push_back({"File", static_cast<uint32_t>(4 * i + 4), 0, 0, 1, 1});
  handles.push_back({"Key", 100, 0, 0, 1, 1});
  handles.push_back({"", 104, 0, 0, 1, 1});
  MinidumpHandleDataWriter writer;
  writer.InitializeFromSnapshot(handles);
  StringFileWriter file;
  ASSERT_TRUE(writer.WriteEverything(&file));
  DumpReader reader(file.data());
  // The handle count is at 8 and 32-byte descriptors start at 16; the type-name RVA sits 8 bytes
  // into each.
  ASSERT_EQ(reader.U32(8), 7u);
  const uint32_t file_rva = reader.U32(16 + 8);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(reader.U32(16 + 32 * i + 8), file_rva);
  const uint32_t key_rva = reader.U32(16 + 32 * 5 + 8);
  // The shared name is expected once, placed before "Key"; an empty type name gives RVA 0.
  EXPECT_LT(file_rva, key_rva);
  EXPECT_EQ(reader.Utf16String(key_rva), u"Key");
  EXPECT_EQ(reader.U32(16 + 32 * 6 + 8), 0u);
}

}  // namespace
}  // namespace snagwell
