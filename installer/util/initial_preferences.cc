/*
 * Builds the settings of a setup run into one JSON root. InitializeFromCommandLine reads the
 * `installerdata` file through ReadFile and Parse, then writes the boolean switches, the log-file
 * switch and the environment value into "distribution", so they override the file. distribution_
 * is a raw pointer into root_, so each step that replaces or changes root_ first nulls it and ends
 * with RepointDistribution. ForCurrentProcess keeps one instance per process in an atomic slot.
 */
#include "installer/util/initial_preferences.h"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "base/environment.h"
#include "base/files/file_kind.h"
#include "base/files/file_util.h"
#include "base/json/json_reader.h"
#include "base/lazy_instance.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "installer/util/installer_constants.h"

namespace installer {

namespace {

// Relaxed syntax for hand-edited files; a trailing comma is still rejected, which leaves an empty
// root.
constexpr int kPreferencesJsonOptions =
    base::kAcceptComments | base::kAcceptHexEscapes | base::kAcceptNewlinesInStrings;

// Switches that turn a "distribution" boolean on, in the order they are applied.
constexpr struct {
  const char* switch_name;
  const char* key;
} kBooleanSwitches[] = {
    {switches::kAllowDowngrade, initial_preferences::kAllowDowngrade},
    {switches::kDisableLogging, initial_preferences::kDisableLogging},
    {switches::kMsi, initial_preferences::kMsi},
    {switches::kDoNotRegisterForUpdateLaunch, initial_preferences::kDoNotRegisterForUpdateLaunch},
    {switches::kDoNotLaunchBrelto, initial_preferences::kDoNotLaunchBrelto},
    {switches::kSystemLevel, initial_preferences::kSystemLevel},
    {switches::kVerboseLogging, initial_preferences::kVerboseLogging},
};

std::atomic<uintptr_t> g_process_preferences{0};

void DestroyProcessPreferences(void*) {
  // Taking the value and clearing the slot in one step means the instance is deleted at most once;
  // values below kCreatedMinimum are not treated as an instance.
  uintptr_t value = g_process_preferences.exchange(0, std::memory_order_acq_rel);
  if (value >= base::LazyInstance::kCreatedMinimum)
    delete reinterpret_cast<InitialPreferences*>(value);
}

}  // namespace

InitialPreferences::InitialPreferences() = default;

InitialPreferences::~InitialPreferences() {
  // The reference into the root goes first.
  distribution_ = nullptr;
}

// static
const InitialPreferences& InitialPreferences::ForCurrentProcess() {
  // The lambda runs only on first use, so switches or environment changed after that are not seen.
  return *base::LazyInstance::GetOrCreate<InitialPreferences>(
      g_process_preferences,
      [] {
        auto* prefs = new InitialPreferences();
        prefs->InitializeFromCommandLine(*base::CommandLine::ForCurrentProcess());
        return prefs;
      },
      &DestroyProcessPreferences, nullptr);
}

void InitialPreferences::InitializeFromCommandLine(const base::CommandLine& command_line) {
  // Without `installerdata` the root starts empty with has_root_ set, the same state a missing
  // file leaves; distribution_ stays null unless a switch below creates "distribution".
  if (command_line.HasSwitch(switches::kInstallerData)) {
    ReadFile(command_line.GetSwitchValuePath(switches::kInstallerData));
  } else {
    distribution_ = nullptr;
    root_ = base::ValueDict();
    has_root_ = true;
  }

  // Applied after the file, so a switch turns its option on even where the file wrote false; a
  // switch never writes false.
  for (const auto& entry : kBooleanSwitches) {
    if (command_line.HasSwitch(entry.switch_name))
      SetDistributionValue(entry.key, base::Value(true));
  }

  std::wstring log_file = command_line.GetSwitchValueNative(switches::kLogFile);
  // An empty value counts as absent; any other value replaces the file's "log_file", stored as
  // UTF-8 so GetPath can convert it back.
  if (!log_file.empty())
    SetDistributionValue(initial_preferences::kLogFile, base::Value(base::WideToUTF8(log_file)));

  std::optional<std::string> is_machine =
      base::Environment::Create()->GetVar(env_vars::kOstrunIsMachineVar);
  // Only the exact text "1" counts; "true", "01" or an empty value change nothing.
  if (is_machine.has_value() && *is_machine == "1") {
    VLOG(1) << "Taking system-level from environment.";
    SetDistributionValue(initial_preferences::kSystemLevel, base::Value(true));
  }

  RepointDistribution();
}

void InitialPreferences::ReadFile(const base::FilePath& path) {
  std::string text;
  // Only a regular file is read: a device such as "COM1" or a FIFO would keep the read
  // waiting.
  base::FileKind kind = base::FileKind::kMissing;
  // `kind` reports what the path named even on failure: a file over the size bound fails as
  // kRegular and gets the plain error, a missing path logs nothing.
  if (!base::ReadRegularFileToString(path, &text, kMaxInitialPreferencesBytes, &kind)) {
    if (kind != base::FileKind::kMissing && kind != base::FileKind::kRegular) {
      LOG(ERROR) << "Failed to read preferences from " << path.AsUTF8Unsafe() << ": it is "
                 << base::DescribeFileKind(kind) << ", not a file.";
    } else if (kind == base::FileKind::kRegular) {
      LOG(ERROR) << "Failed to read preferences from " << path.AsUTF8Unsafe();
    }
    text.clear();
  }
  Parse(text);
}

bool InitialPreferences::Parse(std::string_view text) {
  if (!text.empty()) {
    base::JsonReadResult result = base::ReadJsonValue(text, kPreferencesJsonOptions);
    // Nulled before root_ is replaced, since it points into the old root.
    distribution_ = nullptr;
    if (!result.has_value()) {
      LOG(WARNING) << "Failed to parse initial prefs file: " << result.error().message;
      root_ = base::ValueDict();
      has_root_ = false;
    } else if (!result.value().is_dict()) {
      LOG(WARNING) << "Failed to parse initial prefs file: "
                   << "Root item must be a dictionary.";
      root_ = base::ValueDict();
      has_root_ = false;
    } else {
      root_ = result.value().TakeDict();
      has_root_ = true;
    }
  }

  // Empty text skips the block above and keeps the earlier root and has_root_, so only a fresh
  // instance reports false for it; after this block has_root_ is always true.
  const bool parsed = has_root_;
  if (has_root_) {
    RepointDistribution();
  } else {
    distribution_ = nullptr;
    root_ = base::ValueDict();
    has_root_ = true;
  }
  ApplyLegacyKeys();
  return parsed;
}

void InitialPreferences::ApplyLegacyKeys() {
  if (!distribution_)
    return;
  std::optional<bool> create_all =
      distribution_->FindBool(initial_preferences::kCreateAllShortcuts);
  // Only an explicit boolean false acts; true, the string "false" or no key change nothing, and
  // the taskbar key is never set.
  if (create_all.has_value() && !*create_all) {
    distribution_->Set(initial_preferences::kDoNotCreateDesktopShortcut, true);
    distribution_->Set(initial_preferences::kDoNotCreateQuickLaunchShortcut, true);
  }
}

bool InitialPreferences::GetBool(std::string_view name, bool* value) const {
  if (!distribution_)
    return false;
  // Dotted lookup: "nested.flag" reaches "flag" inside "distribution"."nested"; GetString does not
  // split on dots.
  std::optional<bool> found = distribution_->FindBoolAtDottedPath(name);
  if (!found.has_value())
    return false;
  *value = *found;
  return true;
}

bool InitialPreferences::GetString(std::string_view name, std::string* value) const {
  if (!distribution_)
    return false;
  const std::string* found = distribution_->FindString(name);
  // An empty string counts as unset, so GetPath never yields an empty path.
  if (!found || found->empty())
    return false;
  *value = *found;
  return true;
}

bool InitialPreferences::GetPath(std::string_view name, base::FilePath* value) const {
  std::string text;
  if (!GetString(name, &text))
    return false;
  *value = base::FilePath::FromUTF8Unsafe(text);
  return true;
}

void InitialPreferences::SetDistributionValue(std::string_view key, base::Value&& value) {
  // A "distribution" entry that is not a dictionary cannot hold options; replace it so
  // that a switch is never silently lost.
  distribution_ = nullptr;
  // Example: root {"distribution": "oops"} gets an empty dictionary in its place, then the key,
  // giving {"distribution": {"system_level": true}}.
  base::Value* existing = root_.Find(initial_preferences::kDistroDict);
  if (!existing || !existing->is_dict())
    root_.SetDict(initial_preferences::kDistroDict, base::ValueDict());
  root_.FindDict(initial_preferences::kDistroDict)->Set(key, std::move(value));
  RepointDistribution();
}

void InitialPreferences::RepointDistribution() {
  distribution_ = root_.FindDict(initial_preferences::kDistroDict);
}

base::FilePath GetInitialPreferencesPath(const base::FilePath& directory, bool honor_legacy_name) {
  base::FilePath path = directory.Append(L"initial_preferences");
  // Only the current name is checked; the legacy path is returned even if it does not exist
  // either.
  if (honor_legacy_name && !base::PathIsReadable(path))
    path = directory.Append(L"master_preferences");
  return path;
}

}  // namespace installer
