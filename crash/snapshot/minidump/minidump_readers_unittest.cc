// The minidump readers on small hand-built dumps: strings, lists, dictionaries and
// annotations, the per-stream size and version checks, contexts, memory merging, and the
// bounds that hold against hostile counts and sizes.

#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/files/file_util.h"
#include "crash/client/dump_probe.h"
#include "crash/minidump/minidump_format.h"
#include "crash/minidump/test/minidump_test_util.h"
#include "crash/snapshot/minidump/memory_snapshot_minidump.h"
#include "crash/snapshot/minidump/minidump_annotation_reader.h"
#include "crash/snapshot/minidump/minidump_context_reader.h"
#include "crash/snapshot/minidump/minidump_string_reader.h"
#include "crash/snapshot/minidump/process_snapshot_minidump.h"
#include "crash/snapshot/minidump/test/minidump_builder.h"
#include "crash/snapshot/minidump/test/scoped_dump_reader.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_temp_dir.h"

namespace snagwell {
namespace {

using test::DumpBuilder;
using test::StringFileReader;
using testing_support::ScopedLogCapture;

// Severity levels handed to ScopedLogCapture::Contains together with the expected message text.
constexpr int32_t kError = 2;
constexpr int32_t kWarning = 1;

// The StringFileReader wraps the dump bytes and lives only for the Initialize call.
bool ReadDump(const std::string& dump, ProcessSnapshotMinidump* snapshot) {
  StringFileReader reader(dump);
  return snapshot->Initialize(&reader);
}

TEST(MinidumpStringReaderTest, StringsOfBothWidths) {
  DumpBuilder builder;
  // Each Add* call returns the RVA at which the builder placed its bytes, and the readers below
  // seek there.
  const RVA utf8 = builder.AddUtf8("brelto");
  const RVA utf16 = builder.AddUtf16(u"h\u00e9");
  uint32_t five = 5;
  // A length prefix of 5 followed by the 6 bytes "a\0b\0c\0": the reader takes 5 bytes, "a\0b\0c",
  // and the odd fifth byte is dropped.
  const RVA odd = builder.Add(five);
  builder.AddBytes("a\0b\0c\0", 6);
  StringFileReader reader(builder.Finish());

  std::string text = "old";
  // RVA 0 replaces "old" with an empty string and succeeds.
  EXPECT_TRUE(ReadUtf8String(&reader, 0, &text));
  EXPECT_EQ(text, "");
  EXPECT_TRUE(ReadUtf8String(&reader, utf8, &text));
  EXPECT_EQ(text, "brelto");
  EXPECT_TRUE(ReadUtf16StringAsUtf8(&reader, utf16, &text));
  EXPECT_EQ(text, "h\xc3\xa9");
  std::u16string wide;
  EXPECT_TRUE(ReadUtf16String(&reader, odd, &wide));
  EXPECT_EQ(wide, u"ab");  // Five bytes are two code units.
  // A string running past the end of the file fails and leaves the output alone.
  text = "kept";
  // Only 2 bytes remain past this offset, so even the 4-byte length cannot be read; the output is
  // swapped in only on success.
  EXPECT_FALSE(ReadUtf8String(&reader, static_cast<RVA>(reader.data().size() - 2), &text));
  EXPECT_EQ(text, "kept");
}

TEST(MinidumpListReaderTest, ListsAndDictionariesCheckTheirSizes) {
  DumpBuilder builder;
  const RVA a = builder.AddUtf8("a");
  const RVA b = builder.AddUtf8("b");
  // A list with count 0 occupies just its 4-byte count.
  const RVA empty = builder.AddU32s({0});
  // Count 2 plus two RVAs: 12 bytes, the size the passing read below gives.
  const RVA list = builder.AddU32s({2, a, b});
  // Two pairs, key b with value a and key a with value b, which give the map {a: b, b: a}.
  const RVA dictionary = builder.AddU32s({2, b, a, a, b});
  // The key a appears twice, which the dictionary reader refuses.
  const RVA repeated = builder.AddU32s({2, a, a, a, b});
  StringFileReader reader(builder.Finish());

  std::vector<std::string> strings = {"x"};
  // A size of 4 with count 0 succeeds and clears the "x" that was already in the vector.
  EXPECT_TRUE(ReadMinidumpStringList(&reader, {4, empty}, &strings));
  EXPECT_TRUE(strings.empty());
  EXPECT_TRUE(ReadMinidumpStringList(&reader, {12, list}, &strings));
  EXPECT_EQ(strings, (std::vector<std::string>{"a", "b"}));
  {
    ScopedLogCapture log;
    // Count 2 needs 4 + 2 * 4 = 12 bytes, so a declared size of 16 is refused.
    EXPECT_FALSE(ReadMinidumpStringList(&reader, {16, list}, &strings));
    EXPECT_TRUE(log.Contains(kError, "string_list size mismatch"));
  }

  std::map<std::string, std::string> map = {{"z", "z"}};
  // RVA 0 yields an empty map whatever size is given.
  EXPECT_TRUE(ReadMinidumpSimpleStringDictionary(&reader, {1234, 0}, &map));
  EXPECT_TRUE(map.empty());
  EXPECT_TRUE(ReadMinidumpSimpleStringDictionary(&reader, {20, dictionary}, &map));
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"a", "b"}, {"b", "a"}}));
  {
    ScopedLogCapture log;
    EXPECT_FALSE(ReadMinidumpSimpleStringDictionary(&reader, {20, repeated}, &map));
    EXPECT_TRUE(log.Contains(kError, "duplicate key a"));
    // A size of 3 cannot even hold the 4-byte count.
    EXPECT_FALSE(ReadMinidumpSimpleStringDictionary(&reader, {3, dictionary}, &map));
    EXPECT_TRUE(log.Contains(kError, "simple_string_dictionary size mismatch"));
  }
  // Neither failed read replaced the map filled by the earlier successful one.
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"a", "b"}, {"b", "a"}}));
}

