/*
 * Checks ProcessSnapshotWin against a child process that reports its own view of itself: thread
 * registers and stack bounds, its exception, its loaded modules, its PEB and its handles. Each
 * test starts the child with options, suspends it with ScopedProcessSuspend and then initializes a
 * snapshot, so what is read matches the child's report. Further tests cover a missing or
 * unreadable exception record and the indirect-memory budget set by client options. Others cover
 * failing reads of the PEB or loader data through a recording memory seam, an ended process and a
 * looping loader list.
 */
#include "crash/snapshot/win/process_snapshot_win.h"

#include <windows.h>

#include <algorithm>
#include <set>
#include <string>

#include "gtest/gtest.h"

#include "base/files/file_path.h"
#include "base/strings/utf_string_conversions.h"
#include "crash/snapshot/capture_memory.h"
#include "crash/test/probe_child.h"
#include "crash/test/recording_remote_memory.h"
#include "crash/test/scoped_wine_answer.h"
#include "crash/util/win/process_info.h"
#include "crash/util/win/scoped_handle.h"
#include "testing/process_threads.h"
#include "testing/scoped_log_capture.h"

namespace snagwell {
namespace {

// Path of a file in the directory of the running test executable; GetModuleFileNameW with a null
// module names the executable.
base::FilePath SnapshotBesideTests(const wchar_t* name) {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return base::FilePath(self).DirName().Append(name);
}

// Null when the snapshot lists no thread with that ID.
const ThreadSnapshot* FindSnapshotThread(const ProcessSnapshot& snapshot, uint64_t id) {
  for (const ThreadSnapshot* thread : snapshot.Threads()) {
    if (thread->ThreadID() == id)
      return thread;
  }
  return nullptr;
}

// Module names are UTF-8 paths; each is widened and compared without regard to case.
const ModuleSnapshot* FindModule(const ProcessSnapshot& snapshot, const std::wstring& path) {
  for (const ModuleSnapshot* module : snapshot.Modules()) {
    if (_wcsicmp(base::UTF8ToWide(module->Name()).c_str(), path.c_str()) == 0)
      return module;
  }
  return nullptr;
}

// Matches on start address only, whatever the size.
bool HasExtraMemory(const ProcessSnapshot& snapshot, uint64_t address) {
  for (const MemorySnapshot* memory : snapshot.ExtraMemory()) {
    if (memory->Address() == address)
      return true;
  }
  return false;
}

// A child that parks a named thread (held suspended by itself after reading its registers)
// and takes a real access violation, suspended and read from outside the way the crash
// handler reads a client.
class ProcessSnapshotWinChildTest : public testing::Test {
 protected:
  void SetUp() override {
    module_path_ = SnapshotBesideTests(L"crash_test_module.dll").value();
    // The module path is quoted so that a directory containing spaces stays one argument.
    ASSERT_TRUE(child_.Start(
        {L"--park-thread", L"--raise-exception", L"\"--load=" + module_path_ + L"\""}));
    // Suspended before Initialize and held until TearDown, so the snapshot and the child's report
    // describe the same frozen state.
    suspend_ = std::make_unique<ScopedProcessSuspend>(child_.process());
    ASSERT_TRUE(suspend_->is_suspended());
    ASSERT_TRUE(snapshot_.Initialize(child_.process(), ProcessSuspensionState::kSuspended,
                                     child_.report().exception.information_address));
  }
  // Resumes the child before the members are destroyed.
  void TearDown() override { suspend_.reset(); }

