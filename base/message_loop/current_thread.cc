/*
 * Keeps a thread-local record of the calling thread's sequence manager, its pump and the pump
 * type. internal::SetCurrentThreadSequenceManager writes the record, and the other functions read
 * it, each answering only for the calling thread.
 */
#include "base/message_loop/current_thread.h"

#include "base/check.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"

namespace base {

namespace {

struct CurrentThreadRecord {
  sequence_manager::internal::SequenceManagerImpl* manager = nullptr;
  MessagePump* pump = nullptr;
  MessagePumpType type = MessagePumpType::kDefault;
};

thread_local CurrentThreadRecord g_current_thread;

}  // namespace

sequence_manager::internal::SequenceManagerImpl* GetCurrentThreadSequenceManager() {
  return g_current_thread.manager;
}

MessagePump* GetCurrentThreadMessagePump() {
  // A pump recorded without a manager is not reported.
  return g_current_thread.manager ? g_current_thread.pump : nullptr;
}

void RemoveCurrentThreadDestructionObserver(sequence_manager::DestructionObserver* observer) {
  CHECK(g_current_thread.manager);
  g_current_thread.manager->RemoveDestructionObserver(observer);
}

bool CurrentThreadIsUi() {
  // Both checks require a manager, so a record cleared with nulls reads as neither UI nor IO
  // whatever type was passed with it.
  return g_current_thread.manager && g_current_thread.type == MessagePumpType::kUi;
}

bool CurrentThreadIsIo() {
  return g_current_thread.manager && g_current_thread.type == MessagePumpType::kIo;
}

namespace internal {

void SetCurrentThreadSequenceManager(sequence_manager::internal::SequenceManagerImpl* manager,
                                     MessagePump* pump, MessagePumpType type) {
  // Replaces all three fields at once, so nothing survives from an earlier binding.
  g_current_thread = CurrentThreadRecord{manager, pump, type};
}

}  // namespace internal

}  // namespace base
