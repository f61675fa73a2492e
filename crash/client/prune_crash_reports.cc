/*
 * Applies prune rules to the report database: PruneCrashReportDatabase lists pending and completed
 * reports, sorts them newest first, asks the rule about each, removes what it selects, then resets
 * the rule. Rules may keep state across one pass, so order matters: the size rule counts from the
 * newest report back and prunes only the older tail. PruneThread runs a sweep and then one such
 * pass on a worker thread, first after 600 seconds and then daily.
 */
#include "crash/client/prune_crash_reports.h"

#include <algorithm>
#include <vector>

#include "base/logging.h"

namespace snagwell {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr uint64_t kDefaultMaxSizeInKb = 128 * 1024;
constexpr int kDefaultMaxAgeInDays = 365;
constexpr double kPruneInitialDelay = 600;
constexpr int64_t kSweepAgeLimit = 3 * kSecondsPerDay;

}  // namespace

MaxAgePruneRule::MaxAgePruneRule(int max_age_in_days)
    : MaxAgePruneRule(max_age_in_days, _time64(nullptr)) {}

// Rounds down to a day boundary: for now = 1700012345 and 365 days, 1668476345 becomes 1668470400,
// so a report one second earlier is pruned and one at the boundary is kept.
MaxAgePruneRule::MaxAgePruneRule(int max_age_in_days, int64_t now)
    : oldest_allowed_(((now - max_age_in_days * kSecondsPerDay) / kSecondsPerDay) *
                      kSecondsPerDay) {}

bool MaxAgePruneRule::ShouldPrune(const CrashReport& report) {
  return report.creation_time < oldest_allowed_;
}

bool TotalSizePruneRule::ShouldPrune(const CrashReport& report) {
  // Each size rounds up to whole KiB, e.g. 1025 bytes counts as 2; the total grows for every
  // report asked about, pruned or not, so once it exceeds the limit every later report in the pass
  // is pruned.
  measured_size_in_kb_ += (report.total_size + 1023) / 1024;
  return measured_size_in_kb_ > max_size_in_kb_;
}

CombinedPruneRule::CombinedPruneRule(Operator op, std::unique_ptr<PruneRule> left,
                                     std::unique_ptr<PruneRule> right)
    : op_(op), left_(std::move(left)), right_(std::move(right)) {}

bool CombinedPruneRule::ShouldPrune(const CrashReport& report) {
  // Built-in short-circuit: with kAnd a false left, or with kOr a true left, the right rule is
  // never asked.
  if (op_ == kAnd)
    return left_->ShouldPrune(report) && right_->ShouldPrune(report);
  return left_->ShouldPrune(report) || right_->ShouldPrune(report);
}

void CombinedPruneRule::ResetState() {
  left_->ResetState();
  right_->ResetState();
}

std::unique_ptr<PruneRule> DefaultPruneRule() {
  // The size rule sits on the left of the OR so it is asked about every report and its running
  // total covers them all; the age rule is asked only about reports still within the size budget.
  return std::make_unique<CombinedPruneRule>(
      CombinedPruneRule::kOr, std::make_unique<TotalSizePruneRule>(kDefaultMaxSizeInKb),
      std::make_unique<MaxAgePruneRule>(kDefaultMaxAgeInDays));
}

size_t PruneCrashReportDatabase(CrashReportDatabase* database, PruneRule* rule) {
  std::vector<CrashReport> reports;
  // A failed listing ends the pass with 0 before any removal.
  if (database->ListPendingReports(&reports) != DatabaseStatus::kOk) {
    LOG(ERROR) << "PruneCrashReportDatabase: Failed to get pending reports";
    return 0;
  }
  std::vector<CrashReport> completed;
  if (database->ListCompletedReports(&completed) != DatabaseStatus::kOk) {
    LOG(ERROR) << "PruneCrashReportDatabase: Failed to get completed reports";
    return 0;
  }
  reports.insert(reports.end(), completed.begin(), completed.end());
  // Newest first, so a size budget keeps the most recent reports and prunes the oldest.
  std::sort(reports.begin(), reports.end(), [](const CrashReport& a, const CrashReport& b) {
    return a.creation_time > b.creation_time;
  });
  size_t removed = 0;
  for (const CrashReport& report : reports) {
    if (!rule->ShouldPrune(report))
      continue;
    // A report whose removal fails is logged and not counted, and the pass goes on with the rest.
    if (database->RemoveReport(report.uuid) == DatabaseStatus::kOk)
      ++removed;
    else
      LOG(ERROR) << "Database Pruning: Failed to remove report " << report.uuid.ToString();
  }
  // Clears pass state, such as the size total, so the next pass counts from zero.
  rule->ResetState();
  return removed;
}

// Worker interval of one day, with this object as its delegate.
PruneThread::PruneThread(CrashReportDatabase* database, std::unique_ptr<PruneRule> rule)
    : thread_(static_cast<double>(kSecondsPerDay), this),
      rule_(std::move(rule)),
      database_(database) {}

PruneThread::~PruneThread() = default;

void PruneThread::Start() {
  thread_.Start(kPruneInitialDelay);
}

void PruneThread::Stop() {
  thread_.Stop();
}

void PruneThread::DoWork(const SnagwellWorkerThread* /*worker*/) {
  // The sweep runs first with a 3-day age limit, then the prune pass over what the database lists.
  database_->SweepDatabase(kSweepAgeLimit);
  PruneCrashReportDatabase(database_, rule_.get());
}

}  // namespace snagwell
