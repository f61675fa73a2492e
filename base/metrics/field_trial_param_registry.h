// The field-trial parameter registry: the string parameters of each field-trial group, keyed
// by (trial name, group name). Feature parameters are looked up here first and then, as a
// fallback, in the trial's pickled entry in shared memory. Thread-safe: every access holds the
// registry's lock.
//
//   FieldTrialParams params;
//   if (GetFieldTrialParamRegistry().GetParams(trial, &params)) ...

#ifndef BASE_METRICS_FIELD_TRIAL_PARAM_REGISTRY_H_
#define BASE_METRICS_FIELD_TRIAL_PARAM_REGISTRY_H_

#include <stdint.h>

#include <map>
#include <span>
#include <string>
#include <utility>

#include "base/metrics/field_trial.h"
#include "base/synchronization/lock.h"

namespace base {

class FieldTrialParamRegistry {
 public:
  FieldTrialParamRegistry();
  FieldTrialParamRegistry(const FieldTrialParamRegistry&) = delete;
  FieldTrialParamRegistry& operator=(const FieldTrialParamRegistry&) = delete;
  ~FieldTrialParamRegistry();

  // Stores `params` for (trial name, group name). Returns false and changes nothing when the
  // pair already has parameters.
  bool AssociateParams(const std::string& trial_name, const std::string& group_name,
                       const FieldTrialParams& params);

  // The parameters of `trial`'s group (asking for the group fixes it): from the registry, else
  // from the trial's shared-memory entry. False for a null trial or when neither has them.
  bool GetParams(FieldTrial* trial, FieldTrialParams* params);

  // Replaces `params` with the registry's parameters of the pair and returns true; returns
  // false and leaves `params` alone when the pair has none.
  bool GetParamsWithoutFallback(const std::string& trial_name, const std::string& group_name,
                                FieldTrialParams* params);

 private:
  Lock lock_;
  std::map<std::pair<std::string, std::string>, FieldTrialParams> params_;
};

// The process-wide registry, created on first use and never destroyed.
FieldTrialParamRegistry& GetFieldTrialParamRegistry();

// Reads the parameters pickled in a field trial's shared-memory entry (a 16-byte header whose
// second 8 bytes hold the pickle's size, then a pickle of the trial name, the group name, a
// bool and key/value string pairs) into `params`; a repeated key keeps the later value.
// Returns false when the header, names or bool cannot be read or a key lacks its value (the
// pairs before it are kept); true when the pairs end cleanly.
bool ReadFieldTrialParamsFromPickle(std::span<const uint8_t> entry, FieldTrialParams* params);

}  // namespace base

#endif  // BASE_METRICS_FIELD_TRIAL_PARAM_REGISTRY_H_
