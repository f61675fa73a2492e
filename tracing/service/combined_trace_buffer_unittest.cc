#include "tracing/service/combined_trace_buffer.h"

#include <stdint.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "tracing/service/test/chunk_builder.h"

namespace lumetra {
namespace {

using testing::Bytes;
using testing::ChunkPackets;
using testing::Payload;
using testing::ReadPass;
using testing::WriterChunk;
using Strings = std::vector<std::string>;

// One producer action in a random commit script.
struct Event {
  enum Kind { kIncomplete, kComplete, kPatch } kind;
  const WriterChunk* chunk;
  size_t done_fragments = 0;  // kIncomplete: fragments already finished
};

// Random chunk traffic of several writers: packets cut into chunks the way a trace writer cuts
// them, neighbouring chunks swapped, chunks committed first while still being written, and
// chunks whose last fragment waits for a size patch (committed with placeholder bytes, patched
// right after).
struct Script {
  std::map<uint16_t, Strings> expected;
  std::vector<std::vector<WriterChunk>> chunks;  // per writer
  std::vector<std::vector<Event>> events;        // per writer, in commit order
  std::map<const WriterChunk*, std::vector<uint8_t>> patched_payloads;

  explicit Script(std::mt19937& rng, uint16_t writers) {
    chunks.resize(writers);
    events.resize(writers);
    for (uint16_t w = 1; w <= writers; ++w) {
      const int count = 20 + rng() % 60;
      for (int p = 0; p < count; ++p) {
        std::string packet(6 + rng() % (rng() % 4 == 0 ? 900 : 60), '\0');
        for (char& c : packet)
          c = static_cast<char>('a' + rng() % 26);
        // Every packet is unique: writer and index first.
        const std::string tag = std::to_string(w) + ":" + std::to_string(p) + ":";
        packet.replace(0, std::min(packet.size(), tag.size()), tag);
        expected[w].push_back(packet);
      }
      const uint32_t first_id = (w % 2) ? 4294967290u : 0;  // some wrap their chunk ids
      chunks[w - 1] = ChunkPackets(w, first_id, expected[w], 64 + rng() % 400);
    }
    for (uint16_t w = 0; w < writers; ++w) {
      std::vector<size_t> order(chunks[w].size());
      for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
      // The first chunk stays first: a sequence read from its second chunk treats that
      // chunk's leading fragment as the orphaned tail of a lost packet, as it must.
      for (size_t i = 1; i + 1 < order.size(); ++i) {
        if (rng() % 5 == 0)
          std::swap(order[i], order[i + 1]);
      }
      for (size_t i : order) {
        WriterChunk& chunk = chunks[w][i];
        if (rng() % 3 == 0)
          events[w].push_back(
              {Event::kIncomplete, &chunk, rng() % (chunk.fragment_ends.size() + 1)});
        const size_t last_start = chunk.fragment_ends.size() > 1
                                      ? chunk.fragment_ends[chunk.fragment_ends.size() - 2]
                                      : 0;
        const bool patchable =
            (chunk.flags & kContinuesOnNext) && chunk.fragment_ends.back() - last_start >= 6;
        if (patchable && rng() % 3 == 0) {
          std::vector<uint8_t> placeholder = chunk.payload;
          std::fill_n(placeholder.begin() + chunk.fragment_ends.back() - 4, 4, '#');
          patched_payloads[&chunk] = placeholder;
          events[w].push_back({Event::kComplete, &chunk});
          events[w].push_back({Event::kPatch, &chunk});
        } else {
          events[w].push_back({Event::kComplete, &chunk});
        }
      }
    }
  }

