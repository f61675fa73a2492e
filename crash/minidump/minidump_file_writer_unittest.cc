/*
 * Exercises MinidumpFileWriter in two ways. A dump of a real suspended child, written once for the
 * suite, is read back through dbghelp and the test's own DumpReader to check the header, the
 * stream order and the thread, exception, module, system, misc, memory, handle, name and library
 * information contents. Fake snapshots of varying weight then check that Measure gives exactly the
 * bytes the later write produces, that a fixed layout rejects new streams, that out-of-range
 * layouts and miscounting streams fail, and that memory delivering the wrong size is padded or
 * cut. One more test counts the child's page reads during a capture.
 */
#include "crash/minidump/minidump_file_writer.h"

#include <windows.h>
#include <dbghelp.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/strings/utf_string_conversions.h"
#include "crash/client/dump_probe.h"
#include "crash/minidump/test/fake_snapshots.h"
#include "crash/minidump/test/minidump_test_util.h"
#include "crash/snapshot/minidump/test/scoped_dump_reader.h"
#include "crash/snapshot/win/process_snapshot_win.h"
#include "crash/test/probe_child.h"
#include "crash/test/recording_remote_memory.h"
#include "crash/test/scoped_wine_answer.h"
#include "crash/util/file/file_writer.h"
#include "crash/util/win/process_info.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_temp_dir.h"

namespace snagwell {
namespace {

// GetModuleFileNameW with a null module gives the running test executable's path, so the named
// file is looked up in the same directory.
base::FilePath WriterBesideTests(const wchar_t* name) {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return base::FilePath(self).DirName().Append(name);
}

// A stream as the system's own reader finds it in a dump held in memory.
struct DbghelpStream {
  const uint8_t* data = nullptr;
  ULONG size = 0;
  uint32_t rva = 0;
};

// MiniDumpReadDumpStream finds the stream by type in the in-memory dump and points into the
// string's own buffer, so `stream->data` is valid only while `dump` lives unchanged; false when no
// stream of the type is present.
bool ReadWithDbghelp(const std::string& dump, uint32_t type, DbghelpStream* stream) {
  MINIDUMP_DIRECTORY* directory = nullptr;
  void* pointer = nullptr;
  ULONG size = 0;
  if (!::MiniDumpReadDumpStream(const_cast<char*>(dump.data()), type, &directory, &pointer,
                                &size)) {
    return false;
  }
  stream->data = static_cast<const uint8_t*>(pointer);
  stream->size = size;
  stream->rva = directory->Location.Rva;
  return true;
}

std::u16string Utf16At(const std::string& dump, uint32_t rva) {
  test::DumpReader reader(dump);
  return reader.Utf16String(rva);
}

// A dump of a suspended child with a named parked thread, a real access violation and a
// library with a version resource and CodeView record, read back by dbghelp and by the
// test's own reader.
class MinidumpOfChildTest : public testing::Test {
 protected:
  // The order matters: the child is started, then suspended, and only then snapshotted, using the
  // exception information address from the child's report. The report ID and annotations are set
  // on the snapshot before the writer reads it.
  static void SetUpTestSuite() {
    child_ = new testing_support::InspectedChild;
    module_path_ = new std::wstring(WriterBesideTests(L"crash_test_module.dll").value());
    ASSERT_TRUE(child_->Start(
        {L"--park-thread", L"--raise-exception", L"\"--load=" + *module_path_ + L"\""}));
    suspend_ = new ScopedProcessSuspend(child_->process());
    snapshot_ = new ProcessSnapshotWin;
    ASSERT_TRUE(snapshot_->Initialize(child_->process(), ProcessSuspensionState::kSuspended,
                                      child_->report().exception.information_address));
    // Only data_1 is set; the library information test later finds 0xAABBCCDD at offset 4 of that
    // stream.
    UUID report_id;
    report_id.data_1 = 0xAABBCCDD;
    snapshot_->SetReportID(report_id);
    snapshot_->SetAnnotationsSimpleMap({{"prod", "Brelto"}, {"ver", "1.2.3"}});
    MinidumpFileWriter writer;
    {
      // The handles as on Windows (under Wine the snapshot lists none, and the dump has no
      // handle stream).
      testing_support::ScopedWineAnswer windows(false);
      writer.InitializeFromSnapshot(snapshot_);
    }
    // Added after InitializeFromSnapshot, so it follows the memory list in the directory, as the
    // order test expects.
    writer.AddUserExtensionStream(
        std::make_unique<BufferUserStreamDataSource>(0x4B6B0099, std::string("user bytes")));
    // A file written from a non-zero position: every RVA is relative to where it began.
    test::StringFileWriter file;
    ASSERT_TRUE(file.Write("prefix", 6));
    ASSERT_TRUE(writer.WriteEverything(&file));
    // Dropping the six-byte prefix makes offsets into dump_ equal to the dump's RVAs.
    dump_ = new std::string(file.data().substr(6));
  }
  // The snapshot is deleted before the suspension is lifted, and the child only after both.
  static void TearDownTestSuite() {
    delete dump_;
    delete snapshot_;
    delete suspend_;
    delete child_;
    delete module_path_;
  }

