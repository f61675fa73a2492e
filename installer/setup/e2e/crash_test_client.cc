// crash_test_client.exe: a client of setup.exe's crash-handler mode for the end-to-end tests
// and the crash benchmark. It starts its handler with the crash library's client, the way a
// process of the browser would, and then crashes; or reads back a minidump with the system's
// dbghelp, independently of the handler's own code; or, for the benchmark's reference, crashes
// into a handler process that writes the dump with the system's MiniDumpWriteDump.
//   crash <handler> <database> <kind> <note file> [threads]
//       starts <handler> with --database=<database>, starts [threads] - 1 idle threads,
//       writes "thread_id=<id> crash_time_ns=<unix ns>" of the crashing thread to <note file>
//       and crashes: kind access-violation, abort, fatal-check (a failed check),
//       no-handler (the handler path does not start), handler-gone (the handler it started
//       is ended before the crash) or attachments (an access violation, the handler asked to
//       attach the devices "COM1", "COM1:", "AUX:", "COM1:.txt" and "Z:\dev\zero", whatever
//       "C:\crash_fifo" and "C:\crash_zero" are (the test makes a host FIFO and a host link
//       to /dev/zero), the folder "C:\installer" and the file "C:\crash_attachment.txt"),
//       settings-lock or metadata-lock (an access violation while this process holds the
//       exclusive lock of the database's "settings.dat" or "metadata", which it never lets go:
//       the handler suspends it for the capture).
//   register-crash <pipe> <note file> [go event] [threads] [exit after ms] [deadline ms]
//       registers with the running handler at <pipe> over the pipe (as a client that did not
//       start its handler), starts [threads] - 1 idle threads, writes the note as crash does,
//       and crashes (access violation); with [go event], only once the named event (manual
//       reset, created when absent) is set, so that many clients crash at once ("-": at once).
//       With [exit after ms], a second thread crashes (and writes the note), and the main
//       thread, as one shutting down would, ends the process with ExitProcess(0x55) that
//       many milliseconds after the crash began, unless the process has ended by then.
//       The crashing thread waits [deadline ms] (60000 when not given) for the handler to
//       end the process, then ends it itself with 0xFFFF7001.
//   dump-requests <pipe> <count> <note file>
//       registers with the running handler at <pipe> over the pipe, as register-crash does,
//       then asks it for <count> dumps without a crash, one after another: each request names
//       this thread (a simulated exception carrying the thread's id and the code 0x0CCA11ED),
//       sets the registration's non-crash request event and waits at most 60 s for its
//       completed event. Stops at the first request not answered by then; writes and prints
//       "answered=<requests answered> longest_ms=<longest wait of an answered one>" (written
//       to <note file>). Exit code 0 when every request was answered.
//   hold <file> <seconds> <note file>
//       takes the exclusive lock of the whole <file> (created when absent, opened shared for
//       reading and writing, as the database opens it), writes "held=1" to <note file>, and
//       keeps the lock for <seconds>.
//   stall <pipe> <seconds> <note file>
//       connects to <pipe>, writes "connected=1" to <note file> and holds the connection for
//       <seconds> without sending anything.
//   ping <pipe> <count>
//       sends <count> pings, each written and then read in separate calls (not in one
//       transaction); prints "lost=<pings without their 12-byte reply>".
//   reference-crash <dump file> <note file> [threads]
//       what crash does, with a handler of the system's own making: starts this program as
//       reference-handler (below) and waits until it is ready, starts [threads] - 1 idle
//       threads, writes the note as crash does and crashes (access violation); its unhandled
//       exception filter signals the handler and waits to be ended.
//   reference-handler <client pid> <request event> <ready event> <record address> <dump file>
//       (started by reference-crash, the events inherited): opens the client, signals ready,
//       waits for the client's request, writes <dump file> with the system's MiniDumpWriteDump
//       (the crash's exception, the thread list, stacks, modules, unloaded modules, handles
//       and the memory map) and terminates the client with the exception code; then writes
//       "call_ms=<ms>" (the MiniDumpWriteDump call alone) to <dump file>.ms.
//   read-dump <file>
//       prints the exception stream as "exception_code=<code> thread_id=<id>".
// Exit code: the crash's, or 0 when the command did its job and 2 otherwise.

