#include "crash/util/win/process_info.h"

#include <windows.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "crash/test/probe_child.h"
#include "crash/test/recording_remote_memory.h"
#include "crash/test/scoped_wine_answer.h"
#include "crash/util/win/registration_protocol_win.h"
#include "crash/util/win/wine.h"
#include "testing/process_threads.h"
#include "testing/scoped_log_capture.h"

namespace snagwell {
namespace {

// The modules of `info` against what `child` lists of itself.
void ExpectModulesOfChild(const testing_support::InspectedChild& child, const ProcessInfo& info) {
  std::vector<ProcessInfo::Module> modules;
  ASSERT_TRUE(info.Modules(&modules));
  const auto& reported = child.report().modules;
  ASSERT_EQ(reported.size(), modules.size());
  for (size_t i = 0; i < modules.size(); ++i) {
    EXPECT_EQ(reported[i].base, modules[i].dll_base) << i;
    EXPECT_EQ(reported[i].size, modules[i].size) << i;
    EXPECT_EQ(0, _wcsicmp(reported[i].path.c_str(), modules[i].name.c_str())) << i;
  }
}

// A real second process, read from outside, against what it reports of itself.
class ProcessInfoChildTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(child_.Start({L"plain-argument", L"\"spaced argument\""}));
    ASSERT_TRUE(info_.Initialize(child_.process()));
  }

  testing_support::InspectedChild child_;
  ProcessInfo info_;
};

TEST_F(ProcessInfoChildTest, IdentityCommandLineAndPebMatchTheChild) {
  EXPECT_EQ(child_.report().process_id, info_.ProcessID());
  EXPECT_EQ(::GetCurrentProcessId(), info_.ParentProcessID());
  EXPECT_TRUE(info_.Is64Bit());
  EXPECT_FALSE(info_.IsWow64());
  std::wstring command_line;
  ASSERT_TRUE(info_.CommandLine(&command_line));
  EXPECT_EQ(child_.report().command_line, command_line);
  EXPECT_NE(std::wstring::npos, command_line.find(L"\"spaced argument\""));
  uint64_t peb_address = 0;
  uint64_t peb_size = 0;
  info_.Peb(&peb_address, &peb_size);
  EXPECT_EQ(child_.report().peb_address, peb_address);
  EXPECT_EQ(852u, peb_size);
}

TEST_F(ProcessInfoChildTest, ModulesMatchTheChildsOwnList) {
  ExpectModulesOfChild(child_, info_);
  std::vector<ProcessInfo::Module> modules;
  ASSERT_TRUE(info_.Modules(&modules));
  ASSERT_FALSE(modules.empty());
  // The executable comes first in load order.
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  EXPECT_EQ(0, _wcsicmp(self, modules.front().name.c_str()));
}

TEST_F(ProcessInfoChildTest, MemoryMapMatchesTheChildsOwnWalk) {
  const auto& map = info_.MemoryInfo();
  const auto& reported = child_.report().regions;
  ASSERT_EQ(reported.size(), map.size());
  for (size_t i = 0; i < map.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reported[i].BaseAddress, map[i].BaseAddress);
    EXPECT_EQ(reported[i].AllocationBase, map[i].AllocationBase);
    EXPECT_EQ(reported[i].AllocationProtect, map[i].AllocationProtect);
    EXPECT_EQ(reported[i].RegionSize, map[i].RegionSize);
    EXPECT_EQ(reported[i].State, map[i].State);
    EXPECT_EQ(reported[i].Protect, map[i].Protect);
    EXPECT_EQ(reported[i].Type, map[i].Type);
  }
  // The map is the memory: the marker string lies in a committed, readable range.
  EXPECT_TRUE(
      info_.CheckRangeFullyReadable(CheckedAddressRange(true, child_.report().marker_address, 16)));
}

// The child's event among the handles listed, or null.
const ProcessInfo::Handle* ChildsEvent(const testing_support::InspectedChild& child,
                                       const std::vector<ProcessInfo::Handle>& handles) {
  for (const ProcessInfo::Handle& handle : handles) {
    if (handle.handle == child.report().event_handle)
      return &handle;
  }
  return nullptr;
}