  // Static pointers let one child and one dump serve every test of the suite; they are created and
  // freed explicitly in the suite hooks.
  static testing_support::InspectedChild* child_;
  static std::wstring* module_path_;
  static ScopedProcessSuspend* suspend_;
  static ProcessSnapshotWin* snapshot_;
  static std::string* dump_;
};

testing_support::InspectedChild* MinidumpOfChildTest::child_;
std::wstring* MinidumpOfChildTest::module_path_;
ScopedProcessSuspend* MinidumpOfChildTest::suspend_;
ProcessSnapshotWin* MinidumpOfChildTest::snapshot_;
std::string* MinidumpOfChildTest::dump_;

TEST_F(MinidumpOfChildTest, HeaderDirectoryOrderAndAlignment) {
  test::DumpReader reader(*dump_);
  // The header's signature and version come first; the directory RVA at offset 12 is 32 because
  // the directory follows the 32-byte header directly.
  EXPECT_EQ(reader.U32(0), 0x504D444Du);
  EXPECT_EQ(reader.U32(4), 0x0000A793u);
  EXPECT_EQ(reader.U32(12), 32u);
  Timeval taken;
  snapshot_->SnapshotTime(&taken);
  // TimeDateStamp at offset 20 holds the snapshot's seconds.
  EXPECT_EQ(reader.U32(20), static_cast<uint32_t>(taken.tv_sec));
  std::vector<uint32_t> types;
  for (uint32_t i = 0; i < reader.StreamCount(); ++i) {
    types.push_back(reader.StreamType(i));
    // Every stream starts on a 4-byte boundary and ends within the dump.
    EXPECT_EQ(reader.StreamRva(i) % 4, 0u) << reader.StreamType(i);
    EXPECT_LE(reader.StreamRva(i) + uint64_t{reader.StreamSize(i)}, dump_->size());
  }
  // The child has threads with names, an exception, annotations, a memory map and handles;
  // the user extension stream follows the memory list.
  const std::vector<uint32_t> expected = {7, 15, 3, 24, 6, 4, 0x53570001, 16, 12, 5, 0x4B6B0099};
  // Type 14, the unloaded module list, is filtered out because the child may or may not have
  // unloaded a library.
  std::vector<uint32_t> without_unloaded;
  for (uint32_t type : types) {
    if (type != 14)
      without_unloaded.push_back(type);
  }
  EXPECT_EQ(without_unloaded, expected);
  EXPECT_FALSE(reader.bad());
}

// The report database takes a dump that no record lists back only when it is complete: a
// dump this writer wrote is, and the same dump cut anywhere after its header is not, since
// the captured memory, which the thread and memory lists locate, comes last.
TEST_F(MinidumpOfChildTest, TheReportDatabaseFindsTheDumpCompleteAndEveryCutPartial) {
  test::ScopedDumpReader reader_installed;
  testing_support::ScopedTempDir dir;
  const base::FilePath path = dir.path().Append(L"dump.dmp");
  // Writes the first `size` bytes of the dump to a file and asks the report database's probe how
  // complete it finds it.
  auto probe = [&](size_t size) {
    EXPECT_TRUE(base::WriteFileFromView(path, std::string_view(*dump_).substr(0, size)));
    int64_t created = 0;
    return ProbeUnlistedDump(path, &created);
  };
  EXPECT_EQ(DumpState::kComplete, probe(dump_->size()));
  const size_t size = dump_->size();
  // The cuts fall inside the signature, around the end of the 32-byte header, near the end of the
  // dump, and at each sixteenth; the set removes repeats.
  std::set<size_t> cuts = {4, 31, 32, 33, size - 1, size - 16, size - 4096};
  for (size_t sixteenth = 1; sixteenth < 16; ++sixteenth)
    cuts.insert(size * sixteenth / 16);
  for (const size_t cut : cuts)
    EXPECT_EQ(DumpState::kPartial, probe(cut)) << "cut at " << cut << " of " << size;
}

TEST_F(MinidumpOfChildTest, DbghelpReadsThreadsAndTheirStacksAndContexts) {
  DbghelpStream stream;
  ASSERT_TRUE(ReadWithDbghelp(*dump_, ThreadListStream, &stream));
  const auto* list = reinterpret_cast<const MINIDUMP_THREAD_LIST*>(stream.data);
  ASSERT_EQ(list->NumberOfThreads, snapshot_->Threads().size());
  // A 4-byte count followed by one 48-byte record per thread.
  EXPECT_EQ(stream.size, 4 + 48 * list->NumberOfThreads);
  const auto& parked = child_->report().parked;
  bool found = false;
  for (ULONG i = 0; i < list->NumberOfThreads; ++i) {
    const MINIDUMP_THREAD& thread = list->Threads[i];
    EXPECT_EQ(thread.ThreadContext.Rva % 16, 0u);
    // At least the 1232 bytes of an AMD64 context; a larger record also holds the extended-state
    // area.
    ASSERT_GE(thread.ThreadContext.DataSize, 1232u);
    const auto* context =
        reinterpret_cast<const CONTEXT*>(dump_->data() + thread.ThreadContext.Rva);
    if (thread.ThreadId != parked.id)
      continue;
    found = true;
    EXPECT_EQ(context->Rip, parked.rip);
    EXPECT_EQ(context->Rsp, parked.rsp);
    EXPECT_EQ(context->R12, parked.r12);
    // The whole stack, from its limit up to its base, is captured rather than only the part above
    // the stack pointer.
    EXPECT_EQ(thread.Stack.StartOfMemoryRange, parked.stack_limit);
    EXPECT_EQ(thread.Stack.Memory.DataSize, parked.stack_base - parked.stack_limit);
    EXPECT_EQ(thread.Stack.Memory.Rva % 16, 0u);
    EXPECT_EQ(thread.SuspendCount, 1u);
  }
  EXPECT_TRUE(found);

  // Every stack is listed once in the memory list, described as in its thread's record.
  ASSERT_TRUE(ReadWithDbghelp(*dump_, MemoryListStream, &stream));
  const auto* memory = reinterpret_cast<const MINIDUMP_MEMORY_LIST*>(stream.data);
  std::set<std::pair<uint64_t, uint32_t>> ranges;
  uint64_t previous_end = 0;
  for (ULONG i = 0; i < memory->NumberOfMemoryRanges; ++i) {
    const MINIDUMP_MEMORY_DESCRIPTOR& range = memory->MemoryRanges[i];
    // A pair seen twice would mean a range listed twice.
    EXPECT_TRUE(ranges.emplace(range.StartOfMemoryRange, range.Memory.Rva).second);
    EXPECT_LE(uint64_t{range.Memory.Rva} + range.Memory.DataSize, dump_->size());
    // The first NumberOfThreads ranges are the stacks; the rest must ascend with gaps between
    // them, so touching ranges would fail the strict comparison.
    if (i >= list->NumberOfThreads) {  // Owned ranges: ascending, disjoint, not touching.
      EXPECT_GT(range.StartOfMemoryRange, previous_end);
      previous_end = range.StartOfMemoryRange + range.Memory.DataSize;
    }
  }
  for (ULONG i = 0; i < list->NumberOfThreads; ++i) {
    const MINIDUMP_THREAD& thread = list->Threads[i];
    if (thread.Stack.Memory.DataSize) {
      EXPECT_TRUE(ranges.count({thread.Stack.StartOfMemoryRange, thread.Stack.Memory.Rva}));
    }
    // No other range holds a byte of the stack again.
    const uint64_t stack_end = thread.Stack.StartOfMemoryRange + thread.Stack.Memory.DataSize;
    for (ULONG r = list->NumberOfThreads; r < memory->NumberOfMemoryRanges; ++r) {
      const MINIDUMP_MEMORY_DESCRIPTOR& range = memory->MemoryRanges[r];
      // Each later range must lie wholly below or wholly above the stack.
      EXPECT_TRUE(range.StartOfMemoryRange >= stack_end ||
                  range.StartOfMemoryRange + range.Memory.DataSize <=
                      thread.Stack.StartOfMemoryRange)
          << std::hex << range.StartOfMemoryRange;
    }
  }
}

TEST_F(MinidumpOfChildTest, DbghelpReadsTheExceptionAsTheChildSawIt) {
  DbghelpStream stream;
  ASSERT_TRUE(ReadWithDbghelp(*dump_, ExceptionStream, &stream));
  // The exception stream has a fixed size of 168 bytes.
  ASSERT_EQ(stream.size, 168u);
  const auto* exception = reinterpret_cast<const MINIDUMP_EXCEPTION_STREAM*>(stream.data);
  const auto& expected = child_->report().exception;
  EXPECT_EQ(exception->ThreadId, expected.thread_id);
  EXPECT_EQ(exception->ExceptionRecord.ExceptionCode, expected.code);
  EXPECT_EQ(exception->ExceptionRecord.ExceptionAddress, expected.address);
  EXPECT_EQ(exception->ExceptionRecord.NumberParameters, 2u);
  EXPECT_EQ(exception->ExceptionRecord.ExceptionInformation[1], 0x1234u);
  EXPECT_EQ(exception->ExceptionRecord.ExceptionInformation[2], 0u);
  const auto* context =
      reinterpret_cast<const CONTEXT*>(dump_->data() + exception->ThreadContext.Rva);
  EXPECT_EQ(context->Rip, expected.address);
  // All the bits of MinidumpContextAMD64Writer::kContextFlags must be set; the masked comparison
  // also accepts kContextFlagsXState, which adds a bit.
  EXPECT_EQ(context->ContextFlags & 0x0010001F, 0x0010001Fu);
}

TEST_F(MinidumpOfChildTest, DbghelpReadsModulesNamesVersionsAndCodeView) {
  DbghelpStream stream;
  ASSERT_TRUE(ReadWithDbghelp(*dump_, ModuleListStream, &stream));
  const auto* list = reinterpret_cast<const MINIDUMP_MODULE_LIST*>(stream.data);
  ASSERT_EQ(list->NumberOfModules, snapshot_->Modules().size());
  bool found = false;
  for (ULONG i = 0; i < list->NumberOfModules; ++i) {
    const MINIDUMP_MODULE& module = list->Modules[i];
    const std::u16string name = Utf16At(*dump_, module.ModuleNameRva);
    // Module names appear in the snapshot's order and round-trip from UTF-16 to the snapshot's
    // UTF-8 names.
    EXPECT_EQ(base::WideToUTF8(std::wstring(name.begin(), name.end())),
              snapshot_->Modules()[i]->Name());
    // The test library is found by its full path, compared without regard to case.
    if (_wcsicmp(std::wstring(name.begin(), name.end()).c_str(), module_path_->c_str()) != 0)
      continue;
    found = true;
    EXPECT_EQ(module.VersionInfo.dwFileVersionMS, 0x00050006u);
    EXPECT_EQ(module.VersionInfo.dwFileVersionLS, 0x00070008u);
    EXPECT_EQ(module.VersionInfo.dwProductVersionMS, 0x00070006u);
    EXPECT_EQ(module.VersionInfo.dwFileType, 2u);
    const char* codeview = dump_->data() + module.CvRecord.Rva;
    EXPECT_EQ(std::string(codeview, 4), "RSDS");
    // A 24-byte fixed part, then the debug file name with its terminating NUL.
    EXPECT_EQ(module.CvRecord.DataSize, 24u + strlen("crash_test_module.pdb") + 1);
    EXPECT_STREQ(codeview + 24, "crash_test_module.pdb");
  }
  EXPECT_TRUE(found);
}

TEST_F(MinidumpOfChildTest, DbghelpReadsSystemMiscMemoryInfoHandlesAndNames) {
  DbghelpStream stream;
  ASSERT_TRUE(ReadWithDbghelp(*dump_, SystemInfoStream, &stream));
  const auto* system = reinterpret_cast<const MINIDUMP_SYSTEM_INFO*>(stream.data);
  EXPECT_EQ(system->ProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
  EXPECT_EQ(system->PlatformId, 2u);
  EXPECT_EQ(system->NumberOfProcessors, snapshot_->System()->CPUCount());
  EXPECT_NE(system->Cpu.OtherCpuInfo.ProcessorFeatures[0] & (1u << 2), 0u);

  ASSERT_TRUE(ReadWithDbghelp(*dump_, MiscInfoStream, &stream));
  // Either of two record sizes is accepted, and SizeOfInfo must agree with the size dbghelp
  // reports.
  ASSERT_TRUE(stream.size == 832u || stream.size == 1364u);
  const auto* misc = reinterpret_cast<const MINIDUMP_MISC_INFO_2*>(stream.data);
  EXPECT_EQ(misc->SizeOfInfo, stream.size);
  EXPECT_EQ(misc->Flags1, 0x147u);
  EXPECT_EQ(misc->ProcessId, child_->report().process_id);
  // DbgBldStr at 752.
  const char16_t* debug_build = reinterpret_cast<const char16_t*>(stream.data + 752);
  EXPECT_EQ(std::u16string(debug_build), u"snagwell.amd64,0.8.0,win");

  ASSERT_TRUE(ReadWithDbghelp(*dump_, MemoryInfoListStream, &stream));
  const auto* info = reinterpret_cast<const MINIDUMP_MEMORY_INFO_LIST*>(stream.data);
  // A 16-byte header and 48-byte entries, one per region of the snapshot's memory map.
  EXPECT_EQ(info->SizeOfHeader, 16u);
  EXPECT_EQ(info->SizeOfEntry, 48u);
  EXPECT_EQ(info->NumberOfEntries, snapshot_->MemoryMap().size());
  EXPECT_EQ(stream.size, 16 + 48 * info->NumberOfEntries);

  ASSERT_TRUE(ReadWithDbghelp(*dump_, HandleDataStream, &stream));
  const auto* handles = reinterpret_cast<const MINIDUMP_HANDLE_DATA_STREAM*>(stream.data);
  EXPECT_EQ(handles->SizeOfDescriptor, 32u);
  // Descriptors start after the header size the stream itself declares, at 32 bytes each.
  const auto* descriptors =
      reinterpret_cast<const MINIDUMP_HANDLE_DESCRIPTOR*>(stream.data + handles->SizeOfHeader);
  bool found_event = false;
  for (ULONG i = 0; i < handles->NumberOfDescriptors; ++i) {
    if (descriptors[i].Handle == child_->report().event_handle)
      found_event = Utf16At(*dump_, descriptors[i].TypeNameRva) == u"Event";
  }
  EXPECT_TRUE(found_event);

  // Thread names: packed 12-byte entries with 64-bit RVAs.
  test::DumpReader reader(*dump_);
  const int names = reader.FindStream(24);
  ASSERT_GE(names, 0);
  const uint32_t rva = reader.StreamRva(names);
  const uint32_t count = reader.U32(rva);
  // Each entry is a 4-byte thread ID followed by an 8-byte RVA, with no padding, so the RVA is
  // read at offset 8 of each 12-byte step.
  EXPECT_EQ(reader.StreamSize(names), 4 + 12 * count);
  bool found_name = false;
  for (uint32_t i = 0; i < count; ++i) {
    if (reader.U32(rva + 4 + 12 * i) != child_->report().parked.id)
      continue;
    const uint64_t name_rva = reader.U64(rva + 8 + 12 * i);
    // The name holds a non-ASCII character, so its conversion to UTF-16 is checked too.
    found_name = Utf16At(*dump_, static_cast<uint32_t>(name_rva)) == u"parked th\u00e9read";
  }
  EXPECT_TRUE(found_name);

  ASSERT_TRUE(ReadWithDbghelp(*dump_, 0x4B6B0099, &stream));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream.data), stream.size), "user bytes");
}