#include <windows.h>
#include <dbghelp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tlhelp32.h>

#include <string>
#include <vector>

#include "base/check.h"
#include "base/files/file_path.h"
#include "crash/client/snagwell_client_win.h"
#include "crash/util/win/registration_protocol_win.h"

namespace {

DWORD WINAPI IdleThread(void*) {
  ::Sleep(INFINITE);
  return 0;
}

void StartIdleThreads(int threads) {
  for (int i = 1; i < threads; ++i) {
    HANDLE thread = ::CreateThread(nullptr, 64 * 1024, &IdleThread, nullptr,
                                   STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread)
      ::CloseHandle(thread);
  }
}

int64_t UnixTimeNanoseconds() {
  FILETIME now;
  ::GetSystemTimePreciseAsFileTime(&now);
  const uint64_t ticks = (uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
  return static_cast<int64_t>(ticks - 116444736000000000ull) * 100;
}

bool WriteNote(const wchar_t* path, const std::string& text) {
  HANDLE file =
      ::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  DWORD written = 0;
  const bool ok =
      ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
      written == text.size();
  ::CloseHandle(file);
  return ok;
}

// Ends the handler this process started (its child) and waits until it is gone.
bool EndChildHandler() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE)
    return false;
  PROCESSENTRY32W entry = {sizeof(entry)};
  bool ended = false;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more && !ended;
       more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID != ::GetCurrentProcessId())
      continue;
    HANDLE child = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID);
    if (!child)
      continue;
    ended = ::TerminateProcess(child, 1) && ::WaitForSingleObject(child, 30000) == WAIT_OBJECT_0;
    ::CloseHandle(child);
  }
  ::CloseHandle(snapshot);
  return ended;
}

// Takes the exclusive lock of the whole file `name` in `database` (creating the file when
// absent) and keeps it, and its handle, until the process ends.
bool HoldDatabaseLock(const std::wstring& database, const wchar_t* name) {
  const std::wstring path = database + L"\\" + name;
  HANDLE file =
      ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  OVERLAPPED overlapped = {};
  return ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                      MAXDWORD, &overlapped) != FALSE;
}

// Writes the crash note of the current thread.
bool WriteCrashNote(const wchar_t* path) {
  char note[128];
  snprintf(note, sizeof(note), "thread_id=%lu crash_time_ns=%lld\n", ::GetCurrentThreadId(),
           static_cast<long long>(UnixTimeNanoseconds()));
  return WriteNote(path, note);
}

[[noreturn]] void CrashWithAccessViolation() {
  // An address from outside the compiler's sight, so the store really happens.
  volatile uintptr_t address = 0x10;
  *reinterpret_cast<volatile int*>(address) = 1;
  ::TerminateProcess(::GetCurrentProcess(), 2);
  for (;;)
    ::Sleep(INFINITE);
}

int Crash(int argc, wchar_t** argv) {
  if (argc < 6)
    return 2;
  const std::wstring kind = argv[4];
  const int threads = argc > 6 ? _wtoi(argv[6]) : 1;
  snagwell::SnagwellClient client;
  std::vector<base::FilePath> attachments;
  if (kind == L"attachments") {
    attachments = {base::FilePath(L"COM1"),
                   base::FilePath(L"COM1:"),
                   base::FilePath(L"AUX:"),
                   base::FilePath(L"COM1:.txt"),
                   base::FilePath(L"Z:\\dev\\zero"),
                   base::FilePath(L"C:\\crash_fifo"),
                   base::FilePath(L"C:\\crash_zero"),
                   base::FilePath(L"C:\\installer"),
                   base::FilePath(L"C:\\crash_attachment.txt")};
  }
  const bool started = client.StartHandler(base::FilePath(argv[2]), base::FilePath(argv[3]),
                                           base::FilePath(), std::string(), {{"client", "e2e"}},
                                           {"--type=snagwell-handler", "--no-periodic-tasks"}, true,
                                           false, attachments);
  if (!started && kind != L"no-handler")
    return 2;
  if (kind == L"handler-gone" && !EndChildHandler())
    return 2;
  if (kind == L"settings-lock" && !HoldDatabaseLock(argv[3], L"settings.dat"))
    return 2;
  if (kind == L"metadata-lock" && !HoldDatabaseLock(argv[3], L"metadata"))
    return 2;
  StartIdleThreads(threads);
  if (!WriteCrashNote(argv[5]))
    return 2;
  if (kind == L"access-violation" || kind == L"no-handler" || kind == L"handler-gone" ||
      kind == L"attachments" || kind == L"settings-lock" || kind == L"metadata-lock") {
    CrashWithAccessViolation();
  } else if (kind == L"abort") {
    abort();
  } else if (kind == L"fatal-check") {
    CHECK(kind.empty());
  }
  return 2;
}

