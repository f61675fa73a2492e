#include "ipc/pipes/channel.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "ipc/driver/idle_give_back.h"
#include "ipc/driver/process_commit_for_testing.h"
#include "ipc/node/large_buffer_cache.h"
#include "ipc/pipes/test/channel_test_support.h"

namespace dovi {
namespace {

using test::PumpUntil;
using test::RecordingChannelDelegate;

// Writes `bytes` on an overlapped pipe end as they are.
bool WriteRaw(HANDLE pipe, const std::vector<uint8_t>& bytes) {
  OVERLAPPED overlapped = {};
  overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD written = 0;
  BOOL ok = ::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &overlapped);
  if (ok || ::GetLastError() == ERROR_IO_PENDING)
    ok = ::GetOverlappedResult(pipe, &overlapped, &written, TRUE);
  ::CloseHandle(overlapped.hEvent);
  return ok && written == bytes.size();
}

std::unique_ptr<DoviChannelMessage> TextMessage(const std::string& text,
                                                std::vector<DoviPlatformHandle> handles = {}) {
  auto message = DoviChannelMessage::Create(text.size(), handles.size());
  std::memcpy(message->payload(), text.data(), text.size());
  message->SetHandles(std::move(handles));
  return message;
}

std::string TextOf(const test::RecordedMessage& message) {
  return std::string(message.payload.begin(), message.payload.end());
}

// Two channels of one process joined by a pipe; both deliver on the test's runner.
class DoviPipeChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CreateChannelEndpointPair(&first_end_, &second_end_));
    runner_ = base::MakeRefCounted<base::TestSingleThreadTaskRunner>();
  }
  void TearDown() override {
    for (auto* channel : {&sender_, &receiver_}) {
      if (*channel)
        (*channel)->ShutDown();
    }
    runner_->RunUntilIdle();
  }

  void StartBoth() {
    sender_ = DoviPipeChannel::Create(std::move(first_end_), base::Process(), runner_);
    receiver_ = DoviPipeChannel::Create(std::move(second_end_), base::Process(), runner_);
    ASSERT_TRUE(sender_->Start(&sender_delegate_, false));
    ASSERT_TRUE(receiver_->Start(&receiver_delegate_, false));
  }

  // Starts only the sending side; nothing reads the other end unless the test does.
  void StartSenderOnly() {
    sender_ = DoviPipeChannel::Create(std::move(first_end_), base::Process(), runner_);
    ASSERT_TRUE(sender_->Start(&sender_delegate_, false));
  }

  // Starts afresh (a case of a table) with only the sending side, on the stall clock `clock`.
  void RestartSenderOnly(test::ManualClock& clock) {
    TearDown();
    SetUp();
    sender_delegate_ = RecordingChannelDelegate();
    StartSenderOnly();
    sender_->set_clock_for_testing(clock.Function());
  }

  // Starts only the receiving side; the test writes raw bytes on the other end.
  void StartReceiverOnly() {
    receiver_ = DoviPipeChannel::Create(std::move(second_end_), base::Process(), runner_);
    ASSERT_TRUE(receiver_->Start(&receiver_delegate_, false));
  }

  DoviPlatformHandle first_end_, second_end_;
  base::ScopedRefPtr<base::TestSingleThreadTaskRunner> runner_;
  base::ScopedRefPtr<DoviPipeChannel> sender_, receiver_;
  RecordingChannelDelegate sender_delegate_, receiver_delegate_;
};

TEST_F(DoviPipeChannelTest, MessagesArriveInOrderWithTheirHandles) {
  StartBoth();
  std::vector<DoviPlatformHandle> handles;
  HANDLE section = test::MakeSectionWithText("shared text");
  handles.emplace_back(section);
  ASSERT_EQ(nullptr, sender_->Write(TextMessage("first")));
  ASSERT_EQ(nullptr, sender_->Write(TextMessage("second", std::move(handles))));
  ASSERT_EQ(nullptr, sender_->Write(TextMessage("")));
  ASSERT_TRUE(PumpUntil(*runner_, [&] { return receiver_delegate_.messages.size() == 3; }));
  EXPECT_EQ("first", TextOf(receiver_delegate_.messages[0]));
  EXPECT_EQ("second", TextOf(receiver_delegate_.messages[1]));
  EXPECT_EQ("", TextOf(receiver_delegate_.messages[2]));
  ASSERT_EQ(1u, receiver_delegate_.messages[1].handles.size());
  // In one process the receiver adopts the very handle the sender gave up.
  EXPECT_EQ(section, receiver_delegate_.messages[1].handles[0].get());
  EXPECT_EQ("shared text", test::ReadSectionText(receiver_delegate_.messages[1].handles[0].get()));
  EXPECT_TRUE(receiver_delegate_.errors.empty());
}

TEST_F(DoviPipeChannelTest, LargeMessagesCrossThePipeWhole) {
  StartBoth();
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(nullptr, sender_->Write(TextMessage(big)));
  ASSERT_TRUE(PumpUntil(*runner_, [&] { return receiver_delegate_.messages.size() == 1; }));
  EXPECT_EQ(big, TextOf(receiver_delegate_.messages[0]));
}

// The readers also free what the large-buffer cache keeps once it goes unused: while nothing
// is kept they wait without a deadline, and a buffer given back on another thread while they so
// wait is freed once idle.
TEST_F(DoviPipeChannelTest, ReadersGiveBackIdleCachedBuffers) {
  pexa::LargeBufferCache::Clear();
  const size_t deadlines_before = pexa::IdleGiveBackWaitsWithDeadline();
  StartBoth();
  ASSERT_EQ(nullptr, sender_->Write(TextMessage("ping")));
  ASSERT_EQ(nullptr, receiver_->Write(TextMessage("pong")));
  ASSERT_TRUE(PumpUntil(*runner_, [&] {
    return receiver_delegate_.messages.size() == 1 && sender_delegate_.messages.size() == 1;
  }));
  EXPECT_EQ(pexa::IdleGiveBackWaitsWithDeadline(), deadlines_before);

  pexa::LargeBufferCache::Give(pexa::LargeBufferCache::Take(size_t{1} << 20));
  // A safety net, not a measure: it goes a second after it was given.
  const ULONGLONG deadline = ::GetTickCount64() + 30000;
  while (pexa::LargeBufferCache::KeptBytes() != 0 && ::GetTickCount64() < deadline)
    ::Sleep(20);
  EXPECT_EQ(pexa::LargeBufferCache::KeptBytes(), 0u);
  EXPECT_GT(pexa::IdleGiveBackWaitsWithDeadline(), deadlines_before);
}