TEST(MinidumpListReaderTest, AnnotationsKeepTypeNameAndValue) {
  DumpBuilder builder;
  const RVA name = builder.AddUtf8("key");
  // A length of 3 followed by one u32 whose low bytes, little-endian, are the 'a', 'b' and 'c' the
  // test expects.
  const RVA value = builder.AddU32s({3, 0x00636261});
  // The second record's value RVA is 0, so its value reads as empty, while the second field,
  // 0x7777, comes through as the type.
  MinidumpAnnotation records[2] = {{name, 1, 0, value}, {name, 0x7777, 0, 0}};
  uint32_t count = 2;
  const RVA list = builder.Add(count);
  builder.AddBytes(records, sizeof(records));
  StringFileReader reader(builder.Finish());

  std::vector<AnnotationSnapshot> annotations;
  // 28 bytes is the 4-byte count plus two 12-byte records.
  ASSERT_TRUE(ReadMinidumpAnnotationList(&reader, {28, list}, &annotations));
  ASSERT_EQ(annotations.size(), 2u);
  EXPECT_EQ(annotations[0], (AnnotationSnapshot{"key", 1, {'a', 'b', 'c'}}));
  EXPECT_EQ(annotations[1], (AnnotationSnapshot{"key", 0x7777, {}}));
  ScopedLogCapture log;
  // A size of 2 cannot hold the count.
  EXPECT_FALSE(ReadMinidumpAnnotationList(&reader, {2, list}, &annotations));
  EXPECT_TRUE(log.Contains(kError, "annotation list size mismatch"));
  // 16 bytes leaves room for 12 bytes of records after the count, which does not match two
  // records.
  EXPECT_FALSE(ReadMinidumpAnnotationList(&reader, {16, list}, &annotations));
  EXPECT_TRUE(log.Contains(kError, "annotation object size mismatch"));
  // Failed reads leave the two annotations from the earlier read in place.
  EXPECT_EQ(annotations.size(), 2u);
}

