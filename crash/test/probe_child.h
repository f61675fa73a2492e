// InspectedChild: starts the running test executable again as a second process that the
// crash library's tests read from outside, and reads back what that child reports about
// itself from inside (its command line, PEB address, modules as EnumProcessModules lists
// them, memory map as VirtualQuery walks it, an event handle it holds, a marker string's
// address). The child also installs the crash keys, sets a few and fills a simple string
// dictionary published through its library-info record, and optionally loads a library,
// parks a named thread that it holds suspended (--park-thread), takes a real access
// violation on a thread of its own (--raise-exception) and asks for pointed-to memory
// (--gather-indirect=<cap>), starts idle threads with 64 KiB stacks (--threads=<n>), turns
// off its crash capture (--capture-disabled), ends itself with kInspectedChildOwnExitCode
// through ExitProcess once the named event is set (--exit-on=<event>), as a main thread
// returning from main would while another thread crashed, and damages its loader list after
// reporting: a loop (--loop-loader-list), 65534-byte names (--long-module-names).
//
//   testing_support::InspectedChild child;
//   ASSERT_TRUE(child.Start({L"--load=C:\\...\\crash_test_module.dll"}));
//   snagwell::ProcessInfo info;
//   ASSERT_TRUE(info.Initialize(child.process()));
//   EXPECT_EQ(child.report().command_line, ...);
//
// Any executable that includes this header acts out the child when started with
// "--snagwell-test-child": before gtest runs, it reports and then waits to be released.
// Test-only.

#ifndef CRASH_TEST_PROBE_CHILD_H_
#define CRASH_TEST_PROBE_CHILD_H_

#include <windows.h>
#include <psapi.h>
#include <shellapi.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/crash_key.h"
#include "base/process/launch.h"
#include "crash/client/crash_key_implementation.h"
#include "crash/client/simple_string_dictionary.h"
#include "crash/client/snagwell_info.h"

