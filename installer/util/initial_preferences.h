// File: installer/util/initial_preferences.h
//
// The settings of one setup run: a JSON dictionary read from the file named by the
// `installerdata` switch, with some switches and the "OstrunUpdateIsMachine" environment
// variable folded into its "distribution" dictionary. Every other part of setup asks here
// instead of looking at raw switches.
//
//   const installer::InitialPreferences& prefs =
//       installer::InitialPreferences::ForCurrentProcess();
//   bool system_level = false;
//   prefs.GetBool(installer::initial_preferences::kSystemLevel, &system_level);
//
// A bad file never fails the run: it leaves an empty root (every option off).
// Thread-safety: ForCurrentProcess may be called from any thread; the instance is built once
// and is read-only afterwards. A locally made instance needs external synchronization.

#ifndef INSTALLER_UTIL_INITIAL_PREFERENCES_H_
#define INSTALLER_UTIL_INITIAL_PREFERENCES_H_

#include <stddef.h>

#include <string>
#include <string_view>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/json/values.h"
#include "installer/util/initial_preferences_constants.h"

namespace installer {

class InitialPreferences {
 public:
  // No root and no distribution until one of the initialisers runs.
  InitialPreferences();
  InitialPreferences(const InitialPreferences&) = delete;
  InitialPreferences& operator=(const InitialPreferences&) = delete;
  ~InitialPreferences();

  // The process-wide instance, built from the process command line on first use and
  // destroyed by the at-exit manager.
  static const InitialPreferences& ForCurrentProcess();

  // Reads `installerdata` (if given), then folds in the switches and the environment.
  void InitializeFromCommandLine(const base::CommandLine& command_line);

  // A preferences file longer than this is not read: it is logged as unreadable and the
  // root stays empty, as for a file that does not parse.
  static constexpr size_t kMaxInitialPreferencesBytes = size_t{16} << 20;

  // Reads and parses `path` into the root. A missing file is not an error.
  void ReadFile(const base::FilePath& path);

  // Replaces the root from JSON `text` (comments, "\x" escapes and raw line breaks are
  // allowed). True when the text parsed to an object; otherwise the root becomes empty.
  bool Parse(std::string_view text);

  // A false "create_all_shortcuts" turns on the desktop and Quick Launch "do not" keys.
  void ApplyLegacyKeys();

  // Looks up `name` (a dotted path) in "distribution". True only when it is a boolean;
  // then `*value` is written. `*value` is untouched otherwise.
  bool GetBool(std::string_view name, bool* value) const;

  // Plain key lookup in "distribution": true when it is a non-empty string, copied to
  // `*value`; otherwise `*value` is untouched.
  bool GetString(std::string_view name, std::string* value) const;

  // GetString, converted from UTF-8 to a path.
  bool GetPath(std::string_view name, base::FilePath* value) const;

  // The whole JSON root (empty when nothing usable was read).
  const base::ValueDict& root() const { return root_; }
  // The "distribution" dictionary, or null.
  const base::ValueDict* distribution() const { return distribution_; }

 private:
  // Sets "distribution.<key>" in the root, making "distribution" a dictionary if needed.
  void SetDistributionValue(std::string_view key, base::Value&& value);
  void RepointDistribution();

  base::ValueDict root_;
  bool has_root_ = false;
  base::ValueDict* distribution_ = nullptr;
};

// `directory` + "initial_preferences"; with `honor_legacy_name`, "master_preferences" when
// the former is not readable (the legacy name is not checked).
base::FilePath GetInitialPreferencesPath(const base::FilePath& directory, bool honor_legacy_name);

}  // namespace installer

#endif  // INSTALLER_UTIL_INITIAL_PREFERENCES_H_
