// File: base/closure_runner_scope.h
//
// ClosureRunnerScope holds a once-closure that runs when the holder is destroyed, so that a
// completion closure runs on every way out of a scope.
//
//   void Install(base::OnceClosure done) {
//     base::ClosureRunnerScope run_done(std::move(done));
//     if (!Step1()) return;  // |done| runs here
//     ...
//   }                        // or here
//
// Thread-safety: a plain value; not synchronised.

#ifndef BASE_CLOSURE_RUNNER_SCOPE_H_
#define BASE_CLOSURE_RUNNER_SCOPE_H_

#include <utility>

#include "base/callback.h"

namespace base {

class ClosureRunnerScope {
 public:
  ClosureRunnerScope() = default;
  explicit ClosureRunnerScope(OnceClosure closure) : closure_(std::move(closure)) {}
  ClosureRunnerScope(ClosureRunnerScope&& other) noexcept = default;
  // Runs the closure held here (if any), then takes |other|'s, leaving |other| empty.
  // Assigning a holder to itself does nothing.
  ClosureRunnerScope& operator=(ClosureRunnerScope&& other) noexcept {
    if (this == &other)
      return *this;
    RunAndReset();
    closure_ = std::move(other.closure_);
    return *this;
  }
  ClosureRunnerScope(const ClosureRunnerScope&) = delete;
  ClosureRunnerScope& operator=(const ClosureRunnerScope&) = delete;
  // Runs the held closure, if any.
  ~ClosureRunnerScope() { RunAndReset(); }

  // Runs the held closure now (if any); the holder is empty afterwards.
  void RunAndReset() {
    if (closure_)
      std::move(closure_).Run();
  }
  // Hands the closure out without running it; the holder is empty afterwards.
  [[nodiscard]] OnceClosure Release() { return std::move(closure_); }

  bool is_empty() const { return closure_.is_null(); }

 private:
  OnceClosure closure_;
};

}  // namespace base

#endif  // BASE_CLOSURE_RUNNER_SCOPE_H_