TEST(ProcessSnapshotMinidumpTest, AHeaderAloneReadsAsAnEmptyProcess) {
  DumpBuilder builder;
  ProcessSnapshotMinidump snapshot;
  ASSERT_TRUE(ReadDump(builder.Finish(), &snapshot));
  EXPECT_TRUE(snapshot.Modules().empty());
  EXPECT_TRUE(snapshot.Threads().empty());
  EXPECT_TRUE(snapshot.AnnotationsSimpleMap().empty());
  // No exception stream means a null exception, not an empty one.
  EXPECT_EQ(snapshot.Exception(), nullptr);
  UUID id;
  snapshot.ClientID(&id);
  EXPECT_EQ(id, UUID());
  Timeval time;
  snapshot.SnapshotTime(&time);
  // This is the header time stamp that DumpBuilder writes, since no stream sets a time.
  EXPECT_EQ(time.tv_sec, 1700000000);
}

// Dumps that must fail, each with the message it logs (empty: none).
struct RefusedDump {
  const char* name;
  // Builds a fresh dump for each case, so the cases cannot affect one another.
  std::string (*make)();
  int32_t severity;
  // An empty string checks only that the read fails.
  const char* message;
};

std::string DuplicateSystemInfo() {
  DumpBuilder builder;
  MinidumpSystemInfo info = {};
  // The second stream of the same type is what fails the read; the message names this type as 7.
  builder.AddStreamOf(kMinidumpStreamTypeSystemInfo, info);
  builder.AddStreamOf(kMinidumpStreamTypeSystemInfo, info);
  return builder.Finish();
}
std::string VersionWithUpperHalf() {
  // The low half matches 0xA793, but the upper half is nonzero; the version check compares all 32
  // bits.
  return DumpBuilder().Finish(0x0001A793);
}
std::string MiscInfoOf40Bytes() {
  DumpBuilder builder;
  char bytes[40] = {};
  // 40 bytes is not a misc info size that the reader accepts; the 832-byte form in
  // StreamVariantsThatRead is.
  builder.AddStream(kMinidumpStreamTypeMiscInfo, builder.AddBytes(bytes, 40), 40);
  return builder.Finish();
}
std::string SnagwellInfoVersion2() {
  DumpBuilder builder;
  builder.AddSnagwellInfo()->version = 2;
  return builder.Finish();
}
std::string ModuleListWithoutSnagwellInfo() {
  DumpBuilder builder;
  // A module list with count 0 but no library information stream is refused.
  builder.AddStream(kMinidumpStreamTypeModuleList, builder.AddU32s({0}), 4);
  return builder.Finish();
}
std::string TwoLinksForModule3() {
  DumpBuilder builder;
  // Count 2 followed by two 3-word entries, both for module index 3. The 28 bytes below are 4 + 2
  // * 12.
  const RVA links = builder.AddU32s({2, 3, 0, 0, 3, 0, 0});
  builder.AddSnagwellInfo()->module_list = {28, links};
  builder.AddStream(kMinidumpStreamTypeModuleList, builder.AddU32s({0}), 4);
  return builder.Finish();
}
std::string MemoryInfoEntrySize40() {
  DumpBuilder builder;
  // Header size 16, entry size 40, count 0: the entry size alone makes the dump refused.
  MinidumpMemoryInfoList list = {16, 40, 0};
  builder.AddStreamOf(kMinidumpStreamTypeMemoryInfoList, list);
  return builder.Finish();
}
std::string CustomStreamPastTheEnd() {
  DumpBuilder builder;
  MinidumpSystemInfo info = {};
  builder.AddStreamOf(kMinidumpStreamTypeSystemInfo, info);
  // The directory claims 400 bytes, but only 4 follow. The stream sits at index 1, after the
  // system info at index 0.
  builder.AddStream(0x10000, builder.AddU32s({1}), 400);
  return builder.Finish();
}
std::string ExceptionOf160Bytes() {
  DumpBuilder builder;
  MinidumpExceptionStream exception = {};
  // The stream is declared as 160 bytes rather than the size of MinidumpExceptionStream.
  builder.AddStream(kMinidumpStreamTypeException, builder.Add(exception), 160);
  return builder.Finish();
}
std::string ExceptionWith16Parameters() {
  DumpBuilder builder;
  MinidumpExceptionStream exception = {};
  // One more than the 15 parameters the reader accepts.
  exception.ExceptionRecord.NumberParameters = 16;
  builder.AddStreamOf(kMinidumpStreamTypeException, exception);
  return builder.Finish();
}
std::string HugeDirectoryCount() {
  std::string dump = DumpBuilder().Finish();
  const uint32_t count = 0xFFFFFFFF;
  // Offset 8 of the header holds the stream count and offset 12 the directory RVA. Pointing the
  // directory at 32, right after the header, makes the reader hit the end of the file instead of
  // allocating for 2^32 - 1 entries.
  memcpy(&dump[8], &count, 4);
  const uint32_t rva = 32;
  memcpy(&dump[12], &rva, 4);
  return dump;
}
std::string HugeStringLength() {
  DumpBuilder builder;
  // A length of 0xFFFFFFF0 is used for both key and value; ReadBytes grows block by block, so the
  // read fails at the end of the file.
  const RVA key = builder.AddU32s({0xFFFFFFF0});
  const RVA dictionary = builder.AddU32s({1, key, key});
  builder.AddSnagwellInfo()->simple_annotations = {12, dictionary};
  return builder.Finish();
}
// A module whose name lies past the end of the file, as when the dump was cut short.
std::string ModuleNamePastTheEnd() {
  DumpBuilder builder;
  builder.AddSnagwellInfo();
  MinidumpModule module = {};
  module.ModuleNameRva = 0x7FFFFFF0;
  const RVA modules = builder.AddU32s({1});
  builder.Add(module);
  // 4 + 108 is the count word plus one 108-byte module record.
  builder.AddStream(kMinidumpStreamTypeModuleList, modules, 4 + 108);
  return builder.Finish();
}
std::string ThreadListOfWrongSize() {
  DumpBuilder builder;
  // One thread needs 4 + 48 bytes, as the 52-byte thread list in StreamVariantsThatRead shows, so
  // 12 does not match.
  builder.AddStream(kMinidumpStreamTypeThreadList, builder.AddU32s({1, 0, 0}), 12);
  return builder.Finish();
}

