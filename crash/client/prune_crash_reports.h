// File: crash/client/prune_crash_reports.h
//
// Pruning bounds the report database: PruneCrashReportDatabase applies a PruneRule to the
// pending and completed reports, newest first, removing those the rule selects; PruneThread
// sweeps and prunes once a day in the background. DefaultPruneRule keeps at most 128 MiB of
// reports, none older than 365 days.
//
//   PruneThread prune(database, DefaultPruneRule());
//   prune.Start();
//   ...
//   prune.Stop();
//
// A rule is used by one thread at a time; the database serialises its own operations.

#ifndef CRASH_CLIENT_PRUNE_CRASH_REPORTS_H_
#define CRASH_CLIENT_PRUNE_CRASH_REPORTS_H_

#include <stdint.h>
#include <time.h>

#include <memory>

#include "crash/client/crash_report_database.h"
#include "crash/util/thread/worker_thread.h"

namespace snagwell {

class PruneRule {
 public:
  virtual ~PruneRule() = default;
  // Whether `report` should go; may keep state across the calls of one pass.
  virtual bool ShouldPrune(const CrashReport& report) = 0;
  // Back to the state before the pass.
  virtual void ResetState() = 0;
};

// Prunes reports created before a UTC day boundary `max_age_in_days` days back from the
// moment of construction.
class MaxAgePruneRule final : public PruneRule {
 public:
  explicit MaxAgePruneRule(int max_age_in_days);
  // As above, with `now` (seconds since 1970) in place of the current time.
  MaxAgePruneRule(int max_age_in_days, int64_t now);
  bool ShouldPrune(const CrashReport& report) override;
  void ResetState() override {}
  int64_t oldest_allowed_report_creation_time() const { return oldest_allowed_; }

 private:
  int64_t oldest_allowed_;
};

// Prunes once the sizes seen so far in the pass (each rounded up to whole KiB) exceed a limit.
class TotalSizePruneRule final : public PruneRule {
 public:
  explicit TotalSizePruneRule(uint64_t max_size_in_kb) : max_size_in_kb_(max_size_in_kb) {}
  bool ShouldPrune(const CrashReport& report) override;
  void ResetState() override { measured_size_in_kb_ = 0; }
  uint64_t measured_size_in_kb() const { return measured_size_in_kb_; }

 private:
  const uint64_t max_size_in_kb_;
  uint64_t measured_size_in_kb_ = 0;
};

// AND or OR of two rules, the right one asked only when the left one does not decide.
class CombinedPruneRule final : public PruneRule {
 public:
  enum Operator : int32_t { kAnd = 0, kOr = 1 };
  CombinedPruneRule(Operator op, std::unique_ptr<PruneRule> left, std::unique_ptr<PruneRule> right);
  bool ShouldPrune(const CrashReport& report) override;
  void ResetState() override;

 private:
  const Operator op_;
  std::unique_ptr<PruneRule> left_;
  std::unique_ptr<PruneRule> right_;
};

// Size (131,072 KiB) OR age (365 days); the size rule on the left sees every report.
std::unique_ptr<PruneRule> DefaultPruneRule();

// Removes the pending and completed reports that `rule` selects, newest first; returns how
// many were removed.
size_t PruneCrashReportDatabase(CrashReportDatabase* database, PruneRule* rule);

// Sweeps (3-day age limit) and prunes 600 s after Start and then every day, until Stop.
class PruneThread final : public SnagwellWorkerThread::Delegate {
 public:
  PruneThread(CrashReportDatabase* database, std::unique_ptr<PruneRule> rule);
  PruneThread(const PruneThread&) = delete;
  PruneThread& operator=(const PruneThread&) = delete;
  ~PruneThread() override;

  void Start();
  // Stops the worker and waits for a running pass to finish.
  void Stop();
  void DoWork(const SnagwellWorkerThread* worker) override;

 private:
  SnagwellWorkerThread thread_;
  std::unique_ptr<PruneRule> rule_;
  CrashReportDatabase* database_;
};

}  // namespace snagwell

#endif  // CRASH_CLIENT_PRUNE_CRASH_REPORTS_H_
