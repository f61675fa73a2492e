// File: loopback_driver.h
// An in-memory driver for tests: several nodes in one process joined by transports that
// deliver synchronously (or queue until the receiving end is activated), shared memory in
// heap blocks, and a handle table that tests can inspect for leaks. Like a pipe, a transport
// keeps its messages in sending order: what was queued is handed over first on activation,
// and a message sent meanwhile waits behind it. Thread-safe; the activity handler is never
// called under the driver's lock.
#ifndef IPC_NODE_LOOPBACK_DRIVER_H_
#define IPC_NODE_LOOPBACK_DRIVER_H_

#include <cstddef>

#include "ipc/node/driver.h"

namespace pexa {

const DriverTable& LoopbackDriver();
// Handles currently open in the loopback driver (transports, memory, mappings).
size_t LoopbackDriverLiveHandles();
// Times DriverReportBadActivity was called.
size_t LoopbackDriverBadActivityReports();

}  // namespace pexa

#endif  // IPC_NODE_LOOPBACK_DRIVER_H_
