/*
 * Answers feature queries from the installed FeatureList if there is one, otherwise from each
 * feature's default. One-shot bits in each feature's cache word record, once per process, the
 * first read and the first read no list answered, each as a sparse histogram sample of the name's
 * hash. A list caches its answer in the same word, tagged with its cache generation, so a word
 * written under another list is recomputed. Reads no list answers go to the early-access state,
 * which remembers the first one and can end the process after setting crash keys. Integer
 * parameters are read through a reader held in a separate slot.
 */
#include "base/feature_list.h"

#include <string.h>

#include <algorithm>
#include <span>
#include <utility>

#include "base/check.h"
#include "base/crash_key.h"
#include "base/hash/sha1.h"
#include "base/histogram_recorder.h"
#include "base/immediate_crash.h"
#include "base/service_slot.h"
#include "base/synchronization/lock.h"

namespace base {

BASE_FEATURE(kPreventReparsePointTraversal, "PreventReparsePointTraversal",
             FEATURE_ENABLED_BY_DEFAULT);
BASE_FEATURE(kRetryCreateFileMappingOnCommitLimit, "RetryCreateFileMappingOnCommitLimit",
             FEATURE_DISABLED_BY_DEFAULT);

namespace {

constexpr uint32_t kGenerationMask = 0xFFFF;
constexpr uint32_t kAccessRecordedBit = 1u << 16;
constexpr uint32_t kEarlyAccessRecordedBit = 1u << 17;
constexpr uint32_t kRecordedBits = kAccessRecordedBit | kEarlyAccessRecordedBit;
// The state takes the top byte: ENABLE (2) is stored as 2 << 24, clear of the generation and the
// recorded bits.
constexpr int kStateShift = 24;

// Set only by ScopedFeatureListForTesting: nothing in this program installs a list. Atomic
// because features are read from any thread while a test installs or removes a list.
std::atomic<FeatureList*> g_instance{nullptr};

// The cache generation of the last list a test installed; a list built by the constructor
// alone uses generation 1.
std::atomic<uint16_t> g_last_test_generation{1};

// What the first read of a feature before any list was installed saw.
struct EarlyAccessState {
  Lock lock;
  const Feature* first_early_feature = nullptr;
  bool had_allow_list = false;
  bool fail_on_early_access = false;
};

EarlyAccessState& GetEarlyAccessState() {
  // Allocated once and never deleted, so the lock stays usable during reads made while statics are
  // being destroyed.
  static EarlyAccessState* state = new EarlyAccessState();
  return *state;
}

// The first four bytes of the SHA-1 digest of the name, little-endian.
int32_t FeatureNameHash(const char* name) {
  // Digest bytes 0x12, 0x34, 0x56, 0x78 give 0x78563412; a fourth byte of 0x80 or more makes the
  // result negative.
  const SHA1Digest digest =
      SHA1HashSpan(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(name), strlen(name)));
  const uint32_t value =
      static_cast<uint32_t>(digest[0]) | (static_cast<uint32_t>(digest[1]) << 8) |
      (static_cast<uint32_t>(digest[2]) << 16) | (static_cast<uint32_t>(digest[3]) << 24);
  return static_cast<int32_t>(value);
}

// Sets `bit` in the cache word; true only for the caller that set it.
bool SetOnce(const Feature& feature, uint32_t bit) {
  uint32_t word = feature.cache_word.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads `word`, so the loop ends once any thread has set the
  // bit, and only the winning exchange returns true.
  while (!(word & bit)) {
    if (feature.cache_word.compare_exchange_weak(word, word | bit, std::memory_order_relaxed))
      return true;
  }
  return false;
}

}  // namespace

// static
bool FeatureList::IsEnabled(const Feature& feature) {
  if (SetOnce(feature, kAccessRecordedBit))
    RecordHistogramSparse("Variations.FeatureAccess", FeatureNameHash(feature.name));

  FeatureList* list = GetInstance();
  // A list answers only if its allow list is empty or names the feature; otherwise the read is
  // handled like one made with no list.
  if (list && list->IsAllowedInEarlyAccess(feature.name)) {
    switch (list->GetOverrideState(feature)) {
      case OVERRIDE_ENABLE_FEATURE:
        return true;
      case OVERRIDE_DISABLE_FEATURE:
        return false;
      case OVERRIDE_USE_DEFAULT:
        break;
    }
    return feature.default_state == FEATURE_ENABLED_BY_DEFAULT;
  }

  if (SetOnce(feature, kEarlyAccessRecordedBit))
    RecordHistogramSparse("Variations.FeatureAccessEarly", FeatureNameHash(feature.name));
  // With early access made fatal this call does not return.
  HandleEarlyAccess(feature);
  return feature.default_state == FEATURE_ENABLED_BY_DEFAULT;
}

// static
FieldTrial* FeatureList::GetFieldTrialForFeature(const Feature& feature) {
  FeatureList* list = GetInstance();
  if (!list || !list->IsAllowedInEarlyAccess(feature.name)) {
    HandleEarlyAccess(feature);
    return nullptr;
  }
  // The search needs overrides_ sorted by name, which the test scope's constructor ensures.
  auto it = std::lower_bound(
      list->overrides_.begin(), list->overrides_.end(), std::string_view(feature.name),
      [](const OverrideEntry& entry, std::string_view name) { return entry.feature_name < name; });
  // lower_bound gives the first entry not less than the name ("C" when looking for "B" in "A",
  // "C"), so equality must be checked.
  if (it == list->overrides_.end() || it->feature_name != feature.name)
    return nullptr;
  return it->field_trial;
}

