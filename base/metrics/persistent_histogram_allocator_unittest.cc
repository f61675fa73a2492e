/*
 * Tests the persistent histogram allocator by checking the bytes it leaves in a segment against a
 * reader of its own, which walks the iterable queue and decodes histogram records, bucket ranges,
 * counts and sparse sample records. Other tests attach a second allocator to the same memory, as
 * another process would, to check rebuilding, sparse-record sharing and refusal of damaged
 * records. A mutation loop reads damaged copies of a segment placed just before an inaccessible
 * page, with the copy made read-only on even rounds. File tests cover active-file rotation,
 * refusal of unacceptable or duplicate global allocators, damaged mapped files, and where setup's
 * storage writes its file.
 */
#include "base/metrics/persistent_histogram_allocator.h"

#include <windows.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/files/file.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/files/memory_mapped_file.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_samples.h"
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/persistent_histogram_storage.h"
#include "base/metrics/sparse_histogram.h"
#include "base/metrics/statistics_recorder.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_temp_dir.h"

namespace base {
namespace {

// Every histogram here is created with this flag, so a record read back must carry it together
// with kIsPersistent, as the first test checks.
constexpr int32_t kPersistentHistogramAllocatorUnittestFlag =
    HistogramBase::kUmaTargetedHistogramFlag;

// --- An independent reader of the ".pma" format ---------------------------------------------
// Written from the format alone: it walks the iterable queue from the header's sentinel and
// decodes histogram records, their ranges and counts, and sparse sample records. It bounds
// every offset it reads and reports a damaged segment instead of reading past its end.

struct ReadHistogram {
  // Raw fields copied from the record: type 4 marks a sparse histogram, whose ranges stay empty
  // and whose counts come from sample records.
  uint32_t type = 0;
  int32_t flags = 0;
  std::vector<int32_t> ranges;
  // Non-zero counts by bucket lower bound (by value for sparse histograms).
  std::map<int32_t, int64_t> counts;
};

// Reads a segment image held in a string; `bytes_` is a reference, so the string must outlive the
// reader.
class SegmentReader {
 public:
  explicit SegmentReader(const std::string& bytes) : bytes_(bytes) {}

  // False when the segment is damaged.
  bool Read(std::map<std::string, ReadHistogram>* out) {
    // Anything shorter than the header is rejected, as is a zero first word; out-of-range reads
    // below come back as 0 rather than failing.
    if (bytes_.size() < 64 || U32(0) == 0)
      return false;
    // Only the format versions 2 and 3 are decoded; any other value reports damage.
    const uint32_t version = U32(12);
    if (version != 2 && version != 3)
      return false;
    // The header word at 24 is a block reference; an invalid one gives an empty name rather than a
    // failure.
    name_ = ReadName(U32(24));
    // The queue is collected in full before any block is decoded, so a broken link fails the whole
    // read before `out` is touched.
    std::vector<uint32_t> queue;
    uint32_t ref = U32(48 + 12);  // the sentinel's next
    // The queue is circular through the sentinel at 48, so reaching 48 again ends the walk.
    while (ref != 48) {
      // The size cap ends a queue that loops without returning to the sentinel; each link must
      // also be a valid block.
      if (!ValidBlock(ref) || queue.size() > bytes_.size() / 24)
        return false;
      queue.push_back(ref);
      ref = U32(ref + 12);
    }
    // Maps both ids stored in a sparse record to its name, so the sample records found in the
    // second pass can be attributed.
    std::map<uint64_t, std::string> sparse_ids;
    // First pass decodes only histogram records; sample records wait for the second pass because
    // their owner may be queued after them.
    for (uint32_t block : queue) {
      const uint32_t type = U32(block + 8);
      // Data starts after the 16-byte block header; the offsets below are relative to it (bucket
      // count at 16, ranges reference at 20, counts reference at 28, the two metadata at 32 and
      // 56, the name at 80).
      const uint32_t data = block + 16;
      if (type == 0xF1645913) {
        ReadHistogram h;
        h.type = U32(data);
        h.flags = static_cast<int32_t>(U32(data + 4));
        const uint32_t buckets = U32(data + 16);
        // The name runs to its terminator or the block's end, whichever comes first, so an
        // unterminated name cannot spill past its block.
        const std::string name = CString(data + 80, block + U32(block));
        // Sparse histograms keep no ranges or counts block; both metadata ids are registered
        // because sample records may carry either one.
        if (h.type == 4) {
          sparse_ids[U64(data + 32)] = name;
          sparse_ids[U64(data + 56)] = name;
        } else {
          const uint32_t ranges_ref = U32(data + 20);
          // The ranges block must hold buckets + 1 boundaries: 10 buckets need 16 + 11 * 4 = 60
          // bytes.
          if (!ValidBlock(ranges_ref) || U32(ranges_ref) < 16 + (buckets + 1) * 4)
            return false;
          for (uint32_t i = 0; i <= buckets; ++i)
            h.ranges.push_back(static_cast<int32_t>(U32(ranges_ref + 16 + i * 4)));
          const uint32_t counts_ref = U32(data + 28);
          // Each metadata holds a single-sample word used before a counts block exists, so both
          // are checked even when `counts_ref` is set.
          for (uint32_t meta : {data + 32, data + 56}) {
            // The word packs a bucket index in its low 16 bits and a count in its high 16:
            // 0x00030002 adds 3 to bucket 2. The values 0 and all-ones are skipped, and an index
            // past the last bucket is ignored.
            const uint32_t single = U32(meta + 20);
            if (single != 0 && single != 0xFFFFFFFF && (single & 0xFFFF) < buckets)
              h.counts[h.ranges[single & 0xFFFF]] += single >> 16;
          }
          // A zero counts reference is accepted: only the single-sample words hold counts.
          if (counts_ref) {
            if (!ValidBlock(counts_ref) || U32(counts_ref) < 16 + buckets * 8)
              return false;
            // The block holds two arrays of `buckets` words, unlogged then logged, and `i %
            // buckets` folds both onto the same bucket, so with 10 buckets words 3 and 13 both add
            // to bucket 3.
            for (uint32_t i = 0; i < 2 * buckets; ++i) {
              const int32_t c = static_cast<int32_t>(U32(counts_ref + 16 + i * 4));
              // Keyed by bucket lower bound, not index, so results compare directly with the
              // values added in the tests.
              if (c)
                h.counts[h.ranges[i % buckets]] += c;
            }
          }
        }
        (*out)[name] = h;
      }
    }
    // Second pass: every sample record must name a sparse id seen in the first pass, or the
    // segment is reported damaged.
    for (uint32_t block : queue) {
      if (U32(block + 8) != 0x8FE6A6A0)
        continue;
      // The record carries its sample-map id at 16, the sample value at 24 and the count at 28,
      // relative to the block start.
      auto it = sparse_ids.find(U64(block + 16));
      if (it == sparse_ids.end())
        return false;
      (*out)[it->second].counts[static_cast<int32_t>(U32(block + 24))] +=
          static_cast<int32_t>(U32(block + 28));
    }
    // `out` may already hold the histograms from a failed earlier call on another reader, since it
    // is never cleared here.
    return true;
  }

