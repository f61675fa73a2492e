/*
 * Implements a trial's group choice and its parameter read from shared memory, all under one
 * process-wide lock that also guards the allocator pointer. A trial chooses its default group on
 * first request and keeps it; GetGroupName then notifies the list outside the lock.
 * GetParamsFromSharedMemory checks the entry's stated pickle size against the block before handing
 * header and pickle to ReadFieldTrialParamsFromPickle.
 */
#include "base/metrics/field_trial.h"

#include <string.h>

#include <span>

#include "base/metrics/field_trial_param_registry.h"
#include "base/metrics/persistent_memory_allocator.h"
#include "base/strings/string_printf.h"
#include "base/synchronization/lock.h"

namespace base {
namespace {

// The field-trial list's lock: it serialises group choices and shared-memory reads.
Lock& FieldTrialListLock() {
  // Allocated and never freed, so the lock is never destroyed.
  static Lock* const lock = new Lock;
  return *lock;
}

// Null until SetAllocatorForTesting installs one; every read of it takes the lock.
PersistentMemoryAllocator* g_field_trial_allocator = nullptr;

constexpr size_t kEntryHeaderSize = 16;
constexpr size_t kPickleSizeOffset = 8;

}  // namespace

FieldTrial::FieldTrial(std::string_view trial_name, Probability total_probability,
                       std::string_view default_group_name)
    : trial_name_(trial_name),
      default_group_name_(default_group_name),
      divisor_(total_probability) {}

FieldTrial::~FieldTrial() = default;

void FieldTrial::FinalizeGroupChoice() {
  // Once a group is chosen this returns early, so the name never changes and the references handed
  // out stay valid.
  if (group_ != -1)
    return;
  accumulated_probability_ = divisor_;
  group_ = 0;
  // With an empty default name the group is named after its number, so group 0 is named "0".
  group_name_ = default_group_name_.empty() ? StringPrintf("%d", group_) : default_group_name_;
}

const std::string& FieldTrial::GetGroupName() {
  {
    // The inner scope drops the lock before notifying, so the notification never runs while
    // holding it.
    AutoLock hold(FieldTrialListLock());
    FinalizeGroupChoice();
  }
  if (registered_with_list_)
    FieldTrialList::NotifyFieldTrialGroupSelection(this);
  return group_name_;
}

const std::string& FieldTrial::GetGroupNameWithoutActivation() {
  AutoLock hold(FieldTrialListLock());
  FinalizeGroupChoice();
  return group_name_;
}

int FieldTrial::group_number() const {
  AutoLock hold(FieldTrialListLock());
  return group_;
}

void FieldTrial::set_ref(uint32_t ref) {
  AutoLock hold(FieldTrialListLock());
  ref_ = ref;
}

uint32_t FieldTrial::ref() const {
  AutoLock hold(FieldTrialListLock());
  return ref_;
}

bool FieldTrial::GetParamsFromSharedMemory(FieldTrialParams* params) const {
  AutoLock hold(FieldTrialListLock());
  if (!g_field_trial_allocator || !ref_)
    return false;
  size_t size = 0;
  const uint8_t* entry = static_cast<const uint8_t*>(g_field_trial_allocator->GetBlockData(
      ref_, FieldTrialList::kFieldTrialTypeId, kEntryHeaderSize, &size));
  if (!entry)
    return false;
  uint64_t pickle_size = 0;
  memcpy(&pickle_size, entry + kPickleSizeOffset, sizeof(pickle_size));
  // A 40-byte block leaves 24 bytes after the header, so a stated size of 25 is refused.
  if (pickle_size > size - kEntryHeaderSize)
    return false;
  return ReadFieldTrialParamsFromPickle(
      std::span<const uint8_t>(entry, kEntryHeaderSize + pickle_size), params);
}

void FieldTrialList::NotifyFieldTrialGroupSelection(FieldTrial* trial) {
  // No field-trial list exists in this program: there is nobody to tell.
  (void)trial;
}

PersistentMemoryAllocator* FieldTrialList::GetAllocator() {
  AutoLock hold(FieldTrialListLock());
  return g_field_trial_allocator;
}

void FieldTrialList::SetAllocatorForTesting(PersistentMemoryAllocator* allocator) {
  AutoLock hold(FieldTrialListLock());
  g_field_trial_allocator = allocator;
}

}  // namespace base
