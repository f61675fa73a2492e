#include "base/message_loop/message_pump_win.h"

namespace base {

void MessagePumpWin::Run(Delegate* delegate) {
  PumpRunState run_state;
  run_state.delegate = delegate;
  run_state.should_quit = false;

  PumpRunState* const enclosing = run_state_;
  run_state_ = &run_state;
  RunWorkLoop();
  run_state_ = enclosing;
}

void MessagePumpWin::Quit() {
  if (run_state_)
    run_state_->should_quit = true;
}

}  // namespace base
