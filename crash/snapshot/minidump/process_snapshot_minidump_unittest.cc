// Minidumps written by the real writer from a live snapshot of a crashed child read back
// with the same client id, annotations, modules, threads and exception; the same dump,
// mutated thousands of times, never crashes or runs away with the reader; and the report
// database takes it back, unlisted, exactly when the reader reads it.

#include "crash/snapshot/minidump/process_snapshot_minidump.h"

#include <string.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "crash/client/crash_report_database.h"
#include "crash/minidump/minidump_file_writer.h"
#include "crash/minidump/test/minidump_test_util.h"
#include "crash/snapshot/minidump/test/scoped_dump_reader.h"
#include "crash/snapshot/win/process_snapshot_win.h"
#include "crash/test/probe_child.h"
#include "crash/util/win/process_info.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_temp_dir.h"

namespace snagwell {
namespace {

// Builds the path of crash_test_module.dll in the test executable's own directory; the fixture
// passes it, quoted, to the child through --load.
base::FilePath TestModulePath() {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return base::FilePath(self).DirName().Append(L"crash_test_module.dll");
}

// Hands out a memory snapshot's bytes.
class CollectBytes final : public MemorySnapshot::Delegate {
 public:
  // Copies all size bytes handed in, replacing anything held before, and reports success so the
  // read completes.
  bool MemorySnapshotDelegateRead(void* data, size_t size) override {
    bytes.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    return true;
  }
  // The bytes of the most recent read.
  std::vector<uint8_t> bytes;
};

// Gives an empty vector when Read fails, and that failure is also recorded against the current
// test.
std::vector<uint8_t> BytesOf(const MemorySnapshot* memory) {
  CollectBytes collect;
  EXPECT_TRUE(memory->Read(&collect));
  return collect.bytes;
}

// The registers the minidump keeps of an x86-64 context.
void ExpectSameRegisters(const CPUContext* written, const CPUContext* read) {
  // ASSERT stops on a differing or non-x86-64 architecture before x86_64 is dereferenced below.
  ASSERT_EQ(read->architecture, written->architecture);
  ASSERT_EQ(read->architecture, CPUArchitecture::kX86_64);
  const CPUContextX86_64& a = *written->x86_64;
  const CPUContextX86_64& b = *read->x86_64;
  EXPECT_EQ(a.rip, b.rip);
  EXPECT_EQ(a.rsp, b.rsp);
  EXPECT_EQ(a.rbp, b.rbp);
  EXPECT_EQ(a.rax, b.rax);
  EXPECT_EQ(a.rbx, b.rbx);
  EXPECT_EQ(a.r12, b.r12);
  EXPECT_EQ(a.r15, b.r15);
  // Only the low 32 bits of the written rflags are compared with the value the read context holds.
  EXPECT_EQ(static_cast<uint32_t>(a.rflags), b.rflags);
  EXPECT_EQ(a.cs, b.cs);
  EXPECT_EQ(a.dr7, b.dr7);
  // The whole fxsave area is compared byte for byte.
  EXPECT_EQ(memcmp(&a.fxsave, &b.fxsave, sizeof(a.fxsave)), 0);
}

// Every test shares one child, one snapshot and one dump, built once per suite, so the child
// launch and the write happen a single time.
class MinidumpRoundTripTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    child_ = new testing_support::InspectedChild;
    // The child parks a thread, raises an exception and loads the test module; its report supplies
    // the ids and addresses the tests check against.
    ASSERT_TRUE(child_->Start(
        {L"--park-thread", L"--raise-exception", L"\"--load=" + TestModulePath().value() + L"\""}));
    // The child stays suspended until teardown, so the snapshot and the later comparisons describe
    // a process that is not running.
    suspend_ = new ScopedProcessSuspend(child_->process());
    snapshot_ = new ProcessSnapshotWin;
    // The exception information address from the child's report lets the snapshot capture the
    // exception the child raised.
    ASSERT_TRUE(snapshot_->Initialize(child_->process(), ProcessSuspensionState::kSuspended,
                                      child_->report().exception.information_address));
    UUID client_id;
    ASSERT_TRUE(client_id.InitializeFromString("0badf00d-1234-5678-9abc-def012345678"));
    snapshot_->SetClientID(client_id);
    UUID report_id;
    report_id.InitializeWithNew();
    snapshot_->SetReportID(report_id);
    // The client id, report id and annotations are set by hand, so the read-back tests have known
    // values to compare.
    snapshot_->SetAnnotationsSimpleMap({{"prod", "Brelto"}, {"ver", "1.2.3"}});
    MinidumpFileWriter writer;
    writer.InitializeFromSnapshot(snapshot_);
    // One extra stream with a fixed type and text; ProcessIdsAnnotationsAndCustomStreams looks for
    // it.
    writer.AddUserExtensionStream(
        std::make_unique<BufferUserStreamDataSource>(0x4B6B0099, std::string("user bytes")));
    test::StringFileWriter file;
    ASSERT_TRUE(writer.WriteEverything(&file));
    // The written bytes live on the heap for the whole suite; each test reads this buffer or
    // copies it.
    dump_ = new std::string(file.data());
  }
  // Objects are deleted in reverse order of creation: the dump and the snapshot go before the
  // suspension ends, and the child goes last.
  static void TearDownTestSuite() {
    delete dump_;
    delete snapshot_;
    delete suspend_;
    delete child_;
  }

