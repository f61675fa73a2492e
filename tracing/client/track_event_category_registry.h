// The compiled-in trace category table and its enabled-state bytes.
//
// Every trace site names a category by its row index and tests that row's state byte before
// doing any work: bit i of the byte is set while tracing instance i wants the category. No
// session is started in this program, so every byte stays 0 and each site costs one load and
// one test. The bytes are read and changed atomically from any thread; the table is constant.
//
//   if (lumetra::IsCategoryEnabled(lumetra::kCategoryBase)) { ...emit... }

#ifndef TRACING_CLIENT_TRACK_EVENT_CATEGORY_REGISTRY_H_
#define TRACING_CLIENT_TRACK_EVENT_CATEGORY_REGISTRY_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

namespace lumetra {

// Row indices of the categories that the platform library's own sites use.
enum CategoryIndex : size_t {
  kCategoryMetadata = 0,
  kCategoryToplevel = 1,
  kCategoryToplevelFlow = 2,
  kCategoryScheduler = 3,
  kCategorySchedulerFlow = 4,
  kCategorySequenceManager = 5,
  kCategoryWakeupFlow = 6,
  kCategoryLog = 7,
  kCategoryBasePower = 8,
  kCategoryConfigRecordTaskPostTime = 9,
  kCategoryBase = 10,
  kCategoryDisabledByDefaultBase = 11,
  kCategoryDisabledByDefaultCpuProfiler = 12,
  kCategorySchedulerLongTasks = 13,
};

class TrackEventCategoryRegistry {
 public:
  // The one registry of the program.
  static TrackEventCategoryRegistry& Get();

  size_t category_count() const;
  // The name of row `index` (group names hold their members joined by ","); `index` must be
  // below category_count().
  const char* GetCategoryName(size_t index) const;

  // The row whose name equals `name` byte for byte; -2 when `dynamic` is set. A name that no
  // row carries ends the process: sites name compiled-in categories only.
  int64_t GetCategoryIndex(const char* name, bool dynamic) const;

  // The state byte of row `index`; bit i is set while instance i enables the category.
  std::atomic<uint8_t>& GetCategoryState(size_t index) const;

  // Atomically sets (clears) the bit of `instance` (0 to 7) in the state byte of `index`.
  void EnableCategoryForInstance(size_t index, uint32_t instance) const;
  void DisableCategoryForInstance(size_t index, uint32_t instance) const;

 private:
  TrackEventCategoryRegistry() = default;
};

// True when any tracing instance enables row `index`.
inline bool IsCategoryEnabled(size_t index) {
  return TrackEventCategoryRegistry::Get().GetCategoryState(index).load(
             std::memory_order_relaxed) != 0;
}

}  // namespace lumetra

#endif  // TRACING_CLIENT_TRACK_EVENT_CATEGORY_REGISTRY_H_
