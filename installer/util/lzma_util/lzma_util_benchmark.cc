// UnpackArchive on a browser-like archive (hundreds of MiB of PE-like files, BCJ2 + LZMA, made
// by make_test_archives.py) against Debian's native 7zz on the same archive, in the same run:
// "7zz x -mmtf=off" (single-threaded throughout, as UnpackArchive is) and "7zz x -mmt1"
// (which still runs its file writing beside the decoder). Wine starts the Unix shell that runs
// 7zz under /usr/bin/time. Reports, per extractor, the wall time and the system time (and the
// native peak memory), and the ratios of our wall time to each native one. Our own peak memory
// is not readable from inside under Wine; tools/bench.sh measures the unpack alone as a whole
// process for it.

#include "installer/util/lzma_util/lzma_util.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "benchmark/benchmark.h"

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/strings/utf_string_conversions.h"
#include "testing/host_program.h"

namespace {

// The Unix path of the archive, from the build.
constexpr char kArchiveUnixPath[] = BRELTO_BROWSER_LIKE_ARCHIVE;

base::FilePath FromUnixPath(const std::string& unix_path) {
  std::wstring path = L"Z:" + base::ASCIIToWide(unix_path);
  for (wchar_t& c : path) {
    if (c == L'/')
      c = L'\\';
  }
  return base::FilePath(path);
}

// One extraction's cost.
struct Cost {
  double wall_s = 0;
  double system_s = 0;
  double peak_mib = 0;

