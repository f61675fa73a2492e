// UnpackArchive on a browser-like archive (hundreds of MiB of PE-like files, BCJ2 + LZMA, made
// by make_test_archives.py) against Debian's native "7zz x -mmt1" on the same archive, in the
// same run (Wine starts the Unix shell that runs and times 7zz). Reports both times in
// seconds and their ratio (ours / native) as counters.

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <optional>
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

// Runs the native 7zz to extract the archive into `unix_dir` and returns its wall time in
// seconds, or a negative value with the reason in `*failure`. Wine does not wait for a Unix
// child's end, so the shell around 7zz measures the time itself and leaves it in a file that
// appears (by rename) only when 7zz is done.
double TimeNative(const std::string& unix_dir, std::string* failure) {
  const std::string time_file = unix_dir + ".ns";
  const base::FilePath time_path = FromUnixPath(time_file);
  base::DeletePathRecursively(time_path);
  const std::string script = "s=$(date +%s%N); /usr/bin/7zz x -mmt1 -y -o" + unix_dir + " " +
                             kArchiveUnixPath + " >/dev/null 2>&1; r=$?; e=$(date +%s%N); " +
                             "echo $r $((e - s)) > " + time_file + ".part; mv " + time_file +
                             ".part " + time_file;
  std::wstring command = L"Z:\\bin\\sh -c \"" + base::ASCIIToWide(script) + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
    *failure = "native 7zz did not start: error " + std::to_string(::GetLastError());
    return -1;
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  std::string result;
  for (int waited_ms = 0; !base::ReadFileToString(time_path, &result); waited_ms += 20) {
    if (waited_ms > 600000) {
      *failure = "native 7zz did not finish in 10 minutes";
      return -1;
    }
    ::Sleep(20);
  }
  int exit_code = -1;
  long long nanoseconds = 0;
  if (std::sscanf(result.c_str(), "%d %lld", &exit_code, &nanoseconds) != 2 || exit_code != 0) {
    *failure = "native 7zz failed: " + result;
    return -1;
  }
  base::DeletePathRecursively(time_path);
  return static_cast<double>(nanoseconds) / 1e9;
}

void BM_UnpackBrowserLikeArchive(benchmark::State& state) {
  const std::string work_unix = std::string(kArchiveUnixPath) + ".work";
  const base::FilePath work = FromUnixPath(work_unix);
  const base::FilePath archive = FromUnixPath(kArchiveUnixPath);
  double ours_total = 0;
  double native_total = 0;
  for (auto _ : state) {
    base::DeletePathRecursively(work);
    std::string failure;
    const double native = TimeNative(work_unix + "/native", &failure);
    if (native < 0) {
      state.SkipWithError(failure.c_str());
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
    const wchar_t kLargest[] = L"Brelto-bin\\1.0.42.7\\vorelund.dll";
    const std::optional<int64_t> ours_size =
        base::GetFileSizeOf(work.Append(L"ours").Append(kLargest));
    const std::optional<int64_t> native_size =
        base::GetFileSizeOf(work.Append(L"native").Append(kLargest));
    if (!ours_size || !native_size || *ours_size != *native_size || *ours_size == 0) {
      state.SkipWithError("the two extractions differ");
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
