// Parses and writes ~1 MB JSON documents with the base JSON reader and writer and with
// RapidJSON's DOM, in turns, each as many times as --benchmark_repetitions says (tools/bench.sh
// asks for one more than its turns, leaves the first out and prints how many times slower or
// faster ours is, from the fastest runs and from the median runs). Document 0 is dense
// records (many small values, so many allocations); document 1 is text-heavy (long strings,
// few values). The records parse runs a second time with the heap keeping every empty span
// (no decommit), for both sides. Before the runs it prints the allocations of one parse of
// each, the allocations the parsed trees cannot do without, and where one parse of the
// records document spends its time: parse and destruction, the heap's page commits and
// decommits, the same with the heap keeping its empty spans, and the system's page calls.

#include <windows.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "rapidjson/document.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

#include "allocator/allocator_dispatch.h"
#include "allocator/page_allocator.h"
#include "allocator/slabwick_lock.h"
#include "allocator/slabwick_root.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

// Every operator new of the executable reaches the allocator through this counter (the link
// wraps the symbol), so that the allocations of one parse can be counted. It counts only
// while a count is taken, so that the timed runs pay a plain load, not a locked add.
std::atomic<bool> g_counting_operator_news{false};
std::atomic<uint64_t> g_operator_news{0};
extern "C" void* __real__Znwy(size_t size);
extern "C" void* __wrap__Znwy(size_t size) {
  if (g_counting_operator_news.load(std::memory_order_relaxed))
    g_operator_news.fetch_add(1, std::memory_order_relaxed);
  return __real__Znwy(size);
}

namespace {

// A deterministic document of about `target` bytes: records with strings (some escaped or
// non-ASCII), integers, doubles, booleans, nulls and nested lists.
std::string MakeDocument(size_t target) {
  uint32_t state = 2463534242u;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  static const char* kWords[] = {"brelto",
                                 "vorelund",
                                 "setup",
                                 "install",
                                 "channel",
                                 "stable",
                                 "beta",
                                 "update",
                                 "path",
                                 "C:\\\\Program Files",
                                 "caf\xC3\xA9",
                                 "line\\nbreak",
                                 "quote\\\"d",
                                 "\xE2\x82\xAC"
                                 "5"};
  std::string doc = "{\"records\": [";
  for (int i = 0; doc.size() < target; ++i) {
    if (i)
      doc += ",";
    doc += "{\"id\": " + std::to_string(i);
    doc += ", \"name\": \"" + std::string(kWords[next() % 14]) + "-" +
           std::to_string(next() % 100000) + "\"";
    doc += ", \"score\": " + std::to_string(static_cast<double>(next() % 1000000) / 1000.0);
    doc += ", \"ratio\": " + std::to_string((next() % 1000) * 1e-5);
    doc += ", \"enabled\": ";
    doc += (next() & 1) ? "true" : "false";
    doc += ", \"parent\": null, \"tags\": [";
    int tags = static_cast<int>(next() % 5);
    for (int t = 0; t < tags; ++t)
      doc += (t ? ", \"" : "\"") + std::string(kWords[next() % 14]) + "\"";
    doc += "], \"values\": [";
    int values = static_cast<int>(next() % 8);
    for (int v = 0; v < values; ++v)
      doc += (v ? ", " : "") + std::to_string(static_cast<int>(next() % 2000000) - 1000000);
    doc += "], \"nested\": {\"level\": " + std::to_string(next() % 10) + ", \"label\": \"" +
           kWords[next() % 14] + "\"}}";
  }
  doc += "]}";
  return doc;
}

// About `target` bytes of long strings (a few escapes and non-ASCII characters in each)
// under a few thousand keys.
std::string MakeTextDocument(size_t target) {
  static const char kSentence[] =
      "Brelto setup copies the browser files into the versioned directory, then writes "
      "the uninstall entry and the \\\"client state\\\" values; caf\xC3\xA9 \xE2\x82\xAC\\n";
  std::string doc = "{";
  for (int i = 0; doc.size() < target; ++i) {
    if (i)
      doc += ",";
    doc += "\"section_" + std::to_string(i) + "\": [";
    for (int k = 0; k < 3; ++k) {
      doc += k ? ", \"" : "\"";
      for (int r = 0; r < 3; ++r)
        doc += kSentence;
      doc += "\"";
    }
    doc += "]";
  }
  doc += "}";
  return doc;
}

const std::string& Document(int64_t kind) {
  static const std::string* records = new std::string(MakeDocument(1 << 20));
  static const std::string* text = new std::string(MakeTextDocument(1 << 20));
  return kind == 0 ? *records : *text;
}

// The heap's own empty-span ring settings, changed for one measurement and put back after.
class ScopedRingKeepingEverySpan {
 public:
  explicit ScopedRingKeepingEverySpan(slabwick::SlabwickRoot* root) : root_(root) {
    slabwick::ScopedSlabwickLock lock(root_->lock());
    shift_ = root_->dirty_bytes_shift;
    size_ = root_->ring_active_size;
    // The dirty bytes never pass all of the committed bytes, and the ring evicts nothing
    // while fewer spans than its 1,024 entries are empty.
    root_->dirty_bytes_shift = 0;
    root_->ring_active_size = static_cast<int16_t>(slabwick::kEmptyRingSize);
  }
  ~ScopedRingKeepingEverySpan() {
    slabwick::ScopedSlabwickLock lock(root_->lock());
    // Every entry is let go, also those of spans in use again that the heap's own walk, which
    // stops once no dirty bytes are left, would leave beyond the usual sixteen.
    for (slabwick::SlotSpanMetadata* span : root_->empty_ring) {
      if (span)
        span->DecommitIfEmpty(root_);
    }
    root_->dirty_bytes_shift = shift_;
    root_->ring_active_size = size_;
    root_->ring_index = 0;
  }