  testing_support::InspectedChild child_;
  std::unique_ptr<ScopedProcessSuspend> suspend_;
  std::wstring module_path_;
  ProcessSnapshotWin snapshot_;
};

TEST_F(ProcessSnapshotWinChildTest, ThreadsEqualTheChildsOwnView) {
  const auto& report = child_.report();
  EXPECT_EQ(snapshot_.ProcessID(), report.process_id);
  // The child was started by this test process.
  EXPECT_EQ(snapshot_.ParentProcessID(), ::GetCurrentProcessId());

  std::set<uint64_t> ids;
  for (const ThreadSnapshot* thread : snapshot_.Threads())
    ids.insert(thread->ThreadID());
  // Same set of thread IDs as the system lists for the child.
  EXPECT_EQ(ids, testing_support::ThreadIdsOf(report.process_id));

  const ThreadSnapshot* parked = FindSnapshotThread(snapshot_, report.parked.id);
  ASSERT_NE(parked, nullptr);
  ASSERT_EQ(parked->Context()->architecture, CPUArchitecture::kX86_64);
  const CPUContextX86_64& context = *parked->Context()->x86_64;
  EXPECT_EQ(context.rip, report.parked.rip);
  EXPECT_EQ(context.rsp, report.parked.rsp);
  EXPECT_EQ(context.rbp, report.parked.rbp);
  EXPECT_EQ(context.rbx, report.parked.rbx);
  EXPECT_EQ(context.rsi, report.parked.rsi);
  EXPECT_EQ(context.rdi, report.parked.rdi);
  EXPECT_EQ(context.r12, report.parked.r12);
  EXPECT_EQ(context.r15, report.parked.r15);
  // rflags is compared in its low 32 bits, the width of the child's reported EFLAGS.
  EXPECT_EQ(static_cast<uint32_t>(context.rflags), report.parked.eflags);
  // The stack runs from the limit up to the base.
  EXPECT_EQ(parked->Stack()->Address(), report.parked.stack_limit);
  EXPECT_EQ(parked->Stack()->Size(), report.parked.stack_base - report.parked.stack_limit);
  EXPECT_EQ(parked->ThreadName(), "parked th\xc3\xa9read");
  EXPECT_EQ(parked->SuspendCount(), 1);  // The child's own suspension, not the handler's.
  EXPECT_NE(parked->ThreadSpecificDataAddress(), 0u);
}

TEST_F(ProcessSnapshotWinChildTest, ExceptionEqualsTheChildsRecord) {
  const auto& expected = child_.report().exception;
  const ExceptionSnapshot* exception = snapshot_.Exception();
  ASSERT_NE(exception, nullptr);
  EXPECT_EQ(exception->ThreadID(), expected.thread_id);
  EXPECT_EQ(exception->ExceptionCode(), expected.code);
  // The child takes an access violation, which carries two parameters.
  EXPECT_EQ(exception->ExceptionCode(), static_cast<uint32_t>(EXCEPTION_ACCESS_VIOLATION));
  EXPECT_EQ(exception->ExceptionFlags(), expected.flags);
  EXPECT_EQ(exception->ExceptionAddress(), expected.address);
  ASSERT_EQ(exception->Codes().size(), expected.parameter_count);
  ASSERT_EQ(exception->Codes().size(), 2u);
  EXPECT_EQ(exception->Codes()[0], expected.parameters[0]);
  EXPECT_EQ(exception->Codes()[1], 0x1234u);
  ASSERT_TRUE(exception->Context()->Is64Bit());
  // The exception context belongs to the faulting thread, so its instruction pointer equals the
  // exception address.
  EXPECT_EQ(exception->Context()->x86_64->rip, expected.address);
  // The faulting thread is among the threads too.
  EXPECT_NE(FindSnapshotThread(snapshot_, expected.thread_id), nullptr);
}

TEST_F(ProcessSnapshotWinChildTest, ModulesEqualTheLoadersList) {
  const auto& report = child_.report();
  // Compared as sets of base and size, so order does not matter.
  std::set<std::pair<uint64_t, uint64_t>> expected, actual;
  for (const auto& module : report.modules)
    expected.emplace(module.base, module.size);
  for (const ModuleSnapshot* module : snapshot_.Modules())
    actual.emplace(module->Address(), module->Size());
  EXPECT_EQ(actual, expected);

  const ModuleSnapshot* test_module = FindModule(snapshot_, module_path_);
  ASSERT_NE(test_module, nullptr);
  uint16_t v[4];
  test_module->FileVersion(&v[0], &v[1], &v[2], &v[3]);
  // Exact versions expected from the test module.
  EXPECT_EQ((std::vector<uint16_t>{v[0], v[1], v[2], v[3]}), (std::vector<uint16_t>{5, 6, 7, 8}));
  test_module->SourceVersion(&v[0], &v[1], &v[2], &v[3]);
  EXPECT_EQ((std::vector<uint16_t>{v[0], v[1], v[2], v[3]}), (std::vector<uint16_t>{7, 6, 5, 4}));
  EXPECT_EQ(test_module->GetModuleType(), ModuleSnapshot::kModuleTypeSharedLibrary);
  EXPECT_EQ(test_module->DebugFileName(), "crash_test_module.pdb");
  UUID uuid;
  uint32_t age;
  test_module->UUIDAndAge(&uuid, &age);
  EXPECT_FALSE(uuid.IsZero());

  // The executable publishes its crash keys and simple annotations.
  const ModuleSnapshot* executable = snapshot_.Modules().front();
  // at() throws when the key is absent, which fails the test.
  EXPECT_EQ(executable->AnnotationsSimpleMap().at("ptype"), "inspected-child");
  bool found_key = false;
  for (const AnnotationSnapshot& annotation : executable->AnnotationObjects()) {
    if (annotation.name != "inspected-key")
      continue;
    found_key = true;
    EXPECT_EQ(annotation.type, 1);
    // Only the first 32 bytes of the child's key value are expected.
    EXPECT_EQ(std::string(annotation.value.begin(), annotation.value.end()),
              std::string(testing_support::kInspectedChildKeyValue, 32));
  }
  EXPECT_TRUE(found_key);
  // Without a version resource or CodeView record (the test executable has neither): zero
  // versions and the module path as debug file name.
  executable->FileVersion(&v[0], &v[1], &v[2], &v[3]);
  // All four parts are zero exactly when their bitwise OR is zero.
  EXPECT_EQ(v[0] | v[1] | v[2] | v[3], 0);
  EXPECT_EQ(executable->GetModuleType(), ModuleSnapshot::kModuleTypeUnknown);
}

TEST_F(ProcessSnapshotWinChildTest, ProcessDataMemoryMapAndHandles) {
  const auto& report = child_.report();
  // The PEB is gathered, and no two extra ranges are the same.
  EXPECT_TRUE(HasExtraMemory(snapshot_, report.peb_address));
  // emplace fails on a repeated pair, so every extra range must be unique in address and size.
  std::set<std::pair<uint64_t, size_t>> ranges;
  for (const MemorySnapshot* memory : snapshot_.ExtraMemory()) {
    EXPECT_NE(memory->Size(), 0u);
    EXPECT_TRUE(ranges.emplace(memory->Address(), memory->Size()).second);
  }
  // The command line is among them, with its bytes.
  std::wstring command_line;
  ProcessInfo info;
  // A fresh read of the still suspended child, so its memory map must match the snapshot's region
  // for region.
  ASSERT_TRUE(info.Initialize(child_.process()));
  const auto& regions = info.MemoryInfo();
  const auto map = snapshot_.MemoryMap();
  ASSERT_EQ(map.size(), regions.size());
  for (size_t i = 0; i < map.size(); ++i) {
    EXPECT_EQ(map[i]->AsMinidumpMemoryInfo().BaseAddress, regions[i].BaseAddress);
    EXPECT_EQ(map[i]->AsMinidumpMemoryInfo().RegionSize, regions[i].RegionSize);
  }
  // The handles as on Windows (under Wine the snapshot lists none).
  testing_support::ScopedWineAnswer windows(false);
  bool found_event = false;
  for (const HandleSnapshot& handle : snapshot_.Handles())
    found_event |= handle.handle == report.event_handle && handle.type_name == "Event";
  EXPECT_TRUE(found_event);

  Timeval now = GetTimeOfDay(), taken, start;
  snapshot_.SnapshotTime(&taken);
  snapshot_.ProcessStartTime(&start);
  EXPECT_LE(taken.tv_sec, now.tv_sec);
  // Process start precedes the snapshot time, which precedes now.
  EXPECT_LE(start.tv_sec, taken.tv_sec);
  EXPECT_TRUE(snapshot_.System()->CPUCount() > 0);

  UUID id;
  snapshot_.ClientID(&id);
  // Initialize reset the client ID, and nothing has set it since.
  EXPECT_TRUE(id.IsZero());
  UUID report_id;
  report_id.data_1 = 0x12345678;
  snapshot_.SetReportID(report_id);
  snapshot_.ReportID(&id);
  EXPECT_EQ(id, report_id);
  // Nothing asks for pointed-to memory: no thread captures any.
  CrashClientOptions options;
  snapshot_.GetCrashClientOptions(&options);
  // No module in this child sets the gather option, so the budget pointer is null and threads
  // gather nothing pointed-to.
  EXPECT_EQ(options.gather_indirect_memory, TriState::kUnset);
  for (const ThreadSnapshot* thread : snapshot_.Threads())
    EXPECT_TRUE(thread->ExtraMemory().size() <= 1u) << thread->ThreadID();  // The TEB only.
}

TEST(ProcessSnapshotWinTest, WithoutExceptionAddressThereIsNoException) {
  testing_support::InspectedChild child;
  ASSERT_TRUE(child.Start({}));
  ScopedProcessSuspend suspend(child.process());
  ProcessSnapshotWin snapshot;
  // An address of 0 means no exception record is read.
  ASSERT_TRUE(snapshot.Initialize(child.process(), ProcessSuspensionState::kSuspended, 0));
  EXPECT_EQ(snapshot.Exception(), nullptr);
  EXPECT_FALSE(snapshot.Threads().empty());
}

TEST(ProcessSnapshotWinTest, UnreadableExceptionInformationFails) {
  testing_support::InspectedChild child;
  ASSERT_TRUE(child.Start({}));
  ScopedProcessSuspend suspend(child.process());
  ProcessSnapshotWin snapshot;
  // Address 0x10 is not readable in the child, so reading the exception record fails and
  // Initialize returns false.
  EXPECT_FALSE(snapshot.Initialize(child.process(), ProcessSuspensionState::kSuspended, 0x10));
}

TEST(ProcessSnapshotWinTest, ClientOptionsSpendTheIndirectMemoryBudget) {
  testing_support::InspectedChild child;
  ASSERT_TRUE(child.Start({L"--gather-indirect=4096", L"--park-thread"}));
  ScopedProcessSuspend suspend(child.process());
  ProcessSnapshotWin snapshot;
  ASSERT_TRUE(snapshot.Initialize(child.process(), ProcessSuspensionState::kSuspended, 0));
  CrashClientOptions options;
  snapshot.GetCrashClientOptions(&options);
  EXPECT_EQ(options.gather_indirect_memory, TriState::kEnabled);
  EXPECT_EQ(options.indirect_memory_cap, 4096u);
  uint64_t pointed_to = 0;
  // Summed over all threads because they share one budget.
  for (const ThreadSnapshot* thread : snapshot.Threads()) {
    for (const MemorySnapshot* memory : thread->ExtraMemory()) {
      // The range at the thread-specific data address is left out; only pointed-to ranges count.
      if (memory->Address() != thread->ThreadSpecificDataAddress())
        pointed_to += memory->Size();
    }
  }
  EXPECT_GT(pointed_to, 0u);
  // The last range taken may pass what was left of the budget.
  EXPECT_LT(pointed_to, 4096u + CaptureMemory::kRangeSize);
}

TEST(ProcessSnapshotWinTest, AnUnreadablePebOrLoaderDataCostsOnlyTheModules) {
  testing_support::InspectedChild child;
  ASSERT_TRUE(child.Start({L"--park-thread"}));
  const uint64_t peb = child.report().peb_address;
  uint64_t loader_data = 0;
  SIZE_T read = 0;
  // Reads the loader data pointer at PEB offset 0x18, the 64-bit kPebLdr offset.
  ASSERT_TRUE(::ReadProcessMemory(child.process(), reinterpret_cast<const void*>(peb + 0x18),
                                  &loader_data, sizeof(loader_data), &read));
  // Each case fails every read touching one structure, sized as the 64-bit traits read it: 64
  // bytes of loader data or 852 bytes of PEB. It expects the error logged for that structure.
  const struct {
    const char* message;
    uint64_t address;
    uint64_t size;
  } cases[] = {
      {"ReadMemory PEB_LDR_DATA", loader_data, 64},
      {"ReadMemory PEB", peb, 852},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    testing_support::RecordingRemoteMemory recording;
    recording.FailReadsTouching(c.address, c.size);
    // Routes the snapshot's remote reads through recording for this case only.
    ScopedRemoteMemoryApiForTesting seam(&recording);
    // Suspended per case and resumed when the case's scope ends.
    ScopedProcessSuspend suspend(child.process());
    testing_support::ScopedLogCapture log;
    ProcessSnapshotWin snapshot;
    ASSERT_TRUE(snapshot.Initialize(child.process(), ProcessSuspensionState::kSuspended, 0));
    EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, c.message));
    // Either failure leaves the module list empty, while the threads, the PEB range and the memory
    // map remain.
    EXPECT_TRUE(snapshot.Modules().empty());
    EXPECT_NE(FindSnapshotThread(snapshot, child.report().parked.id), nullptr);
    // The PEB range is registered before the read that fails, so it is still present.
    EXPECT_TRUE(HasExtraMemory(snapshot, peb));
    EXPECT_FALSE(snapshot.MemoryMap().empty());
  }
}