TEST_F(DoviPipeChannelTest, PeerClosingIsADisconnection) {
  StartReceiverOnly();
  first_end_.reset();
  ASSERT_TRUE(PumpUntil(*runner_, [&] { return !receiver_delegate_.errors.empty(); }));
  EXPECT_EQ(DoviChannelDelegate::Error::kDisconnected, receiver_delegate_.errors[0]);
}

struct MalformedFrame {
  const char* what;
  std::vector<uint8_t> bytes;
};

std::vector<uint8_t> FrameOf(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes(words.size() * 4);
  size_t at = 0;
  for (uint32_t word : words) {
    std::memcpy(bytes.data() + at, &word, 4);
    at += 4;
  }
  return bytes;
}

TEST_F(DoviPipeChannelTest, MalformedFramesAreReportedOnceAndEndReading) {
  const MalformedFrame frames[] = {
      {"total size below a legacy header", FrameOf({4, 0})},
      {"total size beyond the limit", FrameOf({0x7FFFFFFF, 0})},
      {"header size past the end", FrameOf({16, 0x00010040, 0, 0})},
      {"a slot naming no handle", FrameOf({24, 0x00010018, 1, 0, 0xFFFFFFFF, 0})},
  };
  for (const MalformedFrame& frame : frames) {
    SCOPED_TRACE(frame.what);
    TearDown();
    SetUp();
    receiver_delegate_ = RecordingChannelDelegate();
    StartReceiverOnly();
    ASSERT_TRUE(WriteRaw(first_end_.get(), frame.bytes));
    // A good message after the bad one is never read.
    auto good = TextMessage("after");
    ASSERT_TRUE(WriteRaw(first_end_.get(),
                         std::vector<uint8_t>(good->data(), good->data() + good->size())));
    ASSERT_TRUE(PumpUntil(*runner_, [&] { return !receiver_delegate_.errors.empty(); }));
    ::Sleep(20);
    runner_->RunUntilIdle();
    ASSERT_EQ(1u, receiver_delegate_.errors.size());
    EXPECT_EQ(DoviChannelDelegate::Error::kReceivedMalformedData, receiver_delegate_.errors[0]);
    EXPECT_TRUE(receiver_delegate_.messages.empty());
  }
}

// Random frames (no handle slots in use, so no foreign values are adopted) end in a message
// or in one malformed-data error; the channel never crashes.
TEST_F(DoviPipeChannelTest, FuzzedFramesGetAMessageOrAnErrorWithAFixedSeed) {
  std::mt19937 random(0xD0B1);
  for (int round = 0; round < 40; ++round) {
    TearDown();
    SetUp();
    receiver_delegate_ = RecordingChannelDelegate();
    StartReceiverOnly();
    std::vector<uint8_t> bytes(8 + random() % 56);
    for (uint8_t& byte : bytes)
      byte = static_cast<uint8_t>(random());
    if (round % 2 == 0) {
      const uint32_t size = static_cast<uint32_t>(bytes.size());
      std::memcpy(bytes.data(), &size, 4);
    }
    if (bytes.size() >= 10) {
      bytes[8] = 0;
      bytes[9] = 0;
    }
    ASSERT_TRUE(WriteRaw(first_end_.get(), bytes));
    first_end_.reset();  // A frame cut short ends as a disconnection.
    ASSERT_TRUE(PumpUntil(*runner_, [&] { return !receiver_delegate_.errors.empty(); }));
    EXPECT_LE(receiver_delegate_.messages.size(), 1u);
    EXPECT_EQ(1u, receiver_delegate_.errors.size());
  }
}

TEST_F(DoviPipeChannelTest, ShutDownForgetsTheDelegateAndDropsUndeliveredMessages) {
  StartBoth();
  HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE witness = test::Witness(event);
  std::vector<DoviPlatformHandle> handles;
  handles.emplace_back(event);
  ASSERT_EQ(nullptr, sender_->Write(TextMessage("never seen", std::move(handles))));
  const ULONGLONG deadline = ::GetTickCount64() + 20000;
  while (receiver_->pending_count_for_testing() == 0 && ::GetTickCount64() < deadline)
    ::Sleep(1);
  ASSERT_EQ(1u, receiver_->pending_count_for_testing());
  receiver_->ShutDown();
  EXPECT_EQ(0u, receiver_->pending_count_for_testing());
  // The undelivered message's handle is closed with it.
  EXPECT_FALSE(test::NamesSameObject(reinterpret_cast<uint64_t>(event), witness));
  ::CloseHandle(witness);
  runner_->RunUntilIdle();
  EXPECT_TRUE(receiver_delegate_.messages.empty());
  EXPECT_TRUE(receiver_delegate_.errors.empty());
  EXPECT_EQ(0, receiver_delegate_.destroyed);
  // A shut-down channel hands messages back.
  auto message = TextMessage("late");
  DoviChannelMessage* raw = message.get();
  EXPECT_EQ(raw, receiver_->Write(std::move(message)).get());
}

