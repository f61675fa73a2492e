// The loopback driver keeps a transport's messages in the order they were sent, like the pipe
// it stands in for, also when they were queued before the receiving end was activated.
#include "ipc/node/loopback_driver.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"

#include "ipc/driver/peer_backlog.h"

namespace pexa {
namespace {

const DriverTable& kDriver = LoopbackDriver();

// What an activated end saw, and what it sends back over `reply_on` when the message whose
// first byte is `reply_to` arrives.
struct Receiver {
  std::vector<uint8_t> seen;
  DriverHandle reply_on = 0;
  uint8_t reply_to = 0;
  uint8_t reply = 0;
};

Result Record(uintptr_t context, const void* data, size_t num_bytes, const DriverHandle*, size_t,
              uint32_t flags, const void*) {
  auto* receiver = reinterpret_cast<Receiver*>(context);
  if (flags != 0 || num_bytes != 1)
    return kResultOk;  // errors and deactivation notices
  const uint8_t byte = *static_cast<const uint8_t*>(data);
  receiver->seen.push_back(byte);
  if (receiver->reply_on && byte == receiver->reply_to)
    kDriver.Transmit(receiver->reply_on, &receiver->reply, 1, nullptr, 0, 0, nullptr);
  return kResultOk;
}

void Send(DriverHandle transport, uint8_t byte) {
  ASSERT_EQ(kDriver.Transmit(transport, &byte, 1, nullptr, 0, 0, nullptr), kResultOk);
}

class LoopbackDriverOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    live_before_ = LoopbackDriverLiveHandles();
    ASSERT_EQ(kDriver.CreateTransports(0, 0, 0, nullptr, &a_, &b_), kResultOk);
  }
  void TearDown() override {
    LoopbackDriverResetClockForTesting();
    kDriver.Close(a_, 0, nullptr);
    kDriver.Close(b_, 0, nullptr);
    EXPECT_EQ(LoopbackDriverLiveHandles(), live_before_);
  }
  DriverHandle a_ = 0, b_ = 0;
  size_t live_before_ = 0;
};

// Messages 1 and 2 wait for b's activation; while 1 is being handled, a sends 3. A pipe hands
// 3 over after 2: a message sent during the hand-over of earlier ones does not overtake them.
TEST_F(LoopbackDriverOrderTest, MessageSentWhileQueuedOnesAreHandedOverWaitsBehindThem) {
  Send(a_, 1);
  Send(a_, 2);
  Receiver receiver;
  receiver.reply_on = a_;
  receiver.reply_to = 1;
  receiver.reply = 3;
  ASSERT_EQ(
      kDriver.ActivateTransport(b_, reinterpret_cast<uintptr_t>(&receiver), Record, 0, nullptr),
      kResultOk);
  EXPECT_EQ(receiver.seen, (std::vector<uint8_t>{1, 2, 3}));
  // Once the queue is empty, delivery is direct again: the sender's call returns after it.
  Send(a_, 4);
  EXPECT_EQ(receiver.seen, (std::vector<uint8_t>{1, 2, 3, 4}));
}

// A second thread sending while the activating thread hands over a long queue: every message
// arrives once, the queued ones first, and the second thread's in the order it sent them.
TEST_F(LoopbackDriverOrderTest, ConcurrentSenderNeverOvertakesTheQueue) {
  constexpr uint8_t kQueued = 100;
  for (uint8_t i = 0; i < kQueued; ++i)
    Send(a_, i);
  Receiver receiver;
  std::thread sender([this] {
    for (uint8_t i = kQueued; i < 200; ++i)
      Send(a_, i);
  });
  ASSERT_EQ(
      kDriver.ActivateTransport(b_, reinterpret_cast<uintptr_t>(&receiver), Record, 0, nullptr),
      kResultOk);
  sender.join();
  // Whatever the second thread sent after the hand-over finished arrived directly; what it sent
  // before then was handed over by the activating thread. In both cases, in sending order.
  std::vector<uint8_t> expected;
  for (int i = 0; i < 200; ++i)
    expected.push_back(static_cast<uint8_t>(i));
  EXPECT_EQ(receiver.seen, expected);
}

