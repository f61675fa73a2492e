/*
 * Implements the registry as a locked map from (trial, group) to parameters, plus the reader of
 * pickled shared-memory entries. GetParams fixes the trial's group, tries the map, then falls back
 * to the trial's entry. The entry reader parses a header, two names and a bool, then key/value
 * pairs until the pickle runs out.
 */
#include "base/metrics/field_trial_param_registry.h"

#include <string.h>

#include <string_view>

#include "base/lazy_instance.h"
#include "base/pickle.h"

namespace base {
namespace {

LeakyLazyInstance<FieldTrialParamRegistry> g_registry;

// The entry header: 8 bytes the registry does not read, then the pickle's size.
constexpr size_t kParamEntryHeaderSize = 16;
// Must agree with the layout that field_trial.cc checks before it calls the reader.
constexpr size_t kParamPickleSizeOffset = 8;

// Reads one length-prefixed string; false when the iterator has no complete string left.
bool ReadString(PickleIterator* it, std::string* out) {
  std::span<const uint8_t> bytes;
  if (!it->ReadLengthPrefixed(&bytes))
    return false;
  out->assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return true;
}

}  // namespace

FieldTrialParamRegistry::FieldTrialParamRegistry() = default;
FieldTrialParamRegistry::~FieldTrialParamRegistry() = default;

bool FieldTrialParamRegistry::AssociateParams(const std::string& trial_name,
                                              const std::string& group_name,
                                              const FieldTrialParams& params) {
  AutoLock hold(lock_);
  // emplace leaves an existing entry in place and reports false for it.
  return params_.emplace(std::make_pair(trial_name, group_name), params).second;
}

bool FieldTrialParamRegistry::GetParams(FieldTrial* trial, FieldTrialParams* params) {
  if (!trial)
    return false;
  // Takes the list's lock, not the registry's; this code never holds the two together.
  const std::string& group_name = trial->GetGroupNameWithoutActivation();
  if (GetParamsWithoutFallback(trial->trial_name(), group_name, params))
    return true;
  return trial->GetParamsFromSharedMemory(params);
}

bool FieldTrialParamRegistry::GetParamsWithoutFallback(const std::string& trial_name,
                                                       const std::string& group_name,
                                                       FieldTrialParams* params) {
  AutoLock hold(lock_);
  auto it = params_.find(std::make_pair(trial_name, group_name));
  if (it == params_.end())
    return false;
  *params = it->second;
  return true;
}

FieldTrialParamRegistry& GetFieldTrialParamRegistry() {
  return *g_registry.Get();
}

bool ReadFieldTrialParamsFromPickle(std::span<const uint8_t> entry, FieldTrialParams* params) {
  // Checked before the header is read, so the memcpy stays inside the entry.
  if (entry.size() < kParamEntryHeaderSize)
    return false;
  uint64_t pickle_size = 0;
  memcpy(&pickle_size, entry.data() + kParamPickleSizeOffset, sizeof(pickle_size));
  if (pickle_size > entry.size() - kParamEntryHeaderSize)
    return false;
  // The iterator sees only the stated pickle bytes, so reads cannot run into whatever follows
  // them.
  PickleIterator it(entry.subspan(kParamEntryHeaderSize, static_cast<size_t>(pickle_size)));

  std::string trial_name;
  std::string group_name;
  bool overridden = false;
  if (!ReadString(&it, &trial_name) || !ReadString(&it, &group_name) || !it.ReadBool(&overridden)) {
    return false;
  }
  for (;;) {
    std::string key;
    // A failed key read means the pickle ended at a pair boundary. Pairs already stored are kept
    // on either return.
    if (!ReadString(&it, &key))
      return true;  // The pairs ended after a complete one.
    std::string value;
    if (!ReadString(&it, &value))
      return false;  // A key without its value: the entry is damaged.
    (*params)[key] = std::move(value);
  }
}

}  // namespace base