// A peer that writes faster than the owner takes messages: the reader files messages up to one
// of its bounds (their number, or their bytes) and leaves the rest in the pipe; every message
// still arrives, whole and in order, once the owner takes them.
TEST_F(DoviPipeChannelTest, AReaderFilesNoMoreThanItsBoundsAheadOfDelivery) {
  struct Case {
    const char* bound;
    size_t payload_size;
    size_t filed_at_the_bound;
    size_t beyond;  // more messages than the bound lets in, left in the pipe meanwhile
  } cases[] = {
      {"messages", 100, DoviChannel::kMaxPendingMessages, 50},
      {"bytes", 1 << 20, DoviChannel::kMaxPendingBytes / (1 << 20), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    TearDown();
    SetUp();
    receiver_delegate_ = RecordingChannelDelegate();
    StartReceiverOnly();
    const size_t count = c.filed_at_the_bound + c.beyond;
    std::vector<uint8_t> stream;
    for (size_t i = 0; i < count; ++i) {
      std::string text = std::to_string(i);
      text.resize(c.payload_size, '.');
      auto message = TextMessage(text);
      stream.insert(stream.end(), message->data(), message->data() + message->size());
    }
    OVERLAPPED overlapped = {};
    overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BOOL ok = ::WriteFile(first_end_.get(), stream.data(), static_cast<DWORD>(stream.size()),
                          nullptr, &overlapped);
    ASSERT_TRUE(ok || ::GetLastError() == ERROR_IO_PENDING);
    const ULONGLONG deadline = ::GetTickCount64() + 20000;
    while (receiver_->pending_count_for_testing() < c.filed_at_the_bound &&
           ::GetTickCount64() < deadline) {
      ::Sleep(1);
    }
    // A reader without a bound would go on filing: give it a moment to show itself.
    const ULONGLONG quiet = ::GetTickCount64() + 500;
    while (receiver_->pending_count_for_testing() <= c.filed_at_the_bound &&
           ::GetTickCount64() < quiet) {
      ::Sleep(1);
    }
    EXPECT_EQ(receiver_->pending_count_for_testing(), c.filed_at_the_bound);
    ASSERT_TRUE(PumpUntil(*runner_, [&] { return receiver_delegate_.messages.size() == count; }));
    for (size_t i = 0; i < count; i += 7) {
      std::string text = std::to_string(i);
      text.resize(c.payload_size, '.');
      ASSERT_EQ(TextOf(receiver_delegate_.messages[i]), text) << i;
    }
    EXPECT_EQ(::WaitForSingleObject(overlapped.hEvent, 20000), WAIT_OBJECT_0);
    DWORD written = 0;
    EXPECT_TRUE(::GetOverlappedResult(first_end_.get(), &overlapped, &written, TRUE));
    EXPECT_EQ(written, stream.size());
    ::CloseHandle(overlapped.hEvent);
  }
}

// A message larger than the peer's reader takes is refused and not taken, rather than end the
// channel at the peer; what follows arrives.
TEST_F(DoviPipeChannelTest, AMessageTooLargeForThePeerIsRefusedAndTheChannelCarriesOn) {
  StartBoth();
  const size_t one_too_many = kMaxChannelMessageSize - DoviChannelMessage::kNormalHeaderSize + 1;
  auto too_large = TextMessage(std::string(one_too_many, 'x'));
  DoviChannelMessage* raw = too_large.get();
  EXPECT_EQ(pexa::kResultInvalidArgument, sender_->TryWrite(too_large));
  EXPECT_EQ(raw, too_large.get());
  ASSERT_EQ(nullptr, sender_->Write(TextMessage("after")));
  ASSERT_TRUE(PumpUntil(*runner_, [&] { return !receiver_delegate_.messages.empty(); }));
  EXPECT_EQ("after", TextOf(receiver_delegate_.messages[0]));
  EXPECT_TRUE(receiver_delegate_.errors.empty());
}

constexpr size_t kMiB = size_t{1} << 20;

// Polls `done` until it holds or 20 s pass (a safety net, not a measure).
bool WaitUntil(const std::function<bool()>& done) {
  const ULONGLONG deadline = ::GetTickCount64() + 20000;
  while (!done()) {
    if (::GetTickCount64() > deadline)
      return false;
    ::Sleep(5);
  }
  return true;
}

// Writes messages of `payload_size` bytes until the queue is over its bound in bytes or in
// messages (what the pipe has taken is no longer queued); every one is accepted.
void FillPastTheBound(DoviPipeChannel& channel, size_t payload_size) {
  for (int i = 0; i < 4096; ++i) {
    if (channel.queued_bytes_for_testing() > DoviWriteQueue::kMaxBytes ||
        channel.queued_messages_for_testing() > DoviWriteQueue::kMaxMessages) {
      return;
    }
    ASSERT_EQ(nullptr, channel.Write(TextMessage(std::string(payload_size, 'f')))) << i;
  }
  FAIL() << "the queue never went over its bound";
}

// A peer that never reads: every Write returns at once and is queued, over the bound too, until
// the peer has taken nothing for the stall time while the queue was over its bound (in bytes,
// or in messages); that Write is refused, what was queued is dropped with its handles, the
// delegate hears kDisconnected, and nothing is taken any more.
TEST_F(DoviPipeChannelTest, APeerThatTakesNothingStallsTheQueueAtTheStallTime) {
  struct Case {
    const char* bound;
    size_t payload_size;
  } cases[] = {{"bytes", kMiB}, {"messages", 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    test::ManualClock clock;
    ASSERT_NO_FATAL_FAILURE(RestartSenderOnly(clock));
    // One message the pipe cannot take whole holds the rest in the queue.
    ASSERT_EQ(nullptr, sender_->Write(TextMessage(std::string(kMiB, 'h'))));
    HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE witness = test::Witness(event);
    std::vector<DoviPlatformHandle> handles;
    handles.emplace_back(event);
    ASSERT_EQ(nullptr, sender_->Write(TextMessage("queued with a handle", std::move(handles))));
    ASSERT_NO_FATAL_FAILURE(FillPastTheBound(*sender_, c.payload_size));

    clock.Advance(pexa::kPeerStallTimeout - std::chrono::milliseconds(1));
    const uint64_t queued = sender_->queued_bytes_for_testing();
    ASSERT_EQ(nullptr, sender_->Write(TextMessage("still within the stall time")));
    EXPECT_GT(sender_->queued_bytes_for_testing(), queued);
    runner_->RunUntilIdle();
    EXPECT_TRUE(sender_delegate_.errors.empty());

    clock.Advance(std::chrono::milliseconds(1));
    auto refused = TextMessage("past the stall time");
    DoviChannelMessage* raw = refused.get();
    EXPECT_EQ(raw, sender_->Write(std::move(refused)).get());
    ASSERT_TRUE(PumpUntil(*runner_, [&] { return !sender_delegate_.errors.empty(); }));
    EXPECT_EQ(DoviChannelDelegate::Error::kDisconnected, sender_delegate_.errors[0]);
    // The IO thread has dropped the queue by the time it reports its end.
    ASSERT_TRUE(PumpUntil(*runner_, [&] { return sender_delegate_.destroyed == 1; }));
    EXPECT_EQ(sender_->queued_bytes_for_testing(), 0u);
    EXPECT_FALSE(test::NamesSameObject(reinterpret_cast<uint64_t>(event), witness));
    ::CloseHandle(witness);
    auto late = TextMessage("later");
    raw = late.get();
    EXPECT_EQ(raw, sender_->Write(std::move(late)).get());
  }
}

// With nothing written after it went over its bound, a queue for a peer that never reads still
// fails at the stall time: the IO thread looks then (on the steady clock here; a safety net of
// three times the stall time, not a measure).
TEST_F(DoviPipeChannelTest, AStalledQueueFailsAtTheStallTimeWithNothingWrittenAfter) {
  StartSenderOnly();
  HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE witness = test::Witness(event);
  std::vector<DoviPlatformHandle> handles;
  handles.emplace_back(event);
  ASSERT_EQ(nullptr, sender_->Write(TextMessage(std::string(kMiB, 'h'), std::move(handles))));
  ASSERT_NO_FATAL_FAILURE(FillPastTheBound(*sender_, kMiB));
  ASSERT_TRUE(PumpUntil(
      *runner_, [&] { return !sender_delegate_.errors.empty(); },
      3 * static_cast<DWORD>(pexa::kPeerStallTimeout.count())));
  EXPECT_EQ(DoviChannelDelegate::Error::kDisconnected, sender_delegate_.errors[0]);
  ASSERT_TRUE(PumpUntil(*runner_, [&] { return sender_delegate_.destroyed == 1; }));
  EXPECT_EQ(sender_->queued_bytes_for_testing(), 0u);
  EXPECT_FALSE(test::NamesSameObject(reinterpret_cast<uint64_t>(event), witness));
  ::CloseHandle(witness);
  auto late = TextMessage("later");
  DoviChannelMessage* raw = late.get();
  EXPECT_EQ(raw, sender_->Write(std::move(late)).get());
}

// Reads (and drops) `size` bytes from the raw end `pipe`.
bool DrainRaw(HANDLE pipe, size_t size) {
  std::vector<uint8_t> buffer(64 * 1024);
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool ok = true;
  while (ok && size > 0) {
    OVERLAPPED overlapped = {};
    overlapped.hEvent = event;
    DWORD read = 0;
    const DWORD chunk = static_cast<DWORD>(std::min(size, buffer.size()));
    BOOL done = ::ReadFile(pipe, buffer.data(), chunk, nullptr, &overlapped);
    if (!done && ::GetLastError() == ERROR_IO_PENDING)
      done = ::GetOverlappedResult(pipe, &overlapped, &read, TRUE);
    else if (done)
      done = ::GetOverlappedResult(pipe, &overlapped, &read, FALSE);
    ok = done && read > 0;
    size -= ok ? read : 0;
  }
  ::CloseHandle(event);
  return ok;
}

// Each time the queue goes back under its bound the stall clock starts again, so a queue over
// its bound for the stall time in all, but never that long without a break, fails nothing.
TEST_F(DoviPipeChannelTest, GoingBackUnderTheBoundStartsTheStallClockAgain) {
  test::ManualClock clock;
  StartSenderOnly();
  sender_->set_clock_for_testing(clock.Function());
  ASSERT_NO_FATAL_FAILURE(FillPastTheBound(*sender_, kMiB));
  clock.Advance(pexa::kPeerStallTimeout - std::chrono::seconds(1));
  // The peer reads a few messages: the queue goes under its bound, then over it again.
  ASSERT_TRUE(DrainRaw(second_end_.get(), 3 * kMiB));
  ASSERT_TRUE(
      WaitUntil([&] { return sender_->queued_bytes_for_testing() <= DoviWriteQueue::kMaxBytes; }));
  ASSERT_NO_FATAL_FAILURE(FillPastTheBound(*sender_, kMiB));
  clock.Advance(std::chrono::seconds(2));
  EXPECT_EQ(nullptr, sender_->Write(TextMessage("over the bound for 11 s in all")));
  runner_->RunUntilIdle();
  EXPECT_TRUE(sender_delegate_.errors.empty());
  // Without a break for the stall time it fails.
  clock.Advance(pexa::kPeerStallTimeout);
  EXPECT_NE(nullptr, sender_->Write(TextMessage("over the bound for 10 s on end")));
}

std::unique_ptr<DoviChannelMessage> NumberedMessage(uint32_t index, size_t size,
                                                    std::vector<DoviPlatformHandle> handles = {}) {
  const std::vector<uint8_t> payload = test::NumberedPayload(index, size);
  auto message = DoviChannelMessage::Create(payload.size(), handles.size());
  std::memcpy(message->payload(), payload.data(), payload.size());
  message->SetHandles(std::move(handles));
  return message;
}

// A peer that keeps taking keeps its channel, however slowly it takes and however long the
// queue stays over its bound: here it takes one message every 9 s (on the queue's clock) for
// 36 s while the queue never goes under its bound. Only once it has taken nothing for the stall
// time does the channel end. Each message is a little larger than the pipe's buffer (64 KiB), so
// each one the peer takes completes exactly one write, which the test waits for before the
// clock moves on.
TEST_F(DoviPipeChannelTest, APeerThatKeepsTakingKeepsItsChannelWhileTheQueueStaysOverItsBound) {
  constexpr size_t kPayload = 64 * 1024;
  constexpr size_t kFrame = kPayload + DoviChannelMessage::kNormalHeaderSize;
  constexpr size_t kCount = DoviWriteQueue::kMaxBytes / kPayload + 64;
  test::ManualClock clock;
  StartSenderOnly();
  sender_->set_clock_for_testing(clock.Function());
  for (size_t i = 0; i < kCount; ++i)
    ASSERT_EQ(nullptr, sender_->Write(TextMessage(std::string(kPayload, 'm')))) << i;
  size_t queued = sender_->queued_messages_for_testing();
  ASSERT_GT(sender_->queued_bytes_for_testing(), DoviWriteQueue::kMaxBytes);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    clock.Advance(pexa::kPeerStallTimeout - std::chrono::seconds(1));
    ASSERT_TRUE(DrainRaw(second_end_.get(), kFrame));
    // The write the pipe took is off the queue.
    ASSERT_TRUE(WaitUntil([&] { return sender_->queued_messages_for_testing() < queued; }));
    queued = sender_->queued_messages_for_testing();
    ASSERT_GT(sender_->queued_bytes_for_testing(), DoviWriteQueue::kMaxBytes);
    ASSERT_EQ(nullptr, sender_->Write(TextMessage(std::string(16, 's'))));
    ++queued;
    runner_->RunUntilIdle();
    ASSERT_TRUE(sender_delegate_.errors.empty());
  }
  // The peer takes nothing more.
  clock.Advance(pexa::kPeerStallTimeout - std::chrono::milliseconds(1));
  ASSERT_EQ(nullptr, sender_->Write(TextMessage("within the stall time")));
  clock.Advance(std::chrono::milliseconds(1));
  auto refused = TextMessage("past the stall time");
  EXPECT_EQ(pexa::kResultFailedPrecondition, sender_->TryWrite(refused));
  EXPECT_NE(nullptr, refused);
  ASSERT_TRUE(PumpUntil(*runner_, [&] { return !sender_delegate_.errors.empty(); }));
  EXPECT_EQ(DoviChannelDelegate::Error::kDisconnected, sender_delegate_.errors[0]);
}

// The same for a peer that reads one large message slowly, 1 MiB every 9 s: a message goes out
// in pieces, and each piece taken counts.
TEST_F(DoviPipeChannelTest, APeerReadingOneLargeMessageSlowlyKeepsItsChannel) {
  constexpr size_t kLargestPayload = kMaxChannelMessageSize - DoviChannelMessage::kNormalHeaderSize;
  static_assert(DoviPipeChannel::kMaxWritePiece == kMiB);
  test::ManualClock clock;
  StartSenderOnly();
  sender_->set_clock_for_testing(clock.Function());
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(nullptr, sender_->Write(TextMessage(std::string(kLargestPayload, 'L'))));
  ASSERT_GT(sender_->queued_bytes_for_testing(), DoviWriteQueue::kMaxBytes);
  // A byte past each piece returns only once the next piece is written, so the channel has
  // seen the piece before taken by then.
  ASSERT_TRUE(DrainRaw(second_end_.get(), 1));
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    clock.Advance(pexa::kPeerStallTimeout - std::chrono::seconds(1));
    ASSERT_TRUE(DrainRaw(second_end_.get(), kMiB));
    ASSERT_EQ(nullptr, sender_->Write(TextMessage("taken")));
    runner_->RunUntilIdle();
    ASSERT_TRUE(sender_delegate_.errors.empty());
  }
  ASSERT_GT(sender_->queued_bytes_for_testing(), DoviWriteQueue::kMaxBytes);
  // The peer takes nothing more.
  clock.Advance(pexa::kPeerStallTimeout);
  auto refused = TextMessage("past the stall time");
  EXPECT_EQ(pexa::kResultFailedPrecondition, sender_->TryWrite(refused));
  ASSERT_TRUE(PumpUntil(*runner_, [&] { return !sender_delegate_.errors.empty(); }));
  EXPECT_EQ(DoviChannelDelegate::Error::kDisconnected, sender_delegate_.errors[0]);
}

