// crash_test_client.exe: a client of setup.exe's crash-handler mode for the end-to-end tests
// and the crash benchmark. It starts its handler with the crash library's client, the way a
// process of the browser would, and then crashes; or reads back a minidump with the system's
// dbghelp, independently of the handler's own code.
//   crash <handler> <database> <kind> <note file> [threads]
//       starts <handler> with --database=<database>, starts [threads] - 1 idle threads,
//       writes "thread_id=<id> crash_time_ns=<unix ns>" of the crashing thread to <note file>
//       and crashes: kind access-violation, abort, fatal-check (a failed check) or
//       no-handler (the handler path does not start).
//   idle <threads> <note file>
//       starts <threads> - 1 idle threads, writes "pid=<id>" and sleeps (until killed).
//   dump <pid> <file>
//       writes a minidump of process <pid> with the system's MiniDumpWriteDump, then ends
//       that process; prints "elapsed_ms=<ms>" (the MiniDumpWriteDump call alone).
//   read-dump <file>
//       prints the exception stream as "exception_code=<code> thread_id=<id>".
// Exit code: the crash's, or 0 when the command did its job and 2 otherwise.

#include <windows.h>
#include <dbghelp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/check.h"
#include "base/files/file_path.h"
#include "crash/client/snagwell_client_win.h"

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

int Crash(int argc, wchar_t** argv) {
  if (argc < 6)
    return 2;
  const std::wstring kind = argv[4];
  const int threads = argc > 6 ? _wtoi(argv[6]) : 1;
  snagwell::SnagwellClient client;
  const bool started = client.StartHandler(
      base::FilePath(argv[2]), base::FilePath(argv[3]), base::FilePath(), std::string(),
      {{"client", "e2e"}}, {"--type=snagwell-handler", "--no-periodic-tasks"}, true, false, {});
  if (!started && kind != L"no-handler")
    return 2;
  StartIdleThreads(threads);
  char note[128];
  snprintf(note, sizeof(note), "thread_id=%lu crash_time_ns=%lld\n", ::GetCurrentThreadId(),
           static_cast<long long>(UnixTimeNanoseconds()));
  if (!WriteNote(argv[5], note))
    return 2;
  if (kind == L"access-violation" || kind == L"no-handler") {
    // An address from outside the compiler's sight, so the store really happens.
    volatile uintptr_t address = 0x10;
    *reinterpret_cast<volatile int*>(address) = 1;
  } else if (kind == L"abort") {
    abort();
  } else if (kind == L"fatal-check") {
    CHECK(kind.empty());
  }
  return 2;
}

int Idle(int argc, wchar_t** argv) {
  if (argc < 4)
    return 2;
  StartIdleThreads(_wtoi(argv[2]));
  char note[64];
  snprintf(note, sizeof(note), "pid=%lu\n", ::GetCurrentProcessId());
  if (!WriteNote(argv[3], note))
    return 2;
  ::Sleep(INFINITE);
  return 0;
}

int Dump(int argc, wchar_t** argv) {
  if (argc < 4)
    return 2;
  const DWORD pid = static_cast<DWORD>(_wtoi(argv[2]));
  HANDLE process = ::OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
  if (!process)
    return 2;
  HANDLE file = ::CreateFileW(argv[3], GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return 2;
  LARGE_INTEGER frequency, start, end;
  ::QueryPerformanceFrequency(&frequency);
  ::QueryPerformanceCounter(&start);
  const BOOL ok =
      ::MiniDumpWriteDump(process, pid, file, MiniDumpNormal, nullptr, nullptr, nullptr);
  ::QueryPerformanceCounter(&end);
  ::CloseHandle(file);
  ::TerminateProcess(process, 0);
  ::CloseHandle(process);
  if (!ok)
    return 2;
  printf("elapsed_ms=%.3f\n",
         1000.0 * static_cast<double>(end.QuadPart - start.QuadPart) / frequency.QuadPart);
  return 0;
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
  const std::wstring command = argv[1];
  if (command == L"crash")
    return Crash(argc, argv);
  if (command == L"idle")
    return Idle(argc, argv);
  if (command == L"dump")
    return Dump(argc, argv);
  if (command == L"read-dump")
    return ReadDump(argc, argv);
  return 2;
}
