// File: shared_memory_driver.h
// The node library's Windows driver: transports are pairs of byte rings in one shared section
// with an auto-reset event per end to wake it, shared memory is a pagefile-backed section, and
// handles travel by DuplicateHandle into the peer's process. Each activated transport end has
// a thread of its own that reads its ring and calls the activity handler in order (a handler
// may pause it after a message, leaving the rest in the ring until it is resumed: driver.h); the
// peer's process exiting, or the peer closing its end, reaches the handler as a transport error.
// The reader threads, and a timer of the system's thread pool started when the driver is first
// used, free what the large-buffer cache keeps once it goes unused (idle_give_back.h).
//
// A transport pair made with DriverCreateTransports(0, 0) starts with both ends in this
// process. To give one end to a child process:
//
//   std::wstring descriptor;
//   std::vector<HANDLE> inherit;
//   ExportSharedMemoryTransport(end_b, &descriptor, &inherit);   // end_b is consumed
//   ... CreateProcess with inheritable handles, `descriptor` on its command line ...
//   SetSharedMemoryTransportPeer(end_a, child_process_id);      // before end_a is activated
//   CloseExportedHandles(&inherit);
//   // in the child:
//   DriverHandle end = ImportSharedMemoryTransport(descriptor);
//
// Thread-safe: every entry may be called from any thread; the activity handler is never
// called under the driver's locks.
#ifndef IPC_DRIVER_SHARED_MEMORY_DRIVER_H_
#define IPC_DRIVER_SHARED_MEMORY_DRIVER_H_

#include <windows.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ipc/node/driver.h"

namespace pexa {

const DriverTable& SharedMemoryDriver();

// Largest message (in bytes) one transmission carries; a larger one is refused with
// ResourceExhausted. A message longer than a piece (SharedMemoryDriverPieceBytes) travels in
// pieces, written as the ring has room, that the reader joins before delivery.
size_t SharedMemoryDriverMaxMessageSize();
// Bytes of each of a transport pair's two rings (one per direction).
size_t SharedMemoryDriverRingCapacity();
// The most data bytes one piece of a message in pieces carries.
size_t SharedMemoryDriverPieceBytes();

// Turns transport end `end` (never activated) into inheritable handles for a child process
// and a text naming them; `end` is closed in this process on success. False for a handle
// that is not an idle transport end.
bool ExportSharedMemoryTransport(DriverHandle end, std::wstring* descriptor,
                                 std::vector<HANDLE>* inherit);
// Closes this process's copies of the handles made by ExportSharedMemoryTransport.
void CloseExportedHandles(std::vector<HANDLE>* inherit);
// Records the process that now holds the other end of `end` (never activated).
bool SetSharedMemoryTransportPeer(DriverHandle end, DWORD process_id);
// The transport end named by `descriptor` in this process; 0 for a malformed descriptor or
// handles that do not make a transport.
DriverHandle ImportSharedMemoryTransport(const std::wstring& descriptor);

// Handles open in the driver (transports, memory, mappings, received objects), for leak checks.
size_t SharedMemoryDriverLiveHandles();
// Times DriverReportBadActivity was called.
size_t SharedMemoryDriverBadActivityReports();
// Bytes the reader of transport end `end` holds for a message whose pieces are still coming.
size_t SharedMemoryDriverBytesHeldForJoining(DriverHandle end);
// The bound of what a transport end queues for a peer that does not read as fast as it is
// written, in bytes (of buffers) and in messages. A burst may go past it while the peer reads
// its ring at any pace (or, its reading paused, its handler takes what it holds: each
// kActivateTransportListenerTook on the paused peer counts as a read); once the queue is over
// either and the peer has read nothing for kPeerStallTimeout (peer_backlog.h), the end fails: it
// lets go of the queue, the transmission answers ResourceExhausted (the first one after, when its
// reader thread found the stall), later ones Unavailable, and it reports an error.
size_t SharedMemoryDriverMaxQueuedBytes();
size_t SharedMemoryDriverMaxQueuedMessages();
// The cap of what a transport end holds for its peer, in bytes (of buffers) and in messages:
// asked with kTransmitAskRoom (driver.h), the end answers ResourceExhausted for a message that
// would take its queue past it (an empty queue takes any message). Transmissions themselves are
// never refused for it: their callers ask first.
size_t SharedMemoryDriverQueueCapBytes();
size_t SharedMemoryDriverQueueCapMessages();
// Bytes transport end `end` holds queued for its peer now.
size_t SharedMemoryDriverBytesQueued(DriverHandle end);
// Whether transport end `end` has stopped delivering because its handler paused it
// (kResultPauseReading, driver.h). A paused end keeps reading nothing from its ring, so its peer's
// queue grows; it goes on from the next message when resumed, and fails (its handler gets an
// error) once it has stayed paused for kPeerStallTimeout with its handler taking nothing (each
// kActivateTransportListenerTook starts that time again, and counts as a read for the peer's
// stall time of what it queued behind). It still writes what it queued. When
// its reader stops, the handles carried by what it left in the ring are closed.
bool SharedMemoryDriverReadingPaused(DriverHandle end);
// For tests: the clock transport end `end` times a stall by (of its send queue, and of its paused
// reading) reads `now` from here on (its reader thread then looks at the time only when woken,
// as it is by this call).
void SharedMemoryDriverSetClockForTesting(DriverHandle end,
                                          std::chrono::steady_clock::time_point now);
// For tests: the clock set for `end` runs on from where it stands, at the steady clock's pace
// (the end's stall times move with it).
void SharedMemoryDriverRunClockForTesting(DriverHandle end);

}  // namespace pexa

#endif  // IPC_DRIVER_SHARED_MEMORY_DRIVER_H_
