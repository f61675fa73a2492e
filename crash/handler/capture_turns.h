// File: crash/handler/capture_turns.h
//
// CaptureTurns: bounds how many captures run at once. A capture takes a turn before it
// suspends its client and gives it back once the client is let go (a crashed client ended),
// before its attachments are copied and its report committed, which wait in a queue of their
// own: a crash beyond the bound waits only for the dumps before it. It waits for its turn in
// the order the captures asked, with its client as the server handed it over (a crashed
// client held: every thread but the crashing one suspended, the crashing one waiting in its
// crash handler). Each capture under way holds resources of the system (and, under Wine, of
// its server) for as long as it takes; many at once for long stalled Wine's server for good.
// In the handler the server's dump queue keeps the requests beyond the bound, holding no
// thread, so Take finds a turn at once there; the turns keep the bound for any caller of the
// capture.
//
//   CaptureTurns turns(kMaxCapturesAtOnce);
//   {
//     const CaptureTurns::Turn turn = turns.Take();  // May wait.
//     CaptureSuspended(turn, ...);
//   }  // The next waiting capture runs.
//
// Thread-safety: Take may be called from any thread; a Turn belongs to the thread that took it.

#ifndef CRASH_HANDLER_CAPTURE_TURNS_H_
#define CRASH_HANDLER_CAPTURE_TURNS_H_

#include <stdint.h>

#include "base/synchronization/condition_variable.h"
#include "base/synchronization/lock.h"
#include "crash/util/win/exception_handler_server.h"

namespace snagwell {

// The most captures that run at once in the handler (README): as many as the server runs
// dumps at once, so a capture that the server's queue started finds its turn free.
inline constexpr int kMaxCapturesAtOnce = kMaxDumpsAtOnce;

class CaptureTurns {
 public:
  // One capture's right to run; only Take makes one. Gives the turn back when destroyed.
  class Turn {
   public:
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Turn(Turn&& other) noexcept : turns_(other.turns_) { other.turns_ = nullptr; }
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    friend class CaptureTurns;
    explicit Turn(CaptureTurns* turns) : turns_(turns) {}
    CaptureTurns* turns_;
  };

  // `max_at_once` is at least 1.
  explicit CaptureTurns(int max_at_once);
  CaptureTurns(const CaptureTurns&) = delete;
  CaptureTurns& operator=(const CaptureTurns&) = delete;
  // Every Turn is given back by then.
  ~CaptureTurns();

  // Waits until fewer than the bound run and every earlier caller has had its turn.
  Turn Take();

  // For tests: the turns held, and the callers waiting for one.
  int running() const;
  int waiting() const;

 private:
  void GiveBack();

  const int max_at_once_;
  mutable base::Lock lock_;
  base::ConditionVariable changed_{&lock_};
  uint64_t next_ticket_ = 0;    // The ticket of the next caller.
  uint64_t next_admitted_ = 0;  // The ticket whose turn comes next.
  int running_ = 0;
};

}  // namespace snagwell

#endif  // CRASH_HANDLER_CAPTURE_TURNS_H_
