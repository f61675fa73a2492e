/*
 * Tests two user-stream producers and their helpers against a fake snapshot of the test process
 * itself. StabilityReportProducer builds its report from live queries on the current process. The
 * Fidra-Guard crash analysis follows annotation addresses into structures the test builds in its
 * own memory. FakeProcess supplies the current process's memory, one FakeModule holding the
 * annotations, and an optional FakeException whose register context a test must wire up before a
 * producer reads it. Produced streams are parsed back with the generated message classes and, in
 * some tests, with the host's protoc, so both readers must agree on the same bytes.
 */
#include <windows.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/metrics/statistics_recorder.h"
#include "crash/minidump/minidump_file_writer.h"
#include "crash/minidump/test/minidump_test_util.h"
#include "crash/minidump/user_streams/fidra_guard_crash.pb.h"
#include "crash/minidump/user_streams/fidra_guard_crash_analysis.h"
#include "crash/minidump/user_streams/stability_report.pb.h"
#include "crash/minidump/user_streams/stability_report_producer.h"
#include "crash/snapshot/process_snapshot.h"
#include "crash/util/process/process_memory_win.h"
#include "testing/histogram_snapshot.h"
#include "testing/native_protoc.h"
#include "testing/scoped_log_capture.h"

namespace snagwell {
namespace {

using fidra_guard_internal::AllocatorState;
using fidra_guard_internal::LightweightState;

// Exception whose code defaults to 0xC0000005, the Windows access-violation code; tests replace
// the code or the parameter list in `codes` to steer a producer.
class FakeException final : public ExceptionSnapshot {
 public:
  // Points at `context`, whose architecture is unknown and whose register pointer is null until a
  // test sets both, as every test that reads registers does.
  const CPUContext* Context() const override { return &context; }
  uint64_t ThreadID() const override { return 1; }
  uint32_t ExceptionCode() const override { return code; }
  uint32_t ExceptionFlags() const override { return 0; }
  uint64_t ExceptionAddress() const override { return 0; }
  const std::vector<uint64_t>& Codes() const override { return codes; }
  std::vector<const MemorySnapshot*> ExtraMemory() const override { return {}; }

  uint32_t code = 0xC0000005;
  std::vector<uint64_t> codes;
  // Storage for the x86-64 registers; tests point context.x86_64 at it.
  CPUContextX86_64 registers = {};
  CPUContext context;
};

// A module that reports nothing but the annotations FakeProcess::Annotate appends to it.
class FakeModule final : public ModuleSnapshot {
 public:
  std::string Name() const override { return "fake.dll"; }
  uint64_t Address() const override { return 0; }
  uint64_t Size() const override { return 0; }
  time_t Timestamp() const override { return 0; }
  void FileVersion(uint16_t*, uint16_t*, uint16_t*, uint16_t*) const override {}
  void SourceVersion(uint16_t*, uint16_t*, uint16_t*, uint16_t*) const override {}
  ModuleType GetModuleType() const override { return kModuleTypeUnknown; }
  void UUIDAndAge(UUID* uuid, uint32_t* age) const override {
    *uuid = UUID();
    *age = 0;
  }
  std::string DebugFileName() const override { return {}; }
  std::vector<uint8_t> BuildID() const override { return {}; }
  std::vector<std::string> AnnotationsVector() const override { return {}; }
  std::map<std::string, std::string> AnnotationsSimpleMap() const override { return {}; }
  // Returned by value, so annotations added after a producer's call are not seen by that call.
  std::vector<AnnotationSnapshot> AnnotationObjects() const override { return annotations; }
  std::set<ExtraMemoryRange> ExtraMemoryRanges() const override { return {}; }
  std::vector<const UserMinidumpStream*> CustomMinidumpStreams() const override { return {}; }

