#include "base/cancelable_weak_flag.h"

namespace base {
namespace {

// One process-wide byte, false from process start; no operation of the program writes it.
bool g_drop_weak_flag_on_cancel = false;

}  // namespace

bool ShouldDropWeakFlagOnCancel() {
  return g_drop_weak_flag_on_cancel;
}

}  // namespace base
