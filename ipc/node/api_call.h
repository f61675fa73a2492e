// File: api_call.h
// The per-thread inside-API-call flag. Every entry of the PexaAPI table brackets its work with
// EnterApiCall and LeaveApiCall; trap events raised while the flag is set say so, which tells a
// handler that it runs inside an API call of its own thread. The flag is thread-local.
#ifndef IPC_NODE_API_CALL_H_
#define IPC_NODE_API_CALL_H_

namespace pexa {

// Sets this thread's flag and returns its previous value.
bool EnterApiCall();
// Restores the value EnterApiCall returned, so nested entries unwind correctly.
void LeaveApiCall(bool previous);
// Whether this thread is inside an entry.
bool IsInsideApiCall();

}  // namespace pexa

#endif  // IPC_NODE_API_CALL_H_