  std::vector<AnnotationSnapshot> annotations;
};

// A snapshot of this process: its memory is the test's own, its one module carries the
// detectors' annotations.
class FakeProcess final : public ProcessSnapshot {
 public:
  // Reads go to the test process itself, so addresses taken from the test's locals and members can
  // be followed by the analysis.
  FakeProcess() { memory_.Initialize(::GetCurrentProcess()); }
  // Defaults to the current process ID so the stability queries find a live process; one test sets
  // an ID with no process behind it.
  uint32_t ProcessID() const override { return process_id; }
  uint32_t ParentProcessID() const override { return 0; }
  void SnapshotTime(Timeval* time) const override { *time = Timeval(); }
  void ProcessStartTime(Timeval* time) const override { *time = Timeval(); }
  void ProcessCPUTimes(Timeval* user, Timeval* system) const override {
    *user = *system = Timeval();
  }
  void ReportID(UUID* id) const override { *id = UUID(); }
  void ClientID(UUID* id) const override { *id = UUID(); }
  const std::map<std::string, std::string>& AnnotationsSimpleMap() const override {
    return simple_;
  }
  const SystemSnapshot* System() const override { return nullptr; }
  std::vector<const ModuleSnapshot*> Modules() const override { return {&module}; }
  std::vector<UnloadedModuleSnapshot> UnloadedModules() const override { return {}; }
  std::vector<const ThreadSnapshot*> Threads() const override { return {}; }
  // With has_exception false this is null, which the stability test uses for its case without a
  // failed allocation.
  const ExceptionSnapshot* Exception() const override {
    return has_exception ? &exception : nullptr;
  }
  std::vector<const MemoryMapRegionSnapshot*> MemoryMap() const override { return {}; }
  std::vector<HandleSnapshot> Handles() const override { return {}; }
  std::vector<const MemorySnapshot*> ExtraMemory() const override { return {}; }
  const ProcessMemory* Memory() const override { return &memory_; }

  // Appends an annotation naming `address` as 0x-prefixed hex text without a terminating NUL; 32
  // bytes hold the 18 characters of a 64-bit pointer. The analysis reads the pointed-to structure
  // from live memory, so changes made to it after Annotate are still seen.
  void Annotate(const std::string& name, const void* address) {
    char text[32];
    snprintf(text, sizeof(text), "0x%llx",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address)));
    module.annotations.push_back({name, 1, std::vector<uint8_t>(text, text + strlen(text))});
  }

  uint32_t process_id = ::GetCurrentProcessId();
  bool has_exception = true;
  FakeException exception;
  FakeModule module;

 private:
  ProcessMemoryWin memory_;
  std::map<std::string, std::string> simple_;
};

// Runs the host's protoc in raw-decode mode; a failure is recorded as a test failure but the
// possibly empty text is still returned, so a later find on it simply misses.
std::string Decode(const std::string& bytes) {
  std::string text;
  EXPECT_TRUE(testing_support::RunProtoc("--decode_raw", bytes, &text));
  return text;
}

// Each case sets the out-of-memory code with one requested size. 5368709120 (5 GiB) does not fit
// the 32-bit field and comes back as 4294967295. 1048576 comes back unchanged. The third case
// drops the exception, so no size is written.
TEST(StabilityReportTest, ProcessAndSystemStateAndTheFailedAllocation) {
  struct Case {
    bool out_of_memory;
    uint64_t requested;
    bool expect_size;
    uint32_t size;
  };
  for (const Case& c : {Case{true, 5368709120ull, true, 4294967295u},
                        Case{true, 1048576, true, 1048576}, Case{false, 0, false, 0}}) {
    FakeProcess process;
    process.exception.context.architecture = CPUArchitecture::kX86_64;
    process.exception.context.x86_64 = &process.exception.registers;
    process.has_exception = c.out_of_memory;
    process.exception.code = kOutOfMemoryExceptionCode;
    process.exception.codes = {c.requested};
    StabilityReportProducer producer;
    std::unique_ptr<UserStreamDataSource> source = producer.ProduceStreamData(&process);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->stream_type(), 0x4B6B0002u);
    // The cast assumes the producer returns a buffer-backed source; data() is then the serialized
    // message.
    const std::string& bytes = static_cast<BufferUserStreamDataSource*>(source.get())->data();
    stability_report::StabilityReport report;
    ASSERT_TRUE(report.ParseFromString(bytes));
    ASSERT_EQ(report.process_states_size(), 1);
    const auto& state = report.process_states(0);
    EXPECT_EQ(state.process_id(), ::GetCurrentProcessId());
    ASSERT_TRUE(state.memory_state().has_windows_memory());
    const auto& memory = state.memory_state().windows_memory();
    EXPECT_EQ(memory.has_failed_allocation_size(), c.expect_size);
    if (c.expect_size) {
      EXPECT_EQ(memory.failed_allocation_size(), c.size);
    }
    // These are live values of this process, so only their presence and a nonzero peak are
    // checked.
    EXPECT_GT(memory.peak_working_set_pages(), 0u);
    EXPECT_TRUE(state.file_system_state().windows_file_system_state().has_handle_count());
    EXPECT_TRUE(report.system_memory_state().windows_memory().has_commit_limit_pages());
    // The host's protoc reads the same bytes: process state 2 { process id 3 }.
    EXPECT_NE(Decode(bytes).find("2 {\n  3: " + std::to_string(::GetCurrentProcessId())),
              std::string::npos);
  }
}