// The records a handler reads from a client that registered over the pipe.
snagwell::ExceptionInformation g_crash_information;
snagwell::ExceptionInformation g_non_crash_information;
HANDLE g_request_crash_dump = nullptr;
// How long the crash filter waits for the handler before it ends the process itself.
DWORD g_crash_deadline_ms = 60000;
// Set as the crash begins, for a main thread that ends the process a while after it.
HANDLE g_crash_begun = nullptr;
// The code that main thread ends the process with.
constexpr UINT kMainThreadExitCode = 0x55;

LONG WINAPI RegisteredClientCrashFilter(EXCEPTION_POINTERS* pointers) {
  g_crash_information.thread_id = ::GetCurrentThreadId();
  g_crash_information.exception_pointers = reinterpret_cast<uintptr_t>(pointers);
  if (g_crash_begun)
    ::SetEvent(g_crash_begun);
  ::SetEvent(g_request_crash_dump);
  // The handler terminates this process with the exception code. From here on, only calls
  // that take no lock and allocate nothing: the handler may hold the other threads where
  // they stand, one of them maybe owning the heap's or the loader's lock.
  ::Sleep(g_crash_deadline_ms);
  ::TerminateProcess(::GetCurrentProcess(), 0xFFFF7001);
  return EXCEPTION_CONTINUE_SEARCH;
}

// Registers this process with the running handler at `pipe` over the pipe, as a client that
// did not start its handler; the reply's events.
bool Register(const wchar_t* pipe, snagwell::HandlerResponseMessage* reply) {
  snagwell::HandlerRequestMessage request = {};
  request.type = snagwell::HandlerRequestMessage::kRegister;
  request.registration.version = snagwell::kHandlerProtocolVersion;
  request.registration.client_process_id = ::GetCurrentProcessId();
  request.registration.crash_exception_information =
      reinterpret_cast<uintptr_t>(&g_crash_information);
  request.registration.non_crash_exception_information =
      reinterpret_cast<uintptr_t>(&g_non_crash_information);
  return snagwell::TransactWithHandlerServer(pipe, request, reply);
}

struct CrashingThreadStart {
  const wchar_t* note;
  HANDLE go;  // Or null.
};

// Writes the crash note of this thread, waits for the go and crashes.
DWORD WINAPI CrashingThread(void* parameter) {
  const auto* start = static_cast<const CrashingThreadStart*>(parameter);
  if (!WriteCrashNote(start->note) ||
      (start->go && ::WaitForSingleObject(start->go, INFINITE) != WAIT_OBJECT_0)) {
    ::ExitProcess(2);
  }
  CrashWithAccessViolation();
}

int RegisterCrash(int argc, wchar_t** argv) {
  if (argc < 4)
    return 2;
  snagwell::HandlerResponseMessage reply = {};
  if (!Register(argv[2], &reply) || !reply.request_crash_dump_event)
    return 2;
  g_request_crash_dump = snagwell::WidenHandle(reply.request_crash_dump_event);
  if (argc > 7)
    g_crash_deadline_ms = static_cast<DWORD>(_wtoi(argv[7]));
  ::SetUnhandledExceptionFilter(&RegisteredClientCrashFilter);
  HANDLE go = nullptr;
  if (argc > 4 && wcscmp(argv[4], L"-") != 0 &&
      !(go = ::CreateEventW(nullptr, TRUE, FALSE, argv[4])))
    return 2;
  StartIdleThreads(argc > 5 ? _wtoi(argv[5]) : 1);
  if (argc > 6) {
    const DWORD exit_after_ms = static_cast<DWORD>(_wtoi(argv[6]));
    static CrashingThreadStart start;
    start = {argv[3], go};
    g_crash_begun = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!g_crash_begun)
      return 2;
    HANDLE crashing = ::CreateThread(nullptr, 0, &CrashingThread, &start, 0, nullptr);
    if (!crashing)
      return 2;
    ::CloseHandle(crashing);
    ::WaitForSingleObject(g_crash_begun, INFINITE);
    ::Sleep(exit_after_ms);
    ::ExitProcess(kMainThreadExitCode);
  }
  if (!WriteCrashNote(argv[3]))
    return 2;
  if (go && ::WaitForSingleObject(go, INFINITE) != WAIT_OBJECT_0)
    return 2;
  CrashWithAccessViolation();
}