namespace testing_support {

inline constexpr wchar_t kInspectedChildSwitch[] = L"--snagwell-test-child";
inline constexpr char kInspectedChildMarker[] = "snagwell inspected child marker";
inline constexpr char kInspectedChildKeyValue[] = "0123456789abcdef0123456789abcdefOVERFLOW";
// The code of a child that ends itself on "--exit-on".
inline constexpr DWORD kInspectedChildOwnExitCode = 0x55;

struct InspectedChildReport {
  struct Module {
    uint64_t base = 0;
    uint64_t size = 0;
    std::wstring path;
  };
  uint32_t process_id = 0;
  std::wstring command_line;
  uint64_t peb_address = 0;
  std::vector<Module> modules;
  std::vector<MEMORY_BASIC_INFORMATION64> regions;
  uint32_t event_handle = 0;
  uint64_t marker_address = 0;
  // "--park-thread": the parked thread, its stack [stack_limit, stack_base) and the
  // registers the child read with GetThreadContext while holding it suspended.
  struct Parked {
    uint32_t id = 0;
    uint64_t stack_limit = 0;
    uint64_t stack_base = 0;
    uint64_t rip = 0, rsp = 0, rbp = 0, rbx = 0, rsi = 0, rdi = 0, r12 = 0, r15 = 0;
    uint32_t eflags = 0;
  } parked;
  // "--raise-exception": the crash client's 12-byte record and the exception's fields.
  struct Exception {
    uint64_t information_address = 0;
    uint32_t thread_id = 0;
    uint32_t code = 0;
    uint32_t flags = 0;
    uint64_t address = 0;
    uint32_t parameter_count = 0;
    uint64_t parameters[2] = {};
  } exception;
};

namespace inspected_child_internal {

// What the child reports lives in static storage, written without allocating after the
// memory walk, so that the map the parent reads equals the one the child walked.
inline char g_report[1 << 20];
inline MEMORY_BASIC_INFORMATION g_regions[16384];
inline const char* volatile g_marker = kInspectedChildMarker;

inline std::wstring SwitchValue(wchar_t** argv, int argc, const wchar_t* name) {
  const size_t length = wcslen(name);
  for (int i = 1; i < argc; ++i) {
    if (wcsncmp(argv[i], name, length) == 0 && argv[i][length] == L'=')
      return argv[i] + length + 1;
  }
  return std::wstring();
}

inline void AppendLine(size_t* used, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int written = vsnprintf(g_report + *used, sizeof(g_report) - *used, format, args);
  va_end(args);
  if (written > 0)
    *used += static_cast<size_t>(written);
}

inline std::string Utf8(const std::wstring& wide) {
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string text(size > 0 ? size - 1 : 0, '\0');
  if (size > 1)
    ::WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, text.data(), size, nullptr, nullptr);
  return text;
}

// "--park-thread": a thread that names itself, records its stack bounds from its TEB and
// parks; the child then suspends it and reports the registers its own GetThreadContext reads.
struct ParkedThread {
  HANDLE parked = nullptr;
  uint64_t stack_limit = 0;
  uint64_t stack_base = 0;
};
inline ParkedThread g_parked;

inline DWORD WINAPI ParkedThreadMain(void*) {
  using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, const wchar_t*);
  const auto set_description =
      reinterpret_cast<SetThreadDescriptionFunction>(reinterpret_cast<void*>(
          ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description)
    set_description(::GetCurrentThread(), L"parked th\u00e9read");
  const NT_TIB* tib;
  asm("movq %%gs:0x30, %0" : "=r"(tib));
  g_parked.stack_limit = reinterpret_cast<uintptr_t>(tib->StackLimit);
  g_parked.stack_base = reinterpret_cast<uintptr_t>(tib->StackBase);
  ::SetEvent(g_parked.parked);
  for (;;)
    ::Sleep(INFINITE);
}

// "--raise-exception": a thread writes to an unmapped address; the vectored handler records
// the crash the way a crash client does (the EXCEPTION_POINTERS address and the thread ID,
// 12 bytes) and the record's fields, then holds the thread so that its state stays valid.
#pragma pack(push, 4)
struct ExceptionInformation {
  uint64_t exception_pointers;
  uint32_t thread_id;
};
#pragma pack(pop)
inline ExceptionInformation g_exception_information;
inline EXCEPTION_RECORD g_exception_record;
inline HANDLE g_exception_taken = nullptr;
inline constexpr uintptr_t kFaultAddress = 0x1234;

inline LONG CALLBACK RecordException(EXCEPTION_POINTERS* pointers) {
  g_exception_record = *pointers->ExceptionRecord;
  g_exception_information.exception_pointers = reinterpret_cast<uintptr_t>(pointers);
  g_exception_information.thread_id = ::GetCurrentThreadId();
  ::SetEvent(g_exception_taken);
  for (;;)
    ::Sleep(INFINITE);
}

inline DWORD WINAPI FaultingThreadMain(void*) {
  *reinterpret_cast<volatile int*>(kFaultAddress) = 1;
  return 0;
}

inline DWORD WINAPI IdleThreadMain(void*) {
  for (;;)
    ::Sleep(INFINITE);
}

inline bool RunAsInspectedChildIfAsked() {
  const wchar_t* line = ::GetCommandLineW();
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(line, &argc);
  bool asked = false;
  for (int i = 1; argv && i < argc; ++i)
    asked |= wcscmp(argv[i], kInspectedChildSwitch) == 0;
  if (!asked)
    return false;

  const std::wstring load = SwitchValue(argv, argc, L"--load");
  if (!load.empty() && !::LoadLibraryW(load.c_str()))
    ::ExitProcess(91);

  // Crash keys and simple annotations that the parent reads through the library-info
  // record.
  snagwell::InitializeCrashKeys();
  static base::CrashKey key = base::AllocateCrashKey("inspected-key", 32);
  base::SetCrashKeyValue(key, kInspectedChildKeyValue);
  static base::CrashKey cleared = base::AllocateCrashKey("inspected-cleared", 64);
  base::SetCrashKeyValue(cleared, "gone");
  base::ClearCrashKeyValue(cleared);
  snagwell::SetSwitchesFromCommandLine(base::CommandLine::FromString(line), nullptr);
  static snagwell::SimpleStringDictionary dictionary;
  dictionary.SetKeyValue("ptype", "inspected-child");
  snagwell::GetSnagwellInfo()->simple_annotations = reinterpret_cast<uintptr_t>(&dictionary);

  // With "--loop-loader-list" the loader's module list is bent into a loop that never
  // reaches its recorded last entry (the child is then ended with Terminate()).
  bool loop_loader_list = false;
  // With "--long-module-names" every entry of that list names one 65534-byte path.
  bool long_module_names = false;
  for (int i = 1; i < argc; ++i) {
    loop_loader_list |= wcscmp(argv[i], L"--loop-loader-list") == 0;
    long_module_names |= wcscmp(argv[i], L"--long-module-names") == 0;
  }

  // With "--gather-indirect=<cap>" the child asks for pointed-to memory within <cap> bytes.
  const std::wstring gather = SwitchValue(argv, argc, L"--gather-indirect");
  if (!gather.empty()) {
    snagwell::GetSnagwellInfo()->gather_indirect_memory = 1;
    snagwell::GetSnagwellInfo()->indirect_memory_cap =
        static_cast<uint32_t>(wcstoul(gather.c_str(), nullptr, 10));
  }
  bool park_thread = false;
  bool raise_exception = false;
  for (int i = 1; i < argc; ++i) {
    park_thread |= wcscmp(argv[i], L"--park-thread") == 0;
    raise_exception |= wcscmp(argv[i], L"--raise-exception") == 0;
    if (wcscmp(argv[i], L"--capture-disabled") == 0)
      snagwell::GetSnagwellInfo()->capture_on_crash =
          static_cast<uint8_t>(snagwell::TriState::kDisabled);
  }
  // "--threads=<n>": n more threads, each with a 64 KiB stack, waiting forever.
  const std::wstring extra_threads = SwitchValue(argv, argc, L"--threads");
  for (unsigned long i = 0, n = wcstoul(extra_threads.c_str(), nullptr, 10); i < n; ++i) {
    if (!::CreateThread(nullptr, 64 * 1024, &IdleThreadMain, nullptr,
                        STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr)) {
      ::ExitProcess(96);
    }
  }
  HANDLE parked_thread = nullptr;
  DWORD parked_id = 0;
  alignas(16) static CONTEXT parked_context;
  if (park_thread) {
    g_parked.parked = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    parked_thread = ::CreateThread(nullptr, 0, &ParkedThreadMain, nullptr, 0, &parked_id);
    if (!parked_thread || ::WaitForSingleObject(g_parked.parked, 20000) != WAIT_OBJECT_0 ||
        ::SuspendThread(parked_thread) != 0) {
      ::ExitProcess(93);
    }
    parked_context.ContextFlags = CONTEXT_AMD64 | CONTEXT_CONTROL | CONTEXT_INTEGER |
                                  CONTEXT_SEGMENTS | CONTEXT_FLOATING_POINT;
    if (!::GetThreadContext(parked_thread, &parked_context))
      ::ExitProcess(94);
  }
  if (raise_exception) {
    g_exception_taken = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::AddVectoredExceptionHandler(1, &RecordException);
    if (!::CreateThread(nullptr, 0, &FaultingThreadMain, nullptr, 0, nullptr) ||
        ::WaitForSingleObject(g_exception_taken, 20000) != WAIT_OBJECT_0) {
      ::ExitProcess(95);
    }
  }
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE ready =
      ::OpenEventW(EVENT_MODIFY_STATE, FALSE, SwitchValue(argv, argc, L"--ready").c_str());
  HANDLE release = ::OpenEventW(SYNCHRONIZE, FALSE, SwitchValue(argv, argc, L"--release").c_str());
  HANDLE report = ::CreateFileW(SwitchValue(argv, argc, L"--report").c_str(), GENERIC_WRITE, 0,
                                nullptr, CREATE_ALWAYS, 0, nullptr);
  if (!event || !ready || !release || report == INVALID_HANDLE_VALUE)
    ::ExitProcess(92);
  // Opened before the memory walk, like everything that may allocate.
  const DWORD parent_id = wcstoul(SwitchValue(argv, argc, L"--parent").c_str(), nullptr, 10);
  HANDLE parent = parent_id ? ::OpenProcess(SYNCHRONIZE, FALSE, parent_id) : nullptr;
  const std::wstring exit_on = SwitchValue(argv, argc, L"--exit-on");
  HANDLE exit_event = exit_on.empty() ? nullptr : ::OpenEventW(SYNCHRONIZE, FALSE, exit_on.c_str());
  if (!exit_on.empty() && !exit_event)
    ::ExitProcess(97);

  size_t used = 0;
  AppendLine(&used, "pid=%lu\n", ::GetCurrentProcessId());
  AppendLine(&used, "command_line=%s\n", Utf8(line).c_str());
  const uint8_t* teb;
  asm("movq %%gs:0x30, %0" : "=r"(teb));
  AppendLine(&used, "peb=%llx\n",
             static_cast<unsigned long long>(*reinterpret_cast<const uint64_t*>(teb + 0x60)));
  AppendLine(&used, "event=%llx\n",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(event)));
  AppendLine(&used, "marker=%llx\n",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(g_marker)));
  if (park_thread) {
    const CONTEXT& c = parked_context;
    AppendLine(&used, "parked=%lx|%llx|%llx|%llx|%llx|%llx|%llx|%llx|%llx|%llx|%llx|%lx\n",
               parked_id, static_cast<unsigned long long>(g_parked.stack_limit),
               static_cast<unsigned long long>(g_parked.stack_base), c.Rip, c.Rsp, c.Rbp, c.Rbx,
               c.Rsi, c.Rdi, c.R12, c.R15, c.EFlags);
  }
  if (raise_exception) {
    const EXCEPTION_RECORD& r = g_exception_record;
    AppendLine(
        &used, "exception=%llx|%lx|%lx|%lx|%llx|%lu|%llx|%llx\n",
        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&g_exception_information)),
        g_exception_information.thread_id, r.ExceptionCode, r.ExceptionFlags,
        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(r.ExceptionAddress)),
        r.NumberParameters, static_cast<unsigned long long>(r.ExceptionInformation[0]),
        static_cast<unsigned long long>(r.ExceptionInformation[1]));
  }
  HMODULE modules[1024];
  DWORD needed = 0;
  ::EnumProcessModules(::GetCurrentProcess(), modules, sizeof(modules), &needed);
  for (DWORD i = 0; i < needed / sizeof(HMODULE) && i < 1024; ++i) {
    MODULEINFO info = {};
    wchar_t path[MAX_PATH * 2] = {};
    ::GetModuleInformation(::GetCurrentProcess(), modules[i], &info, sizeof(info));
    ::GetModuleFileNameExW(::GetCurrentProcess(), modules[i], path, MAX_PATH * 2);
    AppendLine(&used, "module=%llx|%lx|%s\n",
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(info.lpBaseOfDll)),
               info.SizeOfImage, Utf8(path).c_str());
  }

  if (long_module_names) {
    const uint8_t* peb = *reinterpret_cast<uint8_t* const*>(teb + 0x60);
    auto* loader_data = *reinterpret_cast<uint8_t* const*>(peb + 0x18);
    auto* head = reinterpret_cast<LIST_ENTRY*>(loader_data + 0x10);
    static wchar_t long_name[32767];
    for (wchar_t& unit : long_name)
      unit = L'x';
    struct CountedString {  // The entry's FullDllName.
      uint16_t length;
      uint16_t capacity;
      uint32_t padding;
      wchar_t* buffer;
    };
    for (LIST_ENTRY* link = head->Flink; link != head; link = link->Flink) {
      auto* name = reinterpret_cast<CountedString*>(reinterpret_cast<uint8_t*>(link) + 0x48);
      name->length = name->capacity = sizeof(long_name);
      name->buffer = long_name;
    }
  }
  if (loop_loader_list) {
    const uint8_t* peb = *reinterpret_cast<uint8_t* const*>(teb + 0x60);
    auto* loader_data = *reinterpret_cast<uint8_t* const*>(peb + 0x18);
    auto* head = reinterpret_cast<LIST_ENTRY*>(loader_data + 0x10);
    static LIST_ENTRY never_reached;
    head->Blink->Flink = head->Flink;
    head->Blink = &never_reached;
  }

  // The memory walk comes last and the report is formatted into static storage after it.
  size_t count = 0;
  uintptr_t address = 0;
  while (count < 16384 && ::VirtualQuery(reinterpret_cast<void*>(address), &g_regions[count],
                                         sizeof(g_regions[0]))) {
    const uintptr_t next =
        reinterpret_cast<uintptr_t>(g_regions[count].BaseAddress) + g_regions[count].RegionSize;
    ++count;
    if (next <= address)
      break;
    address = next;
  }
  for (size_t i = 0; i < count; ++i) {
    const MEMORY_BASIC_INFORMATION& r = g_regions[i];
    AppendLine(&used, "region=%llx|%llx|%lx|%llx|%lx|%lx|%lx\n",
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(r.BaseAddress)),
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(r.AllocationBase)),
               r.AllocationProtect, static_cast<unsigned long long>(r.RegionSize), r.State,
               r.Protect, r.Type);
  }
  DWORD written = 0;
  ::WriteFile(report, g_report, static_cast<DWORD>(used), &written, nullptr);
  ::CloseHandle(report);
  ::SetEvent(ready);
  // The parent reads this process for as long as it needs (a looping loader list takes it
  // 32768 reads, which a loaded machine makes minutes), so the child waits for its release
  // or for the end of the parent, whichever comes first, and for nothing else: a clock here
  // would end the child in the middle of a slow read. Without a handle of the parent, a
  // generous deadline keeps an orphan from waiting forever.
  if (parent) {
    HANDLE waits[] = {release, parent, exit_event};
    if (::WaitForMultipleObjects(exit_event ? 3 : 2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 2)
      ::ExitProcess(kInspectedChildOwnExitCode);
  } else {
    ::WaitForSingleObject(release, 600000);
  }
  // A held or suspended thread could stall the orderly exit.
  if (park_thread || raise_exception || !extra_threads.empty())
    ::TerminateProcess(::GetCurrentProcess(), 0);
  ::ExitProcess(0);
  return true;
}

