/*
 * Keeps one process-wide handler pointer for running out of a system resource; OnResourceExhausted
 * calls it when one is set and otherwise ends the process with a fatal log.
 */
#include "base/win/resource_exhaustion.h"

#include <atomic>

#include "base/logging.h"

namespace base {

namespace {
std::atomic<OnResourceExhaustedFunction> g_resource_exhausted_handler{nullptr};
}  // namespace

void SetResourceExhaustedHandler(OnResourceExhaustedFunction handler) {
  g_resource_exhausted_handler.store(handler, std::memory_order_relaxed);
}

void OnResourceExhausted() {
  if (OnResourceExhaustedFunction handler =
          g_resource_exhausted_handler.load(std::memory_order_relaxed)) {
    handler();
    return;
  }
  LOG(FATAL) << "System resource exhausted.";
}

}  // namespace base
