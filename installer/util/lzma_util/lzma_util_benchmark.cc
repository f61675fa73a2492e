// UnpackArchive on a browser-like archive (hundreds of MiB of PE-like files, BCJ2 + LZMA, made
// by make_test_archives.py) against Debian's native "7zz x -mmt1" on the same archive, in the
// same run. Wine starts the native program through CreateProcess. Reports both times in
// seconds and their ratio (ours / native) as counters.

#include <windows.h>

#include <chrono>
#include <string>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/utf_string_conversions.h"
#include "benchmark/benchmark.h"
#include "installer/util/lzma_util/lzma_util.h"

namespace {

// The Unix path of the archive, from the build.
constexpr char kArchiveUnixPath[] = BRELTO_BROWSER_LIKE_ARCHIVE;

base::FilePath FromUnixPath(const std::string& unix_path) {
  std::wstring path = L"Z:" + base::ASCIIToWide(unix_path);
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  return base::FilePath(path);
}

// Runs the native 7zz to extract the archive into `unix_dir`; the wall time in seconds, or a
// negative value when it failed.
double TimeNative(const std::string& unix_dir) {
  std::wstring command = L"Z:\\usr\\bin\\7zz x -mmt1 -y -bso0 -bsp0 -o" +
                         base::ASCIIToWide(unix_dir) + L" " +
                         base::ASCIIToWide(kArchiveUnixPath);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  const auto start = std::chrono::steady_clock::now();
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
    return -1;
  }
  ::WaitForSingleObject(process.hProcess, INFINITE);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  DWORD exit_code = 1;
  ::GetExitCodeProcess(process.hProcess, &exit_code);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return exit_code == 0 ? seconds : -1;
}

void BM_UnpackBrowserLikeArchive(benchmark::State& state) {
  const std::string work_unix = std::string(kArchiveUnixPath) + ".work";
  const base::FilePath work = FromUnixPath(work_unix);
  const base::FilePath archive = FromUnixPath(kArchiveUnixPath);
  double ours_total = 0;
  double native_total = 0;
  for (auto _ : state) {
    base::DeletePathRecursively(work);
    const double native = TimeNative(work_unix + "/native");
    if (native < 0) {
      state.SkipWithError("native 7zz failed");
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    const installer::UnpackStatus status =
        installer::UnpackArchive(archive, work.Append(L"ours"), nullptr);
    const double ours =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status != installer::kUnpackOk) {
      state.SkipWithError("UnpackArchive failed");
      break;
    }
    state.SetIterationTime(ours);
    ours_total += ours;
    native_total += native;
  }
  base::DeletePathRecursively(work);
  if (native_total > 0) {
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_s"] = ours_total / n;
    state.counters["native_7zz_s"] = native_total / n;
    state.counters["ratio"] = ours_total / native_total;
  }
}

BENCHMARK(BM_UnpackBrowserLikeArchive)->UseManualTime()->Iterations(3)->Unit(
    benchmark::kMillisecond);

}  // namespace
