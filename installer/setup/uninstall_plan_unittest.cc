#include "installer/setup/uninstall_plan.h"

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/base_paths.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "installer/util/delete_after_reboot_helper.h"
#include "installer/util/install_details.h"
#include "installer/util/install_modes.h"
#include "installer/util/installed_files.h"
#include "installer/util/paths/path_inside.h"
#include "testing/recorded_install.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_path_override.h"
#include "testing/scoped_pending_renames_lock.h"
#include "testing/scoped_temp_dir.h"
#include "testing/versioned_file.h"

namespace installer {
namespace uninstall_plan_test {
namespace {

using Action = UninstallStep::Action;

constexpr wchar_t kVersion[] = L"1.2.3.4";

enum class Layout {
  // The level's own install directory: all of it is setup's.
  kDefault,
  // A folder of its own elsewhere that holds only the install.
  kMoved,
  // A folder elsewhere that also holds the user's files, in and beside the install.
  kAmongUsersFiles,
};

// Where the running copy of setup lies.
struct Place {
  const char* name;
  // Below the install directory, or (`outside`) below the test's temporary tree.
  const wchar_t* path;
  bool outside;
};

constexpr Place kPlaces[] = {
    {"installed version's Installer", L"1.2.3.4\\Installer\\setup.exe", false},
    {"beside the proof in that Installer", L"1.2.3.4\\Installer\\brlstp.exe", false},
    {"install root", L"setup.exe", false},
    {"version folder root", L"1.2.3.4\\setup.exe", false},
    {"older version's Installer", L"1.0.0.0\\Installer\\setup.exe", false},
    {"user folder inside", L"Downloads\\setup.exe", false},
    {"outside (C:\\installer)", L"installer\\setup.exe", true},
    {"Desktop", L"Desktop\\setup.exe", true},
};

bool SamePath(const base::FilePath& a, const base::FilePath& b) {
  return base::FilePath::CompareEqualIgnoreCase(a.value(), b.value());
}

bool IsOnOrBelow(const base::FilePath& dir, const base::FilePath& path) {
  return SamePath(dir, path) || IsPathInside(dir, path);
}

bool Removes(const UninstallStep& step) {
  return step.action == Action::kRemove || step.action == Action::kRemoveInstallerFile ||
         step.action == Action::kMoveSetupOut || step.action == Action::kRemoveProof;
}

// An install of 1.2.3.4 (with an older version 1.0.0.0 left beside it) in one of the layouts,
// the user's files in and beside it, and a copy of setup in one of the places. The level's own
// install directory lies in the temporary tree; setup moves out into a folder of the test's.
class UninstallPlanTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pending_renames_lock_.held());
    ASSERT_TRUE(temp_.IsValid());
    local_ = std::make_unique<testing_support::ScopedPathOverride>(base::LOCAL_APP_DATA_DIR,
                                                                   temp_.path().Append(L"Local"));
    ASSERT_TRUE(local_->ok());
    auto details = std::make_unique<InstallDetails>();
    details->set_mode(&kInstallModes[PRIMARY_INSTALL_INDEX]);
    SetInstallDetails(std::move(details));
    moved_to_ = temp_.path().Append(L"moved");
    ASSERT_TRUE(base::CreateDirectoryTree(moved_to_));
    ASSERT_TRUE(base::GetCurrentDirectoryW(&current_dir_));
  }
  void TearDown() override {
    // Moving setup out makes the folder it moved to current.
    base::SetCurrentDirectoryW(current_dir_);
    EXPECT_TRUE(RemoveFromMovesPendingReboot(temp_.path()));
    SetInstallDetails(nullptr);
  }

  static void Touch(const base::FilePath& path) {
    ASSERT_TRUE(base::CreateDirectoryTree(path.DirName()));
    ASSERT_TRUE(base::WriteFileFromView(path, "data"));
  }