TEST_F(MinidumpOfChildTest, LibraryInformationStreamCarriesIdsAndAnnotations) {
  test::DumpReader reader(*dump_);
  const int index = reader.FindStream(0x53570001);
  ASSERT_GE(index, 0);
  const uint32_t rva = reader.StreamRva(index);
  // The library information record is 64 bytes; the dictionary's location is read at offset 40 and
  // the module list's at offset 48.
  EXPECT_EQ(reader.StreamSize(index), 64u);
  EXPECT_EQ(reader.U32(rva), 1u);
  EXPECT_EQ(reader.U32(rva + 4), 0xAABBCCDDu);
  // Process annotations, in key order.
  const uint32_t dictionary = reader.U32(rva + 40);
  // The dictionary is a count followed by key/value RVA pairs; "prod" precedes "ver" because the
  // annotations come out in key order.
  ASSERT_EQ(reader.U32(dictionary), 2u);
  EXPECT_EQ(reader.Utf8String(reader.U32(dictionary + 4)), "prod");
  EXPECT_EQ(reader.Utf8String(reader.U32(dictionary + 8)), "Brelto");
  EXPECT_EQ(reader.Utf8String(reader.U32(dictionary + 12)), "ver");
  // The executable (module 0) carries simple annotations and annotation objects.
  const uint32_t modules = reader.U32(rva + 48);
  ASSERT_GE(reader.U32(modules), 1u);
  EXPECT_EQ(reader.U32(modules + 4), 0u);
  // The first module entry's index, 0 (the executable), sits at offset 4, and its record's RVA at
  // offset 12.
  const uint32_t module = reader.U32(modules + 12);
  EXPECT_EQ(reader.U32(module), 1u);
  EXPECT_EQ(reader.U32(module + 4), 0u);  // No list annotations on Windows.
  const uint32_t simple = reader.U32(module + 16);
  ASSERT_NE(simple, 0u);
  bool found = false;
  for (uint32_t i = 0; i < reader.U32(simple); ++i) {
    found |= reader.Utf8String(reader.U32(simple + 4 + 8 * i)) == "ptype" &&
             reader.Utf8String(reader.U32(simple + 8 + 8 * i)) == "inspected-child";
  }
  EXPECT_TRUE(found);
  const uint32_t objects = reader.U32(module + 24);
  ASSERT_NE(objects, 0u);
  bool found_key = false;
  for (uint32_t i = 0; i < reader.U32(objects); ++i) {
    // Object entries are 12 bytes: the name's RVA at offset 0, the value's RVA at offset 8. The
    // value is a 4-byte length followed by the bytes.
    const uint32_t name = reader.U32(objects + 4 + 12 * i);
    const uint32_t value = reader.U32(objects + 12 + 12 * i);
    if (reader.Utf8String(name) == "inspected-key") {
      found_key =
          reader.U32(value) == 32 &&
          dump_->substr(value + 4, 32) == std::string(testing_support::kInspectedChildKeyValue, 32);
    }
  }
  EXPECT_TRUE(found_key);
  EXPECT_FALSE(reader.bad());
}