  Cost& operator+=(const Cost& other) {
    wall_s += other.wall_s;
    system_s += other.system_s;
    peak_mib = std::max(peak_mib, other.peak_mib);
    return *this;
  }
};

// Runs the native 7zz with `threads_switch` to extract the archive into `unix_dir`; false with
// the reason in `*failure`. Wine does not wait for a Unix child's end, so the shell around 7zz
// measures it and leaves the figures in a file that appears (by rename) only when 7zz is done.
bool TimeNative(const std::string& threads_switch, const std::string& unix_dir, Cost* cost,
                std::string* failure) {
  const std::string time_file = unix_dir + ".cost";
  const base::FilePath time_path = FromUnixPath(time_file);
  base::DeletePathRecursively(time_path);
  const std::string script =
      "mkdir -p $(dirname " + unix_dir + "); s=$(date +%s%N); /usr/bin/time -f '%S %M' -o " +
      time_file + ".time /usr/bin/7zz x " + threads_switch + " -y -o" + unix_dir + " " +
      kArchiveUnixPath +
      " >/dev/null 2>&1; r=$?; e=$(date +%s%N); echo $r $((e - s)) $(tail -n 1 " + time_file +
      ".time) > " + time_file + ".part; mv " + time_file + ".part " + time_file;
  std::wstring command = L"Z:\\bin\\sh -c \"" + base::ASCIIToWide(script) + L"\"";
  if (!testing_support::StartHostProgram(std::move(command))) {
    *failure = "native 7zz did not start: error " + std::to_string(::GetLastError());
    return false;
  }
  std::string result;
  const ULONGLONG deadline = ::GetTickCount64() + 600000;
  while (!base::ReadFileToString(time_path, &result)) {
    if (::GetTickCount64() > deadline) {
      *failure = "native 7zz did not finish in 10 minutes";
      return false;
    }
    ::Sleep(20);
  }
  int exit_code = -1;
  long long nanoseconds = 0;
  double system_s = 0;
  long long peak_kib = 0;
  if (std::sscanf(result.c_str(), "%d %lld %lf %lld", &exit_code, &nanoseconds, &system_s,
                  &peak_kib) != 4 ||
      exit_code != 0) {
    *failure = "native 7zz failed: " + result;
    return false;
  }
  base::DeletePathRecursively(time_path);
  base::DeletePathRecursively(FromUnixPath(time_file + ".time"));
  cost->wall_s = static_cast<double>(nanoseconds) / 1e9;
  cost->system_s = system_s;
  cost->peak_mib = static_cast<double>(peak_kib) / 1024;
  return true;
}

// This process's system time so far, in seconds.
double ProcessSystemSeconds() {
  FILETIME creation, exit, kernel, user;
  if (!::GetProcessTimes(::GetCurrentProcess(), &creation, &exit, &kernel, &user))
    return 0;
  const uint64_t ticks =
      (static_cast<uint64_t>(kernel.dwHighDateTime) << 32) | kernel.dwLowDateTime;
  return static_cast<double>(ticks) / 1e7;
}

void BM_UnpackBrowserLikeArchive(benchmark::State& state) {
  const std::string work_unix = std::string(kArchiveUnixPath) + ".work";
  const base::FilePath work = FromUnixPath(work_unix);
  const base::FilePath archive = FromUnixPath(kArchiveUnixPath);
  Cost ours_total, single_total, mmt1_total;
  for (auto _ : state) {
    base::DeletePathRecursively(work);
    std::string failure;
    Cost single, mmt1;
    if (!TimeNative("-mmtf=off", work_unix + "/single", &single, &failure) ||
        !TimeNative("-mmt1", work_unix + "/mmt1", &mmt1, &failure)) {
      state.SkipWithError(failure.c_str());
      break;
    }
    const double system_before = ProcessSystemSeconds();
    const auto start = std::chrono::steady_clock::now();
    const installer::UnpackStatus status =
        installer::UnpackArchive(archive, work.Append(L"ours"), nullptr);
    Cost ours;
    ours.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ours.system_s = ProcessSystemSeconds() - system_before;
    if (status != installer::kUnpackOk) {
      state.SkipWithError("UnpackArchive failed");
      break;
    }
    const wchar_t kLargest[] = L"Brelto-bin\\1.0.42.7\\vorelund.dll";
    std::string ours_bytes, native_bytes;
    if (!base::ReadFileToString(work.Append(L"ours").Append(kLargest), &ours_bytes) ||
        !base::ReadFileToString(work.Append(L"single").Append(kLargest), &native_bytes) ||
        ours_bytes.empty() || ours_bytes != native_bytes) {
      state.SkipWithError("the extractions differ");
      break;
    }
    state.SetIterationTime(ours.wall_s);
    ours_total += ours;
    single_total += single;
    mmt1_total += mmt1;
  }
  base::DeletePathRecursively(work);
  if (single_total.wall_s > 0 && mmt1_total.wall_s > 0) {
    const double n = static_cast<double>(state.iterations());
    auto report = [&](const char* name, const Cost& total) {
      state.counters[std::string(name) + "_s"] = total.wall_s / n;
      state.counters[std::string(name) + "_sys_s"] = total.system_s / n;
      if (total.peak_mib > 0)
        state.counters[std::string(name) + "_peak_MiB"] = total.peak_mib;
    };
    report("ours", ours_total);
    report("7zz_mmtf_off", single_total);
    report("7zz_mmt1", mmt1_total);
    state.counters["ratio_vs_mmtf_off"] = ours_total.wall_s / single_total.wall_s;
    state.counters["ratio_vs_mmt1"] = ours_total.wall_s / mmt1_total.wall_s;
  }
}

BENCHMARK(BM_UnpackBrowserLikeArchive)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The unpack alone, once, into "<archive>.alone" (which must not exist): what tools/bench.sh
// times as a whole process (system time, peak memory) beside the native extractions. Run by
// main before the benchmark library starts, so that the process holds nothing but start-up
// and the unpack (no clock calibration, no deletion of the output: the script deletes it
// outside the timing, for ours and the native extractions alike).
int UnpackAlone() {
  const base::FilePath work = FromUnixPath(std::string(kArchiveUnixPath) + ".alone");
  const base::FilePath archive = FromUnixPath(kArchiveUnixPath);
  if (installer::UnpackArchive(archive, work, nullptr) != installer::kUnpackOk) {
    fprintf(stderr, "UnpackArchive failed\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--unpack-alone") == 0)
    return UnpackAlone();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
