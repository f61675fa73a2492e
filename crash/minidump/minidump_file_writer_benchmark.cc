// A minidump of a suspended 50-thread child (64 KiB stacks) written by this library, beside
// the system's own MiniDumpWriteDump of the same child in the same run: milliseconds per
// dump for each, their ratio and the dump sizes. Each run also prints its two times. The
// system's dump is MiniDumpNormal (stacks from the stack pointer up); this library captures
// each stack whole, [StackLimit, StackBase), as Wine reports it.

#include "crash/minidump/minidump_file_writer.h"

#include <windows.h>
#include <dbghelp.h>

#include <chrono>
#include <string>

#include "benchmark/benchmark.h"

#include "crash/snapshot/win/process_snapshot_win.h"
#include "crash/test/probe_child.h"
#include "crash/util/file/file_writer.h"
#include "crash/util/win/process_info.h"

namespace snagwell {
namespace {

std::wstring TempFile(const wchar_t* name) {
  wchar_t temp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, temp);
  return std::wstring(temp) + name;
}

uint64_t FileSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
    return 0;
  return (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

// Milliseconds for a snapshot and a minidump written to `path`; -1 on failure.
double WriteOurs(HANDLE process, const std::wstring& path) {
  const auto start = std::chrono::steady_clock::now();
  ScopedProcessSuspend suspend(process);
  ProcessSnapshotWin snapshot;
  if (!snapshot.Initialize(process, ProcessSuspensionState::kSuspended, 0)) {
    fprintf(stderr, "snapshot failed\n");
    return -1;
  }
  MinidumpFileWriter minidump;
  minidump.InitializeFromSnapshot(&snapshot);
  FileWriter file;
  if (!file.Open(base::FilePath(path), FileOpenMode::TruncateOrCreate)) {
    fprintf(stderr, "open failed\n");
    return -1;
  }
  const bool written = minidump.WriteEverything(&file);
  file.Close();
  if (!written) {
    fprintf(stderr, "write failed\n");
    return -1;
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double WriteSystems(HANDLE process, const std::wstring& path) {
  const auto start = std::chrono::steady_clock::now();
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              0, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return -1;
  const BOOL written = ::MiniDumpWriteDump(process, ::GetProcessId(process), file, MiniDumpNormal,
                                           nullptr, nullptr, nullptr);
  const DWORD error = ::GetLastError();
  ::CloseHandle(file);
  if (!written) {
    fprintf(stderr, "MiniDumpWriteDump: error %lu\n", error);
    return -1;
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

void BM_MinidumpOf50ThreadChild(benchmark::State& state) {
  testing_support::InspectedChild child;
  if (!child.Start({L"--threads=50"})) {
    state.SkipWithError("child did not start");
    return;
  }
  const std::wstring ours = TempFile(L"snagwell_bench_ours.dmp");
  const std::wstring systems = TempFile(L"snagwell_bench_system.dmp");
  double ours_ms = 0, systems_ms = 0;
  int runs = 0;
  for (auto _ : state) {
    const double a = WriteOurs(child.process(), ours);
    const double b = WriteSystems(child.process(), systems);
    fprintf(stderr, "run: ours %.1f ms, system %.1f ms\n", a, b);
    if (a < 0 || b < 0) {
      state.SkipWithError(a < 0 ? "this library's dump failed" : "MiniDumpWriteDump failed");
      break;
    }
    ours_ms += a;
    systems_ms += b;
    ++runs;
  }
  if (runs == 0)
    return;
  state.counters["ours_ms"] = ours_ms / runs;
  state.counters["system_ms"] = systems_ms / runs;
  state.counters["speedup"] = systems_ms / ours_ms;
  state.counters["ours_KiB"] = static_cast<double>(FileSize(ours)) / 1024;
  state.counters["system_KiB"] = static_cast<double>(FileSize(systems)) / 1024;
  ::DeleteFileW(ours.c_str());
  ::DeleteFileW(systems.c_str());
  child.Terminate();
}
BENCHMARK(BM_MinidumpOf50ThreadChild)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace snagwell