// Runs once per process, before main, in every executable that includes this header.
[[maybe_unused]] inline const bool g_is_inspected_child = RunAsInspectedChildIfAsked();

}  // namespace inspected_child_internal

// A named manual-reset event, unique in the prefix, that ends a child started with its
// argument() (ExitProcess(kInspectedChildOwnExitCode) on the child's main thread) once Set.
class ChildExitSignal {
 public:
  ChildExitSignal()
      : name_(L"snagwell_child_exit_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
              std::to_wstring(++counter_)),
        event_(::CreateEventW(nullptr, TRUE, FALSE, name_.c_str())) {}
  ChildExitSignal(const ChildExitSignal&) = delete;
  ChildExitSignal& operator=(const ChildExitSignal&) = delete;
  ~ChildExitSignal() { ::CloseHandle(event_); }

  std::wstring argument() const { return L"--exit-on=" + name_; }
  void Set() const { ::SetEvent(event_); }

 private:
  static inline int counter_ = 0;
  std::wstring name_;
  HANDLE event_;
};

// The code `process` ended with, once it ended (waited for up to 20 s); STILL_ACTIVE when it
// runs on.
inline DWORD EndedWith(HANDLE process) {
  DWORD code = STILL_ACTIVE;
  if (::WaitForSingleObject(process, 20000) == WAIT_OBJECT_0)
    ::GetExitCodeProcess(process, &code);
  return code;
}