TEST(ProcessSnapshotMinidumpTest, InconsistentDumpsFailWithTheirMessage) {
  const RefusedDump cases[] = {
      {"duplicate stream", DuplicateSystemInfo, kError, "duplicate streams for type 7"},
      {"version upper half", VersionWithUpperHalf, kError, "minidump version mismatch"},
      {"misc info 40 bytes", MiscInfoOf40Bytes, kError, "misc_info size mismatch"},
      {"info version 2", SnagwellInfoVersion2, kError, "snagwell_info version mismatch"},
      {"modules without info", ModuleListWithoutSnagwellInfo, kError, ""},
      {"two links for 3", TwoLinksForModule3, kWarning,
       "duplicate module_snagwell_info_list minidump_module_list_index 3"},
      {"memory info entry 40", MemoryInfoEntrySize40, kError, ""},
      {"custom stream past end", CustomStreamPastTheEnd, kError,
       "Failed to read stream with ID 0x10000 at index 1"},
      {"exception 160 bytes", ExceptionOf160Bytes, kError, "exception stream of 160 bytes"},
      {"16 exception parameters", ExceptionWith16Parameters, kError,
       "exception parameter count 16 exceeds 15"},
      {"directory count 2^32-1", HugeDirectoryCount, kError, ""},
      {"string of 4 GiB", HugeStringLength, kError, ""},
      {"thread list size", ThreadListOfWrongSize, kError, "thread_list size mismatch"},
      {"module name past the end", ModuleNamePastTheEnd, kError, "module name unreadable"},
  };
  for (const RefusedDump& refused : cases) {
    // Names the failing case in any expectation report from this iteration.
    SCOPED_TRACE(refused.name);
    ScopedLogCapture log;
    ProcessSnapshotMinidump snapshot;
    EXPECT_FALSE(ReadDump(refused.make(), &snapshot));
    // An empty message skips the log check, and the dump must still fail to read.
    if (*refused.message) {
      EXPECT_TRUE(log.Contains(refused.severity, refused.message));
    }
  }
}