// Under Wine each system read of a client is a ptrace attach and detach, the capture's main
// cost: a capture of a suspended child fetches each page its small reads touch once.
TEST(MinidumpCaptureReadsTest, ACaptureFetchesEachPageOfItsSmallReadsOnce) {
  testing_support::InspectedChild child;
  ASSERT_TRUE(
      child.Start({L"--threads=8", L"--park-thread", L"--raise-exception",
                   L"\"--load=" + WriterBesideTests(L"crash_test_module.dll").value() + L"\""}));
  // The recording seam takes the place of the remote memory API for the rest of the test and
  // records every read the snapshot and writer make.
  testing_support::RecordingRemoteMemory recording;
  ScopedRemoteMemoryApiForTesting seam(&recording);
  std::string dump;
  {
    // The suspension, snapshot and write all end at the closing brace, before the recorded reads
    // are examined.
    ScopedProcessSuspend suspend(child.process());
    ProcessSnapshotWin snapshot;
    ASSERT_TRUE(snapshot.Initialize(child.process(), ProcessSuspensionState::kSuspended,
                                    child.report().exception.information_address));
    EXPECT_GE(snapshot.Threads().size(), 10u);
    MinidumpFileWriter writer;
    writer.InitializeFromSnapshot(&snapshot);
    test::StringFileWriter file;
    ASSERT_TRUE(writer.WriteEverything(&file));
    dump = file.data();
  }
  ASSERT_FALSE(dump.empty());
  ASSERT_FALSE(recording.reads.empty());
  // Reads of up to two pages; larger ones (whole stacks) are read once each anyway.
  for (const auto& [page, times] : recording.PagesTouchedBySmallReads(2 * 4096 + 1))
    EXPECT_EQ(1, times) << std::hex << page;
}

// --- The measure of a dump: Measure() gives exactly the bytes the write then writes. ---

// `count` bytes of a repeated UTF-8 text with one- to four-byte characters, cut at a
// character's end.
std::string MultiByteText(size_t count) {
  // One piece is 10 bytes: one 1-, one 2-, one 3- and one 4-byte character; sizeof counts the NUL,
  // hence the - 1. Whole pieces are added while they fit, and 'z' fills the rest; e.g. 25 gives
  // two pieces (20 bytes) then five 'z'.
  static constexpr char kPiece[] = "a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E";  // a é € 𝄞
  std::string text;
  while (text.size() + sizeof(kPiece) - 1 <= count)
    text += kPiece;
  text.append(count - text.size(), 'z');
  return text;
}

std::vector<uint8_t> Bytes(size_t count, uint8_t seed) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i)
    bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// A process with annotations, modules, threads and memory of some weight, and the user
// extension streams that the crash handler would add to its dump.
struct MeasureCase {
  const char* name;
  void (*fill)(test::FakeProcessSnapshot* process);
  void (*extend)(MinidumpFileWriter* writer);
};

void ProcessAnnotations(test::FakeProcessSnapshot* process, size_t count, size_t bytes) {
  for (size_t i = 0; i < count; ++i) {
    // Keys get i % 7 extra 'k's and values lose i % 5 bytes; e.g. i = 8 gives key "key-8k" with
    // 20477 bytes of 'i' for 20 KiB.
    process->annotations_simple_map["key-" + std::to_string(i) + std::string(i % 7, 'k')] =
        std::string(bytes - i % 5, static_cast<char>('a' + i % 26));
  }
}

void OneThreadAndModule(test::FakeProcessSnapshot* process) {
  // Thread 7 with a 0x3000-byte stack at 0x10000, and one module with a debug file name.
  process->AddThread(7)->stack = std::make_unique<test::FakeMemorySnapshot>(0x10000, 0x3000);
  process->AddModule("C:\\Program Files\\Vorelund\\Brelto\\setup.exe")->debug_file_name =
      "setup.pdb";
}

