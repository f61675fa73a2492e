/*
 * Resolves an integer feature parameter: it finds the feature's field trial, fetches its group's
 * parameters, then parses the named one, falling back to the default at each step.
 */
#include "base/metrics/feature_param.h"

#include "base/feature_list.h"
#include "base/metrics/field_trial_param_registry.h"
#include "base/number_conversions.h"

namespace base {

int FeatureParamInt::Get() const {
  FieldTrialParams params;
  // GetParams returns false for a null trial as well as for a group without parameters.
  if (!GetFieldTrialParamRegistry().GetParams(FeatureList::GetFieldTrialForFeature(*feature),
                                              &params)) {
    return default_value;
  }
  return internal::FeatureParamIntFromParams(params, name, default_value);
}

namespace internal {

int FeatureParamIntFromParams(const FieldTrialParams& params, const char* name,
                              int default_value) {
  auto it = params.find(name);
  if (it == params.end())
    return default_value;
  int value = 0;
  return StringToInt(it->second, &value) ? value : default_value;
}

}  // namespace internal

}  // namespace base
