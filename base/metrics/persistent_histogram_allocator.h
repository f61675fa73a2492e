// File: base/metrics/persistent_histogram_allocator.h
//
// PersistentHistogramAllocator places histograms inside a persistent segment: each
// histogram's record, bucket ranges and counts are blocks of the segment, so the segment,
// written to a file or mapped from one, holds the histograms themselves and can be read back.
// GlobalHistogramAllocator is the process's one such allocator; once set, every histogram the
// factories create afterwards lives in its segment.
//
// Block types: 0xF1645913 histogram record (type, flags, min, max, bucket count, ranges
// reference, ranges checksum, counts reference, two 24-byte sample metadata, the name),
// 0xBCEA225B bucket ranges (int32 boundaries), 0x53215531 counts (unlogged then logged int32
// counts), 0x8FE6A6A0 sparse sample records.
//
//   GlobalHistogramAllocator::CreateWithActiveFileInDirectory(dir, 1 << 20, 0,
//                                                             "SnagwellMetrics");
//
// Thread-safety: allocation is lock-free through the segment; the sparse-record manager has
// one lock; the global allocator is set once at start-up on the main thread.

#ifndef BASE_METRICS_PERSISTENT_HISTOGRAM_ALLOCATOR_H_
#define BASE_METRICS_PERSISTENT_HISTOGRAM_ALLOCATOR_H_

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files/file_path.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/persistent_memory_allocator.h"
#include "base/synchronization/lock.h"

namespace base {

class BucketRanges;
class SampleMapRecords;

// Finds the sample records of sparse histograms in a segment, reading the segment's records
// once and sorting them by sample-map id.
class SparseHistogramDataManager {
 public:
  explicit SparseHistogramDataManager(PersistentMemoryAllocator* allocator);
  SparseHistogramDataManager(const SparseHistogramDataManager&) = delete;
  SparseHistogramDataManager& operator=(const SparseHistogramDataManager&) = delete;
  ~SparseHistogramDataManager();

  // A records object for sample map `id`.
  std::unique_ptr<SampleMapRecords> UseSampleMapRecords(uint64_t id);

 private:
  friend class SampleMapRecords;
  struct ReferenceAndSample {
    PersistentMemoryAllocator::Reference reference;
    HistogramBase::Sample value;
  };

  PersistentMemoryAllocator* const allocator_;
  PersistentMemoryAllocator::Iterator record_iterator_;
  std::map<uint64_t, std::vector<ReferenceAndSample>> sample_records_;
  Lock lock_;
};

// The sample records of one sample map.
class SampleMapRecords {
 public:
  SampleMapRecords(SparseHistogramDataManager* manager, uint64_t id);
  SampleMapRecords(const SampleMapRecords&) = delete;
  SampleMapRecords& operator=(const SampleMapRecords&) = delete;
  ~SampleMapRecords();

  // The references not returned before (stopping after the first of value `until` when given).
  std::vector<PersistentMemoryAllocator::Reference> GetNextRecords(
      std::optional<HistogramBase::Sample> until);
  // A new record for `value`; 0 when none could be made.
  PersistentMemoryAllocator::Reference CreateNew(HistogramBase::Sample value);

 private:
  SparseHistogramDataManager* const manager_;
  const uint64_t sample_map_id_;
  size_t seen_ = 0;
};

// The histogram record at the start of a 0xF1645913 block.
struct PersistentHistogramData;

class PersistentHistogramAllocator {
 public:
  using Reference = PersistentMemoryAllocator::Reference;

  static constexpr uint32_t kTypeIdHistogram = 0xF1645913;
  static constexpr uint32_t kTypeIdRangesArray = 0xBCEA225B;
  static constexpr uint32_t kTypeIdCountsArray = 0x53215531;

  explicit PersistentHistogramAllocator(std::unique_ptr<PersistentMemoryAllocator> memory);
  PersistentHistogramAllocator(const PersistentHistogramAllocator&) = delete;
  PersistentHistogramAllocator& operator=(const PersistentHistogramAllocator&) = delete;
  virtual ~PersistentHistogramAllocator();