// Each case fills a fake snapshot, and its `extend` adds user extension streams after
// InitializeFromSnapshot, as a crash handler would.
const MeasureCase kMeasureCases[] = {
    {"an empty snapshot", [](test::FakeProcessSnapshot*) {}, [](MinidumpFileWriter*) {}},
    {"60 process annotations of 20 KiB",
     [](test::FakeProcessSnapshot* process) {
       OneThreadAndModule(process);
       ProcessAnnotations(process, 60, 20 * 1024);
     },
     [](MinidumpFileWriter*) {}},
    {"200 process annotations of 20 KiB",
     [](test::FakeProcessSnapshot* process) {
       OneThreadAndModule(process);
       ProcessAnnotations(process, 200, 20 * 1024);
     },
     [](MinidumpFileWriter*) {}},
    {"heavy module annotations",
     [](test::FakeProcessSnapshot* process) {
       OneThreadAndModule(process);
       for (int m = 0; m < 12; ++m) {
         test::FakeModuleSnapshot* module =
             process->AddModule("C:\\Brelto\\module" + std::to_string(m) + ".dll");
         for (int i = 0; i < 40; ++i) {
           const std::string key = "annotation-" + std::to_string(i) + std::string(m, 'q');
           module->annotations_simple_map[key] = MultiByteText(4096 + 13 * i + m);
           module->annotations_vector.push_back(std::string(3000 + 11 * i, 'v'));
           module->annotation_objects.push_back(
               {key, static_cast<uint16_t>(1 + i % 3), Bytes(5000 + 17 * i + m, 0x30)});
         }
         module->annotation_objects.push_back({"empty", 1, {}});
         module->annotations_vector.push_back("");
       }
     },
     [](MinidumpFileWriter*) {}},
    {"200 modules with 32 KiB multi-byte names",
     [](test::FakeProcessSnapshot* process) {
       OneThreadAndModule(process);
       for (int m = 0; m < 200; ++m) {
         test::FakeModuleSnapshot* module = process->AddModule(MultiByteText(32 * 1024 - m));
         if (m % 2)
           module->debug_file_name = MultiByteText(1000 + m) + ".pdb";
         else
           module->build_id = Bytes(20 + m % 13, static_cast<uint8_t>(m));
       }
     },
     [](MinidumpFileWriter*) {}},
    {"unloaded modules with long names",
     [](test::FakeProcessSnapshot* process) {
       OneThreadAndModule(process);
       for (int m = 0; m < 200; ++m) {
         process->unloaded_modules.push_back({MultiByteText(32 * 1024 - 3 * m),
                                              0x180000000ull + 0x100000ull * m, 0x20000,
                                              static_cast<uint32_t>(m), 1700000000});
       }
     },
     [](MinidumpFileWriter*) {}},
    {"module custom streams of several MiB",
     [](test::FakeProcessSnapshot* process) {
       OneThreadAndModule(process);
       // Odd sizes, a 1-byte stream and an empty one, each from its own module with its own type.
       const size_t sizes[] = {3 * 1024 * 1024 + 3, 5 * 1024 * 1024 + 1, 1, 0};
       uint32_t type = 0x4B6B1000;
       for (size_t size : sizes) {
         test::FakeModuleSnapshot* module = process->AddModule("streams.dll");
         module->custom_streams.push_back(std::make_unique<UserMinidumpStream>(
             type++, std::make_unique<test::FakeMemorySnapshot>(module->address, size)));
       }
     },
     [](MinidumpFileWriter*) {}},
    {"user extension streams",
     [](test::FakeProcessSnapshot* process) { OneThreadAndModule(process); },
     [](MinidumpFileWriter* writer) {
       // Large, empty and odd sizes check that stream data sizes are counted exactly, padding
       // included.
       const size_t sizes[] = {2 * 1024 * 1024 + 5, 0, 3, 70001};
       uint32_t type = 0x4B6B0100;
       for (size_t size : sizes) {
         writer->AddUserExtensionStream(
             std::make_unique<BufferUserStreamDataSource>(type++, std::string(size, 'u')));
       }
     }},
    {"many threads with large stacks and extra memory",
     [](test::FakeProcessSnapshot* process) {
       for (uint64_t t = 0; t < 64; ++t) {
         test::FakeThreadSnapshot* thread = process->AddThread(0x100 + t);
         const uint64_t stack = 0x10000000 + t * 0x100000;
         // Stack sizes ending in 3 leave every stack's end off any alignment, so the padding after
         // each is measured too.
         thread->stack = std::make_unique<test::FakeMemorySnapshot>(stack, 0x40000 + 16 * t + 3);
         thread->name = MultiByteText(100 + t);
         // Half the threads have extended-state features set and half have none, so contexts with
         // and without the extended area are mixed.
         thread->registers.xstate.enabled_features = t % 2 ? 0x807 : 0;
         // Ranges across the stack's end, around it, abutting and overlapping each other.
         thread->extra_memory.push_back(
             std::make_unique<test::FakeMemorySnapshot>(stack + 0x3FF00, 0x2001));
         thread->extra_memory.push_back(
             std::make_unique<test::FakeMemorySnapshot>(stack + 0x80000, 0x1000 + t));
         thread->extra_memory.push_back(
             std::make_unique<test::FakeMemorySnapshot>(stack + 0x81000 + t, 0x777));
       }
       process->exception = std::make_unique<test::FakeExceptionSnapshot>(0x100);
       process->exception->extra_memory.push_back(
           std::make_unique<test::FakeMemorySnapshot>(0x0FFFF000, 0x1800));
       // Process extra memory far from all stacks, of an odd size.
       process->extra_memory.push_back(
           std::make_unique<test::FakeMemorySnapshot>(0x7000000000, 0x123457));
       for (uint32_t h = 0; h < 500; ++h) {
         process->handles.push_back(
             {h % 3 ? "Event" : MultiByteText(h % 40), 4 * h + 4, 0, 0x1F0003, 2, 1});
       }
       for (uint64_t r = 0; r < 300; ++r) {
         process->memory_map.push_back(
             std::make_unique<test::FakeMemoryMapRegion>(0x10000 * (r + 1), 0x10000));
       }
       process->AddModule("C:\\Brelto\\brelto.dll");
     },
     [](MinidumpFileWriter*) {}},
    {"memory that cannot be read",
     [](test::FakeProcessSnapshot* process) {
       test::FakeThreadSnapshot* thread = process->AddThread(9);
       // The third argument makes this stack and the extra range unreadable, so they are written
       // as filler bytes.
       thread->stack = std::make_unique<test::FakeMemorySnapshot>(0x20000, 0x5003, false);
       thread->extra_memory.push_back(
           std::make_unique<test::FakeMemorySnapshot>(0x90000, 0x1235, false));
       process->extra_memory.push_back(
           std::make_unique<test::FakeMemorySnapshot>(0x95000, 0x10, true));
       process->AddModule("C:\\Brelto\\setup.exe");
     },
     [](MinidumpFileWriter*) {}},
};