  static testing_support::InspectedChild* child_;
  static ScopedProcessSuspend* suspend_;
  static ProcessSnapshotWin* snapshot_;
  static std::string* dump_;
};

// Out-of-class definitions of the static members; as statics they start null until SetUpTestSuite
// fills them.
testing_support::InspectedChild* MinidumpRoundTripTest::child_;
ScopedProcessSuspend* MinidumpRoundTripTest::suspend_;
ProcessSnapshotWin* MinidumpRoundTripTest::snapshot_;
std::string* MinidumpRoundTripTest::dump_;

TEST_F(MinidumpRoundTripTest, ProcessIdsAnnotationsAndCustomStreams) {
  // Each test builds its own reader over the shared dump, so one test's reads never move another
  // test's file position.
  test::StringFileReader reader(*dump_);
  ProcessSnapshotMinidump read;
  ASSERT_TRUE(read.Initialize(&reader));
  UUID written_id, read_id;
  snapshot_->ClientID(&written_id);
  read.ClientID(&read_id);
  EXPECT_EQ(read_id, written_id);
  snapshot_->ReportID(&written_id);
  read.ReportID(&read_id);
  EXPECT_EQ(read_id, written_id);
  EXPECT_EQ(read.AnnotationsSimpleMap(), snapshot_->AnnotationsSimpleMap());
  EXPECT_EQ(read.ProcessID(), snapshot_->ProcessID());
  EXPECT_EQ(read.System()->GetCPUArchitecture(), snapshot_->System()->GetCPUArchitecture());
  EXPECT_EQ(read.System()->CPUCount(), snapshot_->System()->CPUCount());
  // For the memory map only the region count is compared.
  EXPECT_EQ(read.MemoryMap().size(), snapshot_->MemoryMap().size());
  bool found_user_stream = false;
  // A stream counts as found only when both its type and its bytes come back.
  for (const MinidumpCustomStream& stream : read.CustomMinidumpStreams()) {
    found_user_stream |= stream.stream_type == 0x4B6B0099 &&
                         std::string(stream.data.begin(), stream.data.end()) == "user bytes";
  }
  EXPECT_TRUE(found_user_stream);
}

