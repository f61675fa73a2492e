/*
 * Keeps histograms in a persistent memory segment that other processes or later runs can read.
 * AllocateHistogram writes a record (type, flags, bounds, bucket count, ranges reference and
 * checksum, counts reference, two SampleMetadata blocks and the name), plus a ranges array shared
 * by histograms with equal ranges. CreateHistogram then builds a Histogram or SparseHistogram over
 * the record's fields. GetHistogram checks records found by iteration (name termination, ids
 * against the name hash, ranges size, checksum and bounds) before building anything.
 * ImportHistogramsToStatisticsRecorder registers the records found that way, skipping the one this
 * allocator created last. The samples of sparse histograms sit in separate records, which
 * SparseHistogramDataManager reads on demand and files by sample-map id under its lock.
 * GlobalHistogramAllocator holds the single process-wide allocator, installed once over memory or
 * a mapped file.
 */
#include "base/metrics/persistent_histogram_allocator.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/files/memory_mapped_file.h"
#include "base/metrics/bucket_ranges.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_samples.h"
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/sample_map.h"
#include "base/metrics/sparse_histogram.h"
#include "base/metrics/statistics_recorder.h"
#include "base/strings/utf_string_conversions.h"

namespace base {

// The histogram record (little-endian; the name follows at offset 80).
struct PersistentHistogramData {
  // The name starts at byte 80, and the minimum record leaves 8 bytes for it including the
  // terminator. Longer names make the record larger.
  static constexpr size_t kNameOffset = 80;
  static constexpr size_t kMinSize = 88;