// A fresh writer each time, since a writer that has been measured or written takes no more
// streams.
std::unique_ptr<MinidumpFileWriter> WriterOf(const ProcessSnapshot& process, const MeasureCase& c) {
  auto writer = std::make_unique<MinidumpFileWriter>();
  writer->InitializeFromSnapshot(&process);
  c.extend(writer.get());
  return writer;
}

// Writes `writer`'s dump into the file at `path` after a prefix (so from a position other
// than 0), and gives what follows the prefix.
std::string WriteToFileAfterPrefix(MinidumpFileWriter* writer, const base::FilePath& path) {
  static constexpr char kPrefix[] = "prefix";
  {
    FileWriter file;
    if (!file.Open(path, FileOpenMode::TruncateOrCreate)) {
      ADD_FAILURE() << "cannot open " << path.value();
      return {};
    }
    EXPECT_TRUE(file.Write(kPrefix, 6));
    EXPECT_TRUE(writer->WriteEverything(&file));
    file.Close();
  }
  std::string contents;
  EXPECT_TRUE(base::ReadFileToString(path, &contents));
  EXPECT_EQ(contents.substr(0, 6), kPrefix);
  return contents.size() < 6 ? std::string() : contents.substr(6);
}

// For each weight, the measure is the size of the file written after it, measuring again
// gives the same, and a measured dump is, byte for byte, the dump written without measuring,
// with seeking or in one piece.
TEST(MinidumpMeasureTest, TheMeasureIsTheSizeOfTheDumpWrittenAfterIt) {
  testing_support::ScopedTempDir dir;
  testing_support::ScopedLogCapture log;  // Unreadable memory and long names warn.
  for (const MeasureCase& c : kMeasureCases) {
    SCOPED_TRACE(c.name);
    test::FakeProcessSnapshot process;
    c.fill(&process);

    std::unique_ptr<MinidumpFileWriter> measured = WriterOf(process, c);
    uint64_t bytes = 0;
    // Measuring twice must give the same count, because the first Measure already fixed the
    // layout.
    ASSERT_TRUE(measured->Measure(&bytes));
    uint64_t again = 0;
    ASSERT_TRUE(measured->Measure(&again));
    EXPECT_EQ(again, bytes);
    const std::string dump = WriteToFileAfterPrefix(measured.get(), dir.path().Append(L"m.dmp"));
    EXPECT_EQ(dump.size(), bytes);
    EXPECT_EQ(dump.substr(0, 4), "MDMP");

    std::unique_ptr<MinidumpFileWriter> plain = WriterOf(process, c);
    test::StringFileWriter plain_file;
    ASSERT_TRUE(plain->WriteEverything(&plain_file));
    // A writer that skips the measure must produce the same bytes, so measuring does not change
    // the layout.
    EXPECT_TRUE(plain_file.data() == dump) << "a measured dump differs from a plain one";

    std::unique_ptr<MinidumpFileWriter> in_one_piece = WriterOf(process, c);
    ASSERT_TRUE(in_one_piece->Measure(&again));
    EXPECT_EQ(again, bytes);
    test::StringFileWriter one_piece_file;
    // Writing in one piece through the in-memory buffer must give the same bytes as the seeking
    // write.
    ASSERT_TRUE(in_one_piece->WriteMinidump(&one_piece_file, /*allow_seek=*/false));
    EXPECT_TRUE(one_piece_file.data() == dump) << "a dump written in one piece differs";
  }
  // 20483 is the unreadable stack's 0x5003 bytes.
  EXPECT_TRUE(log.Contains(base::LOGGING_WARNING,
                           "memory at 0x20000 of 20483 bytes could not be read, written as 0xFE"));
}

// Each case's dump holds what its snapshot holds: the measure is not met by leaving out.
TEST(MinidumpMeasureTest, TheMeasuredDumpsHoldTheirContents) {
  test::FakeProcessSnapshot process;
  ProcessAnnotations(&process, 60, 20 * 1024);
  test::FakeModuleSnapshot* module = process.AddModule(MultiByteText(32 * 1024));
  module->custom_streams.push_back(std::make_unique<UserMinidumpStream>(
      0x4B6B1000, std::make_unique<test::FakeMemorySnapshot>(0x5000, 3 * 1024 * 1024 + 3)));
  test::FakeThreadSnapshot* thread = process.AddThread(3);
  thread->stack = std::make_unique<test::FakeMemorySnapshot>(0x20000, 0x5003, false);
  MinidumpFileWriter writer;
  writer.InitializeFromSnapshot(&process);
  uint64_t bytes = 0;
  testing_support::ScopedLogCapture log;
  ASSERT_TRUE(writer.Measure(&bytes));
  test::StringFileWriter file;
  ASSERT_TRUE(writer.WriteEverything(&file));
  ASSERT_EQ(file.data().size(), bytes);
  const std::string& dump = file.data();
  test::DumpReader reader(dump);

  // The module's name, whole.
  const int modules = reader.FindStream(kMinidumpStreamTypeModuleList);
  ASSERT_GE(modules, 0);
  // The module list's 4-byte count comes first, and ModuleNameRva sits at offset 20 of the first
  // module record.
  const uint32_t name_rva = reader.U32(reader.StreamRva(modules) + 4 + 20);
  const std::u16string name = reader.Utf16String(name_rva);
  EXPECT_EQ(base::WideToUTF8(std::wstring(name.begin(), name.end())), MultiByteText(32 * 1024));
  // The custom stream's bytes.
  const int custom = reader.FindStream(0x4B6B1000);
  ASSERT_GE(custom, 0);
  EXPECT_EQ(reader.StreamSize(custom), 3u * 1024 * 1024 + 3);
  EXPECT_EQ(static_cast<uint8_t>(dump[reader.StreamRva(custom) + 0x123]),
            static_cast<uint8_t>(0x5000 + 0x123));
  // The unreadable stack as 0xFE, at the end of the dump (captured memory comes last).
  const int threads = reader.FindStream(kMinidumpStreamTypeThreadList);
  ASSERT_GE(threads, 0);
  // In a thread record, the stack's DataSize is at offset 32 and its Rva at offset 36.
  const uint32_t stack_size = reader.U32(reader.StreamRva(threads) + 4 + 32);
  const uint32_t stack_rva = reader.U32(reader.StreamRva(threads) + 4 + 36);
  EXPECT_EQ(stack_size, 0x5003u);
  // The unreadable stack is the last captured memory, so it ends exactly where the dump ends.
  EXPECT_EQ(stack_rva + uint64_t{stack_size}, dump.size());
  EXPECT_TRUE(dump.substr(stack_rva, stack_size) == std::string(0x5003, '\xFE'));
  // The process annotations.
  const int info = reader.FindStream(0x53570001);
  ASSERT_GE(info, 0);
  const uint32_t dictionary = reader.U32(reader.StreamRva(info) + 40);
  ASSERT_EQ(reader.U32(dictionary), 60u);
  // Annotation 0 has the full 20 KiB (20480 - 0 % 5 bytes), and "key-0" sorts first.
  EXPECT_EQ(reader.Utf8String(reader.U32(dictionary + 8)).size(), 20u * 1024);
  EXPECT_FALSE(reader.bad());
}

