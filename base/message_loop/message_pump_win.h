// The common base of the Windows message pumps (the window-message pump and the completion-port
// pump). It keeps the run state of the innermost Run in progress so that runs of one pump can
// nest: each Run brackets the pump's own loop (RunWorkLoop) with a fresh run state, and Quit
// ends only the innermost run. Used on the pump's own thread only; no locking.

#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_WIN_H_
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_WIN_H_

#include "base/message_loop/message_pump.h"

namespace base {

// The state of one Run. It lives on the stack of its Run call.
struct PumpRunState {
  MessagePump::Delegate* delegate = nullptr;  // Not owned.
  bool should_quit = false;
};

class MessagePumpWin : public MessagePump {
 public:
  MessagePumpWin() = default;
  ~MessagePumpWin() override = default;

  // Installs a new run state holding `delegate`, runs RunWorkLoop, then puts back the run state
  // of the enclosing run (null for the outermost run).
  void Run(Delegate* delegate) override;
  // Sets the quit flag of the innermost run in progress; does nothing while the pump is idle.
  void Quit() override;

  // The run state of the innermost Run in progress, or null while the pump is not running.
  PumpRunState* run_state() const { return run_state_; }

 protected:
  // The pump's loop. It reaches the delegate and the quit flag through run_state() (never a
  // copy), looks at the quit flag after each piece of work and returns once it is set.
  virtual void RunWorkLoop() = 0;

 private:
  PumpRunState* run_state_ = nullptr;
};

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_MESSAGE_PUMP_WIN_H_
