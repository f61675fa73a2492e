/*
 * Tests the prune rules and PruneCrashReportDatabase against a ListingDatabase that returns fixed
 * report lists and records the UUID of each removal. The cases trace the day-boundary threshold,
 * KiB rounding and the running size total, the short-circuit of combined rules, the newest-first
 * size budget across two passes, and the handling of listing and removal failures.
 */
#include "crash/client/prune_crash_reports.h"

#include <time.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "testing/scoped_log_capture.h"

namespace snagwell {
namespace {

constexpr int64_t kPruneDay = 86400;

// Each report gets a fresh UUID so removals can be told apart by its string.
CrashReport MakeReport(int64_t creation_time, uint64_t total_size) {
  CrashReport report;
  report.uuid.InitializeWithNew();
  report.creation_time = creation_time;
  report.total_size = total_size;
  return report;
}

// A database stand-in that lists fixed reports and records removals.
class ListingDatabase : public CrashReportDatabase {
 public:
  // Fields the tests set directly; only the pending listing honours list_status, and every removal
  // is recorded before remove_status is returned.
  std::vector<CrashReport> pending;
  std::vector<CrashReport> completed;
  std::set<std::string> removed;
  DatabaseStatus list_status = DatabaseStatus::kOk;
  DatabaseStatus remove_status = DatabaseStatus::kOk;

  Settings* ClientSettings() override { return nullptr; }
  // Calls the pruning code never makes return failures or empty values.
  DatabaseStatus PrepareNewCrashReport(std::unique_ptr<NewCrashReport>*) override {
    return DatabaseStatus::kFileSystemError;
  }
  DatabaseStatus FinishedWritingCrashReport(std::unique_ptr<NewCrashReport>, UUID*) override {
    return DatabaseStatus::kDatabaseError;
  }
  bool FinishedWritingCrashReportIfUnlocked(std::unique_ptr<NewCrashReport>*, UUID*,
                                            DatabaseStatus* status) override {
    *status = DatabaseStatus::kDatabaseError;
    return true;
  }
  DatabaseStatus FindReport(const UUID&, CrashReport*) override {
    return DatabaseStatus::kReportNotFound;
  }
  DatabaseStatus ListPendingReports(std::vector<CrashReport>* reports) override {
    *reports = pending;
    return list_status;
  }
  DatabaseStatus ListCompletedReports(std::vector<CrashReport>* reports) override {
    *reports = completed;
    return DatabaseStatus::kOk;
  }
  DatabaseStatus TakeReportForUpload(const UUID&, std::unique_ptr<const UploadingReport>*,
                                     bool) override {
    return DatabaseStatus::kReportNotFound;
  }
  DatabaseStatus MarkUploadSkipped(const UUID&, UploadSkipReason) override {
    return DatabaseStatus::kReportNotFound;
  }
  DatabaseStatus RemoveReport(const UUID& uuid) override {
    removed.insert(uuid.ToString());
    return remove_status;
  }
  DatabaseStatus RequestReportUpload(const UUID&) override {
    return DatabaseStatus::kReportNotFound;
  }
  int SweepDatabase(int64_t) override { return 0; }
  base::FilePath DatabaseDirectory() override { return base::FilePath(); }
  WriteRoom* AttachmentRoom() override { return nullptr; }
  DatabaseStatus RecordUploadResult(UploadingReport*, bool, const std::string&) override {
    return DatabaseStatus::kOk;
  }
};

TEST(PruneRuleTest, MaxAgeThresholdFallsOnADayBoundary) {
  const int64_t now = 1700000000 + 12345;  // Mid-day.
  MaxAgePruneRule rule(365, now);
  // Same formula as the rule's constructor; for this `now` it gives 1668470400, 5945 seconds
  // before now minus 365 days.
  const int64_t threshold = ((now - 365 * kPruneDay) / kPruneDay) * kPruneDay;
  EXPECT_EQ(threshold, rule.oldest_allowed_report_creation_time());
  EXPECT_EQ(0, threshold % kPruneDay);
  EXPECT_TRUE(rule.ShouldPrune(MakeReport(threshold - 1, 0)));
  EXPECT_FALSE(rule.ShouldPrune(MakeReport(threshold, 0)));
}

TEST(PruneRuleTest, SizesRoundUpToWholeKilobytes) {
  struct Case {
    uint64_t size;
    uint64_t kb;
  };
  // 0 bytes counts 0 KiB, 1 and 1024 count 1, and 1025 counts 2.
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{1024, 1}, Case{1025, 2}}) {
    TotalSizePruneRule rule(1000);
    rule.ShouldPrune(MakeReport(0, c.size));
    EXPECT_EQ(c.kb, rule.measured_size_in_kb()) << c.size;
  }
  // With a 2 KiB limit, 1024 bytes brings the total to 1, the next byte to 2, which is not over,
  // and the third report to 3, which exceeds it.
  TotalSizePruneRule rule(2);
  EXPECT_FALSE(rule.ShouldPrune(MakeReport(0, 1024)));
  EXPECT_FALSE(rule.ShouldPrune(MakeReport(0, 1)));
  EXPECT_TRUE(rule.ShouldPrune(MakeReport(0, 1)));
  rule.ResetState();
  EXPECT_EQ(0u, rule.measured_size_in_kb());
}