TEST_F(MinidumpRoundTripTest, ModulesWithTheirIdentityAndAnnotations) {
  test::StringFileReader reader(*dump_);
  ProcessSnapshotMinidump read;
  ASSERT_TRUE(read.Initialize(&reader));
  // Modules are compared by index, so the reader must keep the order the writer used.
  const std::vector<const ModuleSnapshot*> written = snapshot_->Modules();
  const std::vector<const ModuleSnapshot*> modules = read.Modules();
  ASSERT_EQ(modules.size(), written.size());
  bool found_annotations = false;
  for (size_t i = 0; i < modules.size(); ++i) {
    SCOPED_TRACE(written[i]->Name());
    EXPECT_EQ(modules[i]->Name(), written[i]->Name());
    EXPECT_EQ(modules[i]->Address(), written[i]->Address());
    EXPECT_EQ(modules[i]->Size(), written[i]->Size());
    EXPECT_EQ(modules[i]->Timestamp(), written[i]->Timestamp());
    // Each version is four 16-bit parts, compared as one block of memory.
    uint16_t a[4], b[4];
    written[i]->FileVersion(&a[0], &a[1], &a[2], &a[3]);
    modules[i]->FileVersion(&b[0], &b[1], &b[2], &b[3]);
    EXPECT_EQ(memcmp(a, b, sizeof(a)), 0);
    written[i]->SourceVersion(&a[0], &a[1], &a[2], &a[3]);
    modules[i]->SourceVersion(&b[0], &b[1], &b[2], &b[3]);
    EXPECT_EQ(memcmp(a, b, sizeof(a)), 0);
    EXPECT_EQ(modules[i]->GetModuleType(), written[i]->GetModuleType());
    UUID written_uuid, read_uuid;
    uint32_t written_age, read_age;
    written[i]->UUIDAndAge(&written_uuid, &written_age);
    modules[i]->UUIDAndAge(&read_uuid, &read_age);
    EXPECT_EQ(read_uuid, written_uuid);
    EXPECT_EQ(read_age, written_age);
    EXPECT_EQ(modules[i]->DebugFileName(), written[i]->DebugFileName());
    EXPECT_EQ(modules[i]->AnnotationsVector(), written[i]->AnnotationsVector());
    EXPECT_EQ(modules[i]->AnnotationsSimpleMap(), written[i]->AnnotationsSimpleMap());
    EXPECT_EQ(modules[i]->AnnotationObjects(), written[i]->AnnotationObjects());
    found_annotations |= modules[i]->AnnotationsSimpleMap().count("ptype") != 0;
  }
  // The child's executable carries its annotations through the library information record.
  EXPECT_TRUE(found_annotations);
}

TEST_F(MinidumpRoundTripTest, ThreadsWithNamesStacksAndContexts) {
  test::StringFileReader reader(*dump_);
  ProcessSnapshotMinidump read;
  ASSERT_TRUE(read.Initialize(&reader));
  const std::vector<const ThreadSnapshot*> written = snapshot_->Threads();
  // Threads are also compared by index, so their order must survive the round trip.
  const std::vector<const ThreadSnapshot*> threads = read.Threads();
  ASSERT_EQ(threads.size(), written.size());
  bool found_parked = false;
  for (size_t i = 0; i < threads.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(threads[i]->ThreadID(), written[i]->ThreadID());
    EXPECT_EQ(threads[i]->ThreadName(), written[i]->ThreadName());
    EXPECT_EQ(threads[i]->SuspendCount(), written[i]->SuspendCount());
    EXPECT_EQ(threads[i]->Priority(), written[i]->Priority());
    EXPECT_EQ(threads[i]->ThreadSpecificDataAddress(), written[i]->ThreadSpecificDataAddress());
    EXPECT_EQ(threads[i]->Stack()->Address(), written[i]->Stack()->Address());
    // Stack contents are compared in full, through BytesOf on both sides.
    EXPECT_EQ(BytesOf(threads[i]->Stack()), BytesOf(written[i]->Stack()));
    ExpectSameRegisters(written[i]->Context(), threads[i]->Context());
    // The parked thread must turn up with the id and instruction pointer the child itself
    // reported, which ties the dump to the live process and not only to the snapshot.
    found_parked |= threads[i]->ThreadID() == child_->report().parked.id &&
                    threads[i]->Context()->x86_64->rip == child_->report().parked.rip;
  }
  EXPECT_TRUE(found_parked);
}