// On Windows the handles come from the system's handle list; under Wine that list is never
// asked for (Wine 8.0's server dies listing a process that has no handle yet, one that is
// starting), so the same child, whose event the list shows, has no handles listed.
TEST_F(ProcessInfoChildTest, TheSystemsHandleListIsAskedForOnlyOnWindows) {
  // Every test runs under Wine: the real answer says so.
  ASSERT_TRUE(GetWineApi().RunningUnderWine());
  EXPECT_TRUE(info_.Handles().empty());
  EXPECT_TRUE(info_.Handles().empty());

  testing_support::ScopedWineAnswer windows(false);
  ProcessInfo on_windows;
  ASSERT_TRUE(on_windows.Initialize(child_.process()));
  const std::vector<ProcessInfo::Handle>& handles = on_windows.Handles();
  const ProcessInfo::Handle* event = ChildsEvent(child_, handles);
  ASSERT_NE(nullptr, event) << handles.size() << " handles";
  EXPECT_EQ(L"Event", event->type_name);
  EXPECT_EQ(static_cast<uint32_t>(EVENT_ALL_ACCESS), event->granted_access);
}

// The warning that handles are left out under Wine comes once per process, not per dump.
TEST_F(ProcessInfoChildTest, LeavingHandlesOutUnderWineIsLoggedOnce) {
  auto warnings = [](const testing_support::ScopedLogCapture& log) {
    int count = 0;
    for (const auto& line : log.captured()) {
      if (line.severity == base::LOGGING_WARNING && line.text.find("handle") != std::string::npos)
        ++count;
    }
    return count;
  };
  {
    // The first call of the process warns; an earlier test may have made it.
    testing_support::ScopedLogCapture log;
    EXPECT_TRUE(info_.Handles().empty());
    EXPECT_LE(warnings(log), 1);
  }
  testing_support::ScopedLogCapture log;
  for (int i = 0; i < 3; ++i) {
    ProcessInfo info;
    ASSERT_TRUE(info.Initialize(child_.process()));
    EXPECT_TRUE(info.Handles().empty());
  }
  EXPECT_EQ(0, warnings(log));
}

TEST(ProcessInfoTest, ALoopingLoaderListIsCutWithAMessage) {
  testing_support::InspectedChild child;
  ASSERT_TRUE(child.Start({L"--loop-loader-list"}));
  testing_support::ScopedLogCapture log;
  ProcessInfo info;
  ASSERT_TRUE(info.Initialize(child.process()));
  std::vector<ProcessInfo::Module> modules;
  ASSERT_TRUE(info.Modules(&modules));
  EXPECT_EQ(ProcessInfo::kMaxModules, modules.size());
  EXPECT_EQ(modules[0].dll_base, modules[child.report().modules.size()].dll_base);
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "module list walk stopped after 16384 entries"));
  child.Terminate();
}

TEST(ProcessInfoTest, ModuleNamesAreReadWithinABudget) {
  testing_support::InspectedChild child;
  // Every entry names 65534 bytes, and the list loops: without a bound on the bytes, the
  // walk would keep kMaxModules copies of the name (a gibibyte).
  ASSERT_TRUE(child.Start({L"--long-module-names", L"--loop-loader-list"}));
  testing_support::ScopedLogCapture log;
  ProcessInfo info;
  ASSERT_TRUE(info.Initialize(child.process()));
  std::vector<ProcessInfo::Module> modules;
  ASSERT_TRUE(info.Modules(&modules));
  ASSERT_EQ(ProcessInfo::kMaxModules, modules.size());
  size_t name_bytes = 0;
  size_t named = 0;
  for (const ProcessInfo::Module& module : modules) {
    if (module.name == L"???")
      continue;
    EXPECT_EQ(std::wstring(32767, L'x'), module.name);
    name_bytes += module.name.size() * sizeof(wchar_t);
    ++named;
  }
  EXPECT_LE(name_bytes, ProcessInfo::kMaxModuleNameBytes);
  EXPECT_EQ(ProcessInfo::kMaxModuleNameBytes / 65534, named);
  // Past the names, the modules are still listed.
  EXPECT_EQ(modules[0].dll_base, modules[child.report().modules.size()].dll_base);
  EXPECT_NE(0u, modules.back().dll_base);
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "module names past"));
  child.Terminate();
}