// A writer whose layout is fixed takes no more streams, so the measure stays true.
TEST(MinidumpMeasureTest, NoStreamIsAddedOnceTheLayoutIsFixed) {
  MinidumpFileWriter writer;
  ASSERT_TRUE(writer.AddUserExtensionStream(
      std::make_unique<BufferUserStreamDataSource>(0x4B6B0002, "first")));
  uint64_t bytes = 0;
  ASSERT_TRUE(writer.Measure(&bytes));
  // 49 bytes: the 32-byte header, one 12-byte directory entry and the 5 bytes of "first".
  EXPECT_EQ(bytes, 32u + 12u + 5u);
  testing_support::ScopedLogCapture log;
  EXPECT_FALSE(writer.AddUserExtensionStream(
      std::make_unique<BufferUserStreamDataSource>(0x4B6B0003, "late")));
  // The log gives 0x4B6B0003 in decimal.
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR,
                           "discarding stream of type 1265303555 added to a frozen minidump"));
  uint64_t again = 0;
  ASSERT_TRUE(writer.Measure(&again));
  EXPECT_EQ(again, bytes);
  test::StringFileWriter file;
  ASSERT_TRUE(writer.WriteEverything(&file));
  EXPECT_EQ(file.data().size(), bytes);
  EXPECT_EQ(test::DumpReader(file.data()).StreamCount(), 1u);

  // A writer that wrote without measuring is as fixed.
  MinidumpFileWriter written;
  test::StringFileWriter written_file;
  ASSERT_TRUE(written.WriteEverything(&written_file));
  EXPECT_FALSE(written.AddUserExtensionStream(
      std::make_unique<BufferUserStreamDataSource>(0x4B6B0004, "late")));
}

// A layout with an offset or a size past 32 bits fails the measure, every later measure and
// the write, which then writes nothing.
TEST(MinidumpMeasureTest, ALayoutOutOfRangeFailsTheMeasureAndTheWrite) {
  // Announces a size and is never read: the layout fails first.
  class AnnouncingSource final : public UserStreamDataSource {
   public:
    explicit AnnouncingSource(uint64_t size) : size_(size) {}
    uint32_t stream_type() const override { return 0x4B6B0020; }
    size_t StreamDataSize() override { return static_cast<size_t>(size_); }
    bool ReadStreamData(Delegate*) override { return false; }

   private:
    uint64_t size_;
  };
  struct Case {
    const char* name;
    uint64_t stream_size;
    std::vector<uint64_t> memory_sizes;
    const char* message;
  };
  // Three memory ranges total 6 GiB plus 16 bytes, so a later range's RVA passes 32 bits. Each
  // range starts 4 GiB beyond the end of the one before, so the ranges stay separate rather than
  // merging.
  const Case cases[] = {
      {"a stream of 4 GiB", 1ull << 32, {}, "size 4294967296 out of range"},
      {"memory past 4 GiB", 0, {3ull << 30, 3ull << 30, 16}, "out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeProcessSnapshot process;
    uint64_t address = 0x100000000;
    for (uint64_t size : c.memory_sizes) {
      process.extra_memory.push_back(
          std::make_unique<test::FakeMemorySnapshot>(address, static_cast<size_t>(size)));
      address += size + 0x100000000;
    }
    MinidumpFileWriter writer;
    writer.InitializeFromSnapshot(&process);
    if (c.stream_size)
      writer.AddUserExtensionStream(std::make_unique<AnnouncingSource>(c.stream_size));
    testing_support::ScopedLogCapture log;
    uint64_t bytes = 7;
    EXPECT_FALSE(writer.Measure(&bytes));
    EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, c.message));
    EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "minidump layout failed"));
    // A failed layout fails again on every later attempt, and neither write mode puts a byte into
    // the file.
    EXPECT_FALSE(writer.Measure(&bytes));
    test::StringFileWriter file;
    EXPECT_FALSE(writer.WriteEverything(&file));
    EXPECT_FALSE(writer.WriteMinidump(&file, /*allow_seek=*/false));
    EXPECT_TRUE(file.data().empty());
  }
}

// Memory that hands over other than its size at write time: a short range is made up with
// 0xFE, bytes past a range are left out; the dump keeps its measure and stays whole.
TEST(MinidumpMeasureTest, MemoryDeliveringOtherThanItsSizeKeepsTheMeasure) {
  class MisdeliveringMemory final : public MemorySnapshot {
   public:
    MisdeliveringMemory(uint64_t address, size_t size, size_t delivered)
        : address_(address), size_(size), delivered_(delivered) {}
    uint64_t Address() const override { return address_; }
    size_t Size() const override { return size_; }
    bool Read(Delegate* delegate) const override {
      // Hands over `delivered_` bytes of 0x5A whatever the declared size is.
      std::string bytes(delivered_, '\x5A');
      return delegate->MemorySnapshotDelegateRead(bytes.data(), bytes.size());
    }
    std::unique_ptr<const MemorySnapshot> MergeWithOtherSnapshot(
        const MemorySnapshot*) const override {
      return nullptr;
    }

   private:
    uint64_t address_;
    size_t size_;
    size_t delivered_;
  };
  struct Case {
    const char* name;
    size_t delivered;
    std::string expected;
    const char* message;
  };
  // Short: 48 of the 160 bytes arrive, and the remaining 0x70 are written as 0xFE; long: 4096
  // arrive and only the first 160 are kept.
  const Case cases[] = {
      {"short", 0x30, std::string(0x30, '\x5A') + std::string(0x70, '\xFE'),
       "memory at 0x30000 of 160 bytes delivered 48, the rest written as 0xFE"},
      {"long", 0x1000, std::string(0xA0, '\x5A'),
       "memory at 0x30000 delivered more than its 160 bytes, the rest left out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeProcessSnapshot process;
    process.AddThread(1)->stack = std::make_unique<MisdeliveringMemory>(0x30000, 0xA0, c.delivered);
    process.extra_memory.push_back(std::make_unique<test::FakeMemorySnapshot>(0x90000, 0x20));
    MinidumpFileWriter writer;
    writer.InitializeFromSnapshot(&process);
    uint64_t bytes = 0;
    ASSERT_TRUE(writer.Measure(&bytes));
    testing_support::ScopedLogCapture log;
    test::StringFileWriter file;
    ASSERT_TRUE(writer.WriteEverything(&file));
    EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, c.message));
    const std::string& dump = file.data();
    EXPECT_EQ(dump.size(), bytes);
    test::DumpReader reader(dump);
    const uint32_t list = reader.StreamRva(reader.FindStream(kMinidumpStreamTypeMemoryList));
    ASSERT_EQ(reader.U32(list), 2u);
    // The stack's range is the first descriptor; its Rva is at offset 12 of the 16-byte
    // descriptor.
    EXPECT_TRUE(dump.substr(reader.U32(list + 4 + 12), 0xA0) == c.expected);
    // The range after it sits where its descriptor says.
    const uint32_t after = reader.U32(list + 4 + 16 + 12);
    EXPECT_EQ(reader.U64(list + 4 + 16), 0x90000u);
    // The second range's byte at 0x90001 is expected to hold that address's low byte, 0x01, so the
    // range lies where its descriptor points.
    EXPECT_EQ(static_cast<uint8_t>(dump[after + 1]), static_cast<uint8_t>(0x90001));
    EXPECT_EQ(after + 0x20ull, dump.size());
  }
}

