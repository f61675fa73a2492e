#include "crash/minidump/minidump_file_writer.h"

#include <windows.h>
#include <dbghelp.h>

#include <memory>
#include <set>
#include <string>

#include "gtest/gtest.h"

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/strings/utf_string_conversions.h"
#include "crash/client/dump_probe.h"
#include "crash/minidump/test/minidump_test_util.h"
#include "crash/snapshot/minidump/test/scoped_dump_reader.h"
#include "crash/snapshot/win/process_snapshot_win.h"
#include "crash/test/probe_child.h"
#include "crash/test/recording_remote_memory.h"
#include "crash/test/scoped_wine_answer.h"
#include "crash/util/file/file_writer.h"
#include "crash/util/win/process_info.h"
#include "testing/scoped_temp_dir.h"

namespace snagwell {
namespace {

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
  static void SetUpTestSuite() {
    child_ = new testing_support::InspectedChild;
    module_path_ = new std::wstring(WriterBesideTests(L"crash_test_module.dll").value());
    ASSERT_TRUE(child_->Start(
        {L"--park-thread", L"--raise-exception", L"\"--load=" + *module_path_ + L"\""}));
    suspend_ = new ScopedProcessSuspend(child_->process());
    snapshot_ = new ProcessSnapshotWin;
    ASSERT_TRUE(snapshot_->Initialize(child_->process(), ProcessSuspensionState::kSuspended,
                                      child_->report().exception.information_address));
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
    writer.AddUserExtensionStream(
        std::make_unique<BufferUserStreamDataSource>(0x4B6B0099, std::string("user bytes")));
    // A file written from a non-zero position: every RVA is relative to where it began.
    test::StringFileWriter file;
    ASSERT_TRUE(file.Write("prefix", 6));
    ASSERT_TRUE(writer.WriteEverything(&file));
    dump_ = new std::string(file.data().substr(6));
  }
  static void TearDownTestSuite() {
    delete dump_;
    delete snapshot_;
    delete suspend_;
    delete child_;
    delete module_path_;
  }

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
  EXPECT_EQ(reader.U32(0), 0x504D444Du);
  EXPECT_EQ(reader.U32(4), 0x0000A793u);
  EXPECT_EQ(reader.U32(12), 32u);
  Timeval taken;
  snapshot_->SnapshotTime(&taken);
  EXPECT_EQ(reader.U32(20), static_cast<uint32_t>(taken.tv_sec));
  std::vector<uint32_t> types;
  for (uint32_t i = 0; i < reader.StreamCount(); ++i) {
    types.push_back(reader.StreamType(i));
    EXPECT_EQ(reader.StreamRva(i) % 4, 0u) << reader.StreamType(i);
    EXPECT_LE(reader.StreamRva(i) + uint64_t{reader.StreamSize(i)}, dump_->size());
  }
  // The child has threads with names, an exception, annotations, a memory map and handles;
  // the user extension stream follows the memory list.
  const std::vector<uint32_t> expected = {7, 15, 3, 24, 6, 4, 0x53570001, 16, 12, 5, 0x4B6B0099};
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
  auto probe = [&](size_t size) {
    EXPECT_TRUE(base::WriteFileFromView(path, std::string_view(*dump_).substr(0, size)));
    int64_t created = 0;
    return ProbeUnlistedDump(path, &created);
  };
  EXPECT_EQ(DumpState::kComplete, probe(dump_->size()));
  const size_t size = dump_->size();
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
  EXPECT_EQ(stream.size, 4 + 48 * list->NumberOfThreads);
  const auto& parked = child_->report().parked;
  bool found = false;
  for (ULONG i = 0; i < list->NumberOfThreads; ++i) {
    const MINIDUMP_THREAD& thread = list->Threads[i];
    EXPECT_EQ(thread.ThreadContext.Rva % 16, 0u);
    ASSERT_GE(thread.ThreadContext.DataSize, 1232u);
    const auto* context =
        reinterpret_cast<const CONTEXT*>(dump_->data() + thread.ThreadContext.Rva);
    if (thread.ThreadId != parked.id)
      continue;
    found = true;
    EXPECT_EQ(context->Rip, parked.rip);
    EXPECT_EQ(context->Rsp, parked.rsp);
    EXPECT_EQ(context->R12, parked.r12);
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
    EXPECT_TRUE(ranges.emplace(range.StartOfMemoryRange, range.Memory.Rva).second);
    EXPECT_LE(uint64_t{range.Memory.Rva} + range.Memory.DataSize, dump_->size());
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
    EXPECT_EQ(base::WideToUTF8(std::wstring(name.begin(), name.end())),
              snapshot_->Modules()[i]->Name());
    if (_wcsicmp(std::wstring(name.begin(), name.end()).c_str(), module_path_->c_str()) != 0)
      continue;
    found = true;
    EXPECT_EQ(module.VersionInfo.dwFileVersionMS, 0x00050006u);
    EXPECT_EQ(module.VersionInfo.dwFileVersionLS, 0x00070008u);
    EXPECT_EQ(module.VersionInfo.dwProductVersionMS, 0x00070006u);
    EXPECT_EQ(module.VersionInfo.dwFileType, 2u);
    const char* codeview = dump_->data() + module.CvRecord.Rva;
    EXPECT_EQ(std::string(codeview, 4), "RSDS");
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
  EXPECT_EQ(info->SizeOfHeader, 16u);
  EXPECT_EQ(info->SizeOfEntry, 48u);
  EXPECT_EQ(info->NumberOfEntries, snapshot_->MemoryMap().size());
  EXPECT_EQ(stream.size, 16 + 48 * info->NumberOfEntries);

  ASSERT_TRUE(ReadWithDbghelp(*dump_, HandleDataStream, &stream));
  const auto* handles = reinterpret_cast<const MINIDUMP_HANDLE_DATA_STREAM*>(stream.data);
  EXPECT_EQ(handles->SizeOfDescriptor, 32u);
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
  EXPECT_EQ(reader.StreamSize(names), 4 + 12 * count);
  bool found_name = false;
  for (uint32_t i = 0; i < count; ++i) {
    if (reader.U32(rva + 4 + 12 * i) != child_->report().parked.id)
      continue;
    const uint64_t name_rva = reader.U64(rva + 8 + 12 * i);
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
  EXPECT_EQ(reader.StreamSize(index), 64u);
  EXPECT_EQ(reader.U32(rva), 1u);
  EXPECT_EQ(reader.U32(rva + 4), 0xAABBCCDDu);
  // Process annotations, in key order.
  const uint32_t dictionary = reader.U32(rva + 40);
  ASSERT_EQ(reader.U32(dictionary), 2u);
  EXPECT_EQ(reader.Utf8String(reader.U32(dictionary + 4)), "prod");
  EXPECT_EQ(reader.Utf8String(reader.U32(dictionary + 8)), "Brelto");
  EXPECT_EQ(reader.Utf8String(reader.U32(dictionary + 12)), "ver");
  // The executable (module 0) carries simple annotations and annotation objects.
  const uint32_t modules = reader.U32(rva + 48);
  ASSERT_GE(reader.U32(modules), 1u);
  EXPECT_EQ(reader.U32(modules + 4), 0u);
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
  testing_support::RecordingRemoteMemory recording;
  ScopedRemoteMemoryApiForTesting seam(&recording);
  std::string dump;
  {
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

}  // namespace
}  // namespace snagwell
