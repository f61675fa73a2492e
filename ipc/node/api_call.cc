/*
 * Keeps one thread-local flag marking whether this thread is inside an API entry; entering returns
 * the old value so it can be restored.
 */
#include "ipc/node/api_call.h"

namespace pexa {
namespace {

thread_local bool g_inside_api_call = false;

}  // namespace

bool EnterApiCall() {
  bool previous = g_inside_api_call;
  g_inside_api_call = true;
  return previous;
}

void LeaveApiCall(bool previous) {
  g_inside_api_call = previous;
}

bool IsInsideApiCall() {
  return g_inside_api_call;
}

}  // namespace pexa