// 0xFFFFFFF0 names no running process, so every per-process query fails. Comparing serialized
// bytes proves that only the ID and an empty Windows memory record are set, with no handle count.
TEST(StabilityReportTest, AProcessThatIsGoneGivesItsIdAndAnEmptyMemoryRecord) {
  FakeProcess process;
  process.process_id = 0xFFFFFFF0;
  process.has_exception = false;
  StabilityReportProducer producer;
  std::unique_ptr<UserStreamDataSource> source = producer.ProduceStreamData(&process);
  stability_report::StabilityReport report;
  ASSERT_TRUE(
      report.ParseFromString(static_cast<BufferUserStreamDataSource*>(source.get())->data()));
  stability_report::ProcessState expected;
  expected.set_process_id(0xFFFFFFF0);
  expected.mutable_memory_state()->mutable_windows_memory();
  EXPECT_EQ(report.process_states(0).SerializeAsString(), expected.SerializeAsString());
}

// Both producers emit stream type 0x4B6B0002, so the writer accepts the first and refuses the
// second. The log must show exactly one failure and the written dump exactly one stream.
TEST(UserExtensionStreamsTest, ASecondStreamOfTheSameTypeIsRefusedOnce) {
  std::vector<std::unique_ptr<UserStreamProducer>> producers;
  producers.push_back(std::make_unique<StabilityReportProducer>());
  producers.push_back(std::make_unique<StabilityReportProducer>());
  FakeProcess process;
  process.has_exception = false;
  MinidumpFileWriter writer;
  testing_support::ScopedLogCapture log;
  AddUserExtensionStreams(&producers, &process, &writer);
  size_t failures = 0;
  for (const auto& line : log.captured())
    failures += line.text.find("AddUserExtensionStream failed") != std::string::npos;
  EXPECT_EQ(failures, 1u);
  test::StringFileWriter file;
  ASSERT_TRUE(writer.WriteEverything(&file));
  EXPECT_EQ(test::DumpReader(file.data()).StreamCount(), 1u);
}

// A detector's region in this process: a guard page, then allocation and guard pages
// alternating, with its metadata and slot tables.
class FidraGuardTest : public testing::Test {
 protected:
  // With kSlots 4 the region spans 2 * 4 + 1 = 9 pages: one leading guard page plus an allocation
  // page and a guard page per slot.
  static constexpr uint64_t kPage = 4096;
  static constexpr uint64_t kSlots = 4;

