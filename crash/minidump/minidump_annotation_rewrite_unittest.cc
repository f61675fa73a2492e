// The process annotation rewrite: dumps written by the real writer from fake snapshots get one
// annotation set and read back with the project's minidump reader as they were but for it;
// hostile dumps are refused with a message, without reading more than the file holds; and the
// report database puts the rewrite in place of a report's dump.

#include "crash/minidump/minidump_annotation_rewrite.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

#include "base/hash/crc32.h"
#include "crash/client/crash_report_database.h"
#include "crash/minidump/minidump_file_writer.h"
#include "crash/minidump/minidump_format.h"
#include "crash/minidump/test/fake_snapshots.h"
#include "crash/minidump/test/minidump_test_util.h"
#include "crash/snapshot/minidump/process_snapshot_minidump.h"
#include "crash/test/string_file_reader.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_temp_dir.h"

namespace snagwell {
namespace {

using testing_support::ScopedLogCapture;

constexpr char kKey[] = "attachments-cut";
constexpr uint32_t kUserStreamType = 0x4B6B0002;
// Where the information record keeps the location of the process's simple annotations.
constexpr uint32_t kAnnotationsLocationOffset = offsetof(MinidumpSnagwellInfo, simple_annotations);

// A process with something in every stream the reader reads back, with `annotations`; its
// last memory range has an odd size, so the dump ends off a 4-byte boundary.
void FillRewriteProcess(test::FakeProcessSnapshot* process,
                        const std::map<std::string, std::string>& annotations) {
  process->report_id.data_1 = 0x5EED;
  process->annotations_simple_map = annotations;
  test::FakeThreadSnapshot* main = process->AddThread(7);
  main->name = "main";
  main->registers.rip = 0x140001234;
  main->stack = std::make_unique<test::FakeMemorySnapshot>(0x10000, 0x3000);
  test::FakeThreadSnapshot* worker = process->AddThread(9);
  worker->stack = std::make_unique<test::FakeMemorySnapshot>(0x20000, 0x1001);
  worker->extra_memory.push_back(std::make_unique<test::FakeMemorySnapshot>(0x40000, 0x30));
  process->exception = std::make_unique<test::FakeExceptionSnapshot>(7);
  process->AddModule("C:\\Program Files\\Vorelund\\Brelto\\setup.exe");
  test::FakeModuleSnapshot* module = process->AddModule("C:\\Brelto\\brelto.dll");
  module->annotations_simple_map = {{"module-key", "module value"}};
  module->annotations_vector = {"first", "second"};
  module->annotation_objects.push_back({"object", 1, {1, 2, 3}});
  module->custom_streams.push_back(std::make_unique<UserMinidumpStream>(
      0x4B6B1000, std::make_unique<test::FakeMemorySnapshot>(0x5000, 0x101)));
  process->memory_map.push_back(std::make_unique<test::FakeMemoryMapRegion>(0x10000, 0x10000));
  process->memory_map.push_back(std::make_unique<test::FakeMemoryMapRegion>(0x20000, 0x2000));
  process->extra_memory.push_back(std::make_unique<test::FakeMemorySnapshot>(0x90000, 0x1235));
}

std::string WriteRewriteDump(const test::FakeProcessSnapshot& process) {
  MinidumpFileWriter writer;
  writer.InitializeFromSnapshot(&process);
  writer.AddUserExtensionStream(
      std::make_unique<BufferUserStreamDataSource>(kUserStreamType, "user stream bytes"));
  test::StringFileWriter file;
  EXPECT_TRUE(writer.WriteEverything(&file));
  return file.data();
}

std::string DumpWith(const std::map<std::string, std::string>& annotations) {
  test::FakeProcessSnapshot process;
  FillRewriteProcess(&process, annotations);
  return WriteRewriteDump(process);
}

class RewriteCollectBytes final : public MemorySnapshot::Delegate {
 public:
  bool MemorySnapshotDelegateRead(void* data, size_t size) override {
    bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    return true;
  }
  std::vector<uint8_t> bytes;
};

std::string CrcText(const std::vector<uint8_t>& bytes) {
  std::ostringstream text;
  text << std::hex << base::Crc32(0xFFFFFFFF, bytes) << "/" << std::dec << bytes.size();
  return text.str();
}

std::string MemoryText(const MemorySnapshot* memory) {
  if (!memory)
    return "none";
  RewriteCollectBytes collect;
  EXPECT_TRUE(memory->Read(&collect));
  std::ostringstream text;
  text << std::hex << memory->Address() << "+" << memory->Size() << ":" << CrcText(collect.bytes);
  return text.str();
}

// Everything a dump reads back as, but the process's simple annotations, as text.
std::string EverythingButProcessAnnotations(const ProcessSnapshotMinidump& snapshot) {
  std::ostringstream text;
  UUID id;
  snapshot.ReportID(&id);
  text << "report " << id.ToString();
  snapshot.ClientID(&id);
  text << " client " << id.ToString() << " pid " << snapshot.ProcessID();
  Timeval time;
  snapshot.SnapshotTime(&time);
  text << " time " << time.tv_sec << "\nsystem " << int{snapshot.System()->CPUCount()} << " "
       << snapshot.System()->OSVersionFull();
  for (const ThreadSnapshot* thread : snapshot.Threads()) {
    text << "\nthread " << thread->ThreadID() << " '" << thread->ThreadName() << "' stack "
         << MemoryText(thread->Stack());
    if (thread->Context() && thread->Context()->x86_64)
      text << " rip " << std::hex << thread->Context()->x86_64->rip << std::dec;
  }
  for (const ModuleSnapshot* module : snapshot.Modules()) {
    text << "\nmodule " << module->Name() << " at " << std::hex << module->Address() << "+"
         << module->Size() << std::dec;
    for (const std::string& annotation : module->AnnotationsVector())
      text << " [" << annotation << "]";
    for (const auto& [key, value] : module->AnnotationsSimpleMap())
      text << " " << key << "=" << value;
    for (const AnnotationSnapshot& object : module->AnnotationObjects())
      text << " " << object.name << ":" << object.type << ":" << CrcText(object.value);
  }
  for (const MemorySnapshot* memory : snapshot.ExtraMemory())
    text << "\nmemory " << MemoryText(memory);
  for (const MemoryMapRegionSnapshot* region : snapshot.MemoryMap()) {
    text << "\nregion " << std::hex << region->AsMinidumpMemoryInfo().BaseAddress << "+"
         << region->AsMinidumpMemoryInfo().RegionSize << std::dec;
  }
  for (const MinidumpCustomStream& stream : snapshot.CustomMinidumpStreams())
    text << "\nstream " << std::hex << stream.stream_type << std::dec << " "
         << CrcText(stream.data);
  if (const ExceptionSnapshot* exception = snapshot.Exception()) {
    text << "\nexception " << std::hex << exception->ExceptionCode() << " in "
         << exception->ThreadID();
  }
  return text.str();
}

struct Rewritten {
  bool initialized = false;
  uint64_t size = 0;
  bool written = false;
  std::string data;
};

Rewritten Rewrite(const std::string& dump, const std::string& key, const std::string& value) {
  test::StringFileReader reader(dump);
  MinidumpProcessAnnotationRewrite rewrite;
  Rewritten result;
  result.initialized = rewrite.Initialize(&reader, key, value);
  result.size = rewrite.Size();
  if (result.initialized) {
    test::StringFileWriter out;
    result.written = rewrite.Write(&reader, &out);
    result.data = out.data();
  }
  return result;
}

// Where the information record keeps the location of the process's simple annotations.
uint32_t AnnotationsLocationAt(const std::string& dump) {
  test::DumpReader reader(dump);
  const int info = reader.FindStream(kMinidumpStreamTypeSnagwellInfo);
  EXPECT_GE(info, 0);
  return info < 0 ? 0 : reader.StreamRva(static_cast<uint32_t>(info)) + kAnnotationsLocationOffset;
}

// The dictionary at `rva` is laid out as the writer lays one out: the count, the entry pairs
// in byte-wise key order, then key 1, value 1, key 2, ... each on the next 4-byte boundary,
// and the file ends with the last value.
void ExpectWriterLayout(const std::string& data, uint32_t rva) {
  test::DumpReader reader(data);
  const uint32_t count = reader.U32(rva);
  uint64_t next = rva + 4ull + 8ull * count;
  std::string previous_key;
  for (uint32_t i = 0; i < count; ++i) {
    for (const uint32_t string_rva : {reader.U32(rva + 4 + 8 * i), reader.U32(rva + 8 + 8 * i)}) {
      EXPECT_EQ(string_rva, (next + 3) / 4 * 4) << "entry " << i;
      next = string_rva + 4ull + reader.U32(string_rva) + 1;
      ASSERT_LE(next, data.size());
      EXPECT_EQ(data[static_cast<size_t>(next - 1)], '\0');
    }
    const std::string key = reader.Utf8String(reader.U32(rva + 4 + 8 * i));
    if (i > 0) {
      EXPECT_LT(previous_key, key);
    }
    previous_key = key;
  }
  EXPECT_EQ(next, data.size());
  EXPECT_FALSE(reader.bad());
}

// The rewrite sets the annotation, added or replacing one, and leaves everything else of the
// dump as it was: its bytes are the old dump's but for the annotations' location, which
// points at a dictionary appended as the writer lays one out; it reads back the same but for
// the annotation; and Size() is what Write writes, call after call.
TEST(MinidumpProcessAnnotationRewriteTest, SetsTheAnnotationAndKeepsEverythingElse) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> annotations;
    std::string value;
  };
  const Case cases[] = {
      {"no process annotations", {}, "log.txt"},
      {"annotations on both sides of the key",
       {{"LOG_FATAL", "setup.cc:12: Check failed"}, {"ptype", "renderer"}, {"zz", ""}},
       "log.txt 1024 of 4096"},
      {"the key already there",
       {{"attachments", "1"}, {kKey, "an earlier note, longer than the new"}, {"ptype", "gpu"}},
       "x"},
      {"an empty value", {{"ptype", "browser"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dump = DumpWith(c.annotations);
    ASSERT_NE(dump.size() % 4, 0u) << "the fixture should end off a 4-byte boundary";
    const Rewritten rewritten = Rewrite(dump, kKey, c.value);
    ASSERT_TRUE(rewritten.initialized);
    ASSERT_TRUE(rewritten.written);
    EXPECT_EQ(rewritten.size, rewritten.data.size());
    const std::string& data = rewritten.data;

    // The old bytes, but for the location; the new dictionary after them, 4-byte aligned.
    const uint32_t location = AnnotationsLocationAt(dump);
    ASSERT_GT(data.size(), dump.size());
    EXPECT_TRUE(data.compare(0, location, dump, 0, location) == 0);
    EXPECT_TRUE(data.compare(location + 8, dump.size() - location - 8, dump, location + 8,
                             dump.size() - location - 8) == 0)
        << "bytes after the location changed";
    test::DumpReader reader(data);
    const uint32_t new_rva = reader.U32(location + 4);
    EXPECT_EQ(new_rva, (dump.size() + 3) / 4 * 4);
    EXPECT_EQ(data.substr(dump.size(), new_rva - dump.size()),
              std::string(new_rva - dump.size(), '\0'));
    EXPECT_EQ(reader.U32(location), 4 + 8 * reader.U32(new_rva));
    ExpectWriterLayout(data, new_rva);

    // Read back: the annotation is there, everything else as before.
    test::StringFileReader old_file(dump);
    ProcessSnapshotMinidump before;
    ASSERT_TRUE(before.Initialize(&old_file));
    test::StringFileReader new_file(data);
    ProcessSnapshotMinidump after;
    ASSERT_TRUE(after.Initialize(&new_file));
    std::map<std::string, std::string> expected = c.annotations;
    expected[kKey] = c.value;
    EXPECT_EQ(after.AnnotationsSimpleMap(), expected);
    EXPECT_EQ(before.AnnotationsSimpleMap(), c.annotations);
    EXPECT_EQ(EverythingButProcessAnnotations(after), EverythingButProcessAnnotations(before));

    // Writing again gives the same bytes.
    test::StringFileReader again_reader(dump);
    MinidumpProcessAnnotationRewrite rewrite;
    ASSERT_TRUE(rewrite.Initialize(&again_reader, kKey, c.value));
    for (int i = 0; i < 2; ++i) {
      test::StringFileWriter out;
      ASSERT_TRUE(rewrite.Write(&again_reader, &out));
      EXPECT_TRUE(out.data() == data) << "write " << i;
    }
  }
}

// A rewritten dump can be rewritten again: the second note is read from the first's
// dictionary, and both stand.
TEST(MinidumpProcessAnnotationRewriteTest, ARewrittenDumpRewritesAgain) {
  const std::string dump = DumpWith({{"ptype", "renderer"}});
  const Rewritten first = Rewrite(dump, kKey, "log.txt");
  ASSERT_TRUE(first.written);
  const Rewritten second = Rewrite(first.data, "second-note", "yes");
  ASSERT_TRUE(second.written);
  EXPECT_EQ(second.size, second.data.size());
  test::StringFileReader file(second.data);
  ProcessSnapshotMinidump snapshot;
  ASSERT_TRUE(snapshot.Initialize(&file));
  const std::map<std::string, std::string> expected = {
      {kKey, "log.txt"}, {"ptype", "renderer"}, {"second-note", "yes"}};
  EXPECT_EQ(snapshot.AnnotationsSimpleMap(), expected);
}

// A reader of a byte string that records the largest read it was asked for.
class LargestReadRecorder final : public FileReaderBase {
 public:
  explicit LargestReadRecorder(std::string data) : file_(std::move(data)) {}
  FileOperationResult Read(void* buffer, size_t size) override {
    largest = std::max(largest, size);
    return file_.Read(buffer, size);
  }
  FileOffset Seek(FileOffset offset, int32_t whence) override { return file_.Seek(offset, whence); }
  uint64_t bytes_read() const { return file_.bytes_read(); }

  size_t largest = 0;

 private:
  test::StringFileReader file_;
};

// A dump of several MiB is read once by the layout's reads (a part of it) and once by the
// copy, a bounded piece at a time, never whole.
TEST(MinidumpProcessAnnotationRewriteTest, ALargeDumpIsCopiedAPieceAtATime) {
  test::FakeProcessSnapshot process;
  FillRewriteProcess(&process, {{"ptype", "renderer"}});
  process.extra_memory.push_back(
      std::make_unique<test::FakeMemorySnapshot>(0x7000000000, 5 * 1024 * 1024 + 3));
  const std::string dump = WriteRewriteDump(process);
  LargestReadRecorder reader(dump);
  MinidumpProcessAnnotationRewrite rewrite;
  ASSERT_TRUE(rewrite.Initialize(&reader, kKey, "log.txt"));
  EXPECT_LT(reader.bytes_read(), 64u * 1024) << "the layout read more than its records";
  const uint64_t before_write = reader.bytes_read();
  test::StringFileWriter out;
  ASSERT_TRUE(rewrite.Write(&reader, &out));
  EXPECT_EQ(reader.bytes_read() - before_write, dump.size());
  EXPECT_LE(reader.largest, size_t{1} << 20);
  EXPECT_EQ(out.data().size(), rewrite.Size());
}

void SetU32At(std::string* dump, uint64_t offset, uint32_t value) {
  ASSERT_LE(offset + 4, dump->size());
  memcpy(&(*dump)[static_cast<size_t>(offset)], &value, 4);
}

uint32_t U32At(const std::string& dump, uint64_t offset) {
  test::DumpReader reader(dump);
  return reader.U32(offset);
}

// Offsets of a dump's information stream: its directory entry, its record and its old
// dictionary.
struct InfoOffsets {
  uint32_t entry = 0;       // The directory entry (type, size, rva).
  uint32_t record = 0;      // The 64-byte record.
  uint32_t dictionary = 0;  // The old dictionary (count, entries).
};

InfoOffsets InfoOf(const std::string& dump) {
  test::DumpReader reader(dump);
  InfoOffsets offsets;
  const int info = reader.FindStream(kMinidumpStreamTypeSnagwellInfo);
  if (info < 0)
    return offsets;
  offsets.entry = reader.U32(12) + 12 * static_cast<uint32_t>(info);
  offsets.record = reader.StreamRva(static_cast<uint32_t>(info));
  offsets.dictionary = reader.U32(offsets.record + kAnnotationsLocationOffset + 4);
  return offsets;
}

// Dumps damaged one way each are refused by Initialize with a message that names the damage,
// without crashing, and after reading no more bytes than the file holds: every count and size
// is checked against the file's size before anything is read or allocated by it.
TEST(MinidumpProcessAnnotationRewriteTest, RefusesDamagedDumpsWithinTheFileSize) {
  // Many annotations, one of them long: repeated entries could make the reads run away.
  std::map<std::string, std::string> annotations;
  for (int i = 0; i < 100; ++i)
    annotations["key-" + std::to_string(100 + i)] = "v";
  annotations["long"] = std::string(32 * 1024, 'L');
  const std::string valid = DumpWith(annotations);
  const InfoOffsets info = InfoOf(valid);
  ASSERT_NE(info.dictionary, 0u);

  struct Case {
    const char* name;
    std::function<void(std::string*)> damage;
    const char* message;  // Logged at error level; null: the failed read logs its own.
  };
  const Case cases[] = {
      {"an empty file", [](std::string* dump) { dump->clear(); }, "shorter than its header"},
      {"cut inside the header", [](std::string* dump) { dump->resize(20); },
       "shorter than its header"},
      {"cut inside the directory", [](std::string* dump) { dump->resize(40); },
       "stream directory of"},
      {"cut inside the information record",
       [&](std::string* dump) { dump->resize(info.record + 30); }, "snagwell_info of"},
      {"cut inside the dictionary's strings",
       [&](std::string* dump) { dump->resize(U32At(*dump, info.dictionary + 4) + 2); }, nullptr},
      {"no signature", [](std::string* dump) { SetU32At(dump, 0, 0); },
       "minidump signature mismatch"},
      {"another version", [](std::string* dump) { SetU32At(dump, 4, 0x1A793); },
       "minidump version mismatch"},
      {"the directory past the end",
       [](std::string* dump) { SetU32At(dump, 12, static_cast<uint32_t>(dump->size()) + 100); },
       "stream directory of"},
      {"a stream count of 0xFFFFFFFF", [](std::string* dump) { SetU32At(dump, 8, 0xFFFFFFFF); },
       "stream directory of 4294967295 entries"},
      {"no information stream", [&](std::string* dump) { SetU32At(dump, info.entry, 0x4B6B0003); },
       "no library information stream"},
      {"two information streams",
       [&](std::string* dump) {
         SetU32At(dump, U32At(*dump, 12), kMinidumpStreamTypeSnagwellInfo);
       },
       "duplicate streams for type 1398210561"},
      {"an information record too short",
       [&](std::string* dump) { SetU32At(dump, info.entry + 4, 44); },
       "snagwell_info size mismatch"},
      {"an information record past the end",
       [&](std::string* dump) { SetU32At(dump, info.entry + 4, 0xFFFFFF00); }, "snagwell_info of"},
      {"an information record of version 2",
       [&](std::string* dump) { SetU32At(dump, info.record, 2); },
       "snagwell_info version mismatch"},
      {"the dictionary past the end",
       [&](std::string* dump) {
         SetU32At(dump, info.record + kAnnotationsLocationOffset + 4,
                  static_cast<uint32_t>(dump->size()) - 4);
       },
       "simple annotations of"},
      {"a huge dictionary count",
       [&](std::string* dump) { SetU32At(dump, info.dictionary, 0x1FFFFFFF); },
       "simple_string_dictionary size mismatch"},
      {"a huge dictionary count and its size",
       [&](std::string* dump) {
         SetU32At(dump, info.dictionary, 0x1FFFFFFF);
         SetU32At(dump, info.record + kAnnotationsLocationOffset, 4 + 8 * 0x1FFFFFFFu);
       },
       "simple annotations of 4294967292 bytes"},
      {"a string length past the end",
       [&](std::string* dump) { SetU32At(dump, U32At(*dump, info.dictionary + 4), 0xFFFFFFF0); },
       nullptr},
      {"every value naming the long one",
       [&](std::string* dump) {
         const uint32_t count = U32At(*dump, info.dictionary);
         uint32_t long_value = 0;
         for (uint32_t i = 0; i < count; ++i) {
           const uint32_t value = U32At(*dump, info.dictionary + 8 + 8 * i);
           if (U32At(*dump, value) == 32 * 1024)
             long_value = value;
         }
         ASSERT_NE(long_value, 0u);
         for (uint32_t i = 0; i < count; ++i)
           SetU32At(dump, info.dictionary + 8 + 8 * i, long_value);
       },
       "minidump read budget exhausted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dump = valid;
    c.damage(&dump);
    test::StringFileReader reader(dump);
    MinidumpProcessAnnotationRewrite rewrite;
    ScopedLogCapture log;
    EXPECT_FALSE(rewrite.Initialize(&reader, kKey, "log.txt"));
    EXPECT_EQ(rewrite.Size(), 0u);
    EXPECT_LE(reader.bytes_read(), dump.size());
    if (c.message) {
      EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, c.message)) << "expected: " << c.message;
    } else {
      EXPECT_FALSE(log.captured().empty());
    }
    test::StringFileWriter out;
    EXPECT_FALSE(rewrite.Write(&reader, &out));
    EXPECT_TRUE(out.data().empty());
  }
}

// Write fails, logged, when the dump it copies is no longer the dump Initialize read, or when
// the new file takes no more bytes; nothing claims the dump was written.
TEST(MinidumpProcessAnnotationRewriteTest, WriteFailsWhenTheDumpChangedOrTheFileFails) {
  const std::string dump = DumpWith({{"ptype", "renderer"}});
  const uint32_t location = AnnotationsLocationAt(dump);
  struct Case {
    const char* name;
    std::function<void(std::string*)> change;
    size_t fail_after;
    const char* message;  // Null: the failed read or write logs its own, or nothing.
  };
  const Case cases[] = {
      {"the dump got shorter", [](std::string* d) { d->resize(d->size() - 1); }, SIZE_MAX, nullptr},
      {"its header changed", [](std::string* d) { SetU32At(d, 8, U32At(*d, 8) - 1); }, SIZE_MAX,
       "the minidump changed since it was read"},
      {"its annotations moved", [&](std::string* d) { SetU32At(d, location + 4, 64); }, SIZE_MAX,
       "the minidump changed since it was read"},
      {"the file fails at the start", [](std::string*) {}, 0, nullptr},
      {"the file fails in the copy", [](std::string*) {}, 1000, nullptr},
      {"the file fails in the dictionary", [](std::string*) {}, dump.size() + 10, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::StringFileReader original(dump);
    MinidumpProcessAnnotationRewrite rewrite;
    ASSERT_TRUE(rewrite.Initialize(&original, kKey, "log.txt"));
    std::string changed = dump;
    c.change(&changed);
    test::StringFileReader reader(changed);
    test::StringFileWriter out;
    out.FailAfter(c.fail_after);
    ScopedLogCapture log;
    EXPECT_FALSE(rewrite.Write(&reader, &out));
    EXPECT_LT(out.data().size(), rewrite.Size());
    if (c.message) {
      EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, c.message));
    }
  }
}

// The handler's road: a report's dump written by the writer, rewritten in place through the
// report database from the dump as written, commits with the annotation set and reads back.
TEST(MinidumpProcessAnnotationRewriteTest, AReportsDumpIsRewrittenThroughTheDatabase) {
  testing_support::ScopedTempDir dir;
  ASSERT_TRUE(dir.IsValid());
  std::unique_ptr<CrashReportDatabase> database = CrashReportDatabase::Initialize(dir.path());
  ASSERT_TRUE(database);
  std::unique_ptr<NewCrashReport> report;
  ASSERT_EQ(database->PrepareNewCrashReport(&report), DatabaseStatus::kOk);
  test::FakeProcessSnapshot process;
  FillRewriteProcess(&process, {{"ptype", "renderer"}});
  MinidumpFileWriter writer;
  writer.InitializeFromSnapshot(&process);
  ASSERT_TRUE(writer.WriteEverything(report->Writer()));

  uint64_t laid_out = 0;
  ASSERT_TRUE(report->RewriteDump([&](FileReaderBase* dump, FileWriterBase* out) {
    MinidumpProcessAnnotationRewrite rewrite;
    if (!rewrite.Initialize(dump, kKey, "log.txt 10 of 20"))
      return false;
    laid_out = rewrite.Size();
    return rewrite.Write(dump, out);
  }));
  UUID uuid;
  ASSERT_EQ(database->FinishedWritingCrashReport(std::move(report), &uuid), DatabaseStatus::kOk);
  CrashReport committed;
  ASSERT_EQ(database->FindReport(uuid, &committed), DatabaseStatus::kOk);
  FileReader file;
  ASSERT_TRUE(file.Open(committed.file_path));
  EXPECT_EQ(file.Seek(0, SEEK_END), static_cast<FileOffset>(laid_out));
  ProcessSnapshotMinidump snapshot;
  ASSERT_TRUE(snapshot.Initialize(&file));
  const std::map<std::string, std::string> expected = {{kKey, "log.txt 10 of 20"},
                                                       {"ptype", "renderer"}};
  EXPECT_EQ(snapshot.AnnotationsSimpleMap(), expected);
  EXPECT_EQ(snapshot.Threads().size(), 2u);
}

}  // namespace
}  // namespace snagwell
