// GenerateVisualElementsManifestWorkItem: writes "brelto.VisualElementsManifest.xml" into the
// install directory, describing the browser's Start-menu tiles with the logos of the newly
// installed version ("<version>\VisualElements\Logo<suffix>.png" and the small logos). The
// file is created new: an existing manifest fails the item, so an install list removes the
// old one first. Rollback deletes the file this item wrote, and only that.
//
// Thread-safety: used on one thread.
#ifndef INSTALLER_SETUP_GENERATE_VISUAL_ELEMENTS_MANIFEST_WORK_ITEM_H_
#define INSTALLER_SETUP_GENERATE_VISUAL_ELEMENTS_MANIFEST_WORK_ITEM_H_

#include <optional>
#include <string>

#include "base/files/file_path.h"
#include "base/version.h"
#include "installer/util/installed_files.h"
#include "installer/util/installer_constants.h"
#include "installer/util/work_item.h"

namespace installer {

// The UTF-8 manifest text (CRLF line ends) for the tiles of `version`, whose logo files end
// with `logo_suffix` (empty in the primary install mode).
std::string BuildVisualElementsManifest(const base::Version& version,
                                        const std::wstring& logo_suffix);

class GenerateVisualElementsManifestWorkItem : public WorkItem {
 public:
  // `target_path` is the install directory, `version` the version being installed.
  GenerateVisualElementsManifestWorkItem(const base::FilePath& target_path,
                                         const base::Version& version);
  GenerateVisualElementsManifestWorkItem(const GenerateVisualElementsManifestWorkItem&) = delete;
  GenerateVisualElementsManifestWorkItem& operator=(const GenerateVisualElementsManifestWorkItem&) =
      delete;
  ~GenerateVisualElementsManifestWorkItem() override;

 private:
  // True only when the file was created and written completely; a partly written file is
  // deleted when it is closed.
  bool DoImpl() override;
  // Deletes the manifest when `DoImpl` wrote it.
  void RollbackImpl() override;

  const base::FilePath target_path_;
  const base::Version version_;
  bool manifest_written_ = false;
  // The manifest this item created, for its rollback.
  std::optional<OwnedPath> manifest_;
};

}  // namespace installer

#endif  // INSTALLER_SETUP_GENERATE_VISUAL_ELEMENTS_MANIFEST_WORK_ITEM_H_