// A receiver that pauses after message 1 and, in message 2, waits until the test lets it go;
// it notes whether its deactivation was reported while a message was still being handled.
struct SlowReceiver {
  std::atomic<bool> in_message{false};
  std::atomic<bool> deactivated_during_message{false};
  std::atomic<int> errors{0};
  absl::Notification entered, release, deactivated;
};

Result PauseThenBlock(uintptr_t context, const void* data, size_t num_bytes, const DriverHandle*,
                      size_t, uint32_t flags, const void*) {
  auto* receiver = reinterpret_cast<SlowReceiver*>(context);
  if (flags & 2) {
    receiver->deactivated_during_message = receiver->in_message.load();
    receiver->deactivated.Notify();
    return kResultOk;
  }
  if (flags & 1) {
    ++receiver->errors;
    return kResultOk;
  }
  if (flags != 0 || num_bytes != 1)
    return kResultOk;
  if (*static_cast<const uint8_t*>(data) == 1)
    return kResultPauseReading;
  receiver->in_message = true;
  receiver->entered.Notify();
  receiver->release.WaitForNotificationWithTimeout(absl::Seconds(30));
  receiver->in_message = false;
  return kResultOk;
}

// A resume hands what was kept over on a thread of the driver's: a deactivation from another
// thread while that thread is in the handler is reported only after the handler returns (the
// receiver may be gone once it is reported), and nothing is handed over after it.
TEST_F(LoopbackDriverOrderTest, DeactivationWaitsForTheHandOverAfterAResume) {
  SlowReceiver receiver;
  const auto context = reinterpret_cast<uintptr_t>(&receiver);
  ASSERT_EQ(kDriver.ActivateTransport(b_, context, PauseThenBlock, 0, nullptr), kResultOk);
  Send(a_, 1);
  ASSERT_TRUE(LoopbackDriverReadingPaused(b_));
  Send(a_, 2);
  Send(a_, 3);
  ASSERT_EQ(LoopbackDriverQueuedMessages(b_), 2u);
  ASSERT_EQ(
      kDriver.ActivateTransport(b_, context, PauseThenBlock, kActivateTransportResume, nullptr),
      kResultOk);
  ASSERT_TRUE(receiver.entered.WaitForNotificationWithTimeout(absl::Seconds(30)));
  std::thread deactivator([this] { kDriver.DeactivateTransport(b_, 0, nullptr); });
  // Reported at once were the deactivation not to wait for the handler.
  receiver.deactivated.WaitForNotificationWithTimeout(absl::Milliseconds(500));
  receiver.release.Notify();
  deactivator.join();
  EXPECT_TRUE(receiver.deactivated.HasBeenNotified());
  EXPECT_FALSE(receiver.deactivated_during_message) << "deactivated while a handler ran";
  EXPECT_EQ(LoopbackDriverQueuedMessages(b_), 1u) << "message 3 was handed over after it";
}

// An end kept paused for the stall time fails once; a resume after that is refused and hands
// nothing over: what was kept stays undelivered, as on a broken pipe.
TEST_F(LoopbackDriverOrderTest, AResumeAfterTheStallIsRefused) {
  const auto start = std::chrono::steady_clock::now();
  LoopbackDriverSetClockForTesting(start);
  SlowReceiver receiver;
  const auto context = reinterpret_cast<uintptr_t>(&receiver);
  ASSERT_EQ(kDriver.ActivateTransport(b_, context, PauseThenBlock, 0, nullptr), kResultOk);
  Send(a_, 1);
  Send(a_, 2);
  ASSERT_TRUE(LoopbackDriverReadingPaused(b_));
  LoopbackDriverSetClockForTesting(start + kPeerStallTimeout);
  LoopbackDriverResetClockForTesting();
  EXPECT_EQ(receiver.errors.load(), 1);
  receiver.release.Notify();
  EXPECT_EQ(
      kDriver.ActivateTransport(b_, context, PauseThenBlock, kActivateTransportResume, nullptr),
      kResultFailedPrecondition);
  EXPECT_EQ(kDriver.DeactivateTransport(b_, 0, nullptr), kResultOk);
  EXPECT_FALSE(receiver.entered.HasBeenNotified()) << "message 2 was handed over after the error";
  EXPECT_EQ(receiver.errors.load(), 1);
}

}  // namespace
}  // namespace pexa