TEST(ProcessInfoTest, TheLoaderWalkFetchesEachPageOnce) {
  testing_support::InspectedChild child;
  ASSERT_TRUE(child.Start({}));
  testing_support::RecordingRemoteMemory recording;
  ScopedRemoteMemoryApiForTesting seam(&recording);
  ProcessInfo info;
  ASSERT_TRUE(info.Initialize(child.process()));
  ExpectModulesOfChild(child, info);
  // The PEB, the parameters, the loader data, every entry and every name, yet fewer system
  // reads than modules: the entries share a few pages, each fetched once.
  ASSERT_FALSE(recording.reads.empty());
  EXPECT_LT(recording.reads.size(), child.report().modules.size());
  for (const auto& [page, times] : recording.PagesTouchedBySmallReads(SIZE_MAX))
    EXPECT_EQ(1, times) << std::hex << page;
}

TEST(ProcessInfoTest, PagesThatCannotBeFetchedWholeAreReadExactly) {
  testing_support::InspectedChild child;
  ASSERT_TRUE(child.Start({}));
  // Every whole-page fetch fails, as at the edge of readable memory on Windows: each
  // structure and name is then read at its own size.
  testing_support::RecordingRemoteMemory recording;
  recording.fail = [](uint64_t address, size_t size) {
    return address % RemotePageCache::kPageSize == 0 && size % RemotePageCache::kPageSize == 0;
  };
  ScopedRemoteMemoryApiForTesting seam(&recording);
  testing_support::ScopedLogCapture log;
  ProcessInfo info;
  ASSERT_TRUE(info.Initialize(child.process()));
  ExpectModulesOfChild(child, info);
  std::wstring command_line;
  ASSERT_TRUE(info.CommandLine(&command_line));
  EXPECT_EQ(child.report().command_line, command_line);
  EXPECT_FALSE(log.Contains(base::LOGGING_ERROR, "ReadProcessMemory"));
}

// A pointer-sized field of the child's PEB, read directly.
uint64_t ChildPebPointer(const testing_support::InspectedChild& child, size_t offset) {
  uint64_t value = 0;
  SIZE_T read = 0;
  EXPECT_TRUE(::ReadProcessMemory(
      child.process(), reinterpret_cast<const void*>(child.report().peb_address + offset), &value,
      sizeof(value), &read));
  return value;
}

TEST(ProcessInfoTest, UnreadableParametersOrLoaderDataLeaveOnlyThemEmpty) {
  testing_support::InspectedChild child;
  ASSERT_TRUE(child.Start({}));
  // What the PEB points to is the process's own memory; a damaged pointer there must not
  // cost the identity, the memory map or what else can be read.
  const struct {
    const char* what;
    size_t peb_offset;  // Of the pointer to the structure made unreadable; -1: the PEB.
    size_t size;
    bool command_line_read;
    bool modules_read;
  } cases[] = {
      {"PEB_LDR_DATA", 0x18, 64, true, false},
      {"RTL_USER_PROCESS_PARAMETERS", 0x20, 1012, false, true},
      {"PEB", SIZE_MAX, 852, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::RecordingRemoteMemory recording;
    recording.FailReadsTouching(c.peb_offset == SIZE_MAX ? child.report().peb_address
                                                         : ChildPebPointer(child, c.peb_offset),
                                c.size);
    ScopedRemoteMemoryApiForTesting seam(&recording);
    testing_support::ScopedLogCapture log;
    ProcessInfo info;
    ASSERT_TRUE(info.Initialize(child.process()));
    EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, std::string("ReadProcessMemory ") + c.what));
    EXPECT_EQ(child.report().process_id, info.ProcessID());
    EXPECT_FALSE(info.MemoryInfo().empty());
    std::wstring command_line;
    ASSERT_TRUE(info.CommandLine(&command_line));
    EXPECT_EQ(c.command_line_read ? child.report().command_line : L"", command_line);
    std::vector<ProcessInfo::Module> modules;
    ASSERT_TRUE(info.Modules(&modules));
    if (c.modules_read)
      ExpectModulesOfChild(child, info);
    else
      EXPECT_TRUE(modules.empty());
  }
}

TEST(ProcessInfoTest, SuspendAndResumeAProcess) {
  testing_support::InspectedChild child;
  ASSERT_TRUE(child.Start({}));
  {
    ScopedProcessSuspend suspend(child.process());
    EXPECT_TRUE(suspend.is_suspended());
  }
  // Resumed: the child still answers to its release and ends normally.
}