// A dump without a crash is asked for with a simulated exception of this code: the handler's
// snapshot takes parameter 0 as the thread whose state it reports and parameter 1 as the code
// the dump carries (this one again).
constexpr DWORD kSimulatedExceptionCode = 0x0CCA11ED;
// How long a client waits for a requested dump, as long as a crash waits for its handler.
constexpr DWORD kDumpRequestDeadlineMs = 60000;

int DumpRequests(int argc, wchar_t** argv) {
  if (argc < 5)
    return 2;
  const int count = _wtoi(argv[3]);
  snagwell::HandlerResponseMessage reply = {};
  if (!Register(argv[2], &reply) || !reply.request_non_crash_dump_event ||
      !reply.non_crash_dump_completed_event) {
    return 2;
  }
  HANDLE requested = snagwell::WidenHandle(reply.request_non_crash_dump_event);
  HANDLE completed = snagwell::WidenHandle(reply.non_crash_dump_completed_event);
  // The handler reads these while this thread waits for its answer.
  CONTEXT context = {};
  ::RtlCaptureContext(&context);
  EXCEPTION_RECORD record = {};
  record.ExceptionCode = kSimulatedExceptionCode;
  record.ExceptionAddress = reinterpret_cast<void*>(context.Rip);
  record.NumberParameters = 2;
  record.ExceptionInformation[0] = ::GetCurrentThreadId();
  record.ExceptionInformation[1] = kSimulatedExceptionCode;
  EXCEPTION_POINTERS pointers = {&record, &context};
  g_non_crash_information.thread_id = ::GetCurrentThreadId();
  g_non_crash_information.exception_pointers = reinterpret_cast<uintptr_t>(&pointers);
  int answered = 0;
  ULONGLONG longest = 0;
  for (; answered < count; ++answered) {
    const ULONGLONG asked = ::GetTickCount64();
    if (!::SetEvent(requested) ||
        ::WaitForSingleObject(completed, kDumpRequestDeadlineMs) != WAIT_OBJECT_0) {
      break;
    }
    const ULONGLONG waited = ::GetTickCount64() - asked;
    if (waited > longest)
      longest = waited;
  }
  char note[96];
  snprintf(note, sizeof(note), "answered=%d longest_ms=%llu\n", answered,
           static_cast<unsigned long long>(longest));
  printf("%s", note);
  fflush(stdout);
  return WriteNote(argv[4], note) && answered == count ? 0 : 2;
}

int Hold(int argc, wchar_t** argv) {
  if (argc < 5)
    return 2;
  const std::wstring path = argv[2];
  const size_t slash = path.rfind(L'\\');
  if (slash == std::wstring::npos ||
      !HoldDatabaseLock(path.substr(0, slash), path.substr(slash + 1).c_str()) ||
      !WriteNote(argv[4], "held=1\n")) {
    return 2;
  }
  ::Sleep(static_cast<DWORD>(_wtoi(argv[3])) * 1000);
  return 0;
}

// Opens `pipe`, waiting up to 30 s for it to exist and for a free instance.
HANDLE OpenHandlerPipe(const wchar_t* pipe) {
  for (int attempt = 0; attempt < 300; ++attempt) {
    HANDLE handle =
        ::CreateFileW(pipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      DWORD mode = PIPE_READMODE_MESSAGE;
      ::SetNamedPipeHandleState(handle, &mode, nullptr, nullptr);
      return handle;
    }
    if (::GetLastError() == ERROR_PIPE_BUSY)
      ::WaitNamedPipeW(pipe, 100);
    else
      ::Sleep(100);
  }
  return INVALID_HANDLE_VALUE;
}

