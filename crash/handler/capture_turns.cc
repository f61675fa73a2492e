/*
 * Hands out turns in ticket order: Take waits until its ticket is next and fewer than the bound
 * run, and a Turn's destructor gives the turn back and wakes every waiter.
 */
#include "crash/handler/capture_turns.h"

#include "base/check.h"

namespace snagwell {

CaptureTurns::Turn::~Turn() {
  // A moved-from Turn holds null, so only the Turn it was moved into gives the turn back.
  if (turns_)
    turns_->GiveBack();
}

CaptureTurns::CaptureTurns(int max_at_once) : max_at_once_(max_at_once) {
  CHECK(max_at_once >= 1);
}

CaptureTurns::~CaptureTurns() {
  base::AutoLock hold(lock_);
  CHECK(running_ == 0 && next_admitted_ == next_ticket_);
}

CaptureTurns::Turn CaptureTurns::Take() {
  base::AutoLock hold(lock_);
  const uint64_t ticket = next_ticket_++;
  while (ticket != next_admitted_ || running_ >= max_at_once_)
    changed_.Wait();
  ++next_admitted_;
  ++running_;
  // The next ticket may be admitted too, when the bound leaves room.
  changed_.Broadcast();
  return Turn(this);
}

void CaptureTurns::GiveBack() {
  base::AutoLock hold(lock_);
  --running_;
  changed_.Broadcast();
}

int CaptureTurns::running() const {
  base::AutoLock hold(lock_);
  return running_;
}

int CaptureTurns::waiting() const {
  base::AutoLock hold(lock_);
  // Tickets drawn but not yet admitted: with 5 drawn and 3 admitted, 2 callers wait.
  return static_cast<int>(next_ticket_ - next_admitted_);
}

}  // namespace snagwell
