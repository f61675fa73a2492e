// File: tracing/client/track_event_category_registry.h
//
// The compiled-in trace category table and its enabled-state bytes, and the track-event data
// source's type record.
//
// Every trace site names a category by its row index and tests that row's state byte before
// doing any work: bit i of the byte is set while instance i of the track-event data source
// wants the category. No session is started in this program, so every byte stays 0 and each
// site costs one load and one test. The bytes are read and changed atomically from any
// thread; the table is constant.
//
//   if (lumetra::IsCategoryEnabled(lumetra::kCategoryBase)) { ...emit... }
//
// Rows 0 to 284 are single categories, rows 285 to 382 groups (members joined by ",").

#ifndef TRACING_CLIENT_TRACK_EVENT_CATEGORY_REGISTRY_H_
#define TRACING_CLIENT_TRACK_EVENT_CATEGORY_REGISTRY_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace lumetra {

// One row of the category table.
struct Category {
  const char* name = nullptr;         // for a group, the member names joined by ","
  const char* description = nullptr;  // null on most rows
  const char* tags[4] = {};           // filled from the front
  uint8_t member_lengths[4] = {};     // length of each member; 0 after the last

  // A group has a second member.
  constexpr bool IsGroup() const { return member_lengths[1] != 0; }

  // Byte k (least significant first) is the length of the k-th comma-separated member of
  // |name|; members after the fourth are not counted.
  static constexpr uint32_t ComputeMemberLengths(const char* name) {
    uint32_t result = 0;
    uint32_t member = 0;
    uint32_t length = 0;
    for (const char* p = name;; ++p) {
      if (*p == ',' || *p == '\0') {
        if (member < 4)
          result |= (length & 0xFF) << (8 * member);
        ++member;
        length = 0;
        if (*p == '\0')
          break;
      } else {
        ++length;
      }
    }
    return result;
  }

  // A record for a name that is not in the table, pointing at the caller's string. A single
  // name beginning "disabled-by-default-" gets the tag "slow". A group of more than four
  // members gets no name (not a usable category).
  static Category FromDynamicName(const char* name);
};

// Row indices of the categories that this program's own sites use.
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
  kCategoryDisabledByDefaultLifecycles = 14,
  kCategoryDisabledByDefaultSequenceManager = 15,
  kCategoryDisabledByDefaultSequenceManagerDebug = 16,
  kCategoryDisabledByDefaultSequenceManagerVerboseSnapshots = 17,
  kCategoryDisabledByDefaultToplevelIpc = 18,
  // The product's task-timeline category (its "RunTask" slice).
  kCategoryDisabledByDefaultDevtoolsTimeline = 19,
  kCategoryBaseToplevel = 285,
  kCategoryWakeupFlowToplevelFlow = 286,
};

class TrackEventCategoryRegistry;
namespace internal {
// The one registry, constant-initialized so that a site's test needs no guard.
extern TrackEventCategoryRegistry g_track_event_category_registry;
}  // namespace internal

class TrackEventCategoryRegistry {
 public:
  // The one registry of the program.
  static TrackEventCategoryRegistry& Get() { return internal::g_track_event_category_registry; }

  // For the program's one registry only (Get()).
  constexpr TrackEventCategoryRegistry(const Category* categories, size_t count,
                                       std::atomic<uint8_t>* state_storage)
      : categories_(categories), category_count_(count), state_storage_(state_storage) {}

  size_t category_count() const { return category_count_; }
  const Category& GetCategory(size_t index) const;
  // The name of row |index| (group names hold their members joined by ",").
  const char* GetCategoryName(size_t index) const { return GetCategory(index).name; }

  // -2 when |dynamic| is set; otherwise the first row whose name equals |name| byte for byte.
  // A name that no row carries ends the process: sites name compiled-in categories only.
  int64_t GetCategoryIndex(const char* name, bool dynamic) const;

  // The state byte of row |index|; bit i is set while instance i enables the category.
  std::atomic<uint8_t>& GetCategoryState(size_t index) const {
    if (index >= category_count_)
      __builtin_trap();
    return state_storage_[index];
  }

  // Atomically sets (clears) the bit of |instance| (0 to 7) in the state byte of |index|.
  void EnableCategoryForInstance(size_t index, uint32_t instance) const;
  void DisableCategoryForInstance(size_t index, uint32_t instance) const;

 private:
  const Category* categories_;
  size_t category_count_;
  std::atomic<uint8_t>* state_storage_;
};

// True when any tracing instance enables row |index|.
inline bool IsCategoryEnabled(size_t index) {
  return TrackEventCategoryRegistry::Get().GetCategoryState(index).load(
             std::memory_order_relaxed) != 0;
}

// Resolves |name| once per site and keeps the address of its state byte:
//   static std::atomic<uint8_t>* state = ResolveCategoryStateOnce("toplevel.flow");
std::atomic<uint8_t>* ResolveCategoryState(const char* name);

class DataSourceConfig;
class DataSourceBase;
class InterceptorBase;

// What the muxer writes and the writing threads read of one instance of a data source.
struct DataSourceInstanceState {
  std::atomic<uint8_t> enabled{0};  // 1 once the instance has started
  uint32_t muxer_id = 0;
  uint16_t target_buffer = 0;
  uint64_t backend_id = 0;
  uint32_t backend_connection_id = 0;
  uint64_t instance_id = 0;
  uint16_t startup_target_buffer_reservation = 0;  // 0: none
  uint64_t startup_session_id = 0;
  std::shared_ptr<const DataSourceConfig> config;
  uint32_t interceptor_id = 0;  // 0: none
  bool stop_in_progress = false;
  bool will_notify_on_stop = false;
  uint32_t buffer_exhausted_policy = 0;
  std::atomic<uint32_t> incremental_state_generation{0};
  std::mutex lock;
  std::shared_ptr<DataSourceBase> data_source;
  std::shared_ptr<InterceptorBase> interceptor;
};

inline constexpr uint32_t kMaxDataSourceInstances = 8;
inline constexpr uint32_t kMaxDataSources = 32;

// The part of a data source's type record that identifies it to the muxer.
struct DataSourceStaticState {
  uint64_t id = 0;
  uint32_t index = kMaxDataSources;  // the registration slot, 32 until registered
  std::atomic<uint32_t> valid_instances{0};
  DataSourceInstanceState instances[kMaxDataSourceInstances];

  DataSourceInstanceState* GetUnsafe(uint32_t instance) { return &instances[instance]; }
};

// Per-thread state factories of a data source, set at registration.
struct DataSourceThreadStateFactories {
  struct Created {
    void* object = nullptr;
    void (*deleter)(void*) = nullptr;
  };
  Created (*create_custom_tls)(void* thread_instance_record, uint32_t instance,
                               void* user_arg) = nullptr;
  Created (*create_incremental_state)(void* thread_instance_record, uint32_t instance,
                                      void* user_arg) = nullptr;
  bool (*reuse_incremental_state)(void* incremental_state, void* user_arg) = nullptr;
  void* user_arg = nullptr;
};

struct DataSourceTypeRecord {
  DataSourceStaticState static_state;
  DataSourceThreadStateFactories factories;
};

}  // namespace lumetra

#endif  // TRACING_CLIENT_TRACK_EVENT_CATEGORY_REGISTRY_H_