TEST(ProcessSnapshotMinidumpTest, StreamVariantsThatRead) {
  DumpBuilder builder;
  // A misc info of 832 bytes with a build string of two parts.
  MinidumpMiscInfo5 misc = {};
  // Read back as ProcessID below.
  misc.ProcessId = 4242;
  misc.ProcessCreateTime = 1600000000;
  const std::u16string build = u"10.0.19045.1;extra";
  // A u16string is 2 bytes per code unit, so this copies the whole build string without a
  // terminator beyond the zeroed rest of the struct.
  memcpy(misc.BuildString, build.data(), build.size() * 2);
  builder.AddStream(kMinidumpStreamTypeMiscInfo, builder.AddBytes(&misc, 832), 832);
  // A library information stream of 60 bytes: reserved word read, mask left 0.
  MinidumpSnagwellInfo* info = builder.AddSnagwellInfo();
  // Comes back as the low byte of the client UUID's data_1.
  info->client_id[0] = 0x42;
  // Modules whose info list has RVA 0 read without annotations.
  MinidumpModule module = {};
  module.BaseOfImage = 0x140000000;
  module.ModuleNameRva = 0;  // No name: an empty one.
  module.VersionInfo.dwFileType = 3;
  const RVA modules = builder.AddU32s({1});
  builder.Add(module);
  builder.AddStream(kMinidumpStreamTypeModuleList, modules, 4 + 108);
  // A memory list whose data size is larger than its descriptors need.
  const RVA bytes = builder.AddBytes("0123456789abcdef", 16);
  // One 16-byte range at address 0x1000. The stream below claims 64 bytes, more than the 4 + 16
  // needed, and the read is still accepted.
  MinidumpMemoryDescriptor descriptor = {0x1000, {16, bytes}};
  const RVA memory = builder.AddU32s({1});
  builder.Add(descriptor);
  builder.AddStream(kMinidumpStreamTypeMemoryList, memory, 64);
  // Two names for one thread: the first stays.
  const RVA first = builder.AddUtf16(u"first");
  const RVA second = builder.AddUtf16(u"second");
  // Count 2 followed by entries of thread id, RVA and a zero word, both for thread 7: 28 bytes in
  // all.
  const RVA names = builder.AddU32s({2, 7, first, 0, 7, second, 0});
  builder.AddStream(kMinidumpStreamTypeThreadNameList, names, 28);
  MinidumpThread thread = {};
  thread.ThreadId = 7;
  const RVA threads = builder.AddU32s({1});
  builder.Add(thread);
  // 52 bytes is the count word plus one 48-byte thread record.
  builder.AddStream(kMinidumpStreamTypeThreadList, threads, 52);
  // Custom streams: the library's range is skipped, 0x10000 is kept.
  builder.AddStream(0x53570002, builder.AddU32s({1}), 4);
  builder.AddStream(0x10000, builder.AddBytes("user", 4), 4);
  // An exception with two parameters.
  MinidumpExceptionStream exception = {};
  exception.ExceptionRecord.NumberParameters = 2;
  exception.ExceptionRecord.ExceptionInformation[0] = 11;
  exception.ExceptionRecord.ExceptionInformation[1] = 22;
  // Set although the count is 2, so only the first two information words reach Codes.
  exception.ExceptionRecord.ExceptionInformation[2] = 33;
  builder.AddStreamOf(kMinidumpStreamTypeException, exception);
  std::string dump = builder.Finish();
  // Shrink the library information stream to 60 bytes with a reserved word of 9.
  test::DumpReader layout(dump);
  const uint32_t index = static_cast<uint32_t>(layout.FindStream(kMinidumpStreamTypeSnagwellInfo));
  // Offset 12 of the header holds the directory RVA.
  const uint32_t directory = layout.U32(12);
  const uint32_t size = 60;
  // Each directory entry is 12 bytes, with its size at offset 4; this shrinks the declared size of
  // the library information stream in place.
  memcpy(&dump[directory + 12 * index + 4], &size, 4);
  const uint32_t rva = layout.StreamRva(index);
  const uint32_t reserved = 9;
  const uint64_t mask = 0xFFFF;
  // The mask field spans bytes 56 to 63: its nonzero low bytes lie inside the 60-byte stream and
  // its last 4 bytes lie outside it.
  memcpy(&dump[rva + 52], &reserved, 4);
  memcpy(&dump[rva + 56], &mask, 8);

  ProcessSnapshotMinidump snapshot;
  ASSERT_TRUE(ReadDump(dump, &snapshot));
  EXPECT_EQ(snapshot.ProcessID(), 4242u);
  EXPECT_EQ(snapshot.System()->OSVersionFull(), "");  // No system info stream.
  UUID client;
  snapshot.ClientID(&client);
  EXPECT_EQ(client.data_1 & 0xFF, 0x42u);
  ASSERT_EQ(snapshot.Modules().size(), 1u);
  EXPECT_EQ(snapshot.Modules()[0]->Address(), 0x140000000u);
  EXPECT_EQ(snapshot.Modules()[0]->Name(), "");
  EXPECT_EQ(snapshot.Modules()[0]->GetModuleType(), ModuleSnapshot::kModuleTypeUnknown);
  ASSERT_EQ(snapshot.ExtraMemory().size(), 1u);
  EXPECT_EQ(snapshot.ExtraMemory()[0]->Size(), 16u);
  ASSERT_EQ(snapshot.Threads().size(), 1u);
  EXPECT_EQ(snapshot.Threads()[0]->ThreadName(), "first");
  // The thread's context is empty, which the context reader accepts as kUnknown, as
  // AMD64NeedsItsSizeAndFlag checks.
  EXPECT_EQ(snapshot.Threads()[0]->Context()->architecture, CPUArchitecture::kUnknown);
  ASSERT_EQ(snapshot.CustomMinidumpStreams().size(), 1u);
  // Only the 0x10000 stream remains after the library's range is skipped.
  EXPECT_EQ(snapshot.CustomMinidumpStreams()[0].stream_type, 0x10000u);
  ASSERT_NE(snapshot.Exception(), nullptr);
  EXPECT_EQ(snapshot.Exception()->Codes(), (std::vector<uint64_t>{11, 22}));
}

