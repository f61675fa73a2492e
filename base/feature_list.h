// Features: named boolean switches with a default, declared as static records next to the
// code they guard, and FeatureList, which answers whether one is on.
//
// This program never installs a FeatureList instance, so every feature reads as its default
// (tests install one for a scope with ScopedFeatureListForTesting); the look-up still records, once
// per feature and process, that the feature was read
// ("Variations.FeatureAccess") and that it was read before any list existed
// ("Variations.FeatureAccessEarly"). Features may be read from any thread.
//
//   BASE_FEATURE(kMyFeature, "MyFeature", FEATURE_DISABLED_BY_DEFAULT);
//   if (FeatureList::IsEnabled(kMyFeature)) ...

#ifndef BASE_FEATURE_LIST_H_
#define BASE_FEATURE_LIST_H_

#include <stdint.h>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class FieldTrial;

enum FeatureState : int32_t {
  FEATURE_DISABLED_BY_DEFAULT = 0,
  FEATURE_ENABLED_BY_DEFAULT = 1,
};

// A static feature record. Declare with BASE_FEATURE so the record is constant-initialised.
struct Feature {
  constexpr Feature(const char* name, FeatureState default_state)
      : name(name), default_state(default_state) {}
  Feature(const Feature&) = delete;
  Feature& operator=(const Feature&) = delete;

  const char* const name;
  const FeatureState default_state;
  // Bits 0..15: the cache generation of the list the cached state belongs to; bit 16:
  // "Variations.FeatureAccess" recorded; bit 17: "Variations.FeatureAccessEarly" recorded;
  // bits 24..31: the cached override state.
  mutable std::atomic<uint32_t> cache_word{0};
};

#define BASE_FEATURE(feature, name, default_state) \
  constinit ::base::Feature feature(name, default_state)

// Features consulted by the platform library.
extern Feature kPreventReparsePointTraversal;
extern Feature kRetryCreateFileMappingOnCommitLimit;

class FeatureList {
 public:
  enum OverrideState : int32_t {
    OVERRIDE_USE_DEFAULT = 0,
    OVERRIDE_DISABLE_FEATURE = 1,
    OVERRIDE_ENABLE_FEATURE = 2,
  };

  // One override, as an installed list holds it (sorted by name).
  struct OverrideEntry {
    std::string feature_name;
    OverrideState state;
    FieldTrial* field_trial;
  };

  FeatureList(const FeatureList&) = delete;
  FeatureList& operator=(const FeatureList&) = delete;

  // Whether `feature` is on: its override in the installed list, else its default.
  static bool IsEnabled(const Feature& feature);
  // The field trial of the feature's override, or null.
  static FieldTrial* GetFieldTrialForFeature(const Feature& feature);
  // The installed list; always null in this program outside tests.
  static FeatureList* GetInstance();

 private:
  friend class ScopedFeatureListForTesting;

  FeatureList() = default;

  // The override state of `feature`, cached in its cache word.
  OverrideState GetOverrideState(const Feature& feature) const;
  // Whether this list may answer for `feature` (no early-access allow list, or listed).
  bool IsAllowedInEarlyAccess(std::string_view name) const;
  // Remembers the first early read; ends the process when early access is made fatal.
  static void HandleEarlyAccess(const Feature& feature);
  [[noreturn]] static void RecordEarlyAccess(const Feature& feature, bool had_allow_list);

  std::vector<OverrideEntry> overrides_;
  uint16_t cache_generation_ = 1;
  std::vector<std::string> early_access_allow_list_;
};

// Test-only: installs, for its life, a list that forces `enabled` on and `disabled` off (every
// other feature reads its default), and puts back the list installed before it. Scopes nest
// strictly; each installed list gets a new cache generation, so no feature keeps a state
// cached from another list.
class ScopedFeatureListForTesting {
 public:
  ScopedFeatureListForTesting(std::initializer_list<const Feature*> enabled,
                              std::initializer_list<const Feature*> disabled);
  ScopedFeatureListForTesting(const ScopedFeatureListForTesting&) = delete;
  ScopedFeatureListForTesting& operator=(const ScopedFeatureListForTesting&) = delete;
  ~ScopedFeatureListForTesting();

 private:
  std::unique_ptr<FeatureList> list_;
  FeatureList* const previous_;
};

// Feature parameters live in the field trials of the metrics library, which sits above this
// one: it installs the reader during start-up (base::InstallMetricsPlatformServices). Until
// then every parameter reads as its default.
class FeatureParamIntReader {
 public:
  virtual ~FeatureParamIntReader() = default;
  // The parameter `name` of the feature's active group, or `default_value`.
  virtual int ReadInt(const Feature& feature, const char* name, int default_value) = 0;
};

// Installs `reader` (none for null) and hands back the reader installed before. What is
// installed is never destroyed by this library.
std::unique_ptr<FeatureParamIntReader> SetFeatureParamIntReader(
    std::unique_ptr<FeatureParamIntReader> reader);

// An integer parameter of a feature, declared as a constant record next to the feature.
struct FeatureParamInt {
  // The parameter's value for the feature's active group, or `default_value`.
  int Get() const;

  const Feature* feature;
  const char* name;
  int default_value;
};

}  // namespace base

#endif  // BASE_FEATURE_LIST_H_