  // Lays out the install and the copy of setup at `place`; returns the copy.
  base::FilePath LayOut(Layout layout, const Place& place) {
    layout_ = layout;
    switch (layout) {
      case Layout::kDefault:
        target_ = temp_.path().Append(L"Local\\Vorelund\\Vorelund\\Application");
        break;
      case Layout::kMoved:
        target_ = temp_.path().Append(L"Apps\\Brelto");
        break;
      case Layout::kAmongUsersFiles:
        target_ = temp_.path().Append(L"Documents");
        break;
    }
    EXPECT_TRUE(base::DeletePathRecursively(temp_.path().Append(L"Local")));
    EXPECT_TRUE(base::DeletePathRecursively(target_));
    EXPECT_TRUE(base::DeletePathRecursively(temp_.path().Append(L"installer")));
    EXPECT_TRUE(base::DeletePathRecursively(temp_.path().Append(L"Desktop")));
    EXPECT_TRUE(testing_support::WriteInstalledVersionFolder(target_, kVersion));
    EXPECT_TRUE(testing_support::WriteInstalledVersionFolder(target_, L"1.0.0.0"));
    EXPECT_TRUE(testing_support::WriteProductExecutable(target_.Append(L"vorelund.exe"), kVersion));
    install_files_ = {target_.Append(L"vorelund.exe"),
                      target_.Append(L"brelto_proxy.exe"),
                      target_.Append(L"1.2.3.4\\resources.pak"),
                      target_.Append(L"1.2.3.4\\Locales\\en-US.pak"),
                      target_.Append(L"1.2.3.4\\Installer\\brelto.7z"),
                      target_.Append(L"1.2.3.4\\Installer\\setup.exe"),
                      target_.Append(L"1.0.0.0\\Installer\\setup.exe")};
    for (const base::FilePath& file : install_files_) {
      if (!base::PathExists(file))
        Touch(file);
    }
    users_files_.clear();
    if (layout == Layout::kAmongUsersFiles) {
      users_files_ = {target_.Append(L"notes.txt"), target_.Append(L"Photos\\beach.jpg"),
                      target_.Append(L"2.0.0.0\\mine.txt"),
                      target_.DirName().Append(L"beside.txt")};
      for (const base::FilePath& file : users_files_)
        Touch(file);
    }
    const base::FilePath copy = (place.outside ? temp_.path() : target_).Append(place.path);
    if (!base::PathExists(copy)) {
      EXPECT_TRUE(base::CreateDirectoryTree(copy.DirName()));
      EXPECT_TRUE(testing_support::WriteProductExecutable(copy, kVersion));
    }
    if (place.outside ||
        (layout != Layout::kDefault && std::wstring(place.path).rfind(L"1.2.3.4\\Installer", 0))) {
      // Outside the installed version's Installer folder the copy is the user's file.
      users_files_.push_back(copy);
    }
    return copy;
  }

  std::optional<OwnedPath> InstallDir() const {
    // Elsewhere than the level's own directory: the other level's proof of it.
    return ProveInstallDirectory(target_, /*system_level=*/layout_ != Layout::kDefault, kVersion);
  }

  // Carries out every stage of `plan`; the status, with `*records` counting record deletions.
  InstallStatus CarryOut(const UninstallPlan& plan, int* records) {
    InstallStatus status = UNINSTALL_SUCCESSFUL;
    const auto delete_record = [records] { ++*records; };
    const UninstallPlanIo io{moved_to_, delete_record};
    for (UninstallStage stage : {UninstallStage::kInstallFiles, UninstallStage::kInstallerFiles,
                                 UninstallStage::kProof, UninstallStage::kRecord}) {
      CarryOutUninstallPlan(plan, stage, io, &status);
    }
    return status;
  }

  testing_support::ScopedPendingRenamesLock pending_renames_lock_;
  testing_support::ScopedTempDir temp_;
  std::unique_ptr<testing_support::ScopedPathOverride> local_;
  Layout layout_ = Layout::kDefault;
  base::FilePath target_;
  base::FilePath moved_to_;
  base::FilePath current_dir_;
  std::vector<base::FilePath> install_files_;
  std::vector<base::FilePath> users_files_;
};