// The parent's side: starts the child, waits for its report and releases it at the end.
class InspectedChild {
 public:
  InspectedChild() = default;
  InspectedChild(const InspectedChild&) = delete;
  InspectedChild& operator=(const InspectedChild&) = delete;
  ~InspectedChild() {
    if (release_)
      ::SetEvent(release_);
    if (process_.hProcess) {
      if (::WaitForSingleObject(process_.hProcess, 20000) != WAIT_OBJECT_0)
        ::TerminateProcess(process_.hProcess, 1);
      ::CloseHandle(process_.hProcess);
      ::CloseHandle(process_.hThread);
    }
    if (ready_)
      ::CloseHandle(ready_);
    if (release_)
      ::CloseHandle(release_);
    if (!report_path_.empty())
      ::DeleteFileW(report_path_.c_str());
  }

  // Starts the child with `extra_arguments` (already quoted where needed) and waits up to
  // 30 s for its report.
  bool Start(const std::vector<std::wstring>& extra_arguments) {
    static int counter = 0;
    const std::wstring unique =
        std::to_wstring(::GetCurrentProcessId()) + L"_" + std::to_wstring(++counter);
    const std::wstring ready_name = L"snagwell_child_ready_" + unique;
    const std::wstring release_name = L"snagwell_child_release_" + unique;
    ready_ = ::CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str());
    release_ = ::CreateEventW(nullptr, TRUE, FALSE, release_name.c_str());
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    report_path_ = std::wstring(temp) + L"snagwell_child_" + unique + L".txt";
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" " + kInspectedChildSwitch +
                           L" --ready=" + ready_name + L" --release=" + release_name +
                           L" --parent=" + std::to_wstring(::GetCurrentProcessId()) +
                           L" \"--report=" + report_path_ + L"\"";
    for (const std::wstring& argument : extra_arguments)
      command += L" " + argument;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    if (!base::CreateProcessRetryingStartupFailure([&] {
          return ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                  nullptr, &startup, &process_) != FALSE;
        })) {
      return false;
    }
    HANDLE waits[] = {ready_, process_.hProcess};
    if (::WaitForMultipleObjects(2, waits, FALSE, 30000) != WAIT_OBJECT_0)
      return false;
    return ReadReport();
  }

  // Ends the child at once, for a child that can no longer end by itself.
  void Terminate() {
    if (process_.hProcess) {
      ::TerminateProcess(process_.hProcess, 0);
      ::WaitForSingleObject(process_.hProcess, 20000);
    }
  }

  HANDLE process() const { return process_.hProcess; }
  const InspectedChildReport& report() const { return report_; }

 private:
  bool ReadReport() {
    HANDLE file = ::CreateFileW(report_path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
      return false;
    std::string text(1 << 20, '\0');
    DWORD read = 0;
    ::ReadFile(file, text.data(), static_cast<DWORD>(text.size()), &read, nullptr);
    ::CloseHandle(file);
    text.resize(read);
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos)
        end = text.size();
      const std::string line = text.substr(start, end - start);
      start = end + 1;
      const size_t equals = line.find('=');
      if (equals == std::string::npos)
        continue;
      const std::string key = line.substr(0, equals);
      const std::string value = line.substr(equals + 1);
      if (key == "pid") {
        report_.process_id = static_cast<uint32_t>(strtoul(value.c_str(), nullptr, 10));
      } else if (key == "command_line") {
        report_.command_line = Wide(value);
      } else if (key == "peb") {
        report_.peb_address = strtoull(value.c_str(), nullptr, 16);
      } else if (key == "event") {
        report_.event_handle = static_cast<uint32_t>(strtoull(value.c_str(), nullptr, 16));
      } else if (key == "marker") {
        report_.marker_address = strtoull(value.c_str(), nullptr, 16);
      } else if (key == "parked") {
        InspectedChildReport::Parked& p = report_.parked;
        char* rest = const_cast<char*>(value.c_str());
        p.id = static_cast<uint32_t>(strtoul(rest, &rest, 16));
        uint64_t* fields[] = {&p.stack_limit, &p.stack_base, &p.rip, &p.rsp, &p.rbp,
                              &p.rbx,         &p.rsi,        &p.rdi, &p.r12, &p.r15};
        for (uint64_t* field : fields)
          *field = strtoull(rest + 1, &rest, 16);
        p.eflags = static_cast<uint32_t>(strtoul(rest + 1, &rest, 16));
      } else if (key == "exception") {
        InspectedChildReport::Exception& e = report_.exception;
        char* rest = const_cast<char*>(value.c_str());
        e.information_address = strtoull(rest, &rest, 16);
        e.thread_id = static_cast<uint32_t>(strtoul(rest + 1, &rest, 16));
        e.code = static_cast<uint32_t>(strtoul(rest + 1, &rest, 16));
        e.flags = static_cast<uint32_t>(strtoul(rest + 1, &rest, 16));
        e.address = strtoull(rest + 1, &rest, 16);
        e.parameter_count = static_cast<uint32_t>(strtoul(rest + 1, &rest, 10));
        e.parameters[0] = strtoull(rest + 1, &rest, 16);
        e.parameters[1] = strtoull(rest + 1, &rest, 16);
      } else if (key == "module") {
        InspectedChildReport::Module module;
        char* rest = nullptr;
        module.base = strtoull(value.c_str(), &rest, 16);
        module.size = strtoull(rest + 1, &rest, 16);
        module.path = Wide(rest + 1);
        report_.modules.push_back(module);
      } else if (key == "region") {
        MEMORY_BASIC_INFORMATION64 region = {};
        char* rest = const_cast<char*>(value.c_str());
        region.BaseAddress = strtoull(rest, &rest, 16);
        region.AllocationBase = strtoull(rest + 1, &rest, 16);
        region.AllocationProtect = static_cast<DWORD>(strtoul(rest + 1, &rest, 16));
        region.RegionSize = strtoull(rest + 1, &rest, 16);
        region.State = static_cast<DWORD>(strtoul(rest + 1, &rest, 16));
        region.Protect = static_cast<DWORD>(strtoul(rest + 1, &rest, 16));
        region.Type = static_cast<DWORD>(strtoul(rest + 1, &rest, 16));
        report_.regions.push_back(region);
      }
    }
    return report_.process_id != 0;
  }

  static std::wstring Wide(const std::string& utf8) {
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
    std::wstring text(size > 0 ? size - 1 : 0, L'\0');
    if (size > 1)
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, text.data(), size);
    return text;
  }

  PROCESS_INFORMATION process_ = {};
  HANDLE ready_ = nullptr;
  HANDLE release_ = nullptr;
  std::wstring report_path_;
  InspectedChildReport report_;
};

}  // namespace testing_support

#endif  // CRASH_TEST_PROBE_CHILD_H_
