// File: loopback_driver.h
// An in-memory driver for tests: several nodes in one process joined by transports that
// deliver synchronously (or queue until the receiving end is activated), shared memory in
// heap blocks, and a handle table that tests can inspect for leaks. Like a pipe, a transport
// keeps its messages in sending order: what was queued is handed over first on activation,
// and a message sent meanwhile waits behind it; the same after a pause (driver.h). Thread-safe; the
// activity handler is never called under the driver's lock.
#ifndef IPC_NODE_LOOPBACK_DRIVER_H_
#define IPC_NODE_LOOPBACK_DRIVER_H_

#include <chrono>
#include <cstddef>

#include "ipc/node/driver.h"

namespace pexa {

const DriverTable& LoopbackDriver();
// Handles currently open in the loopback driver (transports, memory, mappings).
size_t LoopbackDriverLiveHandles();
// Times DriverReportBadActivity was called.
size_t LoopbackDriverBadActivityReports();
// Receive-side pauses (driver.h): whether `transport` (a receiving end) is paused by its handler,
// and how many messages wait for it. A paused end queues what is sent to it; a resume hands
// the queue over on a thread of the driver's own (a deactivation from another thread waits for
// the message it is handing over); a pause that lasts kPeerStallTimeout with its handler taking
// nothing (kActivateTransportListenerTook starts that time again) fails the end (its handler gets
// one error), looked at when something is sent to it and when a test sets the clock. Asked with
// kTransmitAskRoom, a transport refuses a message that would take its receiver's queue past
// 512 MiB or 65,536 messages, as the shared-memory driver does.
bool LoopbackDriverReadingPaused(DriverHandle transport);
size_t LoopbackDriverQueuedMessages(DriverHandle transport);
// For tests: the driver's clock reads `now` from here on (until reset); setting it looks at
// every paused end for a stall.
void LoopbackDriverSetClockForTesting(std::chrono::steady_clock::time_point now);
void LoopbackDriverResetClockForTesting();

}  // namespace pexa

#endif  // IPC_NODE_LOOPBACK_DRIVER_H_
