#include "base/metrics/field_trial.h"

#include <string.h>

#include <utility>

#include "base/metrics/field_trial_param_registry.h"
#include "base/synchronization/lock.h"

namespace base {
namespace {

// The field-trial list's lock: it serialises group choices and shared-memory reads.
Lock& FieldTrialListLock() {
  static Lock* const lock = new Lock;
  return *lock;
}

constexpr size_t kEntryHeaderSize = 16;

}  // namespace

FieldTrial::FieldTrial(std::string trial_name, std::string group_name)
    : trial_name_(std::move(trial_name)), group_name_(std::move(group_name)) {}

FieldTrial::FieldTrial(std::string trial_name, int group_number)
    : trial_name_(std::move(trial_name)), group_name_(std::to_string(group_number)) {}

FieldTrial::~FieldTrial() = default;

const std::string& FieldTrial::group_name() {
  AutoLock hold(FieldTrialListLock());
  group_fixed_ = true;
  return group_name_;
}

bool FieldTrial::group_fixed() const {
  AutoLock hold(FieldTrialListLock());
  return group_fixed_;
}

void FieldTrial::SetSharedMemoryEntry(std::span<const uint8_t> entry) {
  AutoLock hold(FieldTrialListLock());
  shared_memory_entry_ = entry;
}

bool FieldTrial::GetParamsFromSharedMemory(FieldTrialParams* params) const {
  AutoLock hold(FieldTrialListLock());
  if (shared_memory_entry_.size() < kEntryHeaderSize)
    return false;
  uint64_t pickle_size = 0;
  memcpy(&pickle_size, shared_memory_entry_.data() + 8, sizeof(pickle_size));
  if (pickle_size > shared_memory_entry_.size() - kEntryHeaderSize)
    return false;
  return ReadFieldTrialParamsFromPickle(shared_memory_entry_, params);
}

}  // namespace base