// For every layout and every place of the running copy: the plan removes every entry of the
// install, keeps the running copy and the user's files, puts the check, then the proof (the
// file that makes a folder elsewhere setup's) after everything it covers, and the record
// last; carried out, it leaves nothing of the install and deletes the record once.
TEST_F(UninstallPlanTest, ThePlanKeepsTheProofUntilEverythingItCoversIsGone) {
  for (Layout layout : {Layout::kDefault, Layout::kMoved, Layout::kAmongUsersFiles}) {
    for (const Place& place : kPlaces) {
      SCOPED_TRACE(testing::Message()
                   << "layout " << static_cast<int>(layout) << ", copy at " << place.name);
      const base::FilePath copy = LayOut(layout, place);
      const std::optional<OwnedPath> install_dir = InstallDir();
      ASSERT_TRUE(install_dir);
      ASSERT_EQ(layout == Layout::kDefault, install_dir->whole());
      const UninstallPlan plan = MakeUninstallPlan(install_dir, copy, kVersion);
      const std::vector<UninstallStep>& steps = plan.steps;
      ASSERT_FALSE(steps.empty());

      // The record goes last, once.
      EXPECT_EQ(Action::kDeleteRecord, steps.back().action);
      int records = 0;
      for (const UninstallStep& step : steps)
        records += step.action == Action::kDeleteRecord;
      EXPECT_EQ(1, records);

      // Elsewhere the proof is the installed version's own setup; it goes after the check and
      // after every other removal, and only emptied folders follow it before the record.
      const base::FilePath proof = target_.Append(L"1.2.3.4\\Installer\\setup.exe");
      EXPECT_EQ(layout == Layout::kDefault ? base::FilePath() : proof, plan.proof);
      size_t check = steps.size(), last_removal = 0, proof_step = steps.size();
      for (size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].action == Action::kCheckNothingLeft)
          check = i;
        if (!Removes(steps[i]))
          continue;
        if (layout != Layout::kDefault && SamePath(steps[i].path->path(), proof))
          proof_step = i;
        else if (steps[i].action != Action::kMoveSetupOut)
          last_removal = i;
      }
      ASSERT_LT(check, steps.size());
      EXPECT_LT(last_removal, check);
      if (layout != Layout::kDefault) {
        ASSERT_LT(proof_step, steps.size());
        EXPECT_LT(check, proof_step);
        for (size_t i = proof_step + 1; i + 1 < steps.size(); ++i) {
          EXPECT_TRUE(steps[i].action == Action::kRemoveIfEmpty ||
                      steps[i].action == Action::kRemoveInstallDir)
              << steps[i].path->path().value();
        }
      }

      // Elsewhere an older version's folder is setup's by its own setup.exe, which goes after
      // the folder's other entries.
      if (layout != Layout::kDefault) {
        const base::FilePath older = target_.Append(L"1.0.0.0");
        const base::FilePath older_setup = older.Append(L"Installer\\setup.exe");
        size_t older_proof = 0, older_last = 0;
        for (size_t i = 0; i < steps.size(); ++i) {
          if (!Removes(steps[i]) || !IsOnOrBelow(older, steps[i].path->path()))
            continue;
          EXPECT_FALSE(SamePath(steps[i].path->path(), older)) << "removed whole";
          if (SamePath(steps[i].path->path(), older_setup))
            older_proof = i;
          else
            older_last = i;
        }
        EXPECT_LE(older_last, older_proof);
      }

      // No removal reaches the proof before its step, the running copy (but its move out of
      // an installed version's Installer folder) or a file of the user's.
      for (const UninstallStep& step : steps) {
        if (!Removes(step))
          continue;
        const base::FilePath& path = step.path->path();
        if (step.action != Action::kRemoveProof && step.action != Action::kMoveSetupOut) {
          if (layout != Layout::kDefault) {
            EXPECT_FALSE(IsOnOrBelow(path, proof)) << path.value();
          }
          EXPECT_FALSE(IsOnOrBelow(path, copy)) << path.value();
        }
        for (const base::FilePath& file : users_files_)
          EXPECT_FALSE(IsOnOrBelow(path, file)) << path.value() << " takes " << file.value();
      }

      // Carried out, the plan leaves nothing of the install but what the copy keeps.
      int deleted_records = 0;
      EXPECT_EQ(UNINSTALL_SUCCESSFUL, CarryOut(plan, &deleted_records)) << copy.value();
      EXPECT_EQ(1, deleted_records);
      for (const base::FilePath& file : users_files_)
        EXPECT_TRUE(base::PathExists(file)) << file.value();
      const bool older_kept = layout != Layout::kDefault &&
                              std::wstring(place.path) == L"1.0.0.0\\Installer\\setup.exe";
      for (const base::FilePath& file : install_files_) {
        if (SamePath(file, copy) || (older_kept && IsPathInside(target_.Append(L"1.0.0.0"), file)))
          continue;
        EXPECT_FALSE(base::PathExists(file)) << file.value();
      }
      const bool moved_out =
          !place.outside && std::wstring(place.path).find(L"\\Installer\\") != std::wstring::npos &&
          !older_kept;
      EXPECT_EQ(moved_out, !base::PathExists(copy)) << copy.value();
    }
  }
}

