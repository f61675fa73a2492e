// File: base/metrics/field_trial_params.h
//
// Feature parameters: values tuned per field-trial group, read through a typed description
// that names the feature, the parameter and a default. The default holds whenever the feature
// is off, has no trial, the trial has no such parameter, or the text does not parse; a text
// that does not parse is reported (histogram, crash keys, an error line, a rate-limited dump).
//
//   constexpr base::FeatureParamInt kThreshold{&kLowEndMemoryExperiment,
//                                              "LowMemoryDeviceThresholdMB", 2048};
//   int mb = kThreshold.Get();
//
// Thread-safety: reads take the locks of the feature list and the parameter registry.

#ifndef BASE_METRICS_FIELD_TRIAL_PARAMS_H_
#define BASE_METRICS_FIELD_TRIAL_PARAMS_H_

#include <stddef.h>

#include <string>

#include "base/feature_list.h"
#include "base/metrics/field_trial.h"

namespace base {

// FeatureParamInt is declared with features (base/feature_list.h); its reader is
// GetFieldTrialParamByFeatureAsInt, installed by InstallMetricsPlatformServices.

struct FeatureParamSize {
  // As FeatureParamInt; a negative parsed value gives the default. `default_value` must not
  // exceed 2147483647.
  size_t Get() const;

  const Feature* feature;
  const char* name;
  size_t default_value;
};

// The text of `param_name` for the feature's trial when the feature is enabled; empty
// otherwise.
std::string GetFieldTrialParamValueByFeature(const Feature& feature, const std::string& param_name);

// The parameter as a decimal int32, or `default_value` (reporting a text that does not parse).
int GetFieldTrialParamByFeatureAsInt(const Feature& feature, const std::string& param_name,
                                     int default_value);

// Reports a parameter text that did not parse as `type_name`.
void LogInvalidValue(const Feature& feature, const char* type_name, const std::string& param_name,
                     const std::string& value_as_string,
                     const std::string& default_value_as_string);

namespace internal {
// The int value of `text`, or `default_value` (reporting a non-empty text that does not parse).
int ParseFieldTrialParamInt(const Feature& feature, const std::string& param_name,
                            const std::string& text, int default_value);
}  // namespace internal

}  // namespace base

#endif  // BASE_METRICS_FIELD_TRIAL_PARAMS_H_
