#include "base/message_loop/message_pump_win.h"

#include <deque>
#include <functional>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

// A delegate whose work is a queue of closures; each closure is one piece of work.
class QueueDelegate : public MessagePump::Delegate {
 public:
  std::deque<std::function<void()>> work;
};

// A pump whose loop runs the delegate's closures one at a time, reaching the delegate and the
// quit flag through the current run state as the Windows pumps do.
class QueuePump : public MessagePumpWin {
 public:
  std::vector<PumpRunState*> seen_states;

 protected:
  void RunWorkLoop() override {
    while (!run_state()->should_quit) {
      auto* delegate = static_cast<QueueDelegate*>(run_state()->delegate);
      if (delegate->work.empty())
        return;  // Out of work: a test that forgot to quit ends rather than spins.
      seen_states.push_back(run_state());
      std::function<void()> item = std::move(delegate->work.front());
      delegate->work.pop_front();
      item();
    }
  }
};

TEST(MessagePumpWinRunTest, OutermostRunLeavesNoRunStateBehind) {
  QueuePump pump;
  QueueDelegate delegate;
  PumpRunState* during = nullptr;
  delegate.work.push_back([&] {
    during = pump.run_state();
    pump.Quit();
  });
  EXPECT_EQ(pump.run_state(), nullptr);
  pump.Run(&delegate);
  EXPECT_EQ(pump.run_state(), nullptr);
  ASSERT_NE(during, nullptr);
  EXPECT_TRUE(delegate.work.empty());
}

TEST(MessagePumpWinRunTest, RunStateCarriesTheDelegate) {
  QueuePump pump;
  QueueDelegate delegate;
  MessagePump::Delegate* seen = nullptr;
  bool quit_flag_at_start = true;
  delegate.work.push_back([&] {
    seen = pump.run_state()->delegate;
    quit_flag_at_start = pump.run_state()->should_quit;
    pump.Quit();
  });
  pump.Run(&delegate);
  EXPECT_EQ(seen, &delegate);
  EXPECT_FALSE(quit_flag_at_start);
}

TEST(MessagePumpWinRunTest, NestedRunQuitEndsOnlyTheInnerRun) {
  QueuePump pump;
  QueueDelegate outer;
  QueueDelegate inner;
  PumpRunState* outer_state = nullptr;
  PumpRunState* after_inner = nullptr;
  bool outer_quit_after_inner = true;
  bool outer_went_on = false;

  inner.work.push_back([&] {
    EXPECT_NE(pump.run_state(), outer_state);
    EXPECT_EQ(pump.run_state()->delegate, &inner);
    pump.Quit();
  });
  // This item must not run: the inner run quits before it.
  inner.work.push_back([&] { ADD_FAILURE() << "inner run went on after its quit"; });

  outer.work.push_back([&] {
    outer_state = pump.run_state();
    pump.Run(&inner);
    after_inner = pump.run_state();
    outer_quit_after_inner = outer_state->should_quit;
  });
  outer.work.push_back([&] {
    outer_went_on = true;
    pump.Quit();
  });

  pump.Run(&outer);
  EXPECT_EQ(after_inner, outer_state);
  EXPECT_FALSE(outer_quit_after_inner);
  EXPECT_TRUE(outer_went_on);
  EXPECT_EQ(pump.run_state(), nullptr);
  EXPECT_EQ(inner.work.size(), 1u);
}

TEST(MessagePumpWinRunTest, QuitWhileIdleChangesNothing) {
  QueuePump pump;
  pump.Quit();
  QueueDelegate delegate;
  int ran = 0;
  delegate.work.push_back([&] { ++ran; });
  delegate.work.push_back([&] {
    ++ran;
    pump.Quit();
  });
  pump.Run(&delegate);
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace base