  PersistentMemoryAllocator* memory_allocator() { return memory_allocator_.get(); }
  uint64_t Id() const { return memory_allocator_->Id(); }
  std::string Name() const { return memory_allocator_->Name(); }
  size_t Used() const { return memory_allocator_->Used(); }
  const void* data() const { return memory_allocator_->data(); }

  // A new histogram whose samples live in the segment, and its record's reference; null when
  // the segment is corrupt or full. `ranges` is null for the sparse kind.
  std::unique_ptr<HistogramBase> AllocateHistogram(
      HistogramType type, std::string_view name, uint64_t name_hash, HistogramBase::Sample minimum,
      HistogramBase::Sample maximum, const BucketRanges* ranges, int32_t flags, Reference* ref_ptr);
  // A histogram over the existing record `ref`; null when the record fails any check.
  std::unique_ptr<HistogramBase> GetHistogram(Reference ref);
  // Makes the record iterable when its histogram was registered, else drops it (type 0).
  void FinalizeHistogram(Reference ref, bool registered);
  // Registers the segment's histograms not yet imported with the statistics recorder.
  void ImportHistogramsToStatisticsRecorder();

  void CreateTrackingHistograms(std::string_view name);
  void UpdateTrackingHistograms();

  // The records object of sample map `id` (persistent sparse histograms).
  std::unique_ptr<SampleMapRecords> CreateSampleMapRecords(uint64_t id);

  // Iterates the histogram records of the segment (tests and readers).
  class Iterator {
   public:
    explicit Iterator(PersistentHistogramAllocator* allocator);
    // The next histogram, skipping `ignore`; null at the end or at a record that fails.
    std::unique_ptr<HistogramBase> GetNextWithIgnore(Reference ignore);
    std::unique_ptr<HistogramBase> GetNext() { return GetNextWithIgnore(0); }

   private:
    PersistentHistogramAllocator* const allocator_;
    PersistentMemoryAllocator::Iterator memory_iter_;
  };

 private:
  std::unique_ptr<HistogramBase> CreateHistogram(PersistentHistogramData* data,
                                                 std::string_view name, uint64_t name_hash);

  std::unique_ptr<PersistentMemoryAllocator> memory_allocator_;
  SparseHistogramDataManager sparse_histogram_data_manager_;
  std::atomic<Reference> last_created_{0};
  Iterator import_iterator_;
};

class GlobalHistogramAllocator : public PersistentHistogramAllocator {
 public:
  // A segment over external memory (read-write) as the global allocator.
  static void CreateWithMemory(void* base, size_t size, size_t page_size, uint64_t id,
                               std::string_view name);
  // A segment in the file `path` (created at `size` when new) as the global allocator. False
  // (touching no file) when a global allocator exists already, as in a crash handler started
  // by setup's entry after its in-memory store.
  static bool CreateWithFile(const FilePath& path, size_t size, uint64_t id, std::string_view name,
                             bool exclusive_write = false);
  // Rotates "<name>.pma" (previous run), "<name>-active.pma" and "<name>-spare.pma" in
  // `directory` and opens the active file as the global allocator.
  static bool CreateWithActiveFileInDirectory(const FilePath& directory, size_t size, uint64_t id,
                                              std::string_view name);
  // Makes `allocator` the global one; a second one is fatal.
  static void Set(std::unique_ptr<GlobalHistogramAllocator> allocator);
  // The global allocator, or null.
  static GlobalHistogramAllocator* Get();
  // Detaches the global allocator (tests only). It is never destroyed, since histograms made
  // in it stay registered, so the result stays valid for the rest of the process.
  static GlobalHistogramAllocator* ReleaseForTesting();

  const FilePath& GetPersistentLocation() const { return persistent_location_; }
  bool HasPersistentLocation() const { return !persistent_location_.empty(); }

  // Fatal: the global allocator lives until the process ends.
  ~GlobalHistogramAllocator() override;

 private:
  explicit GlobalHistogramAllocator(std::unique_ptr<PersistentMemoryAllocator> memory);

  FilePath persistent_location_;
};

}  // namespace base

#endif  // BASE_METRICS_PERSISTENT_HISTOGRAM_ALLOCATOR_H_