  const std::string& name() const { return name_; }

 private:
  // Done in 64 bits so that an offset near 2^32 plus a size cannot wrap around and pass the check.
  bool InBounds(uint64_t offset, uint64_t size) const { return offset + size <= bytes_.size(); }
  // Returns 0 for any word not wholly inside the bytes, so a bad reference decodes as a zero field
  // instead of reading past the end.
  uint32_t U32(uint64_t offset) const {
    uint32_t v = 0;
    if (InBounds(offset, 4))
      memcpy(&v, bytes_.data() + offset, 4);
    return v;
  }
  // Little-endian pair of words; each half is bounds-checked on its own.
  uint64_t U64(uint64_t offset) const {
    return U32(offset) | static_cast<uint64_t>(U32(offset + 4)) << 32;
  }
  // A block must lie past the 64-byte header, be 8-aligned, have its 16-byte header inside the
  // bytes, and declare a size of at least 16 that also fits.
  bool ValidBlock(uint32_t ref) const {
    return ref >= 64 && ref % 8 == 0 && InBounds(ref, 16) && U32(ref) >= 16 &&
           InBounds(ref, U32(ref));
  }
  // Stops at the first NUL, at `end`, or at the end of the bytes, whichever comes first.
  std::string CString(uint64_t from, uint64_t end) const {
    std::string s;
    for (uint64_t i = from; i < end && InBounds(i, 1) && bytes_[i]; ++i)
      s += bytes_[i];
    return s;
  }
  // An invalid reference yields an empty name, which the caller does not treat as damage.
  std::string ReadName(uint32_t ref) const {
    return ValidBlock(ref) ? CString(ref + 16, ref + U32(ref)) : std::string();
  }

  // Held by reference: the reader copies nothing and depends on the caller's string.
  const std::string& bytes_;
  std::string name_;
};

// A global allocator over fresh memory for one test, with a recorder of its own; released
// (never destroyed) at the end.
class GlobalSegment {
 public:
  // Backed by uint64_t so the memory is 8-byte aligned; `size` bytes become size / 8 zeroed words.
  explicit GlobalSegment(size_t size = 1 << 20) : memory_(new std::vector<uint64_t>(size / 8, 0)) {
    // Runs after `recorder_` is built, since it is declared first, so histograms made in the
    // segment register with this test's recorder.
    GlobalHistogramAllocator::CreateWithMemory(memory_->data(), size, 0, 11, "TestMetrics");
  }
  GlobalSegment(const GlobalSegment&) = delete;
  GlobalSegment& operator=(const GlobalSegment&) = delete;
  // Released rather than destroyed; destroying the global allocator is fatal.
  ~GlobalSegment() { GlobalHistogramAllocator::ReleaseForTesting(); }

  // Copies only the used part of the segment, which is all the reader needs since the queue lies
  // within it.
  std::string Bytes() const {
    return std::string(reinterpret_cast<const char*>(memory_->data()),
                       GlobalHistogramAllocator::Get()->Used());
  }
  GlobalHistogramAllocator* allocator() { return GlobalHistogramAllocator::Get(); }