  void SetUp() override {
    // Only reserved, never committed; the tests use its addresses, not its contents.
    region_ = reinterpret_cast<uint64_t>(
        ::VirtualAlloc(nullptr, kPage * (2 * kSlots + 1), MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(region_, 0u);
    // Positional, so the values must follow AllocatorState's field order. It carries the region's
    // addresses, kSlots, kPage and the addresses of the two tables below, which the analysis
    // reaches through the annotation.
    state_ = {region_,
              region_ + kPage * (2 * kSlots + 1),
              region_ + kPage,
              2,
              2,
              kSlots,
              kPage,
              reinterpret_cast<uintptr_t>(metadata_),
              reinterpret_cast<uintptr_t>(slot_to_metadata_),
              0,
              0};
    memset(metadata_, 0, sizeof(metadata_));
    // Every slot starts at 16384. A slot that Allocate never fills keeps that value, and the
    // missing-metadata test faults in such a slot.
    for (uint16_t& entry : slot_to_metadata_)
      entry = 16384;
    process_.exception.context.architecture = CPUArchitecture::kX86_64;
    process_.exception.context.x86_64 = &process_.exception.registers;
    // Annotates the address of state_, so tests may still change state_ after SetUp and the
    // analysis sees the change.
    process_.Annotate("fidra-guard-malloc", &state_);
  }
  void TearDown() override { ::VirtualFree(reinterpret_cast<void*>(region_), 0, MEM_RELEASE); }

  // Allocation page of slot `slot` holds metadata entry `index`.
  void Allocate(size_t slot, size_t index, uint64_t size, bool freed) {
    // Entries are 440 bytes and metadata_ holds two, so `index` must be 0 or 1. For slot 1 the
    // allocation address is region_ + kPage + 2 * kPage = region_ + 3 * kPage, the value the
    // overflow test expects.
    uint8_t* entry = metadata_ + 440 * index;
    const uint64_t address = region_ + kPage + 2 * kPage * slot;
    memcpy(entry, &size, 8);
    memcpy(entry + 8, &address, 8);
    // Allocation trace: 0x1000, 0x1010 (zigzag deltas 0x2000, 0x20); thread 7.
    const uint8_t trace[] = {0x80, 0x40, 0x20};
    memcpy(entry + 17, trace, sizeof(trace));
    const uint8_t allocation[8] = {7, 0, 0, 0, sizeof(trace), 0, 1, 0};
    memcpy(entry + 420, allocation, 8);
    // A freed entry also gets a deallocation record, which the double-free test reads back as
    // thread 9.
    if (freed) {
      const uint8_t deallocation[8] = {9, 0, 0, 0, 0, 0, 1, 0};
      memcpy(entry + 428, deallocation, 8);
    }
    slot_to_metadata_[slot] = static_cast<uint16_t>(index);
  }
  // Gives the exception an access-violation parameter list: an access kind, here 1, then the
  // faulting address.
  void FaultAt(uint64_t address) { process_.exception.codes = {1, address}; }

  // Returns the count in bucket `value`, or 0 when nothing has been recorded to the histogram yet.
  // recorder_ keeps counts from carrying over between tests.
  int Sample(const char* histogram, int value) {
    testing_support::HistogramSnapshot snapshot;
    if (!testing_support::GetHistogramSnapshot(histogram, &snapshot))
      return 0;
    return snapshot.counts[value];
  }

  base::StatisticsRecorder::ScopedTemporaryRecorder recorder_;
  uint64_t region_ = 0;
  AllocatorState state_;
  uint8_t metadata_[440 * 2];
  uint16_t slot_to_metadata_[kSlots];
  FakeProcess process_;
};

constexpr char kMalloc[] = "Security.FidraGuard.CrashAnalysisResult.Malloc";
constexpr char kSlabwick[] = "Security.FidraGuard.CrashAnalysisResult.Slabwick";

TEST_F(FidraGuardTest, AnOverflowIntoAGuardPageIsClassified) {
  // Entry 0 describes a 100-byte allocation in slot 1, whose page starts at region_ + 3 * kPage.
  // The fault at region_ + 4 * kPage + 10 lies in the guard page that follows, so it is classified
  // as an overflow in CLASSIC mode.
  Allocate(1, 0, 100, false);
  // The lower half of the guard page after slot 1's allocation page.
  FaultAt(region_ + kPage + 2 * kPage * 1 + kPage + 10);
  FidraGuardCrashProducer producer;
  std::unique_ptr<UserStreamDataSource> source = producer.ProduceStreamData(&process_);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->stream_type(), 0x4B6B0004u);
  fidra_guard::Crash crash;
  ASSERT_TRUE(
      crash.ParseFromString(static_cast<BufferUserStreamDataSource*>(source.get())->data()));
  EXPECT_EQ(crash.error_type(), fidra_guard::Crash::BUFFER_OVERFLOW);
  EXPECT_FALSE(crash.missing_metadata());
  EXPECT_EQ(crash.mode(), fidra_guard::Crash::CLASSIC);
  EXPECT_EQ(crash.allocation_address(), region_ + 3 * kPage);
  EXPECT_EQ(crash.allocation_size(), 100u);
  EXPECT_EQ(crash.region_start(), region_);
  EXPECT_EQ(crash.allocation().thread_id(), 7u);
  EXPECT_EQ(std::vector<uint64_t>(crash.allocation().stack_trace().begin(),
                                  crash.allocation().stack_trace().end()),
            (std::vector<uint64_t>{0x1000, 0x1010}));
  EXPECT_FALSE(crash.has_deallocation());
  // The malloc histogram records bucket 1 once for this single analysis.
  EXPECT_EQ(Sample(kMalloc, 1), 1);
  // The host's protoc reads the message: error type 2, missing metadata false, mode 1.
  const std::string text = Decode(static_cast<BufferUserStreamDataSource*>(source.get())->data());
  EXPECT_NE(text.find("1: 2\n"), std::string::npos);
  EXPECT_NE(text.find("9: 0\n"), std::string::npos);
  EXPECT_NE(text.find("12: 1\n"), std::string::npos);
}

TEST_F(FidraGuardTest, ASlotWithoutMetadataIsReportedAsMissing) {
  // region_ + 3 * kPage + 10 is inside slot 1's allocation page, whose table entry still holds the
  // SetUp value. The report therefore carries missing_metadata and no error type, and an error is
  // logged.
  FaultAt(region_ + 3 * kPage + 10);
  testing_support::ScopedLogCapture log;
  FidraGuardCrashProducer producer;
  std::unique_ptr<UserStreamDataSource> source = producer.ProduceStreamData(&process_);
  ASSERT_TRUE(source);
  fidra_guard::Crash crash;
  ASSERT_TRUE(
      crash.ParseFromString(static_cast<BufferUserStreamDataSource*>(source.get())->data()));
  EXPECT_TRUE(crash.missing_metadata());
  EXPECT_FALSE(crash.has_error_type());
  EXPECT_EQ(Sample(kMalloc, 1), 1);
  EXPECT_TRUE(
      log.Contains(base::LOGGING_ERROR, "Detected Fidra-Guard crash with missing metadata."));
}

TEST_F(FidraGuardTest, ADoubleFreeDecidesTheAddress) {
  // Slot 0 is filled from entry 1 and marked freed.
  Allocate(0, 1, 8, true);
  // The recorded double-free address, inside slot 0's allocation page, decides the report even
  // though the fault address lies outside the region.
  state_.double_free_address = region_ + kPage + 4;
  FaultAt(0x10);  // Elsewhere.
  fidra_guard::Crash crash;
  ASSERT_TRUE(AnalyzeCrash(&process_, &crash));
  EXPECT_EQ(crash.error_type(), fidra_guard::Crash::DOUBLE_FREE);
  EXPECT_EQ(crash.deallocation().thread_id(), 9u);
}

TEST_F(FidraGuardTest, AnInvalidStateOrAForeignFaultAddsNoStream) {
  // A page size other than the 4096 the region was built with makes the state invalid: no stream,
  // and bucket 4 of the malloc histogram. With the state restored, a fault at 0x10 outside the
  // region also yields no stream and leaves bucket 1 untouched.
  state_.page_size = 8192;
  FaultAt(region_ + 3 * kPage);
  FidraGuardCrashProducer producer;
  EXPECT_FALSE(producer.ProduceStreamData(&process_));
  EXPECT_EQ(Sample(kMalloc, 4), 1);
  state_.page_size = kPage;
  FaultAt(0x10);
  EXPECT_FALSE(producer.ProduceStreamData(&process_));
  EXPECT_EQ(Sample(kMalloc, 1), 0);
}

TEST_F(FidraGuardTest, LightweightDetectorFindsThePoisonedEntry) {
  // Mirrors the 120-byte entry layout the lightweight analysis reads; the static_assert catches
  // any padding change.
  struct Entry {
    uint64_t size;
    uint64_t address;
    uint8_t trace[90];
    uint8_t padding[2];
    uint8_t deallocation[8];
    uint32_t id;
  };
  static_assert(sizeof(Entry) == 120);
  Entry entries[8] = {};
  // Only entry 5 is filled: a 48-byte allocation at 0xABC000 whose deallocation record names
  // thread 3.
  entries[5] = {48, 0xABC000, {}, {}, {3, 0, 0, 0, 0, 0, 1, 0}, 5};
  LightweightState state = {2, {}, 8, reinterpret_cast<uintptr_t>(entries)};
  FakeProcess process;
  process.exception.context.architecture = CPUArchitecture::kX86_64;
  process.exception.context.x86_64 = &process.exception.registers;
  process.exception.codes = {0, ~uint64_t{0}};
  process.exception.registers.rdx = 0xEFED000000050000ull;
  process.Annotate("lightweight-uaf-detector", &state);
  fidra_guard::Crash crash;
  ASSERT_TRUE(AnalyzeCrash(&process, &crash));
  EXPECT_EQ(crash.error_type(), fidra_guard::Crash::USE_AFTER_FREE);
  EXPECT_EQ(crash.mode(), fidra_guard::Crash::LIGHTWEIGHT_DETECTOR_RANDOM);
  EXPECT_EQ(crash.allocation_address(), 0xABC000u);
  EXPECT_EQ(crash.deallocation().thread_id(), 3u);
  // Bucket 13 of the Slabwick histogram counts this use-after-free result.
  EXPECT_EQ(Sample(kSlabwick, 13), 1);

  // A metadata count of 0 read from the client names no entry (never a division by zero).
  state.metadata_count = 0;
  // `state` is still annotated and read from live memory, so the zero count is seen. The result is
  // missing metadata, an internal error text and bucket 15.
  fidra_guard::Crash empty;
  ASSERT_TRUE(AnalyzeCrash(&process, &empty));
  EXPECT_TRUE(empty.missing_metadata());
  EXPECT_EQ(empty.internal_error(),
            "The computed lightweight metadata index was invalid or outdated.");
  EXPECT_EQ(Sample(kSlabwick, 15), 1);
}

// Each decoded value builds on the one before, so the fourth byte of `good` yields 0x100E, two
// below 0x1010. A trace whose last value never ends, or a value spread over too many bytes, gives
// an empty result rather than a partial one. 1000 bytes give 400 addresses, not 1000.
TEST(FidraGuardTraceTest, PackedTracesDecodeOrYieldNothing) {
  const uint8_t good[] = {0x80, 0x40, 0x20, 0x03};
  EXPECT_EQ(fidra_guard_internal::UnpackTrace(good, sizeof(good)),
            (std::vector<uint64_t>{0x1000, 0x1010, 0x100E}));
  const uint8_t unterminated[] = {0x80, 0x40, 0x80};
  EXPECT_TRUE(fidra_guard_internal::UnpackTrace(unterminated, sizeof(unterminated)).empty());
  const uint8_t too_long[11] = {0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x01};
  EXPECT_TRUE(fidra_guard_internal::UnpackTrace(too_long, sizeof(too_long)).empty());
  std::vector<uint8_t> many(1000, 0x02);
  EXPECT_EQ(fidra_guard_internal::UnpackTrace(many.data(), many.size()).size(), 400u);
}

}  // namespace
}  // namespace snagwell