 private:
  slabwick::SlabwickRoot* const root_;
  uint8_t shift_;
  int16_t size_;
};

void BM_ParseBase(benchmark::State& state) {
  const std::string& doc = Document(state.range(0));
  for (auto _ : state) {
    base::JsonReadResult result = base::ReadJsonValue(doc, base::kJsonParseRfc);
    if (!result.has_value())
      state.SkipWithError(result.error().message.c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseBase)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ParseRapidJson(benchmark::State& state) {
  const std::string& doc = Document(state.range(0));
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(doc.data(), doc.size());
    if (d.HasParseError())
      state.SkipWithError("rapidjson parse error");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseRapidJson)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The records parse again with the heap keeping every empty span, so that neither side pays
// for decommitting its tree's pages and committing them again: the parsers and the trees'
// allocations alone.
void BM_ParseBaseKeepingSpans(benchmark::State& state) {
  ScopedRingKeepingEverySpan keep(slabwick::GetMallocRoot());
  BM_ParseBase(state);
}
BENCHMARK(BM_ParseBaseKeepingSpans)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_ParseRapidJsonKeepingSpans(benchmark::State& state) {
  ScopedRingKeepingEverySpan keep(slabwick::GetMallocRoot());
  BM_ParseRapidJson(state);
}
BENCHMARK(BM_ParseRapidJsonKeepingSpans)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_WriteBase(benchmark::State& state) {
  base::JsonReadResult parsed = base::ReadJsonValue(Document(state.range(0)), base::kJsonParseRfc);
  if (!parsed.has_value()) {
    state.SkipWithError("parse failed");
    return;
  }
  size_t size = 0;
  for (auto _ : state) {
    // A new string each time, as RapidJSON's side makes a new buffer each time.
    std::string out;
    base::JSONWriter::Write(base::ValueRef(parsed.value()), &out);
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WriteBase)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_WriteRapidJson(benchmark::State& state) {
  const std::string& doc = Document(state.range(0));
  rapidjson::Document d;
  d.Parse(doc.data(), doc.size());
  size_t size = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    d.Accept(writer);
    size = buffer.GetSize();
    benchmark::DoNotOptimize(buffer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WriteRapidJson)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The heap's share: as many malloc/free pairs of a typical node size as one parse of the
// records document allocates (set by main before the benchmarks run), for comparison with
// the parse times.
size_t g_allocations_of_records_parse = 0;

void BM_HeapFloorOfOneParse(benchmark::State& state) {
  std::vector<void*> blocks(g_allocations_of_records_parse);
  for (auto _ : state) {
    for (void*& p : blocks)
      p = malloc(40);
    benchmark::DoNotOptimize(blocks.data());
    for (void* p : blocks)
      free(p);
  }
}
BENCHMARK(BM_HeapFloorOfOneParse)->Unit(benchmark::kMillisecond);

// The allocations of one parse of document `kind`, the tree's destruction included (each is
// one allocate/free pair).
uint64_t AllocationsPerParse(int64_t kind) {
  const std::string& doc = Document(kind);
  const uint64_t before = g_operator_news.load();
  g_counting_operator_news.store(true);
  {
    base::JsonReadResult result = base::ReadJsonValue(doc, base::kJsonParseRfc);
    benchmark::DoNotOptimize(result);
  }
  g_counting_operator_news.store(false);
  return g_operator_news.load() - before;
}

// The allocations a tree of this shape cannot do without: one box per dictionary entry, one
// buffer per non-empty dictionary or list, one per key or string longer than the string's
// inline capacity.
uint64_t AllocationFloor(const base::Value& value) {
  static const size_t kInline = std::string().capacity();
  if (value.is_string())
    return value.GetString().size() > kInline ? 1 : 0;
  uint64_t count = 0;
  if (const base::ValueDict* dict = value.GetIfDict()) {
    count += dict->empty() ? 0 : 1;
    for (auto [key, child] : *dict)
      count += 1 + (key.size() > kInline ? 1 : 0) + AllocationFloor(child);
  } else if (const base::ValueList* list = value.GetIfList()) {
    count += list->empty() ? 0 : 1;
    for (const base::Value& child : *list)
      count += AllocationFloor(child);
  }
  return count;
}

uint64_t AllocationFloorOfDocument(int64_t kind) {
  base::JsonReadResult result = base::ReadJsonValue(Document(kind), base::kJsonParseRfc);
  return result.has_value() ? AllocationFloor(result.value()) : 0;
}

// Where one parse of the records document and the destruction of its tree spend their time.

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The heap's page layer with each commit and decommit counted and timed.
class CountingPageApi final : public slabwick::PageAllocatorApi {
 public:
  struct Counts {
    uint64_t commits = 0;
    uint64_t committed_pages = 0;
    double commit_ms = 0;
    uint64_t decommits = 0;
    double decommit_ms = 0;
  };

  void* VirtualAlloc(void* address, size_t size, DWORD type, DWORD protection) override {
    const Clock::time_point start = Clock::now();
    void* result = real_.VirtualAlloc(address, size, type, protection);
    if (type & MEM_COMMIT) {
      counts_.commit_ms += MillisecondsSince(start);
      ++counts_.commits;
      counts_.committed_pages += size / 4096;
    }
    return result;
  }
  BOOL VirtualFree(void* address, size_t size, DWORD type) override {
    const Clock::time_point start = Clock::now();
    const BOOL result = real_.VirtualFree(address, size, type);
    if (type & MEM_DECOMMIT) {
      counts_.decommit_ms += MillisecondsSince(start);
      ++counts_.decommits;
    }
    return result;
  }
  DWORD GetLastError() override { return real_.GetLastError(); }
  void Sleep(DWORD milliseconds) override { real_.Sleep(milliseconds); }

  // Returns the counts since the last call and starts again from zero.
  Counts Take() {
    Counts taken = counts_;
    counts_ = Counts();
    return taken;
  }

 private:
  slabwick::PageAllocatorApi& real_ = slabwick::GetPageAllocatorApi();
  Counts counts_;
};

struct Phase {
  double parse_ms = 0;
  double destroy_ms = 0;
  CountingPageApi::Counts parse;
  CountingPageApi::Counts destroy;
};

// Parses `doc` with `parse` (which returns an owner of the tree) and destroys the tree, each
// timed, with the page calls of each step; the median of `runs` by the step's total time.
template <typename ParseFunction>
Phase MedianPhase(CountingPageApi& api, int runs, ParseFunction parse) {
  std::vector<Phase> phases;
  for (int run = 0; run < runs; ++run) {
    Phase phase;
    api.Take();
    Clock::time_point start = Clock::now();
    auto tree = parse();
    phase.parse_ms = MillisecondsSince(start);
    phase.parse = api.Take();
    start = Clock::now();
    tree.reset();
    phase.destroy_ms = MillisecondsSince(start);
    phase.destroy = api.Take();
    phases.push_back(phase);
  }
  auto by_total = [](const Phase& a, const Phase& b) {
    return a.parse_ms + a.destroy_ms < b.parse_ms + b.destroy_ms;
  };
  std::sort(phases.begin(), phases.end(), by_total);
  return phases[phases.size() / 2];
}

void PrintPhase(const char* side, const Phase& p) {
  printf(
      "  %-9s parse %6.2f ms (%llu commits, %llu pages, %5.2f ms in the calls), destroy %6.2f ms "
      "(%llu decommits, %5.2f ms in the calls)\n",
      side, p.parse_ms, static_cast<unsigned long long>(p.parse.commits + p.destroy.commits),
      static_cast<unsigned long long>(p.parse.committed_pages + p.destroy.committed_pages),
      p.parse.commit_ms + p.destroy.commit_ms, p.destroy_ms,
      static_cast<unsigned long long>(p.parse.decommits + p.destroy.decommits),
      p.parse.decommit_ms + p.destroy.decommit_ms);
}

// One commit of a 4 KiB page, the first write to it and its decommit, as the system makes
// them (medians of many).
void PrintPagePrimitives() {
  constexpr int kPages = 512;
  char* region =
      static_cast<char*>(::VirtualAlloc(nullptr, kPages * 4096, MEM_RESERVE, PAGE_NOACCESS));
  if (!region)
    return;
  std::vector<double> commit, touch, decommit;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kPages; ++i) {
      char* page = region + i * 4096;
      Clock::time_point start = Clock::now();
      ::VirtualAlloc(page, 4096, MEM_COMMIT, PAGE_READWRITE);
      commit.push_back(MillisecondsSince(start) * 1000);
      start = Clock::now();
      *static_cast<volatile char*>(page) = 1;
      touch.push_back(MillisecondsSince(start) * 1000);
    }
    for (int i = 0; i < kPages; ++i) {
      Clock::time_point start = Clock::now();
      ::VirtualFree(region + i * 4096, 4096, MEM_DECOMMIT);
      decommit.push_back(MillisecondsSince(start) * 1000);
    }
  }
  // A whole 48 KiB span (the boxes' span size) written and decommitted in one call.
  constexpr int kSpanPages = 12;
  std::vector<double> span_decommit;
  for (int i = 0; i + kSpanPages <= kPages; i += kSpanPages) {
    char* span = region + i * 4096;
    ::VirtualAlloc(span, kSpanPages * 4096, MEM_COMMIT, PAGE_READWRITE);
    for (int page = 0; page < kSpanPages; ++page)
      span[page * 4096] = 1;
    Clock::time_point start = Clock::now();
    ::VirtualFree(span, kSpanPages * 4096, MEM_DECOMMIT);
    span_decommit.push_back(MillisecondsSince(start) * 1000);
  }
  ::VirtualFree(region, 0, MEM_RELEASE);
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  printf(
      "  the system's page calls (4 KiB, median): commit %.1f us, first write %.1f us, "
      "decommit %.1f us; decommit of a written 48 KiB span %.1f us\n",
      median(commit), median(touch), median(decommit), median(span_decommit));
}

// As many malloc/free pairs of the parse's most common box size (the heap keeping its spans)
// as one parse allocates: the heap's floor for this parse.
double HeapPairsMilliseconds(uint64_t pairs) {
  std::vector<void*> blocks(pairs);
  std::vector<double> times;
  for (int run = 0; run < 7; ++run) {
    Clock::time_point start = Clock::now();
    for (void*& p : blocks)
      p = malloc(40);
    benchmark::DoNotOptimize(blocks.data());
    for (void* p : blocks)
      free(p);
    times.push_back(MillisecondsSince(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void PrintParseProfile(uint64_t allocations) {
  constexpr int kRuns = 11;
  const std::string& doc = Document(0);
  auto ours = [&doc] {
    return std::make_unique<base::JsonReadResult>(base::ReadJsonValue(doc, base::kJsonParseRfc));
  };
  auto theirs = [&doc] {
    auto d = std::make_unique<rapidjson::Document>();
    d->Parse(doc.data(), doc.size());
    return d;
  };
  CountingPageApi api;
  slabwick::ScopedPageAllocatorApiForTesting counting(&api);
  printf("one parse of the records document and its destruction (median of %d):\n", kRuns);
  MedianPhase(api, 2, ours);
  PrintPhase("base", MedianPhase(api, kRuns, ours));
  MedianPhase(api, 2, theirs);
  PrintPhase("RapidJSON", MedianPhase(api, kRuns, theirs));
  {
    ScopedRingKeepingEverySpan keep(slabwick::GetMallocRoot());
    printf(" with the heap's empty-span ring keeping every span (nothing decommitted):\n");
    MedianPhase(api, 2, ours);
    PrintPhase("base", MedianPhase(api, kRuns, ours));
    MedianPhase(api, 2, theirs);
    PrintPhase("RapidJSON", MedianPhase(api, kRuns, theirs));
    HeapPairsMilliseconds(allocations);
    printf("  %llu malloc/free pairs of 40 bytes: %.2f ms\n",
           static_cast<unsigned long long>(allocations), HeapPairsMilliseconds(allocations));
  }
  PrintPagePrimitives();
}

}  // namespace

int main(int argc, char** argv) {
  // Ours and the reference run in turns, so that a change of the machine's load during the
  // run touches both sides alike; a flag given on the command line comes later and wins.
  std::vector<char*> args(argv, argv + argc);
  char interleaving[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleaving);
  int arg_count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&arg_count, args.data());
  printf("documents: records %zu bytes, text %zu bytes\n", Document(0).size(), Document(1).size());
  g_allocations_of_records_parse = AllocationsPerParse(0);
  printf("allocations per parse: records %llu, text %llu\n",
         static_cast<unsigned long long>(g_allocations_of_records_parse),
         static_cast<unsigned long long>(AllocationsPerParse(1)));
  printf("allocations the trees need: records %llu, text %llu\n",
         static_cast<unsigned long long>(AllocationFloorOfDocument(0)),
         static_cast<unsigned long long>(AllocationFloorOfDocument(1)));
  PrintParseProfile(g_allocations_of_records_parse);
  // tools/bench.sh prints the ratios of the fastest and of the median runs from the results.
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
