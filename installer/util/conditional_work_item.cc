/*
 * Builds conditional work items and implements two conditions. DoImpl asks the condition, stores
 * the answer and runs the matching branch. RollbackImpl reuses the stored answer to undo the same
 * branch. PathExistsCondition checks that a path exists, and FileInUseCondition tries to open a
 * file for writing and judges by the error code.
 */
#include "installer/util/conditional_work_item.h"

#include <windows.h>

#include <memory>
#include <utility>

#include "base/check.h"
#include "base/files/file_util.h"
#include "base/logging.h"

namespace installer {

std::unique_ptr<ConditionalWorkItem> WorkItem::CreateConditionalWorkItem(
    std::unique_ptr<Condition> condition, std::unique_ptr<WorkItem> if_true,
    std::unique_ptr<WorkItem> if_false) {
  return std::unique_ptr<ConditionalWorkItem>(
      new ConditionalWorkItem(std::move(condition), std::move(if_true), std::move(if_false)));
}

ConditionalWorkItem::ConditionalWorkItem(std::unique_ptr<Condition> condition,
                                         std::unique_ptr<WorkItem> if_true,
                                         std::unique_ptr<WorkItem> if_false)
    : condition_(std::move(condition)),
      if_true_(std::move(if_true)),
      if_false_(std::move(if_false)) {
  CHECK(condition_ != nullptr);
  CHECK(if_true_ != nullptr);
}

ConditionalWorkItem::~ConditionalWorkItem() = default;

bool ConditionalWorkItem::DoImpl() {
  // Stored so that rollback undoes the branch that actually ran, even if the condition would give
  // another answer by then.
  condition_result_ = condition_->ShouldRun();
  VLOG(1) << "Condition for " << log_message() << " evaluated to "
          << (condition_result_ ? "true" : "false");
  if (condition_result_)
    return if_true_->Do();
  // A missing false branch counts as success, so a false condition with no alternative is simply a
  // skipped step.
  return if_false_ ? if_false_->Do() : true;
}

void ConditionalWorkItem::RollbackImpl() {
  VLOG(1) << "Rolling back conditional item " << log_message();
  if (condition_result_)
    if_true_->Rollback();
  else if (if_false_)
    if_false_->Rollback();
}

PathExistsCondition::PathExistsCondition(const base::FilePath& path) : path_(path) {}

bool PathExistsCondition::ShouldRun() const {
  return base::PathExists(path_);
}

FileInUseCondition::FileInUseCondition(const base::FilePath& path) : path_(path) {}

bool FileInUseCondition::ShouldRun() const {
  // Opens with write access but full sharing, so the open succeeds only when no other handle
  // denies write sharing and access is granted. OPEN_EXISTING means a missing file is never
  // created.
  HANDLE handle = ::CreateFileW(path_.value().c_str(), FILE_WRITE_DATA,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    ::CloseHandle(handle);
    return false;
  }
  const DWORD error = ::GetLastError();
  // Only a missing file or directory means "not in use". Any other error, such as a sharing
  // violation or denied access, counts as in use.
  return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

}  // namespace installer
