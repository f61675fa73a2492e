// The abstract message pump: the loop a thread runs to take work from its delegate. The
// concrete pumps of the task-scheduling code derive from it; a pump belongs to the thread that
// runs it and is not thread-safe.

#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_H_
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_H_

namespace base {

class MessagePump {
 public:
  // The object that gives a pump its work. The pump only keeps a pointer to it for the length
  // of one Run; it does not own it.
  class Delegate {
   public:
    virtual ~Delegate() = default;
  };

  MessagePump() = default;
  MessagePump(const MessagePump&) = delete;
  MessagePump& operator=(const MessagePump&) = delete;
  virtual ~MessagePump() = default;

  // Runs the loop on the calling thread until Quit is called during this run. Runs may nest.
  virtual void Run(Delegate* delegate) = 0;
  // Ends the innermost Run in progress on this thread.
  virtual void Quit() = 0;
};

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_MESSAGE_PUMP_H_