// Reads a channel's frames from the raw end `pipe`, in large reads.
class RawFrameReader {
 public:
  explicit RawFrameReader(HANDLE pipe)
      : pipe_(pipe), event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~RawFrameReader() { ::CloseHandle(event_); }

  // The next frame, whole; false when the pipe fails or the frame's size is not one a channel
  // writes.
  bool Next(std::vector<uint8_t>* frame) {
    if (!Fill(4))
      return false;
    uint32_t size;
    std::memcpy(&size, buffer_.data() + start_, sizeof(size));
    if (size < DoviChannelMessage::kNormalHeaderSize || size > kMaxChannelMessageSize ||
        !Fill(size)) {
      return false;
    }
    frame->assign(buffer_.begin() + start_, buffer_.begin() + start_ + size);
    start_ += size;
    return true;
  }

 private:
  bool Fill(size_t size) {
    constexpr size_t kChunk = size_t{1} << 20;
    while (buffer_.size() - start_ < size) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + start_);
      start_ = 0;
      const size_t old = buffer_.size();
      buffer_.resize(old + kChunk);
      OVERLAPPED overlapped = {};
      overlapped.hEvent = event_;
      DWORD read = 0;
      BOOL done = ::ReadFile(pipe_, buffer_.data() + old, kChunk, nullptr, &overlapped);
      if (done || ::GetLastError() == ERROR_IO_PENDING)
        done = ::GetOverlappedResult(pipe_, &overlapped, &read, TRUE);
      buffer_.resize(old + (done ? read : 0));
      if (!done || read == 0)
        return false;
    }
    return true;
  }

  HANDLE pipe_;
  HANDLE event_;
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;
};