 private:
  // Replaces the process recorder for the test's lifetime so histograms from one test do not leak
  // into the next.
  StatisticsRecorder::ScopedTemporaryRecorder recorder_;
  // Leaked on purpose: histograms registered in the recorder keep pointing into it.
  std::vector<uint64_t>* const memory_;
};

// Creates exponential, linear and sparse histograms and checks that the independent reader
// recovers the type, flags, ranges and counts of each.
TEST(PersistentHistogramAllocatorTest, AnIndependentReaderFindsEveryHistogram) {
  std::string bytes;
  {
    GlobalSegment segment;
    HistogramBase* exponential =
        Histogram::FactoryGet("Test.P.Exp", 1, 1000, 20, kPersistentHistogramAllocatorUnittestFlag);
    exponential->Add(3);  // single-sample word only
    HistogramBase* linear = LinearHistogram::FactoryGet("Test.P.Linear", 1, 10, 11,
                                                        kPersistentHistogramAllocatorUnittestFlag);
    linear->Add(2);
    linear->Add(2);
    linear->Add(7);  // counts block
    HistogramBase* sparse =
        SparseHistogram::FactoryGet("Test.P.Sparse", kPersistentHistogramAllocatorUnittestFlag);
    sparse->Add(-40);
    sparse->Add(123456);
    sparse->Add(123456);
    EXPECT_TRUE(exponential->HasFlags(HistogramBase::kIsPersistent));
    EXPECT_TRUE(sparse->HasFlags(HistogramBase::kIsPersistent));
    bytes = segment.Bytes();
  }
  std::map<std::string, ReadHistogram> read;
  SegmentReader reader(bytes);
  ASSERT_TRUE(reader.Read(&read));
  EXPECT_EQ("TestMetrics", reader.name());

  ASSERT_TRUE(read.count("Test.P.Exp"));
  const ReadHistogram& exp = read["Test.P.Exp"];
  EXPECT_EQ(0u, exp.type);
  EXPECT_EQ(kPersistentHistogramAllocatorUnittestFlag | HistogramBase::kIsPersistent, exp.flags);
  // 20 buckets need 21 boundaries, built the same way the factory builds them.
  BucketRanges expected_ranges(21);
  Histogram::InitializeBucketRanges(1, 1000, &expected_ranges);
  EXPECT_EQ(expected_ranges.data(), exp.ranges);
  // The sample 3 lands in the bucket whose lower bound is 3, recorded once.
  EXPECT_EQ((std::map<int32_t, int64_t>{{3, 1}}), exp.counts);

  ASSERT_TRUE(read.count("Test.P.Linear"));
  EXPECT_EQ(1u, read["Test.P.Linear"].type);
  EXPECT_EQ((std::map<int32_t, int64_t>{{2, 2}, {7, 1}}), read["Test.P.Linear"].counts);

  ASSERT_TRUE(read.count("Test.P.Sparse"));
  EXPECT_EQ(4u, read["Test.P.Sparse"].type);
  EXPECT_EQ((std::map<int32_t, int64_t>{{-40, 1}, {123456, 2}}), read["Test.P.Sparse"].counts);
}

// A record is the fixed fields plus the name and its NUL, rounded up to the 8-byte block size.
TEST(PersistentHistogramAllocatorTest, RecordSizesFollowTheNameLength) {
  GlobalSegment segment;
  PersistentMemoryAllocator* memory = segment.allocator()->memory_allocator();
  HistogramBase* shortname = Histogram::FactoryGet(
      "Abc.Def", 1, 100, 10, kPersistentHistogramAllocatorUnittestFlag);  // 7 chars
  HistogramBase* longname = Histogram::FactoryGet("Abcdefghij.Klmnopqrs", 1, 100, 10,
                                                  kPersistentHistogramAllocatorUnittestFlag);
  size_t usable = 0;
  PersistentMemoryAllocator::Iterator iter(memory);
  std::vector<size_t> sizes;
  // The iterator reports the usable size after the 16-byte block header, so 16 is added back to
  // get the whole block.
  while (iter.GetNextOfType(PersistentHistogramAllocator::kTypeIdHistogram, &usable))
    sizes.push_back(usable + 16);
  ASSERT_EQ(2u, sizes.size());
  // 80 bytes of fixed fields plus "Abc.Def" and its NUL make 88; 16 + 88 = 104 is already a
  // multiple of 8.
  EXPECT_EQ(104u, sizes[0]);  // 88 bytes of data in a 104-byte block
  // 80 + 20 characters + NUL = 101; 16 + 101 = 117 rounds up to 120.
  EXPECT_EQ(120u, sizes[1]);  // 101 bytes of data in a 120-byte block
  EXPECT_NE(shortname, longname);
}

// Writes two histograms, rebuilds them from a second allocator over the same memory, then damages
// single fields and expects the rebuild to be refused.
TEST(PersistentHistogramAllocatorTest, ImportRebuildsHistogramsAndRefusesDamagedRecords) {
  // 1 << 17 words, so a 1 MiB segment.
  std::vector<uint64_t> memory(1 << 17, 0);
  const size_t size = memory.size() * 8;
  uint32_t exp_ref = 0, sparse_ref = 0;
  {
    StatisticsRecorder::ScopedTemporaryRecorder recorder;
    GlobalHistogramAllocator::CreateWithMemory(memory.data(), size, 0, 0, "");
    Histogram::FactoryGet("Test.I.Exp", 1, 100, 10, kPersistentHistogramAllocatorUnittestFlag)
        ->AddCount(50, 4);
    SparseHistogram::FactoryGet("Test.I.Sparse", kPersistentHistogramAllocatorUnittestFlag)->Add(9);
    PersistentMemoryAllocator::Iterator iter(GlobalHistogramAllocator::Get()->memory_allocator());
    exp_ref = iter.GetNextOfType(PersistentHistogramAllocator::kTypeIdHistogram);
    sparse_ref = iter.GetNextOfType(PersistentHistogramAllocator::kTypeIdHistogram);
    GlobalHistogramAllocator::ReleaseForTesting();
  }
  // A second reader of the same memory, as another process would map it.
  auto attach = [&] {
    // Each call builds a fresh allocator, so every check below reads the memory as it stands after
    // the last edit.
    return std::make_unique<PersistentHistogramAllocator>(
        std::make_unique<PersistentMemoryAllocator>(memory.data(), size, 0, 0, "",
                                                    PersistentMemoryAllocator::kReadWrite));
  };
  {
    StatisticsRecorder::ScopedTemporaryRecorder recorder;
    auto reader = attach();
    std::unique_ptr<HistogramBase> exp = reader->GetHistogram(exp_ref);
    ASSERT_TRUE(exp);
    EXPECT_EQ("Test.I.Exp", exp->histogram_name());
    EXPECT_EQ(4, exp->SnapshotSamples()->GetCount(50));
    std::unique_ptr<HistogramBase> sparse = reader->GetHistogram(sparse_ref);
    ASSERT_TRUE(sparse);
    EXPECT_EQ(1, sparse->SnapshotSamples()->GetCount(9));
  }
  // Offsets below are into the record's data, past the 16-byte block header: 32 and 56 hold the
  // two metadata ids, 80 the name.
  char* base = reinterpret_cast<char*>(memory.data());
  char* exp_data = base + exp_ref + 16;
  char* sparse_data = base + sparse_ref + 16;
  {
    // The logged id of a sparse record may be the samples id + 1, not + 2.
    uint64_t id;
    // Reads the samples id; the logged id is then written relative to it.
    memcpy(&id, sparse_data + 32, 8);
    uint64_t logged = id + 1;
    memcpy(sparse_data + 56, &logged, 8);
    // The logged id may be the samples id + 1; + 2 is refused on the next check.
    EXPECT_TRUE(attach()->GetHistogram(sparse_ref));
    logged = id + 2;
    memcpy(sparse_data + 56, &logged, 8);
    EXPECT_FALSE(attach()->GetHistogram(sparse_ref));
  }
  {
    // A samples id that is not the name's hash.
    exp_data[32] ^= 1;
    // Restoring the byte right after puts the record back for the next case.
    EXPECT_FALSE(attach()->GetHistogram(exp_ref));
    exp_data[32] ^= 1;
    // A name not terminated inside its block.
    uint32_t block_size;
    // The block size is the first word of the block header.
    memcpy(&block_size, base + exp_ref, 4);
    // Fills from the name's start to the block's end with 'x', leaving no terminator inside the
    // block.
    memset(exp_data + 80, 'x', block_size - 16 - 80);
    EXPECT_FALSE(attach()->GetHistogram(exp_ref));
  }
}

// A histogram written into a segment by one recorder is found by name in a new recorder once the
// same memory becomes the global allocator.
TEST(PersistentHistogramAllocatorTest, LookupsImportTheSegmentsHistogramsFirst) {
  // Never freed, since histograms imported from it stay registered and point into it.
  std::vector<uint64_t>* memory = new std::vector<uint64_t>(1 << 14, 0);  // kept alive
  const size_t size = memory->size() * 8;
  {
    StatisticsRecorder::ScopedTemporaryRecorder recorder;
    GlobalHistogramAllocator::CreateWithMemory(memory->data(), size, 0, 0, "Shared");
    Histogram::FactoryGet("Test.Import.A", 1, 100, 10, kPersistentHistogramAllocatorUnittestFlag)
        ->Add(20);
    SparseHistogram::FactoryGet("Test.Import.S", kPersistentHistogramAllocatorUnittestFlag)
        ->Add(-2);
    GlobalHistogramAllocator::ReleaseForTesting();
  }
  // Another process attaching to the segment sees them through the recorder.
  StatisticsRecorder::ScopedTemporaryRecorder recorder;
  // Attaching to a segment that already holds histograms; the lookups below are expected to import
  // them first.
  GlobalHistogramAllocator::CreateWithMemory(memory->data(), size, 0, 0, "Shared");
  // Found by hash alone, before any factory call has named it.
  HistogramBase* a = StatisticsRecorder::FindHistogram(HashMetricName("Test.Import.A"));
  ASSERT_TRUE(a);
  EXPECT_EQ(1, a->SnapshotSamples()->GetCount(20));
  // The factory returns the imported histogram instead of making a second one.
  EXPECT_EQ(a, Histogram::FactoryGet("Test.Import.A", 1, 100, 10,
                                     kPersistentHistogramAllocatorUnittestFlag));
  HistogramBase* sparse =
      SparseHistogram::FactoryGet("Test.Import.S", kPersistentHistogramAllocatorUnittestFlag);
  EXPECT_EQ(1, sparse->SnapshotSamples()->GetCount(-2));
  // Exactly the two imported histograms, so lookup and factory produced no duplicates.
  EXPECT_EQ(2u, StatisticsRecorder::GetHistograms().size());
  GlobalHistogramAllocator::ReleaseForTesting();
}

// Each damaged field in turn must make GetHistogram refuse the record; after each case the word is
// restored so the cases stay independent.
TEST(PersistentHistogramAllocatorTest, RangesAndCountsReferencesAreChecked) {
  std::vector<uint64_t> memory(1 << 16, 0);
  const size_t size = memory.size() * 8;
  uint32_t ref = 0;
  {
    StatisticsRecorder::ScopedTemporaryRecorder recorder;
    GlobalHistogramAllocator::CreateWithMemory(memory.data(), size, 0, 0, "");
    HistogramBase* h =
        Histogram::FactoryGet("Test.R.Exp", 1, 100, 10, kPersistentHistogramAllocatorUnittestFlag);
    h->Add(1);
    h->Add(60);
    PersistentMemoryAllocator::Iterator iter(GlobalHistogramAllocator::Get()->memory_allocator());
    ref = iter.GetNextOfType(PersistentHistogramAllocator::kTypeIdHistogram);
    GlobalHistogramAllocator::ReleaseForTesting();
  }
  // Field offsets below are into the record data: minimum at 8, bucket count at 16, ranges
  // reference at 20, ranges checksum at 24, counts reference at 28.
  char* data = reinterpret_cast<char*>(memory.data()) + ref + 16;
  struct Field {
    size_t offset;
    uint32_t value;
    const char* what;
  };
  // The histogram has 10 buckets, so 11 exceeds its ranges block, and 8 points into the 64-byte
  // header.
  const Field kDamage[] = {
      {16, 1, "bucket count below 2"},
      {16, 0x40000000, "bucket count beyond any block"},
      {16, 11, "bucket count larger than the ranges block"},
      {20, 8, "ranges reference into the header"},
      {24, 12345, "checksum of other ranges"},
      {8, 2, "minimum other than the ranges'"},
      {28, 24, "counts reference to no block"},
  };
  // The histogram got samples in two buckets, so its counts reference is in use when the
  // counts-reference case is checked.
  for (const Field& f : kDamage) {
    uint32_t saved;
    memcpy(&saved, data + f.offset, 4);
    memcpy(data + f.offset, &f.value, 4);
    // A fresh recorder per case, so a refused record cannot find ranges registered by an earlier
    // case.
    StatisticsRecorder::ScopedTemporaryRecorder recorder;
    testing_support::ScopedLogCapture logs;
    PersistentHistogramAllocator reader(std::make_unique<PersistentMemoryAllocator>(
        memory.data(), size, 0, 0, "", PersistentMemoryAllocator::kReadWrite));
    EXPECT_FALSE(reader.GetHistogram(ref)) << f.what;
    memcpy(data + f.offset, &saved, 4);
  }
}

// When a record's histogram loses a registration race, finalizing it with `registered` false must
// set its type to 0 so iteration skips it.
TEST(PersistentHistogramAllocatorTest, ALosingRecordIsDroppedFromTheQueue) {
  GlobalSegment segment;
  GlobalHistogramAllocator* allocator = segment.allocator();
  PersistentHistogramAllocator::Reference ref = 0;
  // 11 boundaries for 10 buckets from 1 to 100; the recorder keeps one copy and may delete this
  // one.
  BucketRanges* ranges = new BucketRanges(11);
  Histogram::InitializeBucketRanges(1, 100, ranges);
  const BucketRanges* registered = StatisticsRecorder::RegisterOrDeleteDuplicateRanges(ranges);
  std::unique_ptr<HistogramBase> loser =
      allocator->AllocateHistogram(HISTOGRAM, "Test.Race", HashMetricName("Test.Race"), 1, 100,
                                   registered, kPersistentHistogramAllocatorUnittestFlag, &ref);
  ASSERT_TRUE(loser);
  allocator->FinalizeHistogram(ref, /*registered=*/false);
  // Type 0 takes the record out of any type-filtered iteration.
  EXPECT_EQ(0u, allocator->memory_allocator()->GetType(ref));
  HistogramBase* winner =
      Histogram::FactoryGet("Test.Race", 1, 100, 10, kPersistentHistogramAllocatorUnittestFlag);
  winner->Add(4);
  // Iteration yields only the winner's record, with its sample, and then ends.
  PersistentHistogramAllocator::Iterator iter(allocator);
  std::unique_ptr<HistogramBase> only = iter.GetNext();
  ASSERT_TRUE(only);
  EXPECT_EQ(1, only->SnapshotSamples()->GetCount(4));
  EXPECT_FALSE(iter.GetNext());
}

// A segment too small for a second histogram still serves histograms: the factory falls back to
// heap memory, and a full segment also refuses a counts block.
TEST(PersistentHistogramAllocatorTest, FullSegmentFallsBackToHeapHistograms) {
  // 320 bytes: the 64-byte header plus one 104-byte record and its ranges block, leaving no room
  // for a second record.
  GlobalSegment segment(320);  // room for one record and its ranges
  HistogramBase* first =
      Histogram::FactoryGet("Test.Full.A", 1, 100, 10, kPersistentHistogramAllocatorUnittestFlag);
  HistogramBase* second =
      Histogram::FactoryGet("Test.Full.B", 1, 100, 10, kPersistentHistogramAllocatorUnittestFlag);
  EXPECT_TRUE(first->HasFlags(HistogramBase::kIsPersistent));
  // No room left, so the second histogram is made on the heap without kIsPersistent.
  EXPECT_FALSE(second->HasFlags(HistogramBase::kIsPersistent));
  first->Add(1);
  // A second distinct bucket needs a counts block that no longer fits, yet both samples are still
  // counted.
  first->Add(50);  // the counts block no longer fits: heap counts
  EXPECT_EQ(2, first->SnapshotSamples()->TotalCount());
  HistogramBase* sparse =
      SparseHistogram::FactoryGet("Test.Full.S", kPersistentHistogramAllocatorUnittestFlag);
  sparse->Add(3);
  EXPECT_EQ(1, sparse->SnapshotSamples()->GetCount(3));
}

// Two allocators over one segment share a sparse histogram's sample records: a value one side
// already recorded is reused by the other, not written again.
TEST(PersistentHistogramAllocatorTest, SparseRecordsOfAnotherProcessAreFoundNotDuplicated) {
  std::vector<uint64_t> memory(1 << 15, 0);
  const size_t size = memory.size() * 8;
  StatisticsRecorder::ScopedTemporaryRecorder recorder;
  GlobalHistogramAllocator::CreateWithMemory(memory.data(), size, 0, 0, "");
  HistogramBase* mine =
      SparseHistogram::FactoryGet("Test.Shared.Sparse", kPersistentHistogramAllocatorUnittestFlag);
  mine->Add(7);
  // Keeps the allocator alive but no longer global, so the second allocator below is not the
  // global one.
  GlobalHistogramAllocator* allocator = GlobalHistogramAllocator::ReleaseForTesting();
  PersistentMemoryAllocator::Iterator iter(allocator->memory_allocator());
  const uint32_t ref = iter.GetNextOfType(PersistentHistogramAllocator::kTypeIdHistogram);

  StatisticsRecorder::ScopedTemporaryRecorder other_recorder;
  PersistentHistogramAllocator other(std::make_unique<PersistentMemoryAllocator>(
      memory.data(), size, 0, 0, "", PersistentMemoryAllocator::kReadWrite));
  // A second allocator rebuilds the same sparse histogram from its record, as another process
  // would.
  std::unique_ptr<HistogramBase> theirs = other.GetHistogram(ref);
  ASSERT_TRUE(theirs);
  theirs->Add(7);
  theirs->Add(8);
  // Counts added through the other allocator appear in the original histogram, since both read the
  // same records.
  EXPECT_EQ(2, mine->SnapshotSamples()->GetCount(7));
  EXPECT_EQ(1, mine->SnapshotSamples()->GetCount(8));
  PersistentMemoryAllocator::Iterator records(allocator->memory_allocator());
  int sample_records = 0;
  while (records.GetNextOfType(0x8FE6A6A0))
    ++sample_records;
  // Two records, for 7 and 8: the second Add(7) found the existing record for 7 instead of adding
  // a duplicate.
  EXPECT_EQ(2, sample_records);
}

// Damaged segments of every kind are read without reading past the segment or writing to it:
// the segment ends at an inaccessible page and is itself read-only while it is read.
TEST(PersistentHistogramAllocatorTest, MutatedSegmentsAreReadWithinBoundsAndNeverWritten) {
  // Two 4 KiB pages for the segment; a third page follows as the guard.
  constexpr size_t kSize = 8192;
  // Built once and copied into the guarded pages at the start of every round.
  std::vector<uint64_t> source(kSize / 8, 0);
  {
    StatisticsRecorder::ScopedTemporaryRecorder recorder;
    GlobalHistogramAllocator::CreateWithMemory(source.data(), kSize, 0, 0, "Fuzz");
    HistogramBase* a =
        Histogram::FactoryGet("Test.M.A", 1, 1000, 12, kPersistentHistogramAllocatorUnittestFlag);
    a->Add(3);
    a->Add(300);
    LinearHistogram::FactoryGet("Test.M.B", 1, 10, 11, kPersistentHistogramAllocatorUnittestFlag)
        ->Add(4);
    HistogramBase* s =
        SparseHistogram::FactoryGet("Test.M.S", kPersistentHistogramAllocatorUnittestFlag);
    s->Add(1);
    s->Add(99);
    GlobalHistogramAllocator::ReleaseForTesting();
  }
  // The segment is placed so that its last byte is directly followed by the guard page.
  char* pages = static_cast<char*>(
      ::VirtualAlloc(nullptr, kSize + 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_TRUE(pages);
  DWORD old_protect;
  // Any read past the segment's end touches this page and faults, which fails the test.
  ASSERT_TRUE(::VirtualProtect(pages + kSize, 4096, PAGE_NOACCESS, &old_protect));
  int histograms_read = 0;
  // A fixed seed keeps the mutations the same on every run.
  uint32_t state = 12345;
  // A linear congruential generator; the low 8 bits are dropped because they cycle with short
  // periods.
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  // Read-only and writable rounds alternate, 200 of each.
  for (int round = 0; round < 400; ++round) {
    // The previous round may have left the pages read-only, so writing is allowed again before the
    // copy.
    ASSERT_TRUE(::VirtualProtect(pages, kSize, PAGE_READWRITE, &old_protect));
    memcpy(pages, source.data(), kSize);
    // 1 to 4 aligned 32-bit words are overwritten per round.
    const int words = 1 + static_cast<int>(next() % 4);
    for (int w = 0; w < words; ++w) {
      const size_t offset = (next() % (kSize / 4)) * 4;
      const uint32_t choice = next() % 4;
      // Values are random, near all-ones, small, or an 8-aligned offset inside the segment, so
      // some mutations look like plausible references and sizes.
      const uint32_t value = choice == 0   ? next()
                             : choice == 1 ? 0xFFFFFFFFu - next() % 64
                             : choice == 2 ? next() % 64
                                           : (next() % (kSize / 8)) * 8;
      memcpy(pages + offset, &value, 4);
    }
    // Odd rounds attach read-write (as a handler reusing a spare file would) and record.
    const bool writable = round % 2 == 1;
    // On even rounds the pages become read-only, so any write by the reader faults.
    if (!writable) {
      ASSERT_TRUE(::VirtualProtect(pages, kSize, PAGE_READONLY, &old_protect));
    }
    StatisticsRecorder::ScopedTemporaryRecorder recorder;
    testing_support::ScopedLogCapture logs;
    // The allocator mode follows the page protection, so read-only rounds never ask to write.
    PersistentHistogramAllocator reader(std::make_unique<PersistentMemoryAllocator>(
        pages, kSize, 0, 0, "",
        writable ? PersistentMemoryAllocator::kReadWrite : PersistentMemoryAllocator::kReadOnly));
    // Reads the name through a possibly damaged reference, which must stay within the segment.
    reader.memory_allocator()->Name();
    PersistentHistogramAllocator::Iterator iter(&reader);
    std::vector<std::unique_ptr<HistogramBase>> kept;
    // At most 100 histograms per round, so a looping queue cannot keep the test running.
    for (int found = 0; found < 100; ++found) {
      std::unique_ptr<HistogramBase> h = iter.GetNext();
      if (!h)
        break;
      std::string text;
      h->WriteAscii(&text);
      h->SnapshotSamples()->TotalCount();
      ++histograms_read;
      if (writable) {
        h->Add(5);
        h->Add(77);
      }
      kept.push_back(std::move(h));
    }
    // Writable rounds also allocate and finalize a new histogram in the damaged segment; failure
    // to allocate is allowed.
    if (writable) {
      BucketRanges* ranges = new BucketRanges(11);
      Histogram::InitializeBucketRanges(1, 100, ranges);
      const BucketRanges* registered = StatisticsRecorder::RegisterOrDeleteDuplicateRanges(ranges);
      PersistentHistogramAllocator::Reference ref = 0;
      std::unique_ptr<HistogramBase> made =
          reader.AllocateHistogram(HISTOGRAM, "Test.M.New", HashMetricName("Test.M.New"), 1, 100,
                                   registered, kPersistentHistogramAllocatorUnittestFlag, &ref);
      if (made) {
        made->Add(10);
        made->Add(60);
        reader.FinalizeHistogram(ref, true);
        kept.push_back(std::move(made));
      }
    }
  }
  ::VirtualFree(pages, 0, MEM_RELEASE);
  // Most mutations leave some records intact: the reader did get to read histograms.
  EXPECT_GT(histograms_read, 300);
}

// --- Files ----------------------------------------------------------------------------------

std::string ReadFile(const FilePath& path) {
  // A missing or unreadable file yields an empty string, which the size and content checks then
  // fail on.
  std::string contents;
  ReadFileToString(path, &contents);
  return contents;
}

// The first run creates only the active file, at full size; a second run in a directory that
// already holds an active file moves it to the base name.
TEST(GlobalHistogramAllocatorFileTest, ActiveFileRotation) {
  testing_support::ScopedTempDir dir;
  const FilePath base_file = dir.path().Append(L"SnagwellMetrics.pma");
  const FilePath active = dir.path().Append(L"SnagwellMetrics-active.pma");
  {
    StatisticsRecorder::ScopedTemporaryRecorder recorder;
    ASSERT_TRUE(GlobalHistogramAllocator::CreateWithActiveFileInDirectory(dir.path(), 1 << 20, 0,
                                                                          "SnagwellMetrics"));
    EXPECT_EQ(active, GlobalHistogramAllocator::Get()->GetPersistentLocation());
    Histogram::FactoryGet("Test.File.H", 1, 100, 10, kPersistentHistogramAllocatorUnittestFlag)
        ->Add(5);
    GlobalHistogramAllocator::ReleaseForTesting();
  }
  // No previous run, so no base file is made.
  EXPECT_FALSE(PathExists(base_file));
  // The active file is created at the size requested, here 1 MiB.
  EXPECT_EQ(static_cast<size_t>(1 << 20), ReadFile(active).size());

  // A previous run's active file becomes the base file.
  testing_support::ScopedTempDir second;
  // Content the allocator could not have written, so it shows the old active file was moved and
  // not rewritten.
  const std::string previous(4096, 'p');
  ASSERT_TRUE(WriteFile(second.path().Append(L"SnagwellMetrics-active.pma"),
                        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(previous.data()),
                                                 previous.size())));
  {
    StatisticsRecorder::ScopedTemporaryRecorder recorder;
    ASSERT_TRUE(GlobalHistogramAllocator::CreateWithActiveFileInDirectory(second.path(), 1 << 20, 0,
                                                                          "SnagwellMetrics"));
    GlobalHistogramAllocator::ReleaseForTesting();
  }
  EXPECT_EQ(previous, ReadFile(second.path().Append(L"SnagwellMetrics.pma")));
}

// Existing files of 100 and 40 bytes are refused, leave no global allocator behind, and keep their
// contents.
TEST(GlobalHistogramAllocatorFileTest, UnacceptableExistingFilesAreRefusedAndKept) {
  testing_support::ScopedTempDir dir;
  for (size_t length : {100u, 40u}) {
    const FilePath path = dir.path().Append(L"odd.pma");
    const std::string contents(length, 'z');
    ASSERT_TRUE(WriteFile(
        path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(contents.data()), length)));
    // Refused while the path stays the same across both lengths, so each case overwrites the
    // previous file.
    EXPECT_FALSE(GlobalHistogramAllocator::CreateWithFile(path, 1 << 20, 0, "X"));
    EXPECT_EQ(nullptr, GlobalHistogramAllocator::Get());
    EXPECT_EQ(contents, ReadFile(path)) << length;
  }
}

// With a global allocator already set, both file-based creators return false, leave it in place
// and create no file.
TEST(GlobalHistogramAllocatorFileTest, AnExistingGlobalAllocatorIsKeptAndNoFileTouched) {
  testing_support::ScopedTempDir dir;
  GlobalSegment segment;
  GlobalHistogramAllocator* before = GlobalHistogramAllocator::Get();
  EXPECT_FALSE(GlobalHistogramAllocator::CreateWithActiveFileInDirectory(dir.path(), 1 << 20, 0,
                                                                         "SnagwellMetrics"));
  EXPECT_FALSE(
      GlobalHistogramAllocator::CreateWithFile(dir.path().Append(L"x.pma"), 1 << 20, 0, "X"));
  EXPECT_EQ(before, GlobalHistogramAllocator::Get());
  // The directory must stay empty: neither call touched the file system.
  FileEnumerator files(dir.path(), false, FileEnumerator::FILES);
  EXPECT_TRUE(files.Next().empty());
}

// A mapped file with a bad version, a truncated end or a looping queue must be read to an end and
// flagged corrupt without crashing.
TEST(GlobalHistogramAllocatorFileTest, ADamagedFileIsReportedCorruptAndNeverCrashesTheReader) {
  testing_support::ScopedTempDir dir;
  const FilePath path = dir.path().Append(L"m.pma");
  std::vector<uint64_t> memory(1 << 13, 0);
  {
    StatisticsRecorder::ScopedTemporaryRecorder recorder;
    GlobalHistogramAllocator::CreateWithMemory(memory.data(), memory.size() * 8, 0, 0, "M");
    Histogram::FactoryGet("Test.D.A", 1, 100, 10, kPersistentHistogramAllocatorUnittestFlag)
        ->Add(7);
    Histogram::FactoryGet("Test.D.B", 1, 100, 10, kPersistentHistogramAllocatorUnittestFlag)
        ->Add(70);
    GlobalHistogramAllocator::ReleaseForTesting();
  }
  const std::string good(reinterpret_cast<const char*>(memory.data()), memory.size() * 8);
  struct Damage {
    const char* what;
    size_t keep;    // bytes kept (truncation)
    size_t offset;  // a word overwritten
    uint32_t value;
  };
  // The header word at 40, by this variable's name the allocator's free position, sets how far to
  // truncate.
  uint32_t freeptr;
  memcpy(&freeptr, good.data() + 40, 4);
  // Offset 0 means no word is overwritten; the loop case edits the queue itself below.
  const Damage kCases[] = {
      {"bad version", good.size(), 12, 9},
      {"truncated inside the blocks", (freeptr / 2) & ~size_t{7}, 0, 0},
      {"queue that loops to the sentinel's first block", good.size(), 0, 0},
  };
  for (const Damage& d : kCases) {
    // `keep` below the full size truncates the copy; `(freeptr / 2) & ~7` turns a free position of
    // 1000 into 496.
    std::string bytes = good.substr(0, d.keep);
    if (d.offset)
      memcpy(&bytes[d.offset], &d.value, 4);
    // Takes the sentinel's first queued block from 60 and the tail from the header word at 44,
    // then points the tail's next link back to the first block, so the queue never returns to the
    // sentinel.
    if (std::string(d.what).find("loops") != std::string::npos) {
      uint32_t first;
      memcpy(&first, bytes.data() + 48 + 12, 4);
      uint32_t tail;
      memcpy(&tail, bytes.data() + 44, 4);
      memcpy(&bytes[tail + 12], &first, 4);  // the last block points back to the first
    }
    ASSERT_TRUE(WriteFile(path, std::span<const uint8_t>(
                                    reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
    File file(path, File::FLAG_OPEN_EXISTING | File::FLAG_READ);
    auto mapped = std::make_unique<MemoryMappedFile>();
    ASSERT_TRUE(mapped->InitializeFromFile(std::move(file), MemoryMappedFile::ACCESS_READ_ONLY));
    // The damaged file still passes the acceptance check, so only reading it reveals the damage.
    ASSERT_TRUE(FilePersistentMemoryAllocator::IsFileAcceptable(*mapped, true));
    testing_support::ScopedLogCapture logs;
    StatisticsRecorder::ScopedTemporaryRecorder recorder;
    PersistentHistogramAllocator reader(std::make_unique<FilePersistentMemoryAllocator>(
        std::move(mapped), 0, 0, "", PersistentMemoryAllocator::kReadOnly));
    PersistentHistogramAllocator::Iterator iter(&reader);
    int found = 0;
    // Stops at 100 so a walk that never ended shows up as a failed expectation rather than a hang.
    while (iter.GetNext() && found < 100)
      ++found;
    // The walk ends (a looping queue is cut by the loop guard) and the damage is reported.
    EXPECT_LT(found, 100) << d.what;
    // Each damage kind must leave the allocator marked corrupt.
    EXPECT_TRUE(reader.memory_allocator()->IsCorrupt()) << d.what;
  }
}

// --- Setup's storage ------------------------------------------------------------------------

TEST(PersistentHistogramStorageTest, WritesOnlyIntoAnExistingStorageDirectory) {
  // With kUseExisting, storage writes only when its own directory already exists under the base
  // directory; it never creates it.
  testing_support::ScopedTempDir target;
  {
    StatisticsRecorder::ScopedTemporaryRecorder recorder;
    testing_support::ScopedLogCapture logs;
    {
      // Leaving this scope destroys the storage, which is when its file would be written.
      PersistentHistogramStorage storage(
          "SetupMetrics", PersistentHistogramStorage::StorageDirManagement::kUseExisting);
      storage.set_storage_base_dir(target.path());
      Histogram::FactoryGet("Test.S.Missing", 1, 100, 10, kPersistentHistogramAllocatorUnittestFlag)
          ->Add(3);
    }
    GlobalHistogramAllocator::ReleaseForTesting();
    // The storage directory was not created, and the log names the reason.
    EXPECT_FALSE(PathExists(target.path().Append(L"SetupMetrics")));
    bool logged = false;
    for (const auto& line : logs.captured()) {
      logged |= line.text.find(
                    "Could not write \"SetupMetrics\" persistent histograms to file "
                    "as the storage directory does not exist.") != std::string::npos;
    }
    EXPECT_TRUE(logged);
  }

  // Second pass: the directory now exists, so destroying the storage must write exactly one file
  // into it.
  const FilePath storage_dir = target.path().Append(L"SetupMetrics");
  ASSERT_TRUE(CreateDirectoryTree(storage_dir));
  {
    StatisticsRecorder::ScopedTemporaryRecorder recorder;
    {
      PersistentHistogramStorage storage(
          "SetupMetrics", PersistentHistogramStorage::StorageDirManagement::kUseExisting);
      storage.set_storage_base_dir(target.path());
      Histogram::FactoryGet("Test.S.Written", 1, 100, 10, kPersistentHistogramAllocatorUnittestFlag)
          ->AddCount(42, 3);
    }
    GlobalHistogramAllocator::ReleaseForTesting();
  }
  FileEnumerator files(storage_dir, false, FileEnumerator::FILES);
  const FilePath written = files.Next();
  ASSERT_FALSE(written.empty());
  EXPECT_TRUE(files.Next().empty());
  // The file name starts with the process id and an underscore, followed only by digits and
  // ".pma".
  const std::wstring prefix = std::to_wstring(::GetCurrentProcessId()) + L"_";
  const std::wstring file_name = written.BaseName().value();
  EXPECT_EQ(0u, file_name.find(prefix));
  EXPECT_EQ(L".pma", file_name.substr(file_name.size() - 4));
  for (wchar_t c : file_name.substr(prefix.size(), file_name.size() - prefix.size() - 4))
    EXPECT_TRUE(c >= L'0' && c <= L'9');

  const std::string bytes = ReadFile(written);
  std::map<std::string, ReadHistogram> read;
  SegmentReader reader(bytes);
  ASSERT_TRUE(reader.Read(&read));
  EXPECT_EQ("SetupMetrics", reader.name());
  // 42 falls in the bucket [29, 56) of the 1 to 100 range with 10 buckets, so 3 samples appear
  // under 29.
  EXPECT_EQ((std::map<int32_t, int64_t>{{29, 3}}), read["Test.S.Written"].counts);  // [29, 56)
  // The usage histogram was updated before the write.
  ASSERT_TRUE(read.count("Kovra.PersistentAllocator.SetupMetrics.UsedPct"));
  // One non-zero bucket shows the usage percentage was recorded once before the file was written.
  EXPECT_EQ(1u, read["Kovra.PersistentAllocator.SetupMetrics.UsedPct"].counts.size());
}

TEST(PersistentHistogramStorageTest, FileNameIsProcessIdAndTime) {
  // The base name joins the process id and the time value with an underscore, with no padding.
  EXPECT_EQ(L"42_777", internal::StorageFileBaseName(42, 777));
  EXPECT_EQ(L"7_13393152000000000", internal::StorageFileBaseName(7, 13393152000000000LL));
}

// With no base directory set, destroying a storage writes nothing and logs that the base directory
// is not set.
TEST(PersistentHistogramStorageTest, UnsetBaseDirectoryWritesNothing) {
  StatisticsRecorder::ScopedTemporaryRecorder recorder;
  testing_support::ScopedLogCapture logs;
  {
    // Destroyed at once, before any base directory could be set.
    PersistentHistogramStorage storage("SetupMetrics",
                                       PersistentHistogramStorage::StorageDirManagement::kCreate);
  }
  GlobalHistogramAllocator::ReleaseForTesting();
  bool logged = false;
  for (const auto& line : logs.captured()) {
    logged |=
        line.text.find("as the storage base directory is not properly set.") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace base
