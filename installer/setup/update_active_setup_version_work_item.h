// UpdateActiveSetupVersionWorkItem: keeps the "Version" value of the browser's Active Setup
// component (under HKEY_LOCAL_MACHINE) in its four-part form "43,a,t,b". Every run sets the
// major part to 43 (resetting the other parts when the old major was 42 or less); with
// `kUpdateAndBumpSelectiveTrigger` it also raises the third part, the selective trigger, so
// that Active Setup runs the stub again for every user. Rollback restores the previous value
// or removes the value when it was created.
//
// Thread-safety: used on one thread.
#ifndef INSTALLER_SETUP_UPDATE_ACTIVE_SETUP_VERSION_WORK_ITEM_H_
#define INSTALLER_SETUP_UPDATE_ACTIVE_SETUP_VERSION_WORK_ITEM_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "installer/util/work_item.h"

namespace installer {

class SetRegValueWorkItem;

class UpdateActiveSetupVersionWorkItem : public WorkItem {
 public:
  enum Operation : int32_t {
    kUpdate = 0,                         // Normalise the value.
    kUpdateAndBumpSelectiveTrigger = 1,  // Normalise and raise the selective trigger.
  };

  // `active_setup_path` is the component's key path under HKEY_LOCAL_MACHINE.
  UpdateActiveSetupVersionWorkItem(const std::wstring& active_setup_path, Operation operation);
  UpdateActiveSetupVersionWorkItem(const UpdateActiveSetupVersionWorkItem&) = delete;
  UpdateActiveSetupVersionWorkItem& operator=(const UpdateActiveSetupVersionWorkItem&) = delete;
  ~UpdateActiveSetupVersionWorkItem() override;

 private:
  bool DoImpl() override;
  void RollbackImpl() override;

  // The new "Version" text computed from the value present (empty when absent).
  std::wstring GetUpdatedActiveSetupVersion(const std::wstring& existing_version);

  std::unique_ptr<SetRegValueWorkItem> set_value_item_;
  const Operation operation_;
};

}  // namespace installer

#endif  // INSTALLER_SETUP_UPDATE_ACTIVE_SETUP_VERSION_WORK_ITEM_H_