// The number of numbered message `frame` (test::NumberedPayload), or -1 when its payload is
// not whole.
int64_t NumberOfFrame(const std::vector<uint8_t>& frame) {
  uint16_t header_size;
  std::memcpy(&header_size, frame.data() + 4, sizeof(header_size));
  uint32_t index;
  if (header_size + sizeof(index) > frame.size())
    return -1;
  std::memcpy(&index, frame.data() + header_size, sizeof(index));
  for (size_t i = header_size + sizeof(index); i < frame.size(); ++i) {
    if (frame[i] != static_cast<uint8_t>(index))
      return -1;
  }
  return index;
}

// What a channel holds for its peer has a cap: 256 MiB (sixteen of the largest messages) and
// 65,536 messages. A queue filled exactly to either takes every message up to it; the write
// past it is refused as resource exhausted and not taken (it stays with the caller, its handle
// this process's), nothing queued is dropped, and the channel carries on: once the peer has
// taken one message, the same write is taken, and everything arrives in order. The stall clock
// stands still: only the cap is at work.
TEST_F(DoviPipeChannelTest, AWritePastTheCapIsNotTakenAndTheChannelCarriesOn) {
  constexpr size_t kLargestPayload = kMaxChannelMessageSize - DoviChannelMessage::kNormalHeaderSize;
  struct Case {
    const char* cap;
    size_t first_size;  // The first message, which the pipe cannot take whole.
    size_t size;
    size_t fits;
  } cases[] = {
      {"bytes", kLargestPayload, kLargestPayload,
       DoviWriteQueue::kCapBytes / kMaxChannelMessageSize},
      {"messages", kMiB, 4, DoviWriteQueue::kCapMessages},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap);
    test::ManualClock clock;
    ASSERT_NO_FATAL_FAILURE(RestartSenderOnly(clock));
    const size_t commit_before = pexa::ProcessCommittedBytes();
    for (uint32_t i = 0; i < c.fits; ++i) {
      auto message = NumberedMessage(i, i == 0 ? c.first_size : c.size);
      ASSERT_EQ(pexa::kResultOk, sender_->TryWrite(message)) << i;
    }
    EXPECT_EQ(c.fits, sender_->queued_messages_for_testing());
    const uint64_t bytes = sender_->queued_bytes_for_testing();
    EXPECT_LE(bytes, DoviWriteQueue::kCapBytes);

    HANDLE section = test::MakeSectionWithText("refused, then taken");
    HANDLE witness = test::Witness(section);
    std::vector<DoviPlatformHandle> handles;
    handles.emplace_back(section);
    const uint32_t last_number = static_cast<uint32_t>(c.fits);
    auto last = NumberedMessage(last_number, 8, std::move(handles));
    DoviChannelMessage* raw = last.get();
    EXPECT_EQ(pexa::kResultResourceExhausted, sender_->TryWrite(last));
    ASSERT_EQ(raw, last.get());
    std::vector<DoviHandleInTransit> kept = last->TakeHandles();
    ASSERT_EQ(1u, kept.size());
    EXPECT_FALSE(kept[0].has_remote_handle());
    EXPECT_TRUE(
        test::NamesSameObject(reinterpret_cast<uint64_t>(kept[0].local_handle().get()), witness));
    last->SetHandles(std::move(kept));
    EXPECT_EQ(c.fits, sender_->queued_messages_for_testing());
    EXPECT_EQ(bytes, sender_->queued_bytes_for_testing());
    // All a peer that never reads costs its sender.
    EXPECT_LT(pexa::ProcessCommittedBytes() - commit_before, size_t{1} << 30);
    runner_->RunUntilIdle();
    EXPECT_TRUE(sender_delegate_.errors.empty());

    // The peer takes the first message; then the write is taken.
    RawFrameReader reader(second_end_.get());
    std::vector<uint8_t> frame;
    ASSERT_TRUE(reader.Next(&frame));
    ASSERT_EQ(0, NumberOfFrame(frame));
    pexa::Result result = pexa::kResultResourceExhausted;
    ASSERT_TRUE(WaitUntil([&] {
      result = sender_->TryWrite(last);
      return result != pexa::kResultResourceExhausted;
    }));
    EXPECT_EQ(pexa::kResultOk, result);
    // Everything arrives, in order, the last with its handle.
    for (uint32_t i = 1; i <= last_number; ++i) {
      ASSERT_TRUE(reader.Next(&frame)) << i;
      ASSERT_EQ(i, NumberOfFrame(frame));
    }
    uint16_t handle_count;
    std::memcpy(&handle_count, frame.data() + 8, sizeof(handle_count));
    ASSERT_EQ(1u, handle_count);
    uint32_t slot;
    std::memcpy(&slot, frame.data() + 16, sizeof(slot));
    EXPECT_TRUE(test::NamesSameObject(slot, witness));
    ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(slot)));
    ::CloseHandle(witness);
    runner_->RunUntilIdle();
    EXPECT_TRUE(sender_delegate_.errors.empty());
    // Before the clock goes.
    sender_->ShutDown();
  }
}

