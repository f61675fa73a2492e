/*
 * Holds the per-value counts of sparse histograms in two forms that share one iterator template.
 * SampleMap keeps value-to-count pairs in an ordered heap map. PersistentSampleMap maps each value
 * to an atomic count inside a sample record of a persistent segment. Its lookups try the local map
 * first, then import records not yet seen through SampleMapRecords, then create a new record, and
 * only then fall back to a heap count. TotalCount and the iterators import every outstanding
 * record first, so records written by other processes are included.
 */
#include "base/metrics/sample_map.h"

#include <string>
#include <vector>

#include "base/check.h"
#include "base/crash_key.h"
#include "base/logging.h"
#include "base/metrics/persistent_histogram_allocator.h"

namespace base {

namespace {

using Sample = HistogramBase::Sample;
using Count = HistogramBase::Count;

// Negates through uint32_t so INT32_MIN wraps to itself instead of overflowing.
Count Negate(Count count) {
  return static_cast<Count>(0u - static_cast<uint32_t>(count));
}

// Adds through uint32_t so overflow wraps, e.g. INT32_MAX + 1 gives INT32_MIN.
Count WrappingAdd(Count a, Count b) {
  return static_cast<Count>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// Walks a map of value to count (heap) or value to count pointer (persistent) in value order,
// skipping zero counts; the extracting form takes each count away.
template <typename Map, bool kExtracting>
class MapIterator : public SampleCountIterator {
 public:
  explicit MapIterator(Map& map) : it_(map.begin()), end_(map.end()) { SkipEmpty(); }
  bool Done() const override { return it_ == end_; }
  void Next() override {
    ++it_;
    SkipEmpty();
  }
  // Each value is its own bucket [value, value + 1); max is widened to int64_t so value INT32_MAX
  // gives 2147483648 without overflow.
  void Get(Sample* min, int64_t* max, Count* count) override {
    *min = it_->first;
    *max = static_cast<int64_t>(it_->first) + 1;
    *count = kExtracting ? Take(it_->second) : Load(it_->second);
  }

 private:
  static Count Load(const Count& c) { return c; }
  static Count Load(std::atomic<Count>* c) { return c->load(std::memory_order_relaxed); }
  static Count Take(Count& c) {
    const Count value = c;
    c = 0;
    return value;
  }
  // Swapping in 0 atomically means an add racing with extraction is either returned here or left
  // in the record, never lost.
  static Count Take(std::atomic<Count>* c) { return c->exchange(0, std::memory_order_relaxed); }
  void SkipEmpty() {
    while (it_ != end_ && Load(it_->second) == 0)
      ++it_;
  }

  typename Map::iterator it_;
  const typename Map::iterator end_;
};

using HeapMap = std::map<Sample, Count>;
using PersistentMap = std::map<Sample, std::atomic<Count>*>;

// An iterator that owns a copy of a heap map, so it stays valid on its own.
class OwningHeapIterator : public SampleCountIterator {
 public:
  // map_ is declared before it_, so map_ is moved in first and it_ is built over this copy, not
  // over the caller's map.
  explicit OwningHeapIterator(HeapMap map) : map_(std::move(map)), it_(map_) {}
  bool Done() const override { return it_.Done(); }
  void Next() override { it_.Next(); }
  void Get(Sample* min, int64_t* max, Count* count) override { it_.Get(min, max, count); }

 private:
  HeapMap map_;
  MapIterator<HeapMap, false> it_;
};

}  // namespace

// --- SampleMap ------------------------------------------------------------------------------

SampleMap::SampleMap(uint64_t id) : HistogramSamples(id) {}
SampleMap::~SampleMap() = default;

void SampleMap::Accumulate(Sample value, Count count) {
  Count& stored = sample_counts_[value];
  stored = WrappingAdd(stored, count);
  IncreaseSumAndCount(static_cast<int64_t>(value) * count, count);
}

Count SampleMap::GetCount(Sample value) const {
  auto it = sample_counts_.find(value);
  return it == sample_counts_.end() ? 0 : it->second;
}

Count SampleMap::TotalCount() const {
  Count total = 0;
  for (const auto& entry : sample_counts_)
    total = WrappingAdd(total, entry.second);
  return total;
}

std::unique_ptr<SampleCountIterator> SampleMap::Iterator() const {
  // The iterator gets its own copy, so later Accumulate calls don't change what it walks.
  return std::make_unique<OwningHeapIterator>(sample_counts_);
}

std::unique_ptr<SampleCountIterator> SampleMap::ExtractingIterator() {
  return std::make_unique<MapIterator<HeapMap, true>>(sample_counts_);
}

// An extracting iterator leaves zero entries behind, so after extraction this stays false even
// though every count is 0.
bool SampleMap::IsDefinitelyEmpty() const {
  return HistogramSamples::IsDefinitelyEmpty() && sample_counts_.empty();
}

bool SampleMap::AddSubtractImpl(SampleCountIterator* iter, Operator op) {
  for (; !iter->Done(); iter->Next()) {
    Sample min;
    int64_t max;
    Count count;
    iter->Get(&min, &max, &count);
    // Only width-one buckets fit a sample map; the first wider entry stops the loop with false,
    // leaving the entries already applied in place.
    if (static_cast<int64_t>(min) + 1 != max)
      return false;
    Count& stored = sample_counts_[min];
    stored = WrappingAdd(stored, op == ADD ? count : Negate(count));
  }
  return true;
}

// --- PersistentSampleMap --------------------------------------------------------------------

PersistentSampleMap::PersistentSampleMap(uint64_t id, PersistentHistogramAllocator* allocator,
                                         SampleMetadata* meta)
    : HistogramSamples(id, meta), allocator_(allocator) {}

PersistentSampleMap::~PersistentSampleMap() = default;

SampleMapRecords* PersistentSampleMap::GetRecords() const {
  if (!records_)
    records_ = allocator_->CreateSampleMapRecords(id());
  return records_.get();
}

std::atomic<Count>* PersistentSampleMap::ImportSamples(std::optional<Sample> until_value) const {
  for (;;) {
    // Each pass takes the next batch of records for this map; an empty batch means none remain, so
    // the value has no record yet.
    const std::vector<PersistentMemoryAllocator::Reference> refs =
        GetRecords()->GetNextRecords(until_value);
    if (refs.empty())
      return nullptr;
    for (PersistentMemoryAllocator::Reference ref : refs) {
      PersistentSampleRecord* record =
          allocator_->memory_allocator()->GetAsObject<PersistentSampleRecord>(
              ref, PersistentSampleRecord::kPersistentTypeId);
      if (!record)
        continue;
      // emplace keeps an existing entry, so for a duplicate value the first pointer seen stays and
      // is the one returned.
      auto inserted = sample_counts_.emplace(record->value, &record->count);
      if (until_value && record->value == *until_value)
        return inserted.first->second;
    }
  }
}

std::atomic<Count>* PersistentSampleMap::GetSampleCountStorage(Sample value) const {
  auto it = sample_counts_.find(value);
  if (it != sample_counts_.end() && it->second)
    return it->second;
  // Imports only up to this value's record, returning null when no record for it exists.
  return ImportSamples(value);
}

std::atomic<Count>* PersistentSampleMap::GetOrCreateSampleCountStorage(Sample value) {
  if (std::atomic<Count>* storage = GetSampleCountStorage(value))
    return storage;
  // CreateNew adds a record for value to the segment; importing up to value then picks it up,
  // along with any unseen records before it.
  if (GetRecords()->CreateNew(value)) {
    if (std::atomic<Count>* storage = ImportSamples(value))
      return storage;
  }
  // No room in the segment: this value is counted in this process only (never freed).
  std::atomic<Count>* heap = new std::atomic<Count>(0);
  sample_counts_[value] = heap;
  return heap;
}

void PersistentSampleMap::Accumulate(Sample value, Count count) {
  // The record's count is added atomically, while sum and count in the metadata are updated by a
  // separate call, so a reader may see one change before the other.
  GetOrCreateSampleCountStorage(value)->fetch_add(count, std::memory_order_relaxed);
  IncreaseSumAndCount(static_cast<int64_t>(value) * count, count);
}

Count PersistentSampleMap::GetCount(Sample value) const {
  std::atomic<Count>* storage = GetSampleCountStorage(value);
  return storage ? storage->load(std::memory_order_relaxed) : 0;
}

Count PersistentSampleMap::TotalCount() const {
  ImportSamples(std::nullopt);
  Count total = 0;
  for (const auto& entry : sample_counts_)
    total = WrappingAdd(total, entry.second->load(std::memory_order_relaxed));
  return total;
}

std::unique_ptr<SampleCountIterator> PersistentSampleMap::Iterator() const {
  ImportSamples(std::nullopt);
  return std::make_unique<MapIterator<PersistentMap, false>>(sample_counts_);
}

std::unique_ptr<SampleCountIterator> PersistentSampleMap::ExtractingIterator() {
  ImportSamples(std::nullopt);
  return std::make_unique<MapIterator<PersistentMap, true>>(sample_counts_);
}

bool PersistentSampleMap::IsDefinitelyEmpty() const {
  // The map may lack records not yet imported, so only the metadata can say the map is empty.
  return HistogramSamples::IsDefinitelyEmpty();
}

bool PersistentSampleMap::AddSubtractImpl(SampleCountIterator* iter, Operator op) {
  for (; !iter->Done(); iter->Next()) {
    Sample min;
    int64_t max;
    Count count;
    iter->Get(&min, &max, &count);
    // Zero counts are skipped before the width check, so they never create a record.
    if (count == 0)
      continue;
    if (static_cast<int64_t>(min) + 1 != max)
      return false;
    GetOrCreateSampleCountStorage(min)->fetch_add(op == ADD ? count : Negate(count),
                                                  std::memory_order_relaxed);
  }
  return true;
}

PersistentMemoryAllocator::Reference PersistentSampleMap::CreatePersistentRecord(
    PersistentMemoryAllocator* allocator, uint64_t id, Sample value) {
  const PersistentMemoryAllocator::Reference ref = allocator->Allocate(
      sizeof(PersistentSampleRecord), PersistentSampleRecord::kPersistentTypeId);
  PersistentSampleRecord* record = allocator->GetAsObject<PersistentSampleRecord>(
      ref, PersistentSampleRecord::kPersistentTypeId);
  if (record) {
    record->id = id;
    record->value = value;
    // Stores 0 through the atomic. MakeIterable comes only after id, value and count are set, so
    // iterating readers don't find a half-filled record.
    record->count.exchange(0);
    allocator->MakeIterable(ref);
    return ref;
  }
  // A full segment is an expected failure and returns 0 quietly; any other failure is reported
  // with a crash key saying whether the segment is corrupt.
  if (allocator->IsFull())
    return 0;
  static CrashKey corrupt_key = AllocateCrashKey("PersistentSampleMap-corrupted", 32);
  ScopedCrashKey scope(corrupt_key, allocator->IsCorrupt() ? "true" : "false");
  DUMP_WILL_BE_NOTREACHED() << "corrupt=" << (allocator->IsCorrupt() ? 1 : 0);
  return 0;
}

PersistentMemoryAllocator::Reference PersistentSampleMap::GetNextPersistentRecord(
    const PersistentMemoryAllocator* allocator, PersistentMemoryAllocator::Iterator& iterator,
    uint64_t* sample_map_id, Sample* value) {
  const PersistentMemoryAllocator::Reference ref =
      iterator.GetNextOfType(PersistentSampleRecord::kPersistentTypeId);
  const PersistentSampleRecord* record = allocator->GetAsObject<PersistentSampleRecord>(
      ref, PersistentSampleRecord::kPersistentTypeId);
  if (!record)
    return 0;
  *sample_map_id = record->id;
  *value = record->value;
  return ref;
}

}  // namespace base