TEST(ProcessSnapshotWinTest, AProcessThatHasEndedFailsTheSnapshotCleanly) {
  testing_support::InspectedChild child;
  ASSERT_TRUE(child.Start({}));
  // The child has exited, so reading it fails and Initialize returns false.
  child.Terminate();
  ProcessSnapshotWin snapshot;
  EXPECT_FALSE(snapshot.Initialize(child.process(), ProcessSuspensionState::kSuspended, 0));
}

TEST(ProcessSnapshotWinTest, ALoopingLoaderListIsCutWithAMessage) {
  testing_support::InspectedChild child;
  ASSERT_TRUE(child.Start({L"--loop-loader-list"}));
  {
    ScopedProcessSuspend suspend(child.process());
    testing_support::ScopedLogCapture log;
    ProcessSnapshotWin snapshot;
    // The loop is cut rather than failing the snapshot.
    EXPECT_TRUE(snapshot.Initialize(child.process(), ProcessSuspensionState::kSuspended, 0));
    EXPECT_FALSE(snapshot.Threads().empty());
    // The loader walk reports the loop, and the module step reports the repeated base and stops
    // there.
    EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "loops after"));
    EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "module list repeats the image at"));
    // Cutting at the first repeat leaves exactly the modules the child itself lists.
    EXPECT_EQ(snapshot.Modules().size(), child.report().modules.size());
  }
  // Ended after the suspension scope closed, which resumed the child.
  child.Terminate();
}

}  // namespace
}  // namespace snagwell
