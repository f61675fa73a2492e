// The kinds of message pump a thread can run.

#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_TYPE_H_
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_TYPE_H_

#include <stdint.h>

namespace base {

enum class MessagePumpType : int32_t {
  kDefault = 0,  // MessagePumpDefault: tasks only.
  kUi = 1,       // MessagePumpForUI: tasks and the thread's Windows messages.
  kCustom = 2,   // A pump supplied by the thread's creator.
  kIo = 3,       // MessagePumpForIO: tasks and I/O completions.
};

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_MESSAGE_PUMP_TYPE_H_
