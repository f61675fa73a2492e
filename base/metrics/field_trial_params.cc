/*
 * Reads a feature's field-trial parameter as text and turns it into an int, with a fallback
 * default. GetFieldTrialParamValueByFeature looks up the text in the parameter registry for the
 * trial bound to the feature. GetFieldTrialParamByFeatureAsInt hands that text to
 * internal::ParseFieldTrialParamInt. When a non-empty text does not parse, the parser calls
 * LogInvalidValue, which records a histogram sample, sets crash keys, logs an error and takes a
 * dump before the default is returned. FeatureParamSize::Get reuses the int path for size_t
 * values.
 */
#include "base/metrics/field_trial_params.h"

#include "base/check.h"
#include "base/crash_key.h"
#include "base/feature_list.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/metrics/field_trial_param_registry.h"
#include "base/metrics/histogram_functions.h"
#include "base/metrics/metrics_hashes.h"
#include "base/strings/number_conversions.h"

namespace base {

std::string GetFieldTrialParamValueByFeature(const Feature& feature,
                                             const std::string& param_name) {
  // A disabled feature gives empty text even if its trial carries parameters, so callers fall back
  // to their default.
  if (!FeatureList::IsEnabled(feature))
    return std::string();
  FieldTrialParams params;
  // When the registry yields no parameters for the feature's trial, the result is empty text as
  // well.
  if (!GetFieldTrialParamRegistry().GetParams(FeatureList::GetFieldTrialForFeature(feature),
                                              &params)) {
    return std::string();
  }
  auto it = params.find(param_name);
  // A missing parameter name also gives empty text, which the parser treats as "use the default"
  // without reporting.
  return it == params.end() ? std::string() : it->second;
}

int GetFieldTrialParamByFeatureAsInt(const Feature& feature, const std::string& param_name,
                                     int default_value) {
  return internal::ParseFieldTrialParamInt(
      feature, param_name, GetFieldTrialParamValueByFeature(feature, param_name), default_value);
}

void LogInvalidValue(const Feature& feature, const char* type_name, const std::string& param_name,
                     const std::string& value_as_string,
                     const std::string& default_value_as_string) {
  FieldTrial* trial = FeatureList::GetFieldTrialForFeature(feature);
  // The sample is the 32-bit hash of the trial name, so reports can be grouped by trial; with no
  // trial the empty name is hashed.
  RecordHistogramSparse("Variations.FieldTriamParamsLogInvalidValue",
                        static_cast<int32_t>(HashMetricName32(trial ? trial->trial_name() : "")));
  // These function-local statics are allocated on the first report and reused by later calls.
  static CrashKey feature_key = AllocateCrashKey("FieldTrialParams-feature_name", 32);
  static CrashKey param_key = AllocateCrashKey("FieldTrialParams-param_name", 32);
  static CrashKey value_key = AllocateCrashKey("FieldTrialParams-value", 32);
  static CrashKey default_key = AllocateCrashKey("FieldTrialParams-default", 32);
  // The scoped keys stay set only until this function returns, so they cover the dump taken below.
  ScopedCrashKey feature_scope(feature_key, feature.name);
  ScopedCrashKey param_scope(param_key, param_name);
  ScopedCrashKey value_scope(value_key, value_as_string);
  ScopedCrashKey default_scope(default_key, default_value_as_string);
  LOG(ERROR) << "Failed to parse field trial param " << param_name << " with string value "
             << value_as_string << " under feature " << feature.name << " into " << type_name
             << ". Falling back to default value of " << default_value_as_string;
  // The dump runs while all four crash keys are still set, so it carries the feature, parameter,
  // text and default.
  DumpWithoutCrashing(
      Location("LogInvalidValue", "../../base/metrics/field_trial_params.cc", __LINE__),
      86400000000LL);
}

namespace internal {

int ParseFieldTrialParamInt(const Feature& feature, const std::string& param_name,
                            const std::string& text, int default_value) {
  int value = 0;
  // StringToInt rejects trailing characters, leading spaces and out-of-range values; the tests
  // show "12x", " 12" and "99999999999" all give the default.
  if (StringToInt(text, &value))
    return value;
  // Empty text means the parameter was absent, so the default is returned without a report.
  if (!text.empty())
    LogInvalidValue(feature, "an int", param_name, text, IntToString(default_value));
  return default_value;
}

}  // namespace internal

size_t FeatureParamSize::Get() const {
  // The default travels through the int path, so it must fit in an int; 2147483647 is the largest
  // int value.
  CHECK_LE(default_value, static_cast<size_t>(2147483647));
  const int value =
      GetFieldTrialParamByFeatureAsInt(*feature, name, static_cast<int>(default_value));
  // A negative text is bad configuration, not a reason to end the process.
  return value < 0 ? default_value : static_cast<size_t>(value);
}

}  // namespace base