int Stall(int argc, wchar_t** argv) {
  if (argc < 5)
    return 2;
  HANDLE pipe = OpenHandlerPipe(argv[2]);
  if (pipe == INVALID_HANDLE_VALUE || !WriteNote(argv[4], "connected=1\n"))
    return 2;
  ::Sleep(static_cast<DWORD>(_wtoi(argv[3])) * 1000);
  ::CloseHandle(pipe);
  return 0;
}

int Ping(int argc, wchar_t** argv) {
  if (argc < 4)
    return 2;
  const int count = _wtoi(argv[3]);
  snagwell::HandlerRequestMessage ping = {};
  ping.type = snagwell::HandlerRequestMessage::kPing;
  int lost = 0;
  for (int i = 0; i < count; ++i) {
    HANDLE pipe = OpenHandlerPipe(argv[2]);
    if (pipe == INVALID_HANDLE_VALUE)
      return 2;
    snagwell::HandlerResponseMessage reply;
    DWORD transferred = 0;
    if (!::WriteFile(pipe, &ping, sizeof(ping), &transferred, nullptr) ||
        !::ReadFile(pipe, &reply, sizeof(reply), &transferred, nullptr) ||
        transferred != sizeof(reply)) {
      ++lost;
    }
    ::CloseHandle(pipe);
  }
  printf("lost=%d\n", lost);
  return 0;
}

// What the reference client's crash filter leaves for its handler, read from outside.
struct ReferenceCrashRecord {
  DWORD thread_id;
  EXCEPTION_POINTERS* pointers;
};
ReferenceCrashRecord g_reference_crash;
HANDLE g_reference_request = nullptr;

LONG WINAPI ReferenceCrashFilter(EXCEPTION_POINTERS* pointers) {
  g_reference_crash.thread_id = ::GetCurrentThreadId();
  g_reference_crash.pointers = pointers;
  ::SetEvent(g_reference_request);
  // The handler terminates this process with the exception code (Wine's MiniDumpWriteDump
  // takes tens of seconds on a loaded machine).
  ::Sleep(240000);
  ::TerminateProcess(::GetCurrentProcess(), 0xFFFF7001);
  return EXCEPTION_CONTINUE_SEARCH;
}

int ReferenceCrash(int argc, wchar_t** argv) {
  if (argc < 4)
    return 2;
  const int threads = argc > 4 ? _wtoi(argv[4]) : 1;
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  g_reference_request = ::CreateEventW(&inheritable, FALSE, FALSE, nullptr);
  HANDLE ready = ::CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  wchar_t self[MAX_PATH];
  const DWORD self_length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (!g_reference_request || !ready || self_length == 0 || self_length >= MAX_PATH)
    return 2;
  wchar_t arguments[160];
  swprintf(arguments, 160, L" reference-handler %lu %llu %llu %llu \"", ::GetCurrentProcessId(),
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(g_reference_request)),
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(ready)),
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&g_reference_crash)));
  std::wstring command_line = std::wstring(L"\"") + self + L"\"" + arguments + argv[2] + L"\"";
  STARTUPINFOW startup = {sizeof(startup)};
  PROCESS_INFORMATION handler = {};
  if (!::CreateProcessW(self, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &handler)) {
    return 2;
  }
  ::CloseHandle(handler.hThread);
  // Ready, or the handler gone, within 60 s.
  HANDLE waits[] = {ready, handler.hProcess};
  const DWORD waited = ::WaitForMultipleObjects(2, waits, FALSE, 60000);
  ::CloseHandle(handler.hProcess);
  if (waited != WAIT_OBJECT_0)
    return 2;
  ::SetUnhandledExceptionFilter(&ReferenceCrashFilter);
  StartIdleThreads(threads);
  if (!WriteCrashNote(argv[3]))
    return 2;
  CrashWithAccessViolation();
}

uint64_t ParseHandleArgument(const wchar_t* text) {
  return static_cast<uint64_t>(_wcstoui64(text, nullptr, 10));
}