// The report database takes back a dump no record lists only when this reader reads it: one
// definition of a readable frame serves both. A dump with a thread whose stack and context
// it locates and an exception whose context comes last is judged alike by both, whole and
// cut at every length, and with each range moved past the end of the file.
TEST(ProcessSnapshotMinidumpTest, TheReportDatabaseProbeAgreesWithTheReader) {
  test::ScopedDumpReader reader_installed;
  // `past_the_end` selects which range to move to 0xFFFFFFF0: 0 moves none, 1 the stack, 2 the
  // thread context, 3 the exception context.
  auto make = [](uint32_t past_the_end) {
    DumpBuilder builder;
    const RVA stack = builder.AddBytes("0123456789abcdef", 16);
    const RVA context = builder.AddBytes("ctx-ctx-", 8);
    MinidumpThread thread = {};
    thread.ThreadId = 7;
    thread.Stack = {0x20000, {16, past_the_end == 1 ? 0xFFFFFFF0 : stack}};
    thread.ThreadContext = {8, past_the_end == 2 ? 0xFFFFFFF0 : context};
    const RVA threads = builder.AddU32s({1});
    builder.Add(thread);
    builder.AddStream(kMinidumpStreamTypeThreadList, threads, 52);
    MinidumpExceptionStream exception = {};
    exception.ThreadId = 7;
    const RVA exception_rva = builder.Add(exception);
    builder.AddStream(kMinidumpStreamTypeException, exception_rva, sizeof(exception));
    // Finish has already written the directory, so anything appended now lies after it.
    std::string dump = builder.Finish();
    // The exception's context comes last, after the directory.
    const MinidumpLocationDescriptor where = {
        8, past_the_end == 3 ? 0xFFFFFFF0 : static_cast<RVA>(dump.size())};
    // Patches the exception's ThreadContext location in place so that it points at the 8 bytes
    // appended below.
    memcpy(&dump[exception_rva + offsetof(MinidumpExceptionStream, ThreadContext)], &where,
           sizeof(where));
    return dump + "exc-ctx-";
  };
  testing_support::ScopedTempDir dir;
  const base::FilePath path = dir.path().Append(L"dump.dmp");
  // Runs the reader on the bytes in memory and the probe on the same bytes written to disk, so
  // both judge one input. The log capture keeps the expected failures quiet.
  auto judge = [&](const std::string& dump, bool* read) {
    ScopedLogCapture quiet;
    ProcessSnapshotMinidump snapshot;
    *read = ReadDump(dump, &snapshot);
    EXPECT_TRUE(base::WriteFileFromView(path, dump));
    int64_t created = 0;
    return ProbeUnlistedDump(path, &created);
  };
  const std::string whole = make(0);
  bool read = false;
  EXPECT_EQ(DumpState::kComplete, judge(whole, &read));
  EXPECT_TRUE(read);
  // Cut by 2, the exception's context alone is cut short.
  EXPECT_EQ(DumpState::kPartial, judge(whole.substr(0, whole.size() - 2), &read));
  EXPECT_FALSE(read);
  // Lengths below 4 cannot hold the signature and are left out. For every other cut, the reader
  // succeeds exactly when the probe reports kComplete, and no cut is complete.
  for (size_t cut = 4; cut < whole.size(); ++cut) {
    const DumpState state = judge(whole.substr(0, cut), &read);
    EXPECT_EQ(read, state == DumpState::kComplete) << "cut at " << cut << " of " << whole.size();
    EXPECT_NE(DumpState::kComplete, state) << "cut at " << cut;
  }
  for (uint32_t range = 1; range <= 3; ++range) {
    EXPECT_EQ(DumpState::kPartial, judge(make(range), &read)) << "range " << range;
    EXPECT_FALSE(read) << "range " << range;
  }
  // A header alone reads as an empty process, but holds nothing of a crash: no report.
  EXPECT_EQ(DumpState::kPartial, judge(DumpBuilder().Finish(), &read));
  EXPECT_TRUE(read);
}