TEST_F(MinidumpRoundTripTest, TheExceptionAsTheChildTookIt) {
  test::StringFileReader reader(*dump_);
  ProcessSnapshotMinidump read;
  ASSERT_TRUE(read.Initialize(&reader));
  const ExceptionSnapshot* written = snapshot_->Exception();
  const ExceptionSnapshot* exception = read.Exception();
  ASSERT_TRUE(written);
  ASSERT_TRUE(exception);
  // The thread id, code and address are checked against the child's own report; the flags, codes
  // and context are checked against the written snapshot.
  EXPECT_EQ(exception->ThreadID(), child_->report().exception.thread_id);
  EXPECT_EQ(exception->ExceptionCode(), child_->report().exception.code);
  EXPECT_EQ(exception->ExceptionFlags(), written->ExceptionFlags());
  EXPECT_EQ(exception->ExceptionAddress(), child_->report().exception.address);
  EXPECT_EQ(exception->Codes(), written->Codes());
  ExpectSameRegisters(written->Context(), exception->Context());
}

void PutU32(std::string* dump, uint64_t offset, uint32_t value) {
  // A write that would run past the end fails the test and leaves the buffer unchanged.
  ASSERT_LE(offset + 4, dump->size());
  memcpy(&(*dump)[offset], &value, 4);
}

// Where the directory entry of stream `type` keeps its size (its RVA follows).
uint32_t StreamSizeOffset(const std::string& dump, uint32_t type) {
  test::DumpReader layout(dump);
  const int index = layout.FindStream(type);
  EXPECT_GE(index, 0) << "no stream of type " << type;
  // The header word at offset 12 is read as the directory's RVA. Entries are 12 bytes with the
  // type first, so +4 is the size field. Example: a directory at 0x20 and index 3 give 0x20 + 36 +
  // 4 = 0x48. A missing stream fails the test and falls back to entry 0.
  return layout.U32(12) + 12 * static_cast<uint32_t>(std::max(index, 0)) + 4;
}

// A change to a dump the writer wrote.
using DumpEdit = void (*)(std::string* dump);

// The first module's record.
uint32_t FirstModule(const std::string& dump) {
  test::DumpReader layout(dump);
  // +4 skips the 4-byte module count at the start of the module list stream.
  return layout.StreamRva(static_cast<uint32_t>(layout.FindStream(kMinidumpStreamTypeModuleList))) +
         4;
}

void AddToStreamSize(std::string* dump, uint32_t type, int32_t delta) {
  // The offset is found first, and layout is then built over the same unchanged bytes. The delta
  // is added with 32-bit wraparound, so -4 lowers the size by four.
  const uint32_t at = StreamSizeOffset(*dump, type);
  test::DumpReader layout(*dump);
  PutU32(dump, at, layout.U32(at) + static_cast<uint32_t>(delta));
}

void SetStreamSize(std::string* dump, uint32_t type, uint32_t size) {
  PutU32(dump, StreamSizeOffset(*dump, type), size);
}

// Every change below keeps each stream, range and list the directory names inside the file:
// only the reader itself tells these dumps from whole ones.
const struct {
  const char* name;
  DumpEdit edit;
} kRefusedEdits[] = {
    {"module list size mismatch",
     [](std::string* d) { AddToStreamSize(d, kMinidumpStreamTypeModuleList, -4); }},
    {"module name past the end of the file",
     [](std::string* d) {
       // The name's RVA points two bytes before the end, so its 4-byte length word cannot be read
       // whole.
       PutU32(d, FirstModule(*d) + offsetof(MinidumpModule, ModuleNameRva),
              static_cast<uint32_t>(d->size() - 2));
     }},
    {"module name cut by 40 bytes",
     [](std::string* d) {
       // The name's length stays; its text, moved to the end, runs 40 bytes past it.
       test::DumpReader layout(*d);
       const uint32_t module = FirstModule(*d);
       // The code reads the name's RVA at offset 20 of the module record; the word at that RVA is
       // the name's byte length.
       const uint32_t length = layout.U32(layout.U32(module + 20));
       ASSERT_GT(length, 40u);
       // Example: a 100000-byte dump with a 120-byte name gives rva 99916. The length word fills
       // 99916 to 99919, and the text would span 99920 to 100039, 40 bytes past the end. The check
       // above keeps the length word inside the file.
       const uint32_t rva = static_cast<uint32_t>(d->size() + 40 - 4 - length);
       PutU32(d, rva, length);
       PutU32(d, module + offsetof(MinidumpModule, ModuleNameRva), rva);
     }},
    {"CodeView record past the end of the file",
     [](std::string* d) {
       const uint32_t record = FirstModule(*d) + offsetof(MinidumpModule, CvRecord);
       PutU32(d, record, 64);
       // A 64-byte record that starts 8 bytes before the end runs 56 bytes past it.
       PutU32(d, record + 4, static_cast<uint32_t>(d->size() - 8));
     }},
    {"handler information size mismatch",
     [](std::string* d) { SetStreamSize(d, kMinidumpStreamTypeSnagwellInfo, 40); }},
    {"misc info size mismatch",
     [](std::string* d) { SetStreamSize(d, kMinidumpStreamTypeMiscInfo, 40); }},
    {"system info size mismatch",
     [](std::string* d) { SetStreamSize(d, kMinidumpStreamTypeSystemInfo, 40); }},
    {"memory info size mismatch",
     [](std::string* d) { AddToStreamSize(d, kMinidumpStreamTypeMemoryInfoList, -48); }},
};