// The counter-test of the bound: a burst well past it (in bytes with the largest messages a
// channel carries, and in messages) to a peer that keeps reading is accepted at once and arrives
// whole and in order. The sender's stall clock stands still, so that a loaded machine, however
// slowly it moves the bytes, never makes the reading peer look stalled.
TEST_F(DoviPipeChannelTest, ABurstPastTheBoundToAPeerThatReadsArrivesWhole) {
  test::ManualClock clock;
  StartBoth();
  sender_->set_clock_for_testing(clock.Function());
  constexpr size_t kLargestPayload = kMaxChannelMessageSize - DoviChannelMessage::kNormalHeaderSize;
  constexpr size_t kLarge = 5;
  constexpr size_t kSmall = DoviWriteQueue::kMaxMessages + 500;
  static_assert(kLarge * kLargestPayload > DoviWriteQueue::kMaxBytes);
  for (size_t i = 0; i < kLarge; ++i) {
    std::string text(kLargestPayload, static_cast<char>('A' + i));
    ASSERT_EQ(nullptr, sender_->Write(TextMessage(text))) << i;
  }
  for (size_t i = 0; i < kSmall; ++i)
    ASSERT_EQ(nullptr, sender_->Write(TextMessage(std::to_string(i)))) << i;
  ASSERT_TRUE(PumpUntil(
      *runner_, [&] { return receiver_delegate_.messages.size() == kLarge + kSmall; }, 120000));
  for (size_t i = 0; i < kLarge; ++i) {
    const std::vector<uint8_t>& payload = receiver_delegate_.messages[i].payload;
    ASSERT_EQ(payload.size(), kLargestPayload) << i;
    EXPECT_EQ(payload.front(), 'A' + i);
    EXPECT_EQ(payload.back(), 'A' + i);
  }
  for (size_t i = 0; i < kSmall; ++i)
    ASSERT_EQ(TextOf(receiver_delegate_.messages[kLarge + i]), std::to_string(i)) << i;
  EXPECT_TRUE(sender_delegate_.errors.empty());
  EXPECT_TRUE(receiver_delegate_.errors.empty());
  // The last write is taken off the queue once it has completed.
  EXPECT_TRUE(WaitUntil([&] { return sender_->queued_bytes_for_testing() == 0; }));
}

// Shutting down with messages still queued for a peer that does not read drops them, handles
// closed; Write then hands messages back.
TEST_F(DoviPipeChannelTest, ShutDownDropsWhatIsQueuedWithItsHandles) {
  StartSenderOnly();
  ASSERT_EQ(nullptr, sender_->Write(TextMessage(std::string(kMiB, 'h'))));
  HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE witness = test::Witness(event);
  std::vector<DoviPlatformHandle> handles;
  handles.emplace_back(event);
  ASSERT_EQ(nullptr, sender_->Write(TextMessage("never written", std::move(handles))));
  EXPECT_GT(sender_->queued_messages_for_testing(), 0u);
  sender_->ShutDown();
  EXPECT_EQ(sender_->queued_messages_for_testing(), 0u);
  EXPECT_FALSE(test::NamesSameObject(reinterpret_cast<uint64_t>(event), witness));
  ::CloseHandle(witness);
  auto late = TextMessage("late");
  DoviChannelMessage* raw = late.get();
  EXPECT_EQ(raw, sender_->Write(std::move(late)).get());
}

// Records what arrives and pauses its channel's reading, as a transport's handler may, after
// each message whose text is listed (or after every message).
class PausingDelegate : public RecordingChannelDelegate {
 public:
  void OnMessage(const void* payload, size_t payload_size, std::vector<DoviPlatformHandle> handles,
                 DoviRef<DoviObject> envelope) override {
    const uint64_t resumes_seen = channel->reading_resumes();
    RecordingChannelDelegate::OnMessage(payload, payload_size, std::move(handles),
                                        std::move(envelope));
    const std::string text = TextOf(messages.back());
    if (pause_on_every || std::find(pause_on.begin(), pause_on.end(), text) != pause_on.end()) {
      channel->PauseReading(resumes_seen);
    }
  }

  DoviPipeChannel* channel = nullptr;
  std::vector<std::string> pause_on;
  bool pause_on_every = false;
};

