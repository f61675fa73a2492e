// File: base/metrics/field_trial.h
//
// FieldTrial: one experiment, as far as this program reads it: its name, its group (chosen on
// first use and then fixed) and its parameters pickled into an entry of the field-trial
// list's shared allocator. FieldTrialList is the process-wide list of trials; this program
// creates none, so group selections are never reported and no trial has an entry.
//
//   FieldTrial trial("Experiment", 100, "Enabled");
//   const std::string& group = trial.GetGroupName();  // "Enabled"
//
// Thread-safety: the group choice and shared-memory reads run under the list's lock.

#ifndef BASE_METRICS_FIELD_TRIAL_H_
#define BASE_METRICS_FIELD_TRIAL_H_

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <string_view>

namespace base {

class PersistentMemoryAllocator;

// Parameter name to value.
using FieldTrialParams = std::map<std::string, std::string>;

class FieldTrial {
 public:
  using Probability = int32_t;

  // A trial of `total_probability` whose group, once chosen, is the default group
  // (named `default_group_name`, or "0" when that is empty).
  FieldTrial(std::string_view trial_name, Probability total_probability,
             std::string_view default_group_name);
  FieldTrial(const FieldTrial&) = delete;
  FieldTrial& operator=(const FieldTrial&) = delete;
  ~FieldTrial();

  const std::string& trial_name() const { return trial_name_; }

  // Fixes the group choice, reports the selection when the trial is registered with a list,
  // and returns the group's name.
  const std::string& GetGroupName();
  // Fixes the group choice and returns the group's name without reporting it.
  const std::string& GetGroupNameWithoutActivation();
  // The chosen group's number; -1 while no group is chosen.
  int group_number() const;

  // The reference of the trial's entry in the list's shared allocator (0: none).
  void set_ref(uint32_t ref);
  uint32_t ref() const;

  // The trial's parameters from its shared-memory entry: a block of type 0xABA17E16 holding a
  // 16-byte header (the pickle's size in its second 8 bytes), then the pickle read by
  // ReadFieldTrialParamsFromPickle. False without a shared allocator or entry, for an entry
  // shorter than its header plus the stated pickle size, or for a damaged pickle.
  bool GetParamsFromSharedMemory(FieldTrialParams* params) const;

 private:
  friend class FieldTrialList;

  // Chooses the default group when no group is chosen yet. Call under the list's lock.
  void FinalizeGroupChoice();

  const std::string trial_name_;
  const std::string default_group_name_;
  Probability divisor_;
  Probability accumulated_probability_ = 0;
  int group_ = -1;
  std::string group_name_;
  bool is_overridden_ = false;
  bool group_reported_ = false;
  bool registered_with_list_ = false;
  bool is_low_anonymity_ = false;
  uint32_t ref_ = 0;
};

class FieldTrialList {
 public:
  // Block type of a trial's entry in the shared allocator.
  static constexpr uint32_t kFieldTrialTypeId = 0xABA17E16;

  FieldTrialList() = delete;

  // Reports that `trial`'s group was chosen; nothing while no list exists (always here).
  static void NotifyFieldTrialGroupSelection(FieldTrial* trial);

  // The shared allocator of trial entries: none in this program; tests install one.
  static PersistentMemoryAllocator* GetAllocator();
  static void SetAllocatorForTesting(PersistentMemoryAllocator* allocator);
};

}  // namespace base

#endif  // BASE_METRICS_FIELD_TRIAL_H_