// Valid variants of the streams that the changes above damage.
const struct {
  const char* name;
  DumpEdit edit;
} kReadEdits[] = {
    {"as written", [](std::string*) {}},
    {"the last module left out",
     [](std::string* d) {
       test::DumpReader layout(*d);
       // The count word sits just before the first module record.
       const uint32_t list = FirstModule(*d) - 4;
       PutU32(d, list, layout.U32(list) - 1);
       // Lowering both the count and the stream size by one 108-byte record keeps them consistent;
       // the last record's bytes stay in the file but fall outside the stream.
       AddToStreamSize(d, kMinidumpStreamTypeModuleList, -108);
     }},
    {"a module without a name",
     [](std::string* d) {
       // An RVA of 0 is expected to read back as a module with no name.
       PutU32(d, FirstModule(*d) + offsetof(MinidumpModule, ModuleNameRva), 0);
     }},
    {"a module without a CodeView record",
     [](std::string* d) {
       const uint32_t record = FirstModule(*d) + offsetof(MinidumpModule, CvRecord);
       // The CodeView location's size and RVA both become 0, which the reader is expected to
       // accept.
       PutU32(d, record, 0);
       PutU32(d, record + 4, 0);
     }},
    {"the shortest handler information",
     [](std::string* d) { SetStreamSize(d, kMinidumpStreamTypeSnagwellInfo, 52); }},
    {"the shortest misc info",
     [](std::string* d) { SetStreamSize(d, kMinidumpStreamTypeMiscInfo, 24); }},
    {"misc info with the build string",
     [](std::string* d) { SetStreamSize(d, kMinidumpStreamTypeMiscInfo, 832); }},
    {"the last memory region left out",
     [](std::string* d) {
       test::DumpReader layout(*d);
       const uint32_t list = layout.StreamRva(
           static_cast<uint32_t>(layout.FindStream(kMinidumpStreamTypeMemoryInfoList)));
       // The entry count is read at offset 8 of the memory info list. Lowering it together with
       // the size by one 48-byte entry keeps the list consistent, unlike the refused edit, which
       // only shrinks the size.
       PutU32(d, list + 8, layout.U32(list + 8) - 1);
       AddToStreamSize(d, kMinidumpStreamTypeMemoryInfoList, -48);
     }},
};