// The texts `delegate` got, in order.
std::vector<std::string> TextsOf(const RecordingChannelDelegate& delegate) {
  std::vector<std::string> texts;
  for (const test::RecordedMessage& message : delegate.messages)
    texts.push_back(TextOf(message));
  return texts;
}

// Waits (20 s at most) until `channel` has filed `count` messages.
bool WaitForFiled(DoviPipeChannel& channel, size_t count) {
  const ULONGLONG deadline = ::GetTickCount64() + 20000;
  while (channel.pending_count_for_testing() < count && ::GetTickCount64() < deadline)
    ::Sleep(1);
  return channel.pending_count_for_testing() == count;
}

// However reading ends (the peer gone, a malformed frame, a write to a peer gone), the owner
// hears of it after every message read before it, also when one of them pauses reading, before
// or after the end was read: then once reading resumes, after what the pause held.
TEST_F(DoviPipeChannelTest, TheEndOfReadingComesAfterWhatWasReadBeforeItAlsoWhenPaused) {
  struct Case {
    const char* end;
    bool paused_before_the_end;
    bool malformed;
    bool write_after;
    DoviChannelDelegate::Error error;
  } cases[] = {
      {"the peer goes", false, false, false, DoviChannelDelegate::Error::kDisconnected},
      {"the peer goes while paused", true, false, false, DoviChannelDelegate::Error::kDisconnected},
      {"the peer goes while paused, then a write", true, false, true,
       DoviChannelDelegate::Error::kDisconnected},
      {"a malformed frame", false, true, false, DoviChannelDelegate::Error::kReceivedMalformedData},
      {"a malformed frame while paused", true, true, false,
       DoviChannelDelegate::Error::kReceivedMalformedData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    TearDown();
    SetUp();
    PausingDelegate delegate;
    delegate.pause_on = {"pause"};
    receiver_ = DoviPipeChannel::Create(std::move(second_end_), base::Process(), runner_);
    delegate.channel = receiver_.get();
    ASSERT_TRUE(receiver_->Start(&delegate, false));
    HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE witness = test::Witness(event);
    std::vector<DoviPlatformHandle> handles;
    handles.emplace_back(event);
    std::vector<std::unique_ptr<DoviChannelMessage>> sent;
    sent.push_back(TextMessage("pause"));
    sent.push_back(TextMessage("held", std::move(handles)));
    for (auto& message : sent) {
      ASSERT_TRUE(
          WriteRaw(first_end_.get(),
                   std::vector<uint8_t>(message->data(), message->data() + message->size())));
      // The handle the frame names is the receiver's now (one process here).
      for (DoviHandleInTransit& handle : message->TakeHandles())
        handle.ReleaseToReceiver();
    }
    ASSERT_TRUE(WaitForFiled(*receiver_, 2));
    if (c.paused_before_the_end)
      runner_->RunUntilIdle();
    const size_t queued_before = runner_->pending();
    if (c.malformed)
      ASSERT_TRUE(WriteRaw(first_end_.get(), FrameOf({4, 0})));
    else
      first_end_.reset();
    if (c.write_after)
      receiver_->Write(TextMessage("to no one"));
    // A reader that reported its end at once shows it within this moment (nothing below
    // depends on it).
    const ULONGLONG quiet = ::GetTickCount64() + 300;
    while (runner_->pending() == queued_before && ::GetTickCount64() < quiet)
      ::Sleep(1);
    runner_->RunUntilIdle();
    EXPECT_EQ(std::vector<std::string>{"pause"}, TextsOf(delegate));
    EXPECT_TRUE(delegate.errors.empty());
    EXPECT_EQ(1u, receiver_->pending_count_for_testing());

    EXPECT_TRUE(receiver_->ResumeReading());
    ASSERT_TRUE(PumpUntil(*runner_, [&] { return delegate.destroyed == 1; }));
    EXPECT_EQ(std::vector<DoviChannelDelegate::Error>{c.error}, delegate.errors);
    EXPECT_EQ((std::vector<std::string>{"pause", "held"}), TextsOf(delegate));
    if (delegate.messages.size() == 2 && delegate.messages[1].handles.size() == 1) {
      EXPECT_TRUE(test::NamesSameObject(
          reinterpret_cast<uint64_t>(delegate.messages[1].handles[0].get()), witness));
    } else {
      ADD_FAILURE() << "the held message did not arrive with its handle";
    }
    ::CloseHandle(witness);
    receiver_->ShutDown();
    receiver_ = nullptr;
  }
}

// Reading paused while the peer reads nothing the channel writes: the write queue's stall ends
// the channel (the Write at the stall time is refused), and the owner hears of it after what the
// pause holds, once it resumes.
TEST_F(DoviPipeChannelTest, AQueueStallWhileReadingIsPausedIsReportedAfterWhatThePauseHolds) {
  // Held by the channel too, which may read it as it ends.
  auto clock = std::make_shared<test::ManualClock>();
  PausingDelegate delegate;
  delegate.pause_on = {"pause"};
  receiver_ = DoviPipeChannel::Create(std::move(second_end_), base::Process(), runner_);
  delegate.channel = receiver_.get();
  receiver_->set_clock_for_testing([clock, now = clock->Function()] { return now(); });
  ASSERT_TRUE(receiver_->Start(&delegate, false));
  for (const char* text : {"pause", "held"}) {
    auto message = TextMessage(text);
    ASSERT_TRUE(WriteRaw(first_end_.get(),
                         std::vector<uint8_t>(message->data(), message->data() + message->size())));
  }
  ASSERT_TRUE(WaitForFiled(*receiver_, 2));
  // One message the pipe cannot take whole holds the rest in the queue.
  ASSERT_EQ(nullptr, receiver_->Write(TextMessage(std::string(kMiB, 'h'))));
  ASSERT_NO_FATAL_FAILURE(FillPastTheBound(*receiver_, kMiB));
  // Reading pauses later than the queue went over its bound: it is far from its own stall.
  clock->Advance(pexa::kPeerStallTimeout - std::chrono::seconds(1));
  runner_->RunUntilIdle();
  ASSERT_EQ(std::vector<std::string>{"pause"}, TextsOf(delegate));

  clock->Advance(std::chrono::seconds(1));
  auto refused = TextMessage("past the stall time");
  DoviChannelMessage* raw = refused.get();
  EXPECT_EQ(raw, receiver_->Write(std::move(refused)).get());
  // A channel that reported its end at once shows it within this moment (nothing below depends
  // on it).
  const ULONGLONG quiet = ::GetTickCount64() + 300;
  while (runner_->pending() == 0 && ::GetTickCount64() < quiet)
    ::Sleep(1);
  runner_->RunUntilIdle();
  EXPECT_TRUE(delegate.errors.empty());

  EXPECT_TRUE(receiver_->ResumeReading());
  ASSERT_TRUE(PumpUntil(*runner_, [&] { return delegate.destroyed == 1; }));
  EXPECT_EQ((std::vector<std::string>{"pause", "held"}), TextsOf(delegate));
  EXPECT_EQ(std::vector<DoviChannelDelegate::Error>{DoviChannelDelegate::Error::kDisconnected},
            delegate.errors);
  EXPECT_EQ(receiver_->queued_bytes_for_testing(), 0u);
  receiver_->ShutDown();
}

// A handler that pauses on every message and is resumed after each: the runner never holds more
// deliveries than there are messages to deliver, and every message arrives once, in order.
TEST_F(DoviPipeChannelTest, ResumingAfterEveryMessageQueuesOneDeliveryPerMessageHeld) {
  constexpr size_t kCount = 64;
  PausingDelegate delegate;
  delegate.pause_on_every = true;
  receiver_ = DoviPipeChannel::Create(std::move(second_end_), base::Process(), runner_);
  delegate.channel = receiver_.get();
  ASSERT_TRUE(receiver_->Start(&delegate, false));
  std::vector<std::string> sent;
  for (size_t i = 0; i < kCount; ++i) {
    sent.push_back("m" + std::to_string(i));
    auto message = TextMessage(sent.back());
    ASSERT_TRUE(WriteRaw(first_end_.get(),
                         std::vector<uint8_t>(message->data(), message->data() + message->size())));
  }
  ASSERT_TRUE(WaitForFiled(*receiver_, kCount));
  // The most deliveries queued beyond the messages held, at any step.
  size_t most_beyond = 0;
  base::TestSingleThreadTaskRunner::Posted next;
  while (delegate.messages.size() < kCount && runner_->TakeNext(&next)) {
    std::move(next.task).Run();
    EXPECT_TRUE(receiver_->ResumeReading());
    const size_t queued = runner_->pending();
    const size_t held = receiver_->pending_count_for_testing();
    most_beyond = std::max(most_beyond, queued > held ? queued - held : 0);
  }
  EXPECT_EQ(sent, TextsOf(delegate));
  EXPECT_EQ(0u, most_beyond);
  EXPECT_TRUE(delegate.errors.empty());
}

// A resume that comes just as a pause reaches the stall time, from another thread: either the
// resume is refused and the channel ends, or it is answered true and the channel goes on,
// delivering what was held and writing; never a resume answered true on a channel that ends.
TEST_F(DoviPipeChannelTest, AResumeAsThePauseStallsEitherWinsOrIsRefused) {
  struct Shared {
    test::ManualClock clock;
    std::atomic<int> resumed{-1};  // -1 not yet, -2 under way, then 1 (true) or 0 (false)
  };
  // Held by the clock too, which the IO thread may read as it ends.
  auto shared = std::make_shared<Shared>();
  const DWORD test_thread = ::GetCurrentThreadId();
  const auto now = shared->clock.Function();
  const auto start = now();
  PausingDelegate delegate;
  delegate.pause_on = {"pause"};
  sender_ = DoviPipeChannel::Create(std::move(first_end_), base::Process(), runner_);
  receiver_ = DoviPipeChannel::Create(std::move(second_end_), base::Process(), runner_);
  delegate.channel = receiver_.get();
  DoviPipeChannel* receiver = receiver_.get();
  // The first time the receiver's IO thread reads the clock at the stall time, reading is
  // resumed first, as an owner's thread may at that very moment.
  receiver_->set_clock_for_testing([=] {
    const auto time = now();
    if (::GetCurrentThreadId() != test_thread && time - start >= pexa::kPeerStallTimeout) {
      int expected = -1;
      if (shared->resumed.compare_exchange_strong(expected, -2))
        shared->resumed = receiver->ResumeReading() ? 1 : 0;
    }
    return time;
  });
  ASSERT_TRUE(sender_->Start(&sender_delegate_, false));
  ASSERT_TRUE(receiver_->Start(&delegate, false));
  ASSERT_EQ(nullptr, sender_->Write(TextMessage("pause")));
  ASSERT_EQ(nullptr, sender_->Write(TextMessage("held")));
  ASSERT_TRUE(WaitForFiled(*receiver_, 2));
  runner_->RunUntilIdle();
  ASSERT_EQ(std::vector<std::string>{"pause"}, TextsOf(delegate));

  shared->clock.Advance(pexa::kPeerStallTimeout);
  // Wakes the receiver's IO thread, which looks at the pause before it writes.
  ASSERT_EQ(nullptr, receiver_->Write(TextMessage("wake")));
  ASSERT_TRUE(PumpUntil(*runner_, [&] {
    return shared->resumed >= 0 &&
           (!delegate.errors.empty() ||
            (delegate.messages.size() == 2 && sender_delegate_.messages.size() == 1));
  }));
  if (shared->resumed == 1) {
    ASSERT_TRUE(delegate.errors.empty());
    // Reading goes on, and so does writing.
    ASSERT_EQ(nullptr, sender_->Write(TextMessage("after")));
    ASSERT_TRUE(PumpUntil(*runner_, [&] { return delegate.messages.size() == 3; }));
    EXPECT_EQ((std::vector<std::string>{"pause", "held", "after"}), TextsOf(delegate));
    EXPECT_EQ(std::vector<std::string>{"wake"}, TextsOf(sender_delegate_));
    EXPECT_TRUE(delegate.errors.empty());
  } else {
    EXPECT_EQ(std::vector<DoviChannelDelegate::Error>{DoviChannelDelegate::Error::kDisconnected},
              delegate.errors);
    EXPECT_EQ(std::vector<std::string>{"pause"}, TextsOf(delegate));
  }
  receiver_->ShutDown();
}

TEST_F(DoviPipeChannelTest, KeptDelegateHearsOfTheEndOnly) {
  receiver_ = DoviPipeChannel::Create(std::move(second_end_), base::Process(), runner_);
  ASSERT_TRUE(receiver_->Start(&receiver_delegate_, /*keep_delegate=*/true));
  receiver_->ShutDown();
  ASSERT_TRUE(PumpUntil(*runner_, [&] { return receiver_delegate_.destroyed == 1; }));
  EXPECT_TRUE(receiver_delegate_.errors.empty());
}

}  // namespace
}  // namespace dovi
