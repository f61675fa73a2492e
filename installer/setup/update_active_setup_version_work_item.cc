/*
 * Wraps one registry set-value item that writes the Active Setup "Version" value under
 * HKEY_LOCAL_MACHINE. The new text is computed from the existing one through a callback bound at
 * construction. Do copies this item's best-effort and rollback settings onto the inner item just
 * before running it. Rollback reaches the inner item only once it has run.
 */
#include "installer/setup/update_active_setup_version_work_item.h"

#include <windows.h>

#include <vector>

#include "base/bind.h"
#include "base/logging.h"
#include "base/strings/number_conversions.h"
#include "base/strings/string_split.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "installer/util/set_reg_value_work_item.h"

namespace installer {

namespace {

// "Version" has four comma-separated parts; the third (index 2) is the selective trigger, and an
// old major of 42 or less resets the other three.
constexpr wchar_t kActiveSetupVersionValue[] = L"Version";
constexpr wchar_t kMajorVersion[] = L"43";
constexpr unsigned kLastResettingMajor = 42;
constexpr size_t kPartCount = 4;
constexpr size_t kSelectiveTriggerPart = 2;

}  // namespace

UpdateActiveSetupVersionWorkItem::UpdateActiveSetupVersionWorkItem(
    const std::wstring& active_setup_path, Operation operation)
    : operation_(operation) {
  // The item outlives its inner set-value item, so binding `this` is safe.
  set_value_item_ = WorkItem::CreateSetRegValueWorkItem(
      HKEY_LOCAL_MACHINE, active_setup_path, /*wow64_access=*/0, kActiveSetupVersionValue,
      base::BindOnce(&UpdateActiveSetupVersionWorkItem::GetUpdatedActiveSetupVersion, this));
}

UpdateActiveSetupVersionWorkItem::~UpdateActiveSetupVersionWorkItem() = default;

bool UpdateActiveSetupVersionWorkItem::DoImpl() {
  // The settings are copied at Do time, so changes made after construction, such as
  // set_rollback_enabled(false), still reach the inner item.
  set_value_item_->set_best_effort(best_effort());
  set_value_item_->set_rollback_enabled(rollback_enabled());
  return set_value_item_->Do();
}

void UpdateActiveSetupVersionWorkItem::RollbackImpl() {
  // The inner item may only be rolled back after it ran.
  if (set_value_item_->state() == kAfterDo)
    set_value_item_->Rollback();
}

std::wstring UpdateActiveSetupVersionWorkItem::GetUpdatedActiveSetupVersion(
    const std::wstring& existing_version) {
  std::vector<std::wstring> parts = base::SplitStringWide(
      existing_version, L",", base::SplitWhitespace::kTrim, base::SplitEmpty::kDropEmpty);
  // Pads with "0" up to four parts and drops any beyond the fourth: "44,1,2" becomes 44,1,2,0, and
  // "43,,1,2,3,4" becomes 43,1,2,3 once the empty piece is dropped.
  parts.resize(kPartCount, L"0");

  unsigned old_major = 0;
  // A major that is not a number counts as 0, which takes the reset branch: "abc,1,2,3" becomes
  // "43,0,0,0".
  if (!base::StringToUint(parts[0], &old_major))
    old_major = 0;
  parts[0] = kMajorVersion;

  // For example, "42,9,9,9" becomes "43,0,0,0", and a resetting run never bumps the trigger, even
  // with the bump operation.
  if (old_major <= kLastResettingMajor) {
    for (size_t i = 1; i < kPartCount; ++i)
      parts[i] = L"0";
  } else if (operation_ == kUpdateAndBumpSelectiveTrigger) {
    unsigned trigger = 0;
    // For example, "43,1,2,3" with the bump gives trigger 3, so the result is "43,1,3,3".
    if (base::StringToUint(parts[kSelectiveTriggerPart], &trigger)) {
      ++trigger;
    } else {
      LOG(WARNING) << "Couldn't process previous SELECTIVE_TRIGGER Active Setup version "
                      "component: "
                   << base::WideToUTF8(parts[kSelectiveTriggerPart]);
      // An unreadable trigger restarts at 1: "43, 5 ,x,7" becomes "43,5,1,7".
      trigger = 1;
    }
    parts[kSelectiveTriggerPart] = base::UintToWString(trigger);
  }
  return base::JoinStringWide(parts, L",");
}

}  // namespace installer
