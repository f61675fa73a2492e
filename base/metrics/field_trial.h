// FieldTrial: one experiment of the field-trial list, as far as the platform layer reads it:
// its name, its group (fixed on first ask) and its parameters pickled into the shared-memory
// entry that the field-trial list hands it. Thread-safe: the group is fixed once under the
// field-trial list's lock, and the shared-memory entry is read under the same lock.

#ifndef BASE_METRICS_FIELD_TRIAL_H_
#define BASE_METRICS_FIELD_TRIAL_H_

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <span>
#include <string>

namespace base {

// Parameter name to value.
using FieldTrialParams = std::map<std::string, std::string>;

class FieldTrial {
 public:
  // A trial whose chosen group is `group_name`.
  FieldTrial(std::string trial_name, std::string group_name);
  // A trial whose chosen group is numbered; its group name is the number in decimal.
  FieldTrial(std::string trial_name, int group_number);
  FieldTrial(const FieldTrial&) = delete;
  FieldTrial& operator=(const FieldTrial&) = delete;
  ~FieldTrial();

  const std::string& trial_name() const { return trial_name_; }

  // Fixes the trial's group choice (once) and returns the group's name.
  const std::string& group_name();
  // Whether the group choice has been fixed.
  bool group_fixed() const;

  // Hands the trial its entry in the field-trial list's shared memory: a 16-byte header whose
  // second 8 bytes hold the size of the pickle that follows, then the pickle. The bytes must
  // outlive the trial; an empty span detaches it.
  void SetSharedMemoryEntry(std::span<const uint8_t> entry);

  // Reads the trial's parameters from its shared-memory entry into `params`. False when the
  // trial has no entry, the entry is shorter than its header plus the pickle size it states,
  // or the pickle is damaged (see ReadFieldTrialParamsFromPickle).
  bool GetParamsFromSharedMemory(FieldTrialParams* params) const;

 private:
  const std::string trial_name_;
  const std::string group_name_;
  bool group_fixed_ = false;
  std::span<const uint8_t> shared_memory_entry_;
};

}  // namespace base

#endif  // BASE_METRICS_FIELD_TRIAL_H_
