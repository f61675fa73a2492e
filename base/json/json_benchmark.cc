// Parses and writes ~1 MB JSON documents with the base JSON reader and writer and with
// RapidJSON's DOM, then prints how many times slower (or faster) ours is. Document 0 is
// dense records (many small values, so many allocations); document 1 is text-heavy (long
// strings, few values).

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "rapidjson/document.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

// Every operator new of the executable reaches the allocator through this counter (the link
// wraps the symbol), so that the allocations of one parse can be counted.
std::atomic<uint64_t> g_operator_news{0};
extern "C" void* __real__Znwy(size_t size);
extern "C" void* __wrap__Znwy(size_t size) {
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

void BM_WriteBase(benchmark::State& state) {
  base::JsonReadResult parsed = base::ReadJsonValue(Document(state.range(0)), base::kJsonParseRfc);
  if (!parsed.has_value()) {
    state.SkipWithError("parse failed");
    return;
  }
  std::string out;
  for (auto _ : state) {
    base::JSONWriter::Write(base::ValueRef(parsed.value()), &out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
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

// The heap's share: one parse of the document above makes about 69,000 allocations (a box
// per dictionary value, a vector per container, long strings), all freed again when the
// tree dies. This is that many malloc/free pairs of a typical node size, for comparison with
// the parse times.
void BM_HeapFloorOfOneParse(benchmark::State& state) {
  std::vector<void*> blocks(69000);
  for (auto _ : state) {
    for (void*& p : blocks)
      p = malloc(48);
    benchmark::DoNotOptimize(blocks.data());
    for (void* p : blocks)
      free(p);
  }
}
BENCHMARK(BM_HeapFloorOfOneParse)->Unit(benchmark::kMillisecond);

// Keeps the console output and remembers each benchmark's time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (!run.error_occurred && run.iterations > 0)
        seconds_[run.benchmark_name()] = run.real_accumulated_time / run.iterations;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatio(const char* what, const char* ours, const char* theirs, double goal) {
    auto a = seconds_.find(ours);
    auto b = seconds_.find(theirs);
    if (a == seconds_.end() || b == seconds_.end() || b->second <= 0)
      return;
    double ratio = a->second / b->second;
    printf("%s: base %.3f ms, RapidJSON %.3f ms, ratio %.2fx (goal <= %.1fx): %s\n", what,
           a->second * 1e3, b->second * 1e3, ratio, goal, ratio <= goal ? "met" : "missed");
  }

 private:
  std::map<std::string, double> seconds_;
};

// The allocations of one parse of document `kind`, the tree's destruction included (each is
// one allocate/free pair).
uint64_t AllocationsPerParse(int64_t kind) {
  const std::string& doc = Document(kind);
  const uint64_t before = g_operator_news.load();
  {
    base::JsonReadResult result = base::ReadJsonValue(doc, base::kJsonParseRfc);
    benchmark::DoNotOptimize(result);
  }
  return g_operator_news.load() - before;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  printf("documents: records %zu bytes, text %zu bytes\n", Document(0).size(), Document(1).size());
  printf("allocations per parse: records %llu, text %llu\n",
         static_cast<unsigned long long>(AllocationsPerParse(0)),
         static_cast<unsigned long long>(AllocationsPerParse(1)));
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("parse records", "BM_ParseBase/0", "BM_ParseRapidJson/0", 2.0);
  reporter.PrintRatio("parse text", "BM_ParseBase/1", "BM_ParseRapidJson/1", 2.0);
  reporter.PrintRatio("write records", "BM_WriteBase/0", "BM_WriteRapidJson/0", 1.5);
  reporter.PrintRatio("write text", "BM_WriteBase/1", "BM_WriteRapidJson/1", 1.5);
  fflush(stdout);
  benchmark::Shutdown();
  return 0;
}