// The report database, with the reader installed as the crash handler installs it, takes a
// dump that no record lists back exactly when the reader reads it: a dump the writer wrote
// and valid variants of its streams come back; each damage the reader refuses keeps the dump
// out (and the sweep then removes it), though every range the directory names stays inside
// the file.
TEST_F(MinidumpRoundTripTest, TheDatabaseTakesBackExactlyWhatTheReaderReads) {
  // Installs the minidump reader for this scope, so the database judges unlisted dumps with it.
  test::ScopedDumpReader reader_installed;
  testing_support::ScopedTempDir dir;
  const base::FilePath database_path = dir.path().Append(L"db");
  // Creates the database first, so its reports directory exists for the files written below; this
  // instance is dropped at once.
  ASSERT_TRUE(CrashReportDatabase::Initialize(database_path));
  struct Variant {
    std::string name;
    UUID uuid;
    bool read;
  };
  std::vector<Variant> variants;
  std::string dump;  // One buffer for every variant: a fresh one costs more than its copy.
  auto add = [&](const char* name, DumpEdit edit, bool expect_read) {
    // Every variant starts from the written dump, so edits never pile up from one variant to the
    // next.
    dump.assign(*dump_);
    edit(&dump);
    bool read;
    {
      // Read through, which gives the verdict of a kept read (MutatedDumpsFail... below)
      // without holding the dump's megabytes of captured memory once more.
      testing_support::ScopedLogCapture quiet;
      test::StringFileReader reader(dump);
      ProcessSnapshotMinidump snapshot;
      read = snapshot.Initialize(&reader, MinidumpPayload::kReadThrough);
    }
    // The stored verdict is the reader's own, not the expectation, so the listing check below
    // stays independent of this one.
    EXPECT_EQ(expect_read, read) << name;
    Variant variant{name, {}, read};
    variant.uuid.InitializeWithNew();
    ASSERT_TRUE(base::WriteFileFromView(
        database_path.Append(L"reports").Append(variant.uuid.ToWString() + L".dmp"), dump));
    variants.push_back(std::move(variant));
  };
  for (const auto& edit : kReadEdits)
    add(edit.name, edit.edit, true);
  for (const auto& edit : kRefusedEdits)
    add(edit.name, edit.edit, false);

  std::unique_ptr<CrashReportDatabase> database;
  {
    testing_support::ScopedLogCapture quiet;
    // The database is opened again after the files exist, so it meets them as unlisted dumps; the
    // capture keeps the logs from refused dumps.
    database = CrashReportDatabase::Initialize(database_path);
  }
  ASSERT_TRUE(database);
  std::vector<CrashReport> pending;
  ASSERT_EQ(DatabaseStatus::kOk, database->ListPendingReports(&pending));
  std::set<std::string> listed;
  for (const CrashReport& report : pending)
    listed.insert(report.uuid.ToString());
  for (const Variant& variant : variants)
    EXPECT_EQ(variant.read, listed.count(variant.uuid.ToString()) == 1) << variant.name;
  // No other report is pending, so the count equals the number of readable variants.
  EXPECT_EQ(std::size(kReadEdits), pending.size());
  // What the reader refuses is no report: the sweep removes it once old enough.
  {
    testing_support::ScopedLogCapture quiet;
    // With an age of 0 the sweep reports one removal for each refused dump.
    EXPECT_EQ(static_cast<int>(std::size(kRefusedEdits)), database->SweepDatabase(0));
  }
  ASSERT_EQ(DatabaseStatus::kOk, database->ListPendingReports(&pending));
  // Readable dumps survive the sweep.
  EXPECT_EQ(std::size(kReadEdits), pending.size());
}

