#include "base/task/task_runner.h"

#include "base/immediate_crash.h"

namespace base {
namespace {

// The calling thread's current default runner; the handle that set it holds the reference.
thread_local SequencedTaskRunner* g_current_default = nullptr;

}  // namespace

// static
bool SequencedTaskRunner::HasCurrentDefault() {
  return g_current_default != nullptr;
}

// static
ScopedRefPtr<SequencedTaskRunner> SequencedTaskRunner::GetCurrentDefault() {
  if (!g_current_default)
    ImmediateCrash();
  return ScopedRefPtr<SequencedTaskRunner>(g_current_default);
}

SequencedTaskRunner::CurrentDefaultHandle::CurrentDefaultHandle(
    ScopedRefPtr<SequencedTaskRunner> runner)
    : runner_(std::move(runner)), previous_(g_current_default) {
  g_current_default = runner_.get();
}

SequencedTaskRunner::CurrentDefaultHandle::~CurrentDefaultHandle() {
  if (g_current_default != runner_.get())
    ImmediateCrash();  // Handles must end in reverse order.
  g_current_default = previous_;
}

}  // namespace base