// Success rests on the outcome: an entry of the install that appeared after the plan was made
// (the browser writing as it ended) fails the run before the proof goes, and the record stays.
TEST_F(UninstallPlanTest, AnEntryLeftBehindFailsTheRunBeforeTheProofAndTheRecord) {
  for (Layout layout : {Layout::kDefault, Layout::kMoved}) {
    SCOPED_TRACE(static_cast<int>(layout));
    const base::FilePath copy = LayOut(layout, kPlaces[6]);
    const UninstallPlan plan = MakeUninstallPlan(InstallDir(), copy, kVersion);
    // In a folder the plan empties entry by entry (the level's own directory, the version
    // folder elsewhere).
    const base::FilePath late =
        target_.Append(layout == Layout::kDefault ? L"late.dll" : L"1.2.3.4\\late.dll");
    Touch(late);

    int records = 0;
    testing_support::ScopedLogCapture log;
    EXPECT_EQ(UNINSTALL_FAILED, CarryOut(plan, &records));
    EXPECT_EQ(0, records);
    EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "of the install; keeping its record"));
    EXPECT_TRUE(base::PathExists(late));
    EXPECT_EQ(layout == Layout::kMoved,
              base::PathExists(target_.Append(L"1.2.3.4\\Installer\\setup.exe")));
    EXPECT_FALSE(base::PathExists(target_.Append(L"1.2.3.4\\resources.pak")));

    // The next run finds the install by its proof and finishes it.
    const std::optional<OwnedPath> again = InstallDir();
    ASSERT_TRUE(again);
    EXPECT_EQ(UNINSTALL_SUCCESSFUL, CarryOut(MakeUninstallPlan(again, copy, kVersion), &records));
    EXPECT_EQ(1, records);
    EXPECT_FALSE(base::PathExists(late));
    EXPECT_FALSE(base::PathExists(target_.Append(L"1.2.3.4\\Installer")));
  }
}

// An empty plan (no install directory) removes nothing and answers nothing of its own.
TEST_F(UninstallPlanTest, NoInstallDirectoryMakesAnEmptyPlan) {
  const UninstallPlan plan =
      MakeUninstallPlan(std::nullopt, temp_.path().Append(L"setup.exe"), kVersion);
  EXPECT_TRUE(plan.steps.empty());
  EXPECT_TRUE(FindRemainingInstallEntry(plan).empty());
}

}  // namespace
}  // namespace uninstall_plan_test
}  // namespace installer
