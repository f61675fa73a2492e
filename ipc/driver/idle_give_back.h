// File: idle_give_back.h
// The large-buffer cache frees what it keeps once it goes unused, but starts no thread for it.
// Two things drive it:
// - the drivers' reader threads, while they wait: their waits go through WaitGivingBackIdle,
//   which has a deadline at the cache's next due time only while the cache keeps something
//   (with nothing kept a reader waits on its own handles alone) and frees what is due when it
//   comes. A process-wide auto-reset event, set when the cache starts keeping, wakes one reader
//   that waits without a deadline; a reader that ends hands the work on (HandIdleGiveBackOn).
//   While a reader lives, a buffer goes LargeBufferCache::kIdleRelease after its last use.
// - a timer of the system's thread pool (the system owns and runs its threads), armed when the
//   cache starts keeping and again after each run while it keeps something, due
//   kIdleRelease after the next buffer comes due: it frees what no reader freed, so a buffer
//   goes at most 2 * kIdleRelease after its last use also when no reader is left (a peer that
//   went away) or none ever ran (a node whose routes are all local).
// StartIdleGiveBack sets both up; the shared-memory driver calls it when it is first used, and
// the first wait through WaitGivingBackIdle does too.
#ifndef IPC_DRIVER_IDLE_GIVE_BACK_H_
#define IPC_DRIVER_IDLE_GIVE_BACK_H_

#include <windows.h>

#include <chrono>
#include <cstddef>

namespace pexa {

// Makes the cache's idle give-back run in this process from now on (the event and the timer
// above); idempotent and thread-safe.
void StartIdleGiveBack();
// Waits, as WaitForMultipleObjects for any one of `count` handles (fewer than
// MAXIMUM_WAIT_OBJECTS) until `deadline` (a time of std::chrono::steady_clock; max() for no
// limit), while giving back what the cache has gone idle on. Returns WAIT_OBJECT_0 + the index
// of a signalled handle, WAIT_TIMEOUT once the deadline has passed, or WAIT_FAILED.
DWORD WaitGivingBackIdle(
    DWORD count, const HANDLE* handles,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
// For a reader thread on its way out: wakes another reader when the cache keeps something.
void HandIdleGiveBackOn();
// Waits made with a deadline (only while the cache keeps something), for tests.
size_t IdleGiveBackWaitsWithDeadline();

}  // namespace pexa

#endif  // IPC_DRIVER_IDLE_GIVE_BACK_H_