  void Apply(const Event& event, TraceBuffer* buffer, std::mt19937& rng) const {
    const WriterChunk& chunk = *event.chunk;
    const uint16_t fragments = static_cast<uint16_t>(chunk.fragment_ends.size());
    auto placeholder = patched_payloads.find(&chunk);
    switch (event.kind) {
      case Event::kComplete: {
        const bool patched = placeholder != patched_payloads.end();
        const std::vector<uint8_t>& payload = patched ? placeholder->second : chunk.payload;
        buffer->CopyChunk(7, {}, chunk.writer_id, chunk.chunk_id, fragments,
                          chunk.flags | (patched ? kNeedsPatching : 0), true, payload.data(),
                          payload.size());
        break;
      }
      case Event::kIncomplete: {
        std::vector<uint8_t> partial(chunk.payload.size(), 0);
        const size_t cut = event.done_fragments ? chunk.fragment_ends[event.done_fragments - 1] : 0;
        std::copy(chunk.payload.begin(), chunk.payload.begin() + cut, partial.begin());
        buffer->CopyChunk(
            7, {}, chunk.writer_id, chunk.chunk_id, static_cast<uint16_t>(event.done_fragments),
            chunk.flags & kContinuesFromPrevious, false, partial.data(), partial.size());
        break;
      }
      case Event::kPatch: {
        TraceBuffer::Patch patch;
        patch.offset = chunk.fragment_ends.back() - 4;
        std::copy_n(chunk.payload.begin() + patch.offset, 4, patch.data.begin());
        if (rng() % 2) {
          buffer->PatchChunk(7, chunk.writer_id, chunk.chunk_id, &patch, 1, false);
        } else {
          buffer->PatchChunk(7, chunk.writer_id, chunk.chunk_id, &patch, 1, true);
          buffer->PatchChunk(7, chunk.writer_id, chunk.chunk_id, nullptr, 0, false);
        }
        break;
      }
    }
  }
};

// Feeds the same script to each buffer, reading a pass now and then at the same points, and
// collects what each read.
struct ScriptReads {
  std::vector<std::vector<testing::ReadPacket>> reads;  // per buffer, in read order
};

ScriptReads RunScript(const Script& script, uint32_t seed,
                      const std::vector<TraceBuffer*>& buffers) {
  ScriptReads run;
  run.reads.resize(buffers.size());
  std::mt19937 order_rng(seed);
  std::vector<std::mt19937> patch_rngs(buffers.size(), std::mt19937(seed * 31));
  auto read_pass = [&] {
    for (size_t b = 0; b < buffers.size(); ++b) {
      for (auto& packet : ReadPass(buffers[b]))
        run.reads[b].push_back(packet);
    }
  };
  std::vector<size_t> next(script.events.size(), 0);
  for (;;) {
    std::vector<size_t> open;
    for (size_t w = 0; w < script.events.size(); ++w) {
      if (next[w] < script.events[w].size())
        open.push_back(w);
    }
    if (open.empty())
      break;
    const size_t w = open[order_rng() % open.size()];
    const Event& event = script.events[w][next[w]++];
    for (size_t b = 0; b < buffers.size(); ++b)
      script.Apply(event, buffers[b], patch_rngs[b]);
    if (order_rng() % 4 == 0)
      read_pass();
  }
  read_pass();
  read_pass();
  return run;
}

std::map<uint16_t, Strings> ByWriter(const std::vector<testing::ReadPacket>& packets) {
  std::map<uint16_t, Strings> out;
  for (const auto& packet : packets)
    out[packet.writer_id].push_back(packet.bytes);
  return out;
}

// Every packet read is one the writer wrote, whole, and each writer's packets come in order.
void ExpectWholeAndInOrder(const std::vector<testing::ReadPacket>& packets,
                           const std::map<uint16_t, Strings>& expected) {
  for (const auto& [writer, read] : ByWriter(packets)) {
    const Strings& written = expected.at(writer);
    size_t from = 0;
    for (const std::string& packet : read) {
      auto it = std::find(written.begin() + from, written.end(), packet);
      ASSERT_NE(it, written.end())
          << "writer " << writer << " packet out of order or torn: " << packet.substr(0, 16);
      from = static_cast<size_t>(it - written.begin()) + 1;
    }
  }
}

// What the combined buffer's comparison must say, from the packets each store returned alone.
struct Comparison {
  uint64_t matched = 0, only_v1 = 0, only_v2 = 0;
};
Comparison Compare(const std::vector<testing::ReadPacket>& v1,
                   const std::vector<testing::ReadPacket>& v2) {
  std::map<std::pair<std::string, uint32_t>, std::pair<uint64_t, uint64_t>> seen;
  for (const auto& p : v1)
    ++seen[{p.bytes, uint32_t{p.producer_id} << 16 | p.writer_id}].first;
  for (const auto& p : v2)
    ++seen[{p.bytes, uint32_t{p.producer_id} << 16 | p.writer_id}].second;
  Comparison c;
  for (const auto& [key, counts] : seen) {
    c.matched += std::min(counts.first, counts.second);
    if (counts.first > counts.second)
      c.only_v1 += counts.first - counts.second;
    else
      c.only_v2 += counts.second - counts.first;
  }
  return c;
}

// Random chunk sequences written into a V1, a V2 and a combined buffer: the combined buffer
// serves exactly the V1 output, and its comparison agrees with what V1 and V2 returned alone.
// With room for everything, both stores return every packet whole and in order; with a ring
// that wraps (or fills, under kDiscard) every packet returned is still whole and in order.
TEST(CombinedTraceBufferPropertyTest, MatchesTheVersionOneAndTwoBuffersOnRandomTraffic) {
  struct Setup {
    size_t size;
    TraceBuffer::OverwritePolicy policy;
    bool everything_fits;
  } setups[] = {
      {1 << 20, TraceBuffer::kOverwrite, true},
      {8192, TraceBuffer::kOverwrite, false},
      {16384, TraceBuffer::kDiscard, false},
  };
  for (const Setup& setup : setups) {
    for (uint32_t seed = 1; seed <= 12; ++seed) {
      SCOPED_TRACE(::testing::Message()
                   << "size " << setup.size << " policy " << setup.policy << " seed " << seed);
      std::mt19937 rng(seed);
      const Script script(rng, 4);
      auto v1 = TraceBufferV1::Create(setup.size, setup.policy);
      auto v2 = TraceBufferV2::Create(setup.size, setup.policy);
      auto combined = CombinedTraceBuffer::Create(setup.size, setup.policy);
      ASSERT_TRUE(v1 && v2 && combined);
      const ScriptReads run = RunScript(script, seed, {v1.get(), v2.get(), combined.get()});

      EXPECT_EQ(Bytes(run.reads[2]), Bytes(run.reads[0]));
      ExpectWholeAndInOrder(run.reads[0], script.expected);
      ExpectWholeAndInOrder(run.reads[1], script.expected);
      if (setup.everything_fits) {
        EXPECT_EQ(ByWriter(run.reads[0]), script.expected);
        EXPECT_EQ(ByWriter(run.reads[1]), script.expected);
        EXPECT_EQ(v2->Stats().abi_violations(), 0u);
        EXPECT_EQ(v2->Stats().chunks_discarded(), 0u);
      }
      const Comparison expected = Compare(run.reads[0], run.reads[1]);
      const BufferComparisonStats stats = combined->Stats().buffer_comparison();
      EXPECT_EQ(stats.buffer_kind(), 2u);
      EXPECT_EQ(stats.packets_compared(), run.reads[0].size());
      EXPECT_EQ(stats.packets_matched(), expected.matched);
      EXPECT_EQ(stats.packets_only_in_v1(), expected.only_v1);
      EXPECT_EQ(stats.packets_only_in_v2(), expected.only_v2);
      EXPECT_EQ(combined->Stats().chunks_written(), v1->Stats().chunks_written());
    }
  }
}

TEST(CombinedTraceBufferTest, IdenticalInputMatchesAfterAFullReadPass) {
  auto buffer = CombinedTraceBuffer::Create(4096);
  ASSERT_TRUE(buffer);
  const std::vector<uint8_t> a = Payload({"one", "two"});
  const std::vector<uint8_t> b = Payload({"three"});
  buffer->CopyChunk(1, {}, 1, 0, 2, 0, true, a.data(), a.size());
  buffer->CopyChunk(1, {}, 2, 0, 1, 0, true, b.data(), b.size());
  TraceBuffer::Patch patch{0, {'o', 'n', 'e', '!'}};
  EXPECT_FALSE(buffer->PatchChunk(1, 1, 9, &patch, 1, false));  // no such chunk in either
  EXPECT_EQ(Bytes(ReadPass(buffer.get())), (Strings{"one", "two", "three"}));
  const BufferComparisonStats stats = buffer->Stats().buffer_comparison();
  EXPECT_EQ(stats.packets_compared(), 3u);
  EXPECT_EQ(stats.packets_matched(), 3u);
  EXPECT_EQ(stats.packets_only_in_v1(), 0u);
  EXPECT_EQ(stats.packets_only_in_v2(), 0u);
  EXPECT_EQ(stats.patch_calls(), 1u);
  EXPECT_EQ(stats.v1_patches_succeeded(), 0u);
  EXPECT_EQ(buffer->Kind(), TraceBuffer::kCombined);
  EXPECT_EQ(buffer->MemoryFootprint(), 4096u + 4096u);

  std::unique_ptr<TraceBuffer> clone = buffer->CloneForReading();
  ASSERT_TRUE(clone);
  EXPECT_EQ(clone->Stats().buffer_comparison().packets_compared(), 3u);
  EXPECT_EQ(clone->Stats().buffer_comparison().packets_matched(), 0u);  // no fingerprints
}

TEST(CombinedTraceBufferTest, CountsSaturateAndComparisonStopsAfterAMillionPackets) {
  // 1,000,100 one-byte packets of one writer, 4,000 to a chunk.
  auto buffer = CombinedTraceBuffer::Create(4u << 20);
  ASSERT_TRUE(buffer);
  std::vector<uint8_t> payload;
  for (int i = 0; i < 4000; ++i) {
    payload.push_back(1);
    payload.push_back('x');
  }
  uint32_t chunk_id = 0;
  for (; chunk_id < 250; ++chunk_id)
    buffer->CopyChunk(1, {}, 1, chunk_id, 4000, 0, true, payload.data(), payload.size());
  EXPECT_EQ(ReadPass(buffer.get()).size(), 1000000u);
  BufferComparisonStats stats = buffer->Stats().buffer_comparison();
  EXPECT_EQ(stats.packets_compared(), 1000000u);
  // One fingerprint seen a million times from each side: both counts stop at 65535.
  EXPECT_EQ(stats.packets_matched(), 65535u);
  EXPECT_EQ(stats.packets_only_in_v1(), 0u);

  // From now on version 2 is not read at all and version 1's packets are not fingerprinted.
  for (int pass = 0; pass < 2; ++pass) {
    buffer->CopyChunk(1, {}, 1, chunk_id++, 100, 0, true, payload.data(), 200);
    EXPECT_EQ(ReadPass(buffer.get()).size(), 100u);
  }
  stats = buffer->Stats().buffer_comparison();
  EXPECT_EQ(stats.packets_compared(), 1000000u);
  EXPECT_EQ(stats.packets_matched(), 65535u);
  EXPECT_EQ(buffer->v2()->Stats().chunks_read(), 250u);
}

TEST(CombinedTraceBufferTest, FingerprintTakesSlicesAndSequence) {
  TracePacket one;
  one.AddSlice("abcd", 4);
  TracePacket split;
  split.AddSlice("ab", 2);
  split.AddSlice("cd", 2);
  SequenceProperties p1;
  p1.producer_id = 1;
  p1.writer_id = 1;
  SequenceProperties p2 = p1;
  p2.writer_id = 2;
  EXPECT_EQ(CombinedTraceBuffer::Fingerprint(one, p1), CombinedTraceBuffer::Fingerprint(one, p1));
  EXPECT_NE(CombinedTraceBuffer::Fingerprint(one, p1), CombinedTraceBuffer::Fingerprint(split, p1));
  EXPECT_NE(CombinedTraceBuffer::Fingerprint(one, p1), CombinedTraceBuffer::Fingerprint(one, p2));
}

}  // namespace
}  // namespace lumetra