// Ended in place of being resumed: the child ends with the code given, and none of its threads
// runs again (its main thread, asked to end it with a code of its own while it is suspended,
// never does); nothing tries to resume it.
TEST(ProcessInfoTest, ASuspendedProcessEndedInsteadOfResumedNeverRunsAgain) {
  const testing_support::ChildExitSignal main_thread_exits;
  testing_support::InspectedChild child;
  ASSERT_TRUE(child.Start({main_thread_exits.argument()}));
  testing_support::ScopedLogCapture log;
  {
    ScopedProcessSuspend suspend(child.process());
    ASSERT_TRUE(suspend.is_suspended());
    main_thread_exits.Set();
    EXPECT_TRUE(suspend.Terminate(0xE0000001));
  }
  EXPECT_EQ(0xE0000001u, testing_support::EndedWith(child.process()));
  EXPECT_TRUE(log.captured().empty()) << log.captured()[0].text;
}

// A crashed client held from its crash on: every thread but the crashing one is suspended, so
// that its main thread, asked to end the process with a code of its own, never does; the
// crashing thread stays free. Taken over by a suspension, every thread is then suspended once,
// as a plain suspension leaves them, and the process is ended with the code given.
TEST(CrashedClientHoldTest, HoldsEveryThreadButTheCrashingOneUntilTakenOver) {
  const testing_support::ChildExitSignal main_thread_exits;
  testing_support::InspectedChild child;
  ASSERT_TRUE(child.Start({L"--raise-exception", L"--threads=3", main_thread_exits.argument()}));
  const uint32_t crashing = child.report().exception.thread_id;
  testing_support::ScopedLogCapture log;
  CrashedClientHold hold =
      CrashedClientHold::Take(child.process(), child.report().exception.information_address);
  ASSERT_TRUE(hold.held());
  main_thread_exits.Set();
  std::map<uint64_t, DWORD> counts =
      testing_support::SuspendCountsOf(::GetProcessId(child.process()));
  ASSERT_GE(counts.size(), 5u);  // The main, crashing and idle threads at least.
  for (const auto& [id, count] : counts)
    EXPECT_EQ(id == crashing ? 0u : 1u, count) << "thread " << id;
  EXPECT_EQ(STILL_ACTIVE, [&] {
    DWORD code = 0;
    ::GetExitCodeProcess(child.process(), &code);
    return code;
  }());
  {
    ScopedProcessSuspend suspend(child.process(), std::move(hold));
    ASSERT_TRUE(suspend.is_suspended());
    counts = testing_support::SuspendCountsOf(::GetProcessId(child.process()));
    for (const auto& [id, count] : counts)
      EXPECT_EQ(1u, count) << "thread " << id;
    EXPECT_TRUE(suspend.Terminate(0xE0000001));
  }
  EXPECT_EQ(0xE0000001u, testing_support::EndedWith(child.process()));
  EXPECT_TRUE(log.captured().empty()) << log.captured()[0].text;
}

