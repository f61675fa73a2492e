// File: base/metrics/sample_map.h
//
// The sample maps of sparse histograms: one count per distinct value. SampleMap keeps an
// ordered map on the heap; PersistentSampleMap keeps pointers to 16-byte sample records
// (id, value, count) in a persistent segment and imports records made by other processes
// lazily.
//
// Thread-safety: SampleMap is not thread-safe (its sparse histogram's lock guards it);
// PersistentSampleMap changes counts atomically but its map too is guarded by that lock.

#ifndef BASE_METRICS_SAMPLE_MAP_H_
#define BASE_METRICS_SAMPLE_MAP_H_

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>

#include "base/metrics/histogram_samples.h"
#include "base/metrics/persistent_memory_allocator.h"

namespace base {

class PersistentHistogramAllocator;
class SampleMapRecords;

class SampleMap : public HistogramSamples {
 public:
  explicit SampleMap(uint64_t id = 0);
  ~SampleMap() override;

  void Accumulate(HistogramBase::Sample value, HistogramBase::Count count) override;
  HistogramBase::Count GetCount(HistogramBase::Sample value) const override;
  HistogramBase::Count TotalCount() const override;
  std::unique_ptr<SampleCountIterator> Iterator() const override;
  std::unique_ptr<SampleCountIterator> ExtractingIterator() override;
  bool IsDefinitelyEmpty() const override;
  bool AddSubtractImpl(SampleCountIterator* iter, Operator op) override;

 private:
  std::map<HistogramBase::Sample, HistogramBase::Count> sample_counts_;
};

// The 16-byte sample record of a persistent sparse histogram (block type 0x8FE6A6A0).
struct PersistentSampleRecord {
  static constexpr uint32_t kPersistentTypeId = 0x8FE6A6A0;
  uint64_t id;
  int32_t value;
  std::atomic<int32_t> count;
};
static_assert(sizeof(PersistentSampleRecord) == 16, "part of the file format");

class PersistentSampleMap : public HistogramSamples {
 public:
  PersistentSampleMap(uint64_t id, PersistentHistogramAllocator* allocator, SampleMetadata* meta);
  ~PersistentSampleMap() override;

  void Accumulate(HistogramBase::Sample value, HistogramBase::Count count) override;
  HistogramBase::Count GetCount(HistogramBase::Sample value) const override;
  HistogramBase::Count TotalCount() const override;
  std::unique_ptr<SampleCountIterator> Iterator() const override;
  std::unique_ptr<SampleCountIterator> ExtractingIterator() override;
  // Answers soundly: true only when the metadata shows no sample.
  bool IsDefinitelyEmpty() const override;
  bool AddSubtractImpl(SampleCountIterator* iter, Operator op) override;

  // A new sample record (id, value, count 0) made iterable; 0 when none could be made.
  static PersistentMemoryAllocator::Reference CreatePersistentRecord(
      PersistentMemoryAllocator* allocator, uint64_t id, HistogramBase::Sample value);
  // The next sample record of the iterator's segment (its id and value), or 0.
  static PersistentMemoryAllocator::Reference GetNextPersistentRecord(
      const PersistentMemoryAllocator* allocator, PersistentMemoryAllocator::Iterator& iterator,
      uint64_t* sample_map_id, HistogramBase::Sample* value);

 private:
  std::atomic<HistogramBase::Count>* GetSampleCountStorage(HistogramBase::Sample value) const;
  std::atomic<HistogramBase::Count>* GetOrCreateSampleCountStorage(HistogramBase::Sample value);
  // Imports the records not seen yet; with `until_value`, stops at that value's record and
  // returns its count, else null.
  std::atomic<HistogramBase::Count>* ImportSamples(
      std::optional<HistogramBase::Sample> until_value) const;
  SampleMapRecords* GetRecords() const;

  mutable std::map<HistogramBase::Sample, std::atomic<HistogramBase::Count>*> sample_counts_;
  PersistentHistogramAllocator* const allocator_;
  mutable std::unique_ptr<SampleMapRecords> records_;
};

}  // namespace base

#endif  // BASE_METRICS_SAMPLE_MAP_H_