  uint32_t histogram_type;
  int32_t flags;
  int32_t minimum;
  int32_t maximum;
  uint32_t bucket_count;
  PersistentMemoryAllocator::Reference ranges_ref;
  uint32_t ranges_checksum;
  // 0 until the counts block exists. One block holds both the live and the logged counts arrays.
  std::atomic<PersistentMemoryAllocator::Reference> counts_ref;
  // Passed to the histogram as the metadata of all samples; logged_metadata is passed as the
  // metadata of the samples already logged.
  SampleMetadata samples_metadata;
  SampleMetadata logged_metadata;
  char name[8];
};
// These offsets are read by other processes and from files written earlier, so any change to the
// fields breaks existing segments.
static_assert(offsetof(PersistentHistogramData, samples_metadata) == 32, "record layout");
static_assert(offsetof(PersistentHistogramData, logged_metadata) == 56, "record layout");
static_assert(offsetof(PersistentHistogramData, name) == 80, "record layout");
static_assert(sizeof(PersistentHistogramData) == 88, "record layout");

namespace {

// Installed by Set and cleared only by ReleaseForTesting; the allocator is never destroyed.
GlobalHistogramAllocator* g_histogram_allocator = nullptr;

// Sample records read per lock acquisition of the sparse-record manager.
constexpr size_t kMinRecordsPerRead = 10;

}  // namespace

// --- Sparse records -------------------------------------------------------------------------

SparseHistogramDataManager::SparseHistogramDataManager(PersistentMemoryAllocator* allocator)
    : allocator_(allocator), record_iterator_(allocator) {}

SparseHistogramDataManager::~SparseHistogramDataManager() = default;

// Each call makes a new object with its own read position into the manager's shared list for `id`.
std::unique_ptr<SampleMapRecords> SparseHistogramDataManager::UseSampleMapRecords(uint64_t id) {
  return std::make_unique<SampleMapRecords>(this, id);
}

SampleMapRecords::SampleMapRecords(SparseHistogramDataManager* manager, uint64_t id)
    : manager_(manager), sample_map_id_(id) {}

SampleMapRecords::~SampleMapRecords() = default;

// Under the manager's lock, scans the segment for more sample records and files each under its own
// map's id, so later calls for other maps find theirs without scanning again. Scanning stops at
// the end of the records, or once a record for this map is available and at least
// kMinRecordsPerRead records have been read. `found` starts true when records filed earlier are
// still unseen. It then returns the unseen references in order, stopping after the first whose
// value equals `until`, and advances seen_ past them. For example, with seen_ 0, filed values 3,
// 7, 9 and `until` 7, it returns the first two references and leaves seen_ at 2.
std::vector<PersistentMemoryAllocator::Reference> SampleMapRecords::GetNextRecords(
    std::optional<HistogramBase::Sample> until) {
  AutoLock hold(manager_->lock_);
  std::vector<SparseHistogramDataManager::ReferenceAndSample>& mine =
      manager_->sample_records_[sample_map_id_];
  bool found = mine.size() > seen_;
  size_t read = 0;
  while (!found || read < kMinRecordsPerRead) {
    uint64_t id;
    HistogramBase::Sample value;
    const PersistentMemoryAllocator::Reference ref = PersistentSampleMap::GetNextPersistentRecord(
        manager_->allocator_, manager_->record_iterator_, &id, &value);
    if (!ref)
      break;
    ++read;
    manager_->sample_records_[id].push_back({ref, value});
    if (id == sample_map_id_)
      found = true;
  }
  std::vector<PersistentMemoryAllocator::Reference> refs;
  for (size_t i = seen_; i < mine.size(); ++i) {
    refs.push_back(mine[i].reference);
    if (until && mine[i].value == *until)
      break;
  }
  seen_ += refs.size();
  return refs;
}

// Writes a new record in the segment tagged with this map's id and `value`.
PersistentMemoryAllocator::Reference SampleMapRecords::CreateNew(HistogramBase::Sample value) {
  return PersistentSampleMap::CreatePersistentRecord(manager_->allocator_, sample_map_id_, value);
}

// --- PersistentHistogramAllocator -----------------------------------------------------------

PersistentHistogramAllocator::PersistentHistogramAllocator(
    std::unique_ptr<PersistentMemoryAllocator> memory)
    : memory_allocator_(std::move(memory)),
      sparse_histogram_data_manager_(memory_allocator_.get()),
      import_iterator_(this) {}

PersistentHistogramAllocator::~PersistentHistogramAllocator() = default;

std::unique_ptr<SampleMapRecords> PersistentHistogramAllocator::CreateSampleMapRecords(
    uint64_t id) {
  return sparse_histogram_data_manager_.UseSampleMapRecords(id);
}

void PersistentHistogramAllocator::CreateTrackingHistograms(std::string_view name) {
  memory_allocator_->CreateTrackingHistograms(name);
}

void PersistentHistogramAllocator::UpdateTrackingHistograms() {
  memory_allocator_->UpdateTrackingHistograms();
}

// Returns nullptr when the segment is corrupt or any allocation fails, and sets *ref_ptr only on
// success. The record size is the larger of 88 and the name plus 81 bytes: a 5-character name gets
// 88 bytes, a 20-character one 101.
std::unique_ptr<HistogramBase> PersistentHistogramAllocator::AllocateHistogram(
    HistogramType type, std::string_view name, uint64_t name_hash, HistogramBase::Sample minimum,
    HistogramBase::Sample maximum, const BucketRanges* ranges, int32_t flags, Reference* ref_ptr) {
  if (memory_allocator_->IsCorrupt())
    return nullptr;

  const size_t record_size = std::max(PersistentHistogramData::kMinSize,
                                      name.size() + PersistentHistogramData::kNameOffset + 1);
  const Reference histogram_ref = memory_allocator_->Allocate(record_size, kTypeIdHistogram);
  PersistentHistogramData* data = static_cast<PersistentHistogramData*>(
      memory_allocator_->GetBlockData(histogram_ref, kTypeIdHistogram, record_size));
  if (data) {
    // Only the fixed fields are cleared; the name and its terminator are written next.
    memset(static_cast<void*>(data), 0, PersistentHistogramData::kMinSize);
    memcpy(data->name, name.data(), name.size());
    data->name[name.size()] = '\0';
    data->histogram_type = type;
    data->flags = flags | HistogramBase::kIsPersistent;
    // A counts reference of 0 leaves the counts block unallocated.
    data->counts_ref.store(0, std::memory_order_relaxed);
  }

  if (type != SPARSE_HISTOGRAM) {
    const size_t bucket_count = ranges->bucket_count();
    if (bucket_count == 0)
      return nullptr;
    // The ranges array, bucket_count + 1 samples, is written only once. Its reference is kept on
    // the BucketRanges, so later histograms with the same ranges point at the same array.
    if (!ranges->persistent_reference()) {
      const size_t ranges_bytes = (bucket_count + 1) * sizeof(HistogramBase::Sample);
      const Reference ranges_ref = memory_allocator_->Allocate(ranges_bytes, kTypeIdRangesArray);
      HistogramBase::Sample* ranges_data = static_cast<HistogramBase::Sample*>(
          memory_allocator_->GetBlockData(ranges_ref, kTypeIdRangesArray, ranges_bytes));
      if (!ranges_data)
        return nullptr;
      for (size_t i = 0; i <= bucket_count; ++i)
        ranges_data[i] = ranges->range(i);
      ranges->set_persistent_reference(ranges_ref);
    }
    if (!data)
      return nullptr;
    data->minimum = minimum;
    data->maximum = maximum;
    data->bucket_count = static_cast<uint32_t>(bucket_count);
    data->ranges_ref = ranges->persistent_reference();
    data->ranges_checksum = ranges->checksum();
  } else if (!data) {
    return nullptr;
  }

  // The name as stored in the record is the histogram's name from now on.
  std::unique_ptr<HistogramBase> histogram =
      CreateHistogram(data, std::string_view(data->name, name.size()), name_hash);
  if (!histogram)
    return nullptr;
  *ref_ptr = histogram_ref;
  // Remembered so that ImportHistogramsToStatisticsRecorder skips the record, whose histogram has
  // just been handed to the caller.
  last_created_.store(histogram_ref, std::memory_order_relaxed);
  return histogram;
}

// GetBlockData requires at least the minimum record size and reports the usable size. The last
// usable byte must be 0, so strnlen, limited to usable - 81 characters, stays inside the block: a
// block of 88 usable bytes holds at most 7 name characters. Both metadata ids must be nonzero and
// the samples id must equal the name's hash. The logged id must equal the hash too, except for
// sparse records, which may also have the hash plus one.
std::unique_ptr<HistogramBase> PersistentHistogramAllocator::GetHistogram(Reference ref) {
  size_t usable = 0;
  PersistentHistogramData* data =
      static_cast<PersistentHistogramData*>(memory_allocator_->GetBlockData(
          ref, kTypeIdHistogram, PersistentHistogramData::kMinSize, &usable));
  if (!data)
    return nullptr;
  // The name must end inside the block: its last data byte is 0.
  if (reinterpret_cast<const char*>(data)[usable - 1] != '\0')
    return nullptr;
  const std::string_view name(
      data->name, strnlen(data->name, usable - PersistentHistogramData::kNameOffset - 1));
  const uint64_t hash = HashMetricName(name);
  const uint64_t samples_id = data->samples_metadata.id.load(std::memory_order_relaxed);
  const uint64_t logged_id = data->logged_metadata.id.load(std::memory_order_relaxed);
  if (samples_id == 0 || logged_id == 0 || samples_id != hash)
    return nullptr;
  if (data->histogram_type == SPARSE_HISTOGRAM) {
    if (logged_id != samples_id && logged_id != samples_id + 1)
      return nullptr;
  } else if (logged_id != hash) {
    return nullptr;
  }
  return CreateHistogram(data, name, hash);
}

std::unique_ptr<HistogramBase> PersistentHistogramAllocator::CreateHistogram(
    PersistentHistogramData* data, std::string_view name, uint64_t name_hash) {
  // Copied once: another process may change the record while it is read.
  const uint32_t type = data->histogram_type;
  const int32_t flags = data->flags;
  if (type == SPARSE_HISTOGRAM) {
    std::unique_ptr<HistogramBase> histogram = SparseHistogram::PersistentCreate(
        this, name, name_hash, &data->samples_metadata, &data->logged_metadata);
    histogram->SetFlags(flags);
    return histogram;
  }

  const uint32_t bucket_count = data->bucket_count;
  const HistogramBase::Sample minimum = data->minimum;
  const HistogramBase::Sample maximum = data->maximum;
  const uint32_t ranges_checksum = data->ranges_checksum;
  // The record comes from shared memory, so every field copied above is checked before use.
  if (bucket_count < 2 || bucket_count > 0x3FFFFFFE)
    return nullptr;
  // The ranges block is fetched with a minimum of one sample and its usable size is checked
  // afterwards, so a block shorter than bucket_count + 1 samples is refused rather than read past.
  size_t ranges_usable = 0;
  const HistogramBase::Sample* ranges_data =
      static_cast<const HistogramBase::Sample*>(memory_allocator_->GetBlockData(
          data->ranges_ref, kTypeIdRangesArray, sizeof(HistogramBase::Sample), &ranges_usable));
  const size_t ranges_bytes =
      (static_cast<size_t>(bucket_count) + 1) * sizeof(HistogramBase::Sample);
  if (!ranges_data || ranges_usable < ranges_bytes)
    return nullptr;

  // The rebuilt ranges must match the stored checksum, and their bounds at 1 and bucket_count - 1
  // must equal the record's minimum and maximum.
  std::unique_ptr<BucketRanges> created_ranges =
      BucketRanges::FromSpan(std::span<const HistogramBase::Sample>(ranges_data, bucket_count + 1));
  if (created_ranges->size() != bucket_count + 1 || created_ranges->checksum() != ranges_checksum ||
      created_ranges->range(1) != minimum || created_ranges->range(bucket_count - 1) != maximum) {
    return nullptr;
  }
  // May hand back an equal ranges object that is already registered in place of the new one.
  const BucketRanges* ranges =
      StatisticsRecorder::RegisterOrDeleteDuplicateRanges(created_ranges.release());

  // Two arrays of bucket_count counts: the live ones at offset 0 and the logged ones right after.
  // With 4-byte counts and 50 buckets that is 400 bytes, with the logged half at 200.
  const size_t counts_bytes = static_cast<size_t>(bucket_count) * 2 * sizeof(HistogramBase::Count);
  // Acquire, so the contents of a block published through this reference are visible. An existing
  // reference must name a counts block of the full size, otherwise the record is refused.
  const Reference counts_ref = data->counts_ref.load(std::memory_order_acquire);
  if (counts_ref != 0 &&
      !memory_allocator_->GetBlockData(counts_ref, kTypeIdCountsArray, counts_bytes)) {
    return nullptr;
  }
  // Both allocations share the record's counts_ref slot and differ only in their offset into the
  // one block.
  DelayedPersistentAllocation counts(memory_allocator_.get(), &data->counts_ref, kTypeIdCountsArray,
                                     counts_bytes, 0);
  DelayedPersistentAllocation logged_counts(memory_allocator_.get(), &data->counts_ref,
                                            kTypeIdCountsArray, counts_bytes,
                                            bucket_count * sizeof(HistogramBase::Count));
  std::unique_ptr<HistogramBase> histogram =
      Histogram::PersistentCreate(static_cast<HistogramType>(type), name, name_hash, ranges, counts,
                                  logged_counts, &data->samples_metadata, &data->logged_metadata);
  if (histogram)
    histogram->SetFlags(flags);
  return histogram;
}

// A registered histogram's record is made iterable, so imports and other readers find it.
// Otherwise the record's type is changed to 0 so that type-filtered iteration skips it;
// clear=false keeps its bytes.
void PersistentHistogramAllocator::FinalizeHistogram(Reference ref, bool registered) {
  if (registered)
    memory_allocator_->MakeIterable(ref);
  else
    memory_allocator_->ChangeType(ref, 0, kTypeIdHistogram, /*clear=*/false);
}

// import_iterator_ keeps its position between calls, so each call sees only records added since
// the last one. A record that fails validation yields nullptr, which ends the pass.
void PersistentHistogramAllocator::ImportHistogramsToStatisticsRecorder() {
  const Reference last_created = last_created_.load(std::memory_order_relaxed);
  for (;;) {
    std::unique_ptr<HistogramBase> histogram = import_iterator_.GetNextWithIgnore(last_created);
    if (!histogram)
      return;
    StatisticsRecorder::RegisterOrDeleteDuplicate(histogram.release());
  }
}

PersistentHistogramAllocator::Iterator::Iterator(PersistentHistogramAllocator* allocator)
    : allocator_(allocator), memory_iter_(allocator->memory_allocator()) {}

// Skips only `ignore`; it returns nullptr at the end of the records or when the next record fails
// GetHistogram's checks.
std::unique_ptr<HistogramBase> PersistentHistogramAllocator::Iterator::GetNextWithIgnore(
    Reference ignore) {
  for (;;) {
    const Reference ref = memory_iter_.GetNextOfType(kTypeIdHistogram);
    if (!ref)
      return nullptr;
    if (ref == ignore)
      continue;
    return allocator_->GetHistogram(ref);
  }
}

// --- GlobalHistogramAllocator ---------------------------------------------------------------

GlobalHistogramAllocator::GlobalHistogramAllocator(
    std::unique_ptr<PersistentMemoryAllocator> memory)
    : PersistentHistogramAllocator(std::move(memory)) {}

// The global allocator is released on purpose and never destroyed.
GlobalHistogramAllocator::~GlobalHistogramAllocator() {
  NOTREACHED();
}

// Takes ownership for the life of the process and CHECK-fails if an allocator is already
// installed. When histograms were registered before it and the allocator has a name, their number
// is recorded in a histogram whose name ends with that name.
void GlobalHistogramAllocator::Set(std::unique_ptr<GlobalHistogramAllocator> allocator) {
  CHECK(!g_histogram_allocator);
  g_histogram_allocator = allocator.release();
  const size_t existing = StatisticsRecorder::GetHistogramCount();
  const std::string name = g_histogram_allocator->Name();
  if (existing && !name.empty()) {
    Histogram::FactoryGet("Kovra.PersistentAllocator.EarlyHistograms." + name, 1, 100, 50,
                          HistogramBase::kUmaTargetedHistogramFlag)
        ->Add(static_cast<HistogramBase::Sample>(existing));
  }
}

GlobalHistogramAllocator* GlobalHistogramAllocator::Get() {
  return g_histogram_allocator;
}

// Returns ownership to the caller and clears the global, so Set may be called again.
GlobalHistogramAllocator* GlobalHistogramAllocator::ReleaseForTesting() {
  GlobalHistogramAllocator* allocator = g_histogram_allocator;
  g_histogram_allocator = nullptr;
  return allocator;
}

// The caller's memory is used read-write. A second call CHECK-fails inside Set.
void GlobalHistogramAllocator::CreateWithMemory(void* base, size_t size, size_t page_size,
                                                uint64_t id, std::string_view name) {
  Set(std::unique_ptr<GlobalHistogramAllocator>(
      new GlobalHistogramAllocator(std::make_unique<PersistentMemoryAllocator>(
          base, size, page_size, id, name, PersistentMemoryAllocator::kReadWrite))));
}

bool GlobalHistogramAllocator::CreateWithFile(const FilePath& path, size_t size, uint64_t id,
                                              std::string_view name, bool exclusive_write) {
  // A second global allocator would be fatal in Set: refuse before touching any file.
  if (g_histogram_allocator)
    return false;
  // Opens the file or creates it, for reading and writing, and allows it to be deleted while open.
  uint32_t flags =
      File::FLAG_OPEN_ALWAYS | File::FLAG_READ | File::FLAG_WRITE | File::FLAG_SHARE_DELETE;
  if (exclusive_write)
    flags |= File::FLAG_EXCLUSIVE_WRITE;
  File file(path, flags);
  if (!file.IsValid())
    return false;
  const bool created = file.created();
  auto mapped = std::make_unique<MemoryMappedFile>();
  bool mapped_ok;
  // A new file is mapped at `size` with room to grow. An existing file is mapped at its own
  // length, so `size` is not used for it.
  if (created) {
    mapped_ok =
        mapped->Initialize(std::move(file), {0, size}, MemoryMappedFile::ACCESS_READ_WRITE_GROW);
  } else {
    mapped_ok = mapped->InitializeFromFile(std::move(file), MemoryMappedFile::ACCESS_READ_WRITE);
  }
  // A file that cannot be mapped or is not acceptable is refused. Only a file created by this call
  // is deleted.
  if (!mapped_ok || !FilePersistentMemoryAllocator::IsFileAcceptable(*mapped, false)) {
    mapped.reset();
    if (created)
      DeletePath(path);
    return false;
  }
  Set(std::unique_ptr<GlobalHistogramAllocator>(
      new GlobalHistogramAllocator(std::make_unique<FilePersistentMemoryAllocator>(
          std::move(mapped), 0, id, name, PersistentMemoryAllocator::kReadWrite))));
  // Remembers where the segment is stored on disk.
  g_histogram_allocator->persistent_location_ = path;
  return true;
}

// Uses three files in `directory`: name.pma, name-active.pma and name-spare.pma. The previous
// active file becomes the base file, or the base file is deleted when that move fails. If an
// active file is still present, the call gives up. Otherwise a spare file, if there is one,
// becomes the new active file, and CreateWithFile opens or creates the active file without
// exclusive write.
bool GlobalHistogramAllocator::CreateWithActiveFileInDirectory(const FilePath& directory,
                                                               size_t size, uint64_t id,
                                                               std::string_view name) {
  if (g_histogram_allocator)
    return false;
  const std::wstring wide_name = UTF8ToWide(name);
  const FilePath base_path = directory.Append(wide_name).AddExtension(L"pma");
  const FilePath active_path = directory.Append(wide_name + L"-active").AddExtension(L"pma");
  const FilePath spare_path = directory.Append(wide_name + L"-spare").AddExtension(L"pma");

  if (!ReplaceFileW(active_path, base_path, nullptr))
    DeletePath(base_path);
  if (PathExists(active_path))
    return false;
  ReplaceFileW(spare_path, active_path, nullptr);
  return CreateWithFile(active_path, size, id, name, false);
}

}  // namespace base
