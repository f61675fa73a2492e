/*
 * Builds the tile manifest text from the version and the install mode's logo suffix, then writes
 * it as a new file in the install directory as one step of a work-item list. DoImpl reports the
 * write to WorkItemJournal before and after it, creates the file so that an existing one makes the
 * step fail, and records the created path in manifest_. RollbackImpl deletes that path only when
 * manifest_written_ shows DoImpl finished the write, so a file that was already there is left
 * alone.
 */
#include "installer/setup/generate_visual_elements_manifest_work_item.h"

#include <stdint.h>

#include <string_view>

#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "installer/util/file_removal.h"
#include "installer/util/install_details.h"
#include "installer/util/install_modes.h"
#include "installer/util/work_item_journal.h"

namespace installer {

namespace {

// Each "%s" pair is (elements directory, logo suffix).
constexpr std::string_view kManifestTemplate =
    "<Application xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'>\r\n"
    "  <VisualElements\r\n"
    "      ShowNameOnSquare150x150Logo='on'\r\n"
    "      Square150x150Logo='%s\\Logo%s.png'\r\n"
    "      Square70x70Logo='%s\\SmallLogo%s.png'\r\n"
    "      Square44x44Logo='%s\\SmallLogo%s.png'\r\n"
    "      ForegroundText='light'\r\n"
    "      BackgroundColor='#5F6368'/>\r\n"
    "</Application>\r\n";

// The template holds six placeholders, making three pairs, one pair per logo line.
constexpr std::string_view kPlaceholder = "%s";

// Replaces the placeholders of the template in order, alternating between `first` and
// `second`. Done by hand so that no text from the version or mode is read as a format.
std::string FillTemplate(std::string_view first, std::string_view second) {
  std::string out;
  out.reserve(kManifestTemplate.size() + 3 * (first.size() + second.size()));
  size_t pos = 0;
  bool use_first = true;
  while (true) {
    const size_t next = kManifestTemplate.find(kPlaceholder, pos);
    if (next == std::string_view::npos)
      break;
    out.append(kManifestTemplate.substr(pos, next - pos));
    out.append(use_first ? first : second);
    use_first = !use_first;
    pos = next + kPlaceholder.size();
  }
  // Appends the text after the last placeholder, from ".png'" onwards.
  out.append(kManifestTemplate.substr(pos));
  return out;
}

}  // namespace

std::string BuildVisualElementsManifest(const base::Version& version,
                                        const std::wstring& logo_suffix) {
  const std::string elements_dir = version.GetString() + "\\VisualElements";
  return FillTemplate(elements_dir, base::WideToUTF8(logo_suffix));
}

GenerateVisualElementsManifestWorkItem::GenerateVisualElementsManifestWorkItem(
    const base::FilePath& target_path, const base::Version& version)
    : target_path_(target_path), version_(version) {}

GenerateVisualElementsManifestWorkItem::~GenerateVisualElementsManifestWorkItem() = default;

bool GenerateVisualElementsManifestWorkItem::DoImpl() {
  const std::string manifest =
      BuildVisualElementsManifest(version_, GetInstallDetails().mode().logo_suffix);
  const base::FilePath manifest_path = target_path_.Append(kVisualElementsManifest);
  if (!WorkItemJournal::WillWriteFile(manifest_path))
    return false;

  base::File file;
  // FLAG_CREATE_NEW makes an existing manifest fail here rather than be overwritten, and the
  // exclusive flags keep others from reading or writing the file while it is filled.
  manifest_ = CreateRunFile(manifest_path,
                            base::File::FLAG_CREATE_NEW | base::File::FLAG_WRITE |
                                base::File::FLAG_EXCLUSIVE_READ | base::File::FLAG_EXCLUSIVE_WRITE |
                                base::File::FLAG_CAN_DELETE_ON_CLOSE |
                                base::File::FLAG_SHARE_DELETE | base::File::FLAG_SEQUENTIAL_SCAN,
                            &file);
  if (!manifest_) {
    PLOG(ERROR) << "Failed creating " << manifest_path;
    // The journal still hears of the failed write, to match the WillWriteFile call above.
    WorkItemJournal::DidWriteFile(manifest_path, false);
    return false;
  }

  // A short write counts as failure, since the whole text must reach the file.
  const int size = static_cast<int>(manifest.size());
  if (file.WriteAtCurrentPos(manifest.data(), size) != size) {
    PLOG(ERROR) << "Failed writing " << manifest_path;
    // The file is marked while the handle is still open and only then closed, so the partly
    // written file does not stay behind.
    RemoveOnClose(*manifest_, file);
    file.Close();
    WorkItemJournal::DidWriteFile(manifest_path, false);
    return false;
  }
  file.Close();
  VLOG(1) << "Generated " << manifest_path;
  // This is set before the journal answers, so a fully written file is still rolled back even when
  // DidWriteFile reports false.
  manifest_written_ = true;
  return WorkItemJournal::DidWriteFile(manifest_path, true);
}

void GenerateVisualElementsManifestWorkItem::RollbackImpl() {
  if (!manifest_written_ || !manifest_)
    return;
  if (!RemoveEntry(*manifest_))
    PLOG(ERROR) << "Failed deleting " << manifest_->path();
}

}  // namespace installer
