// What the calling thread runs: its sequence manager (when it has one) and that manager's pump
// type. The sequence manager records itself here when it binds to its thread.
//
// Thread-safety: per thread; each thread sees only its own record.

#ifndef BASE_MESSAGE_LOOP_CURRENT_THREAD_H_
#define BASE_MESSAGE_LOOP_CURRENT_THREAD_H_

#include "base/message_loop/message_pump_type.h"

namespace base {

class MessagePump;

namespace sequence_manager {
class DestructionObserver;
namespace internal {
class SequenceManagerImpl;
}  // namespace internal
}  // namespace sequence_manager

// The calling thread's sequence manager, or null.
sequence_manager::internal::SequenceManagerImpl* GetCurrentThreadSequenceManager();
// The pump the calling thread's sequence manager runs on, or null.
MessagePump* GetCurrentThreadMessagePump();

// Removes `observer` from the destruction observers of the calling thread's sequence manager
// (the thread must have one).
void RemoveCurrentThreadDestructionObserver(sequence_manager::DestructionObserver* observer);

// Whether the thread has a sequence manager whose pump is a UI (IO) pump.
bool CurrentThreadIsUi();
bool CurrentThreadIsIo();

namespace internal {

// Records (or, with nulls, clears) the calling thread's sequence manager, its pump and the
// pump's type. Called by the sequence manager as it binds to, and leaves, its thread.
void SetCurrentThreadSequenceManager(sequence_manager::internal::SequenceManagerImpl* manager,
                                     MessagePump* pump, MessagePumpType type);

}  // namespace internal

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_CURRENT_THREAD_H_
