/*
 * Holds a task source's priority state and the ownership of admitted sources. The effective
 * priority is computed from the traits and posting priority at construction and again on each
 * UpdatePriority. It is kept in an atomic so readers need no lock. AdmittedTaskSource pairs a
 * source with the tracker that admitted it; emptying it through Reset or destruction unregisters
 * the source, while Unregister hands the source out without that step.
 */
#include "base/task/thread_pool/task_source.h"

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "base/task/thread_pool/task_tracker.h"

namespace base {
namespace internal {
namespace {

// Bit 7 of the cap turns the cap on, and its low seven bits are the limit. A cap of 0x81 with
// posting priority 2 gives min(2, 1) = 1; with bit 7 clear, the traits' own priority is used,
// masked to seven bits.
int32_t EffectivePriority(const TaskTraits& traits, int32_t posting_priority) {
  if (traits.inherited_priority_cap & 0x80)
    return std::min(posting_priority, static_cast<int32_t>(traits.inherited_priority_cap & 0x7F));
  return static_cast<int32_t>(traits.priority) & 0x7F;
}

}  // namespace

TaskSource::TaskSource(const TaskTraits& traits, TaskSourceExecutionMode execution_mode,
                       int32_t posting_priority)
    : traits_(traits),
      posting_priority_(posting_priority),
      effective_priority_(EffectivePriority(traits, posting_priority)),
      execution_mode_(execution_mode) {}

TaskSource::~TaskSource() = default;

int32_t TaskSource::GetEffectivePriority() const {
  return effective_priority_.load(std::memory_order_relaxed);
}

void TaskSource::UpdatePriority(const Transaction& transaction, TaskPriority priority) {
  // The caller must hold this source's own lock, not another's.
  CHECK(transaction.source() == this);
  traits_.priority = priority;
  // Relaxed is enough: readers only need some recent value, without ordering against other memory.
  effective_priority_.store(EffectivePriority(traits_, posting_priority_),
                            std::memory_order_relaxed);
}

AdmittedTaskSource::AdmittedTaskSource(ScopedRefPtr<TaskSource> source, TaskTracker* tracker)
    : source_(std::move(source)), tracker_(tracker) {}

AdmittedTaskSource::AdmittedTaskSource(AdmittedTaskSource&& other) noexcept
    : source_(std::move(other.source_)), tracker_(std::exchange(other.tracker_, nullptr)) {}

AdmittedTaskSource& AdmittedTaskSource::operator=(AdmittedTaskSource&& other) noexcept {
  if (this != &other) {
    // The held registration is unregistered first so that it is not lost; the self-check keeps
    // Reset from emptying the source about to be moved in.
    Reset();
    source_ = std::move(other.source_);
    tracker_ = std::exchange(other.tracker_, nullptr);
  }
  return *this;
}

AdmittedTaskSource::~AdmittedTaskSource() {
  Reset();
}

void AdmittedTaskSource::Reset() {
  if (!source_)
    return;
  // The source handed back is held in a local, so the tracker's call completes before this
  // reference is dropped at return.
  ScopedRefPtr<TaskSource> source = tracker_->UnregisterTaskSource(std::move(source_));
  tracker_ = nullptr;
}

ScopedRefPtr<TaskSource> AdmittedTaskSource::Unregister() {
  // With the source moved out, a later Reset or destruction finds nothing and does not call the
  // tracker.
  tracker_ = nullptr;
  return std::move(source_);
}

RegisteredTaskSourceAndTransaction RegisteredTaskSourceAndTransaction::FromAdmitted(
    AdmittedTaskSource source) {
  // Locks the source before the registration is moved into the result; the transaction holds only
  // a raw pointer, and the admitted source keeps the source alive.
  TaskSource::Transaction transaction(source.get());
  return {std::move(source), std::move(transaction)};
}

}  // namespace internal
}  // namespace base
