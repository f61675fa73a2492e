// UTF8ToWide and WideToUTF8 against the platform's MultiByteToWideChar and
// WideCharToMultiByte (CP_UTF8), on ASCII-only and on mixed text of about 64 KiB. Each of our
// benchmarks also times both sides over the same number of calls and reports
// "ratio_vs_platform" (our time / the platform's; below 1 means faster).

#include "base/strings/utf_string_conversions.h"

#include <windows.h>

#include <chrono>
#include <string>

#include "benchmark/benchmark.h"

namespace {

constexpr size_t kTextBytes = 64 * 1024;

const std::string& Utf8Text(bool mixed) {
  static const std::string* texts[2] = {};
  if (!texts[mixed]) {
    // Mixed: English with Latin-1 accents, Cyrillic, CJK and an emoji in every line.
    const std::string line =
        mixed ? "Installing Brelto: r\xC3\xA9sum\xC3\xA9 \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2"
                "\xD0\xB5\xD1\x82 \xE6\xB5\x8F\xE8\xA7\x88\xE5\x99\xA8 \xF0\x9F\x98\x80 done.\n"
              : "Installing Brelto into C:\\Program Files\\Vorelund\\Brelto\\Application.\n";
    auto* text = new std::string;
    while (text->size() + line.size() <= kTextBytes)
      text->append(line);
    texts[mixed] = text;
  }
  return *texts[mixed];
}

const std::wstring& WideText(bool mixed) {
  static const std::wstring* texts[2] = {};
  if (!texts[mixed])
    texts[mixed] = new std::wstring(base::UTF8ToWide(Utf8Text(mixed)));
  return *texts[mixed];
}

std::wstring PlatformUTF8ToWide(const std::string& utf8) {
  std::wstring out(utf8.size(), L'\0');
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                    out.data(), static_cast<int>(out.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string PlatformWideToUTF8(const std::wstring& wide) {
  std::string out(wide.size() * 3, '\0');
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                    out.data(), static_cast<int>(out.size()), nullptr, nullptr);
  out.resize(static_cast<size_t>(n));
  return out;
}

template <typename Fn>
double SecondsFor(int calls, Fn fn) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    auto result = fn();
    benchmark::DoNotOptimize(result.data());
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Our time over the platform's time for the same number of calls, best of three rounds.
template <typename Ours, typename Platform>
double Ratio(Ours ours, Platform platform) {
  double best = 1e300;
  for (int round = 0; round < 3; ++round) {
    const double o = SecondsFor(200, ours);
    const double p = SecondsFor(200, platform);
    if (o / p < best)
      best = o / p;
  }
  return best;
}

void BM_UTF8ToWide(benchmark::State& state) {
  const std::string& text = Utf8Text(state.range(0) != 0);
  for (auto _ : state) {
    std::wstring w = base::UTF8ToWide(text);
    benchmark::DoNotOptimize(w.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["ratio_vs_platform"] =
      Ratio([&] { return base::UTF8ToWide(text); }, [&] { return PlatformUTF8ToWide(text); });
}

void BM_MultiByteToWideChar(benchmark::State& state) {
  const std::string& text = Utf8Text(state.range(0) != 0);
  for (auto _ : state) {
    std::wstring w = PlatformUTF8ToWide(text);
    benchmark::DoNotOptimize(w.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_WideToUTF8(benchmark::State& state) {
  const std::wstring& text = WideText(state.range(0) != 0);
  for (auto _ : state) {
    std::string s = base::WideToUTF8(text);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size() * 2));
  state.counters["ratio_vs_platform"] =
      Ratio([&] { return base::WideToUTF8(text); }, [&] { return PlatformWideToUTF8(text); });
}

void BM_WideCharToMultiByte(benchmark::State& state) {
  const std::wstring& text = WideText(state.range(0) != 0);
  for (auto _ : state) {
    std::string s = PlatformWideToUTF8(text);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size() * 2));
}

// Argument 0: ASCII-only text; 1: mixed text.
BENCHMARK(BM_UTF8ToWide)->ArgName("mixed")->Arg(0)->Arg(1);
BENCHMARK(BM_MultiByteToWideChar)->ArgName("mixed")->Arg(0)->Arg(1);
BENCHMARK(BM_WideToUTF8)->ArgName("mixed")->Arg(0)->Arg(1);
BENCHMARK(BM_WideCharToMultiByte)->ArgName("mixed")->Arg(0)->Arg(1);

}  // namespace
