// Integer parameters of features: a value tuned per field-trial group, with a default that
// holds whenever the feature has no trial, the group has no such parameter, or its text is
// no decimal integer. Used by the platform layer for the low-end device threshold.
//
//   constexpr base::FeatureParamInt kThreshold{&kLowEndMemoryExperiment,
//                                              "LowMemoryDeviceThresholdMB", 2048};
//   int mb = kThreshold.Get();
//
// Thread-safe: reads the feature list and the parameter registry under their own locks.

#ifndef BASE_METRICS_FEATURE_PARAM_H_
#define BASE_METRICS_FEATURE_PARAM_H_

#include "base/metrics/field_trial.h"

namespace base {

struct Feature;

struct FeatureParamInt {
  // The parameter's value for the feature's active group, or `default_value`.
  int Get() const;

  const Feature* feature;
  const char* name;
  int default_value;
};

namespace internal {
// The decimal value of `params`[`name`], or `default_value` when it is absent or does not
// parse in full.
int FeatureParamIntFromParams(const FieldTrialParams& params, const char* name,
                              int default_value);
}  // namespace internal

}  // namespace base

#endif  // BASE_METRICS_FEATURE_PARAM_H_