// The dump with every captured memory range (memory list and thread stacks) cut to at most
// 64 bytes, so that each mutated read spends its time on structure, not on stack bytes; and
// the offsets outside those bytes, where mutations meet something a reader interprets.
std::string CutMemoryRanges(const std::string& dump, std::vector<uint32_t>* structural) {
  // The copy receives the shortened sizes; layout still reads the original, so the full sizes feed
  // the structural map.
  std::string cut = dump;
  test::DumpReader layout(dump);
  std::vector<std::pair<uint32_t, uint32_t>> memory;
  const auto cut_descriptor = [&](uint32_t descriptor) {
    // A descriptor holds its size at +8 and its RVA at +12; the original range is recorded before
    // the size is cut to min(size, 64).
    const uint32_t size = layout.U32(descriptor + 8);
    memory.push_back({layout.U32(descriptor + 12), size});
    const uint32_t kept = std::min<uint32_t>(size, 64);
    memcpy(&cut[descriptor + 8], &kept, 4);
  };
  // Each entry of this list is a 16-byte descriptor that follows a 4-byte count.
  const int list = layout.FindStream(5);
  if (list >= 0) {
    const uint32_t rva = layout.StreamRva(static_cast<uint32_t>(list));
    for (uint32_t i = 0; i < layout.U32(rva); ++i)
      cut_descriptor(rva + 4 + 16 * i);
  }
  const int threads = layout.FindStream(3);
  if (threads >= 0) {
    const uint32_t rva = layout.StreamRva(static_cast<uint32_t>(threads));
    // Each 48-byte thread record carries its stack descriptor at +24.
    for (uint32_t i = 0; i < layout.U32(rva); ++i)
      cut_descriptor(rva + 4 + 48 * i + 24);
  }
  // One flag per 4-byte word of the dump.
  std::vector<bool> in_memory(dump.size() / 4 + 1, false);
  for (const auto& [begin, size] : memory) {
    // Words from 64 bytes into a range up to its end, clipped to the dump, are bytes the cut dump
    // no longer asks for. Example: a 4096-byte stack at 0x2000 marks 0x2040 to 0x2FFF, and its
    // first 64 bytes stay structural.
    for (uint64_t offset = begin + 64; offset < uint64_t{begin} + size && offset < dump.size();
         offset += 4) {
      in_memory[offset / 4] = true;
    }
  }
  // Only aligned words that lie wholly inside the dump are listed, so a 4-byte write at any listed
  // offset stays in bounds.
  for (uint32_t offset = 0; offset + 4 <= dump.size(); offset += 4) {
    if (!in_memory[offset / 4])
      structural->push_back(offset);
  }
  return cut;
}

// Reads a prefix of a borrowed byte buffer, as a file; counts the bytes handed out. The
// fuzz loop mutates one buffer in place instead of copying a multi-megabyte dump each time.
class BorrowedDumpReader final : public FileReaderBase {
 public:
  // size is the length of the visible prefix; passing less than the buffer holds makes the file
  // look truncated.
  BorrowedDumpReader(const char* data, size_t size) : data_(data), size_(size) {}
  FileOperationResult Read(void* buffer, size_t size) override {
    // At or past the end, Read returns 0, which callers take as end of file.
    if (position_ >= size_)
      return 0;
    // A read stops at the end of the prefix, even when more bytes are asked for.
    const size_t count = std::min(size, static_cast<size_t>(size_ - position_));
    memcpy(buffer, data_ + position_, count);
    position_ += count;
    // Every byte handed out is counted, across seeks, so bytes read twice count twice.
    bytes_read_ += count;
    return static_cast<FileOperationResult>(count);
  }
  FileOffset Seek(FileOffset offset, int32_t whence) override {
    const int64_t base = whence == SEEK_SET   ? 0
                         : whence == SEEK_CUR ? static_cast<int64_t>(position_)
                                              : static_cast<int64_t>(size_);
    // A negative target fails with -1 and leaves the position unchanged; a target past the end is
    // allowed, and later reads then return 0.
    if (base + offset < 0)
      return -1;
    position_ = static_cast<uint64_t>(base + offset);
    return static_cast<FileOffset>(position_);
  }
  uint64_t bytes_read() const { return bytes_read_; }

 private:
  const char* data_;
  uint64_t size_;
  uint64_t position_ = 0;
  uint64_t bytes_read_ = 0;
};