// A crash record that cannot be read, or that names no thread of the client (none at all, or
// one of another process: this test's own), holds nothing: no thread of the client is left
// suspended, and why is logged once.
TEST(CrashedClientHoldTest, AClientWhoseCrashingThreadCannotBeNamedIsNotHeld) {
  testing_support::InspectedChild child;
  ASSERT_TRUE(child.Start({L"--threads=2"}));
  void* page =
      ::VirtualAllocEx(child.process(), nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  ASSERT_TRUE(page);
  const uint64_t record_address = reinterpret_cast<uintptr_t>(page);
  struct Case {
    const char* what;
    uint64_t address;
    uint32_t thread_id;  // Written into the record at `address`, when it is the page.
    const char* message;
  } cases[] = {
      {"no record", 0, 0, "cannot be read"},
      {"an unreadable record", 0x10, 0, "cannot be read"},
      {"a thread that does not exist", record_address, 0xFFFFFFF0, "OpenThread"},
      {"a thread of another process", record_address, ::GetCurrentThreadId(), "of process"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.address == record_address) {
      const ExceptionInformationRecord record = {0, c.thread_id};
      ASSERT_TRUE(::WriteProcessMemory(child.process(), page, &record, sizeof(record), nullptr));
    }
    testing_support::ScopedLogCapture log;
    const CrashedClientHold hold = CrashedClientHold::Take(child.process(), c.address);
    EXPECT_FALSE(hold.held());
    for (const auto& [id, count] :
         testing_support::SuspendCountsOf(::GetProcessId(child.process())))
      EXPECT_EQ(0u, count) << "thread " << id;
    ASSERT_EQ(1u, log.captured().size());
    EXPECT_NE(std::string::npos, log.captured()[0].text.find(c.message)) << log.captured()[0].text;
    EXPECT_NE(std::string::npos,
              log.captured()[0].text.find("the client is not held before its capture"));
  }
}

MEMORY_BASIC_INFORMATION64 Region(uint64_t base, uint64_t size, DWORD state, DWORD protect) {
  MEMORY_BASIC_INFORMATION64 region = {};
  region.BaseAddress = base;
  region.AllocationBase = base;
  region.RegionSize = size;
  region.State = state;
  region.Protect = protect;
  return region;
}

AlignedVector<MEMORY_BASIC_INFORMATION64> Map(
    std::initializer_list<MEMORY_BASIC_INFORMATION64> regions) {
  return AlignedVector<MEMORY_BASIC_INFORMATION64>(regions);
}

TEST(ProcessInfoReadableRangesTest, ClipsMergesAndSplits) {
  struct Case {
    const char* what;
    AlignedVector<MEMORY_BASIC_INFORMATION64> map;
    uint64_t base;
    uint64_t size;
    std::vector<std::pair<uint64_t, uint64_t>> expected;
  };
  const Case cases[] = {
      {"half committed, half free: one clipped range",
       Map({Region(0x1000, 0x1000, MEM_COMMIT, PAGE_READWRITE),
            Region(0x2000, 0x1000, MEM_FREE, PAGE_NOACCESS)}),
       0x1800,
       0x1000,
       {{0x1800, 0x800}}},
      {"two adjacent committed regions merge",
       Map({Region(0x1000, 0x1000, MEM_COMMIT, PAGE_READONLY),
            Region(0x2000, 0x1000, MEM_COMMIT, PAGE_READWRITE)}),
       0x1000,
       0x2000,
       {{0x1000, 0x2000}}},
      {"a guard page splits the range",
       Map({Region(0x1000, 0x1000, MEM_COMMIT, PAGE_READWRITE),
            Region(0x2000, 0x1000, MEM_COMMIT, PAGE_READWRITE | PAGE_GUARD),
            Region(0x3000, 0x1000, MEM_COMMIT, PAGE_READWRITE)}),
       0x1000,
       0x3000,
       {{0x1000, 0x1000}, {0x3000, 0x1000}}},
      {"reserved and no-access regions are unreadable",
       Map({Region(0x1000, 0x1000, MEM_RESERVE, PAGE_READWRITE),
            Region(0x2000, 0x1000, MEM_COMMIT, PAGE_NOACCESS)}),
       0x1000,
       0x2000,
       {}},
      {"outside the map",
       Map({Region(0x1000, 0x1000, MEM_COMMIT, PAGE_READWRITE)}),
       0x8000,
       0x100,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<CheckedAddressRange> ranges =
        GetReadableRangesOfMemoryMap(CheckedAddressRange(true, c.base, c.size), c.map);
    ASSERT_EQ(c.expected.size(), ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i) {
      EXPECT_EQ(c.expected[i].first, ranges[i].Base());
      EXPECT_EQ(c.expected[i].second, ranges[i].Size());
    }
  }
}

TEST(ProcessInfoTest, CheckRangeFullyReadableNamesWhatIsMissing) {
  ProcessInfo info;
  ASSERT_TRUE(info.Initialize(::GetCurrentProcess()));
  void* page = ::VirtualAlloc(nullptr, 0x2000, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_TRUE(::VirtualAlloc(page, 0x1000, MEM_COMMIT, PAGE_READWRITE));
  ProcessInfo after;
  ASSERT_TRUE(after.Initialize(::GetCurrentProcess()));
  const uint64_t base = reinterpret_cast<uintptr_t>(page);
  testing_support::ScopedLogCapture log;
  EXPECT_TRUE(after.CheckRangeFullyReadable(CheckedAddressRange(true, base, 0x1000)));
  EXPECT_FALSE(after.CheckRangeFullyReadable(CheckedAddressRange(true, base + 0x800, 0x1000)));
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "partially unreadable"));
  EXPECT_FALSE(after.CheckRangeFullyReadable(CheckedAddressRange(true, base + 0x1000, 0x100)));
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "fully unreadable"));
  ::VirtualFree(page, 0, MEM_RELEASE);
}

}  // namespace
}  // namespace snagwell