TEST(ProcessSnapshotMinidumpTest, FullVersionIsTheBuildStringBeforeItsSemicolon) {
  for (const std::u16string& build : {std::u16string(u"10.0.19045;sp"), std::u16string(u"10.0")}) {
    DumpBuilder builder;
    MinidumpMiscInfo5 misc = {};
    memcpy(misc.BuildString, build.data(), build.size() * 2);
    builder.AddStream(kMinidumpStreamTypeMiscInfo, builder.AddBytes(&misc, 832), 832);
    MinidumpSystemInfo system = {};
    // The test expects this value to read as kX86_64.
    system.ProcessorArchitecture = 9;
    builder.AddStreamOf(kMinidumpStreamTypeSystemInfo, system);
    ProcessSnapshotMinidump snapshot;
    ASSERT_TRUE(ReadDump(builder.Finish(), &snapshot));
    // Without a semicolon the whole build string is kept; with one, only the part before it.
    EXPECT_EQ(snapshot.System()->OSVersionFull(), build == u"10.0" ? "10.0" : "10.0.19045");
    EXPECT_EQ(snapshot.System()->GetCPUArchitecture(), CPUArchitecture::kX86_64);
    // Neither stream carries a vendor, so the vendor reads as empty.
    EXPECT_EQ(snapshot.System()->CPUVendor(), "");
  }
}