TEST_F(MinidumpRoundTripTest, MutatedDumpsFailOrReadWithinTheirBudget) {
  std::vector<uint32_t> structural;
  std::string dump = CutMemoryRanges(*dump_, &structural);
  // structural.size() is used as a modulus below, so it must not be zero.
  ASSERT_FALSE(structural.empty());
  {
    BorrowedDumpReader reader(dump.data(), dump.size());
    ProcessSnapshotMinidump snapshot;
    // The cut dump must read cleanly before any mutation, so failures below come from the edits
    // and not from the cutting.
    ASSERT_TRUE(snapshot.Initialize(&reader));
  }
  // Boundary values and other chosen values written into structural words.
  const uint32_t interesting[] = {0,          1,          2,          3,          4,
                                  12,         0x7F,       0x80,       0xFF,       0x100,
                                  0xFFFF,     0x10000,    0x7FFFFFFF, 0x80000000, 0xFFFFFFF0,
                                  0xFFFFFFFF, 0x53570001, 0x10000000, 168,        108};
  // A fixed seed makes every run apply the same edits, so a failing iteration number can be
  // reproduced.
  std::mt19937 random(26);
  int read_back = 0;
  constexpr int kIterations = 3000;
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    // Each edit is undone after the read: (offset, original 4 bytes).
    std::vector<std::pair<uint32_t, uint32_t>> undo;
    size_t size = dump.size();
    // Each iteration applies one to four edits.
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int edit = 0; edit < edits; ++edit) {
      const uint32_t choice = random() % 5;
      if (choice == 4) {
        // Truncation only shrinks within an iteration and never goes below the header size;
        // offsets are still drawn from the full dump, so later edits may land past the cut and
        // have no effect.
        size = std::max<size_t>(sizeof(MinidumpHeader), random() % size);
        continue;
      }
      // Choice 3 picks any aligned word, stack bytes included; choices 0 to 2 pick a structural
      // word.
      const uint32_t offset = choice == 3 ? (random() % (dump.size() / 4)) * 4
                                          : structural[random() % structural.size()];
      uint32_t original;
      // The original word is saved before it is overwritten, so the edit can be undone.
      memcpy(&original, &dump[offset], 4);
      undo.emplace_back(offset, original);
      // Choice 2 writes a random value below twice the dump size, the range in which this dump's
      // offsets and sizes lie or just overshoot; choices 0 and 1 write a value from the list
      // above.
      uint32_t value = choice == 2 ? static_cast<uint32_t>(random()) % (2 * dump.size())
                                   : interesting[random() % std::size(interesting)];
      if (choice == 3)
        value = (original & ~0xFFu) | (random() & 0xFF);
      memcpy(&dump[offset], &value, 4);
    }
    {
      testing_support::ScopedLogCapture quiet;
      BorrowedDumpReader reader(dump.data(), size);
      ProcessSnapshotMinidump snapshot;
      const bool read = snapshot.Initialize(&reader);
      if (read) {
        ++read_back;
        // What was read is usable.
        for (const ThreadSnapshot* thread : snapshot.Threads())
          BytesOf(thread->Stack());
        for (const ModuleSnapshot* module : snapshot.Modules())
          module->AnnotationObjects();
      }
      // A read may use at most four times the visible bytes plus 64 KiB. Example: a 200000-byte
      // prefix allows 800000 + 65536 = 865536 bytes.
      ASSERT_LE(reader.bytes_read(), 4 * size + 64 * 1024) << "iteration " << iteration;
      // Read through, as the report database reads an unlisted dump, the verdict is the same
      // and so are the bytes read.
      BorrowedDumpReader through(dump.data(), size);
      ProcessSnapshotMinidump judged;
      EXPECT_EQ(read, judged.Initialize(&through, MinidumpPayload::kReadThrough))
          << "iteration " << iteration;
      EXPECT_EQ(reader.bytes_read(), through.bytes_read()) << "iteration " << iteration;
      // Whatever the verdict, a read-through snapshot keeps no threads, modules, extra memory,
      // memory map or custom streams.
      EXPECT_TRUE(judged.Threads().empty() && judged.Modules().empty() &&
                  judged.ExtraMemory().empty() && judged.MemoryMap().empty() &&
                  judged.CustomMinidumpStreams().empty());
    }
    // Edits are undone in reverse, so when two edits hit the same word, the earliest original is
    // the one restored last.
    for (auto it = undo.rbegin(); it != undo.rend(); ++it)
      memcpy(&dump[it->first], &it->second, 4);
  }
  // The mutations hit structure often enough that many reads fail, but not all.
  EXPECT_GT(read_back, 0);
  // Each read must stay within its budget, yet the edits must still let some reads succeed and
  // make others fail.
  EXPECT_LT(read_back, kIterations);
}

}  // namespace
}  // namespace snagwell