// static
FeatureList* FeatureList::GetInstance() {
  // Acquire pairs with the release stores in the test scope, so overrides filled before
  // publication are seen.
  return g_instance.load(std::memory_order_acquire);
}

FeatureList::OverrideState FeatureList::GetOverrideState(const Feature& feature) const {
  uint32_t word = feature.cache_word.load(std::memory_order_relaxed);
  // Word 0x02010001 has generation 1, the access bit and state 2, so under generation 1 it answers
  // ENABLE without a search.
  if ((word & kGenerationMask) == cache_generation_)
    return static_cast<OverrideState>(word >> kStateShift);

  OverrideState state = OVERRIDE_USE_DEFAULT;
  auto it = std::lower_bound(
      overrides_.begin(), overrides_.end(), std::string_view(feature.name),
      [](const OverrideEntry& entry, std::string_view name) { return entry.feature_name < name; });
  if (it != overrides_.end() && it->feature_name == feature.name)
    state = it->state;
  // Field trials are never activated here: no list that names one is ever installed.

  // Keep the two one-time bits that other threads may set meanwhile.
  while (!feature.cache_word.compare_exchange_weak(
      word,
      (static_cast<uint32_t>(state) << kStateShift) | cache_generation_ | (word & kRecordedBits),
      std::memory_order_relaxed)) {
  }
  // The exchange retries with the reloaded word, so it stores only after merging in the recorded
  // bits current at that moment.
  return state;
}

bool FeatureList::IsAllowedInEarlyAccess(std::string_view name) const {
  // binary_search requires the allow list to be sorted.
  return early_access_allow_list_.empty() ||
         std::binary_search(early_access_allow_list_.begin(), early_access_allow_list_.end(), name);
}

// static
void FeatureList::HandleEarlyAccess(const Feature& feature) {
  EarlyAccessState& state = GetEarlyAccessState();
  AutoLock auto_lock(state.lock);
  if (state.fail_on_early_access)
    RecordEarlyAccess(feature, state.had_allow_list);
  // Only the first early read is kept, together with whether a list with an allow list existed
  // then.
  if (!state.first_early_feature) {
    state.first_early_feature = &feature;
    FeatureList* list = GetInstance();
    state.had_allow_list = list && !list->early_access_allow_list_.empty();
  }
}

// static
void FeatureList::RecordEarlyAccess(const Feature& feature, bool had_allow_list) {
  // Allocated on the first fatal early read; if no crash-key implementation is installed yet the
  // keys stay null and the sets do nothing.
  static CrashKey feature_key = AllocateCrashKey("FeatureList-feature-accessed-too-early", 256);
  static CrashKey allow_list_key = AllocateCrashKey("FeatureList-early-access-allow-list", 32);
  SetCrashKeyValue(feature_key, feature.name);
  SetCrashKeyValue(allow_list_key, had_allow_list ? "true" : "false");
  ImmediateCrash();
}

ScopedFeatureListForTesting::ScopedFeatureListForTesting(
    std::initializer_list<const Feature*> enabled, std::initializer_list<const Feature*> disabled)
    : list_(new FeatureList()), previous_(FeatureList::GetInstance()) {
  for (const Feature* feature : enabled)
    list_->overrides_.push_back({feature->name, FeatureList::OVERRIDE_ENABLE_FEATURE, nullptr});
  for (const Feature* feature : disabled)
    list_->overrides_.push_back({feature->name, FeatureList::OVERRIDE_DISABLE_FEATURE, nullptr});
  // Sorting makes the lower_bound searches valid.
  std::sort(list_->overrides_.begin(), list_->overrides_.end(),
            [](const FeatureList::OverrideEntry& a, const FeatureList::OverrideEntry& b) {
              return a.feature_name < b.feature_name;
            });
  // Generation 0 is the cache word's "nothing cached" value.
  uint16_t generation = g_last_test_generation.fetch_add(1) + 1;
  // The counter wraps: from 65535, the first fetch_add yields 0 as a uint16_t, so a second one is
  // taken and yields 1.
  if (generation == 0)
    generation = g_last_test_generation.fetch_add(1) + 1;
  list_->cache_generation_ = generation;
  g_instance.store(list_.get(), std::memory_order_release);
}

ScopedFeatureListForTesting::~ScopedFeatureListForTesting() {
  // Scopes must end in reverse order of creation; otherwise the process stops here.
  CHECK(FeatureList::GetInstance() == list_.get());
  // list_ is freed only after the previous list is stored back.
  g_instance.store(previous_, std::memory_order_release);
}

namespace {
constinit ServiceSlot<FeatureParamIntReader> g_feature_param_int_reader;
}  // namespace

std::unique_ptr<FeatureParamIntReader> SetFeatureParamIntReader(
    std::unique_ptr<FeatureParamIntReader> reader) {
  // The previous reader goes back to the caller, so installing a reader does not destroy the old
  // one.
  return g_feature_param_int_reader.Install(std::move(reader));
}

int FeatureParamInt::Get() const {
  FeatureParamIntReader* reader = g_feature_param_int_reader.Get();
  return reader ? reader->ReadInt(*feature, name, default_value) : default_value;
}

}  // namespace base