int ReferenceHandler(int argc, wchar_t** argv) {
  if (argc < 7)
    return 2;
  const DWORD pid = static_cast<DWORD>(_wtoi(argv[2]));
  HANDLE request = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(ParseHandleArgument(argv[3])));
  HANDLE ready = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(ParseHandleArgument(argv[4])));
  const uintptr_t record_address = static_cast<uintptr_t>(ParseHandleArgument(argv[5]));
  HANDLE client = ::OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
  if (!client || !::SetEvent(ready))
    return 2;
  // The client's request, or the client gone, within 60 s.
  HANDLE waits[] = {request, client};
  if (::WaitForMultipleObjects(2, waits, FALSE, 60000) != WAIT_OBJECT_0)
    return 2;
  // The record, the exception pointers and the code: fixed sizes read from the client.
  ReferenceCrashRecord record = {};
  EXCEPTION_POINTERS pointers = {};
  DWORD code = 0;
  SIZE_T read = 0;
  if (!::ReadProcessMemory(client, reinterpret_cast<void*>(record_address), &record, sizeof(record),
                           &read) ||
      read != sizeof(record) ||
      !::ReadProcessMemory(client, record.pointers, &pointers, sizeof(pointers), &read) ||
      read != sizeof(pointers) ||
      !::ReadProcessMemory(client, &pointers.ExceptionRecord->ExceptionCode, &code, sizeof(code),
                           &read) ||
      read != sizeof(code)) {
    ::TerminateProcess(client, 2);
    return 2;
  }
  HANDLE file = ::CreateFileW(argv[6], GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  MINIDUMP_EXCEPTION_INFORMATION exception = {record.thread_id, record.pointers, TRUE};
  const auto kind = static_cast<MINIDUMP_TYPE>(
      MiniDumpWithHandleData | MiniDumpWithUnloadedModules | MiniDumpWithFullMemoryInfo);
  LARGE_INTEGER frequency, start, end;
  ::QueryPerformanceFrequency(&frequency);
  ::QueryPerformanceCounter(&start);
  const bool written = file != INVALID_HANDLE_VALUE &&
                       ::MiniDumpWriteDump(client, pid, file, kind, &exception, nullptr, nullptr);
  ::QueryPerformanceCounter(&end);
  if (file != INVALID_HANDLE_VALUE)
    ::CloseHandle(file);
  ::TerminateProcess(client, written ? code : 2);
  ::CloseHandle(client);
  char call[64];
  snprintf(call, sizeof(call), "call_ms=%.3f\n",
           1000.0 * static_cast<double>(end.QuadPart - start.QuadPart) / frequency.QuadPart);
  return written && WriteNote((std::wstring(argv[6]) + L".ms").c_str(), call) ? 0 : 2;
}

int ReadDump(int argc, wchar_t** argv) {
  if (argc < 3)
    return 2;
  HANDLE file = ::CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return 2;
  HANDLE mapping = ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  void* view = mapping ? ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
  int result = 2;
  MINIDUMP_DIRECTORY* directory = nullptr;
  void* stream = nullptr;
  ULONG size = 0;
  if (view && ::MiniDumpReadDumpStream(view, ExceptionStream, &directory, &stream, &size) &&
      size >= sizeof(MINIDUMP_EXCEPTION_STREAM)) {
    const auto* exception = static_cast<const MINIDUMP_EXCEPTION_STREAM*>(stream);
    printf("exception_code=%lu thread_id=%lu\n",
           static_cast<unsigned long>(exception->ExceptionRecord.ExceptionCode),
           static_cast<unsigned long>(exception->ThreadId));
    result = 0;
  }
  if (view)
    ::UnmapViewOfFile(view);
  if (mapping)
    ::CloseHandle(mapping);
  ::CloseHandle(file);
  return result;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2)
    return 2;
  const struct {
    const wchar_t* name;
    int (*run)(int argc, wchar_t** argv);
  } commands[] = {
      {L"crash", &Crash},
      {L"reference-crash", &ReferenceCrash},
      {L"reference-handler", &ReferenceHandler},
      {L"read-dump", &ReadDump},
      {L"stall", &Stall},
      {L"ping", &Ping},
      {L"register-crash", &RegisterCrash},
      {L"dump-requests", &DumpRequests},
      {L"hold", &Hold},
  };
  for (const auto& command : commands) {
    if (wcscmp(argv[1], command.name) == 0)
      return command.run(argc, argv);
  }
  return 2;
}