// Counts calls, answering a fixed verdict.
class FixedRule : public PruneRule {
 public:
  explicit FixedRule(bool verdict, int* calls) : verdict_(verdict), calls_(calls) {}
  bool ShouldPrune(const CrashReport&) override {
    ++*calls_;
    return verdict_;
  }
  void ResetState() override {}

 private:
  bool verdict_;
  int* calls_;
};

TEST(PruneRuleTest, CombinedRulesShortCircuit) {
  struct Case {
    CombinedPruneRule::Operator op;
    bool left;
    bool right;
    bool result;
    int right_calls;
  };
  // In each row right_calls is 0 exactly where the left answer decides: false under kAnd, true
  // under kOr.
  const Case cases[] = {
      {CombinedPruneRule::kAnd, false, true, false, 0},
      {CombinedPruneRule::kAnd, true, false, false, 1},
      {CombinedPruneRule::kAnd, true, true, true, 1},
      {CombinedPruneRule::kOr, true, false, true, 0},
      {CombinedPruneRule::kOr, false, true, true, 1},
      {CombinedPruneRule::kOr, false, false, false, 1},
  };
  for (const Case& c : cases) {
    int left_calls = 0, right_calls = 0;
    CombinedPruneRule rule(c.op, std::make_unique<FixedRule>(c.left, &left_calls),
                           std::make_unique<FixedRule>(c.right, &right_calls));
    EXPECT_EQ(c.result, rule.ShouldPrune(MakeReport(0, 0)));
    EXPECT_EQ(1, left_calls);
    EXPECT_EQ(c.right_calls, right_calls);
  }
}

TEST(PruneCrashReportDatabaseTest, KeepsNewestWithinTheSizeBudget) {
  ListingDatabase database;
  const int64_t now = _time64(nullptr);
  std::vector<std::string> oldest_first;
  // Ten 20 MiB reports one second apart, alternating between completed and pending so the pass has
  // to merge both lists.
  for (int i = 0; i < 10; ++i) {
    CrashReport report = MakeReport(now - 1000 + i, 20 * 1024 * 1024);
    oldest_first.push_back(report.uuid.ToString());
    (i % 2 ? database.pending : database.completed).push_back(report);
  }
  std::unique_ptr<PruneRule> rule = DefaultPruneRule();
  // 20 MiB is 20480 KiB; the six newest reach 122880 KiB, within 131072, and the seventh makes
  // 143360, so the four oldest go, while the age rule keeps the rest since they are only seconds
  // old.
  EXPECT_EQ(4u, PruneCrashReportDatabase(&database, rule.get()));
  EXPECT_EQ((std::set<std::string>(oldest_first.begin(), oldest_first.begin() + 4)),
            database.removed);
  // The size rule's count starts afresh on the next pass.
  database.removed.clear();
  // The same count again only because ResetState cleared the size total after the first pass; the
  // lists still hold all ten reports.
  EXPECT_EQ(4u, PruneCrashReportDatabase(&database, rule.get()));
}

TEST(PruneCrashReportDatabaseTest, FailuresAreLoggedAndNotCounted) {
  ListingDatabase database;
  // Creation time 0 lies far before the one-day threshold, so the rule selects this report.
  database.pending.push_back(MakeReport(0, 0));
  MaxAgePruneRule rule(1);
  {
    testing_support::ScopedLogCapture log;
    database.remove_status = DatabaseStatus::kFileSystemError;
    // Removal is attempted and fails, so it is logged and not counted.
    EXPECT_EQ(0u, PruneCrashReportDatabase(&database, &rule));
    EXPECT_TRUE(log.Contains(
        2, "Database Pruning: Failed to remove report " + database.pending[0].uuid.ToString()));
  }
  {
    testing_support::ScopedLogCapture log;
    // A failed pending listing stops the pass before any removal is attempted.
    database.list_status = DatabaseStatus::kDatabaseError;
    database.removed.clear();
    EXPECT_EQ(0u, PruneCrashReportDatabase(&database, &rule));
    EXPECT_TRUE(log.Contains(2, "PruneCrashReportDatabase: Failed to get pending reports"));
    EXPECT_TRUE(database.removed.empty());
  }
}

}  // namespace
}  // namespace snagwell