TEST(ProcessSnapshotMinidumpTest, OperationsTheDumpCannotAnswerAreErrorsNotCrashes) {
  ProcessSnapshotMinidump snapshot;
  ASSERT_TRUE(ReadDump(DumpBuilder().Finish(), &snapshot));
  ScopedLogCapture log;
  // Each answer falls back to a zero or empty value instead of crashing, and some of them log an
  // error.
  EXPECT_EQ(snapshot.ParentProcessID(), 0u);
  EXPECT_TRUE(snapshot.UnloadedModules().empty());
  EXPECT_TRUE(snapshot.Handles().empty());
  EXPECT_EQ(snapshot.System()->AddressMask(), 0u);
  EXPECT_TRUE(log.Contains(kError, "ParentProcessID: not in a minidump read back"));
  EXPECT_TRUE(log.Contains(kError, "Handles: not in a minidump read back"));
}

TEST(MinidumpContextReaderTest, AMD64NeedsItsSizeAndFlag) {
  MinidumpContextReader reader;
  // One byte short of the 1232 bytes an AMD64 context needs. The flag word lies at offset 48.
  std::vector<uint8_t> bytes(1231, 0);
  const uint32_t flags = 0x00100000;
  memcpy(bytes.data() + 48, &flags, 4);
  EXPECT_FALSE(reader.Initialize(CPUArchitecture::kX86_64, bytes));
  bytes.resize(1232);
  const uint64_t rip = 0x1234567890;
  // Offset 248 holds rip.
  memcpy(bytes.data() + 248, &rip, 8);
  EXPECT_TRUE(reader.Initialize(CPUArchitecture::kX86_64, bytes));
  EXPECT_EQ(reader.Get()->x86_64->rip, rip);
  memset(bytes.data() + 48, 0, 4);
  // With the flag cleared, even a full-size context is refused.
  EXPECT_FALSE(reader.Initialize(CPUArchitecture::kX86_64, bytes));
  // No bytes at all is accepted and gives an unknown architecture.
  EXPECT_TRUE(reader.Initialize(CPUArchitecture::kX86_64, {}));
  EXPECT_EQ(reader.Get()->architecture, CPUArchitecture::kUnknown);
}

TEST(MemorySnapshotMinidumpTest, AbuttingRangesMergeInEitherOrder) {
  // low ends at 0x1000 + 16 = 0x1010, exactly where high starts, so the two ranges abut.
  MemorySnapshotMinidump low(0x1000, std::vector<uint8_t>(16, 1));
  MemorySnapshotMinidump high(0x1010, std::vector<uint8_t>(16, 2));
  MemorySnapshotMinidump distant(0x3000, std::vector<uint8_t>(16, 3));
  for (const MemorySnapshotMinidump* first : {&low, &high}) {
    std::unique_ptr<const MemorySnapshot> merged =
        first->MergeWithOtherSnapshot(first == &low ? &high : &low);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->Address(), 0x1000u);
    EXPECT_EQ(merged->Size(), 32u);
  }
  // The gap between 0x1010 and 0x3000 means no merge.
  EXPECT_EQ(low.MergeWithOtherSnapshot(&distant), nullptr);
}

}  // namespace
}  // namespace snagwell