// A stream that writes other than the size it was laid out with fails the write, and no byte
// of it passes the measure.
TEST(MinidumpMeasureTest, AStreamWritingOtherThanItsLayoutFailsWithinTheMeasure) {
  // Says it takes 8 bytes and writes `writes`.
  class MiscountingStream final : public MinidumpStreamWriter {
   public:
    explicit MiscountingStream(size_t writes) : writes_(writes) {}
    uint32_t StreamType() const override { return 0x4B6B0030; }

   protected:
    size_t SizeOfObject() override { return 8; }
    bool WriteObject(FileWriterBase* file_writer) override {
      const std::string bytes(writes_, 'm');
      // Writes through two iovecs, 3 bytes then writes_ - 3, so the check covers iovec writes and
      // not only single ones.
      std::vector<WritableIoVec> iovecs = {{bytes.data(), 3}, {bytes.data() + 3, writes_ - 3}};
      return file_writer->WriteIoVec(&iovecs);
    }

   private:
    size_t writes_;
  };
  // Announces 8 bytes and delivers more.
  class OverflowingSource final : public UserStreamDataSource {
   public:
    uint32_t stream_type() const override { return 0x4B6B0031; }
    size_t StreamDataSize() override { return 8; }
    bool ReadStreamData(Delegate* delegate) override {
      return delegate->ExtensionStreamDataSourceRead("twelve bytes", 12);
    }
  };
  struct Case {
    const char* name;
    std::unique_ptr<MinidumpStreamWriter> (*stream)();
    bool add_source;
    const char* message;
  };
  const Case cases[] = {
      {"a record writing more",
       [] {
         return std::unique_ptr<MinidumpStreamWriter>(std::make_unique<MiscountingStream>(12));
       },
       false, "minidump object writes past its 8 laid-out bytes"},
      {"a record writing less",
       [] { return std::unique_ptr<MinidumpStreamWriter>(std::make_unique<MiscountingStream>(5)); },
       false, "minidump object wrote 5 of its 8 laid-out bytes"},
      {"a source delivering more", [] { return std::unique_ptr<MinidumpStreamWriter>(); }, true,
       "minidump object writes past its 8 laid-out bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MinidumpFileWriter writer;
    if (std::unique_ptr<MinidumpStreamWriter> stream = c.stream())
      writer.AddStream(std::move(stream));
    if (c.add_source)
      writer.AddUserExtensionStream(std::make_unique<OverflowingSource>());
    uint64_t bytes = 0;
    ASSERT_TRUE(writer.Measure(&bytes));
    // The layout still counts 8 data bytes: 32 + 12 + 8 = 52.
    EXPECT_EQ(bytes, 32u + 12u + 8u);
    testing_support::ScopedLogCapture log;
    test::StringFileWriter file;
    EXPECT_FALSE(writer.WriteEverything(&file));
    EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, c.message));
    // The check stops the write before any byte past the measure, and the header is never signed.
    EXPECT_LE(file.data().size(), bytes);
    EXPECT_NE(file.data().substr(0, 4), "MDMP");
  }
}

// A real suspended child with long module names, parked and faulting threads, idle threads
// and pointed-to memory, given 60 annotations of 20 KiB and a user stream: the file written
// after the measure has its size, and so has the dump written without measuring.
TEST(MinidumpMeasureTest, ARealChildIsMeasuredExactly) {
  testing_support::InspectedChild child;
  ASSERT_TRUE(
      child.Start({L"--long-module-names", L"--threads=20", L"--park-thread", L"--raise-exception",
                   L"--gather-indirect=65536",
                   L"\"--load=" + WriterBesideTests(L"crash_test_module.dll").value() + L"\""}));
  ScopedProcessSuspend suspend(child.process());
  ProcessSnapshotWin snapshot;
  ASSERT_TRUE(snapshot.Initialize(child.process(), ProcessSuspensionState::kSuspended,
                                  child.report().exception.information_address));
  std::map<std::string, std::string> annotations;
  for (int i = 0; i < 60; ++i)
    annotations["annotation-" + std::to_string(i)] = MultiByteText(20 * 1024 - i);
  snapshot.SetAnnotationsSimpleMap(annotations);
  size_t long_names = 0;
  for (const ModuleSnapshot* module : snapshot.Modules())
    long_names += module->Name().size() >= 32767;
  EXPECT_GE(long_names, 3u);
  auto writer_of_child = [&] {
    auto writer = std::make_unique<MinidumpFileWriter>();
    writer->InitializeFromSnapshot(&snapshot);
    writer->AddUserExtensionStream(
        std::make_unique<BufferUserStreamDataSource>(0x4B6B0099, std::string(100003, 'c')));
    return writer;
  };
  std::unique_ptr<MinidumpFileWriter> measured = writer_of_child();
  uint64_t bytes = 0;
  ASSERT_TRUE(measured->Measure(&bytes));
  // A lower bound: 60 annotations of about 20 KiB each, plus 65534 bytes for each module name of
  // at least 32767 characters.
  EXPECT_GT(bytes, 60u * 20 * 1024 + long_names * 65534);
  testing_support::ScopedTempDir dir;
  const std::string dump = WriteToFileAfterPrefix(measured.get(), dir.path().Append(L"c.dmp"));
  EXPECT_EQ(dump.size(), bytes);
  EXPECT_EQ(dump.substr(0, 4), "MDMP");

  std::unique_ptr<MinidumpFileWriter> plain = writer_of_child();
  test::StringFileWriter plain_file;
  ASSERT_TRUE(plain->WriteEverything(&plain_file));
  // The same snapshot written without measuring takes as many bytes. (Not the same bytes:
  // the misc info record asks for the process's CPU times and the processor's clock rate
  // anew at each initialization.)
  EXPECT_EQ(plain_file.data().size(), bytes);
}

}  // namespace
}  // namespace snagwell
