#include "ipc/driver/shared_memory_driver.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"

#include "ipc/driver/idle_give_back.h"
#include "ipc/driver/peer_backlog.h"
#include "ipc/node/large_buffer_cache.h"

namespace pexa {
namespace {

const DriverTable& Smd() {
  return SharedMemoryDriver();
}

// True once no more driver handles are open than `baseline`. Ends closed by an earlier test's
// reader thread may still be going, so the count may settle a moment later or fall below.
bool NoHandlesLeakedSince(size_t baseline) {
  for (int i = 0; i < 500 && SharedMemoryDriverLiveHandles() > baseline; ++i)
    ::Sleep(10);
  return SharedMemoryDriverLiveHandles() <= baseline;
}

// What the driver reported to one activated end.
struct DriverActivityRecorder {
  absl::Mutex mutex;
  std::vector<std::string> messages;
  std::vector<std::vector<DriverHandle>> handles;
  int errors = 0;
  bool deactivated = false;
  // Calls of any kind after the deactivation was reported: the driver must make none.
  int after_deactivation = 0;
  Result answer = kResultOk;
  // When set, this transport end is deactivated from inside the handler of its first message.
  DriverHandle deactivate_on_first_message = 0;
  // When set, this transport end is resumed from inside the handler of every message.
  DriverHandle resume_inside = 0;
  Result self_deactivation = kResultUnknown;

  static Result Handler(uintptr_t context, const void* data, size_t num_bytes,
                        const DriverHandle* handles, size_t num_handles, uint32_t flags,
                        const void*) {
    auto* r = reinterpret_cast<DriverActivityRecorder*>(context);
    DriverHandle to_deactivate = 0;
    DriverHandle to_resume = 0;
    Result result = kResultOk;
    {
      absl::MutexLock lock(&r->mutex);
      if (r->deactivated)
        ++r->after_deactivation;
      if (flags & 2) {
        r->deactivated = true;
      } else if (flags & 1) {
        ++r->errors;
      } else {
        r->messages.emplace_back(static_cast<const char*>(data), num_bytes);
        r->handles.emplace_back(handles, handles + num_handles);
        result = r->answer;
        if (r->messages.size() == 1)
          to_deactivate = r->deactivate_on_first_message;
        to_resume = r->resume_inside;
      }
    }
    if (to_resume != 0) {
      EXPECT_EQ(
          Smd().ActivateTransport(to_resume, context, &Handler, kActivateTransportResume, nullptr),
          kResultOk);
    }
    if (to_deactivate != 0) {
      const Result deactivation = Smd().DeactivateTransport(to_deactivate, 0, nullptr);
      absl::MutexLock lock(&r->mutex);
      r->self_deactivation = deactivation;
    }
    return result;
  }

  // Waits until `done` holds (under the lock); false after ten seconds.
  template <typename F>
  bool WaitFor(F done) {
    absl::MutexLock lock(&mutex);
    return mutex.AwaitWithTimeout(absl::Condition(&done), absl::Seconds(10));
  }
};

// Waits (ten seconds at most) until `end` has stopped reading: a handler's pause takes effect
// only after the handler has returned, so a test that sees the message has not yet seen it.
bool WaitUntilReadingPaused(DriverHandle end) {
  for (int waited = 0; waited < 10000; ++waited) {
    if (SharedMemoryDriverReadingPaused(end))
      return true;
    ::Sleep(1);
  }
  return SharedMemoryDriverReadingPaused(end);
}

// Counts what reaches an activated end without keeping it, and digests its bytes in order.
struct DeliveryCounter {
  absl::Mutex mutex;
  size_t messages = 0;
  size_t bytes = 0;
  uint64_t digest = kDigestStart;
  int errors = 0;

  static constexpr uint64_t kDigestStart = 14695981039346656037ull;
  // Eight bytes at a step; what a message's length leaves over counts byte by byte.
  static uint64_t Add(uint64_t digest, const void* data, size_t num_bytes) {
    const auto* p = static_cast<const uint8_t*>(data);
    size_t i = 0;
    for (; i + 8 <= num_bytes; i += 8) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      digest = (digest ^ word) * 1099511628211ull;
    }
    for (; i < num_bytes; ++i)
      digest = (digest ^ p[i]) * 1099511628211ull;
    return digest ^ num_bytes;
  }
  // The digest of `count` messages `message`.
  static uint64_t Digest(const std::string& message, size_t count) {
    uint64_t digest = kDigestStart;
    for (size_t i = 0; i < count; ++i)
      digest = Add(digest, message.data(), message.size());
    return digest;
  }

  static Result Handler(uintptr_t context, const void* data, size_t num_bytes, const DriverHandle*,
                        size_t, uint32_t flags, const void*) {
    auto* c = reinterpret_cast<DeliveryCounter*>(context);
    absl::MutexLock lock(&c->mutex);
    if (flags & 1) {
      ++c->errors;
    } else if (!(flags & 2)) {
      ++c->messages;
      c->bytes += num_bytes;
      c->digest = Add(c->digest, data, num_bytes);
    }
    return kResultOk;
  }
};

class SharedMemoryDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    live_before_ = SharedMemoryDriverLiveHandles();
    ASSERT_EQ(Smd().CreateTransports(0, 0, 0, nullptr, &a_, &b_), kResultOk);
  }
  void TearDown() override {
    for (DriverHandle* t : {&a_, &b_, &moved_}) {
      if (*t) {
        Smd().DeactivateTransport(*t, 0, nullptr);
        Smd().Close(*t, 0, nullptr);
      }
    }
    // Closed, no end has a reader left that could still call a handler.
    for (DriverActivityRecorder* r : {&ra_, &rb_, &rd_}) {
      absl::MutexLock lock(&r->mutex);
      EXPECT_EQ(r->after_deactivation, 0);
    }
    EXPECT_TRUE(NoHandlesLeakedSince(live_before_));
  }
  void Activate(DriverHandle t, DriverActivityRecorder* r) {
    ASSERT_EQ(Smd().ActivateTransport(t, reinterpret_cast<uintptr_t>(r),
                                      &DriverActivityRecorder::Handler, 0, nullptr),
              kResultOk);
  }
  Result Send(DriverHandle t, const std::string& text, const DriverHandle* handles = nullptr,
              size_t num_handles = 0) {
    return Smd().Transmit(t, text.data(), text.size(), handles, num_handles, 0, nullptr);
  }

  size_t live_before_ = 0;
  DriverHandle a_ = 0, b_ = 0;
  DriverHandle moved_ = 0;  // A transport end received by `b_`, when a test activates one.
  // They outlive the transports: TearDown deactivates and closes those first.
  DriverActivityRecorder ra_, rb_, rd_;
  DeliveryCounter counted_;
};

TEST_F(SharedMemoryDriverTest, MessagesArriveInOrderAlsoThoseSentBeforeActivation) {
  Activate(a_, &ra_);  // An active sender queues what does not fit the ring yet.
  ASSERT_EQ(Send(a_, "early"), kResultOk);
  Activate(b_, &rb_);
  std::vector<std::string> expected = {"early"};
  // Enough to fill the ring several times over while the reader works.
  const size_t size = SharedMemoryDriverRingCapacity() / 12;
  for (int i = 0; i < 64; ++i) {
    std::string text(size + i, static_cast<char>('a' + i % 26));
    expected.push_back(text);
    ASSERT_EQ(Send(a_, text), kResultOk) << i;
  }
  ASSERT_TRUE(rb_.WaitFor([&] { return rb_.messages.size() == expected.size(); }));
  absl::MutexLock lock(&rb_.mutex);
  EXPECT_EQ(rb_.messages, expected);
  EXPECT_EQ(rb_.errors, 0);
}

// The large-buffer cache's idle give-back runs on the reader threads and only while the cache
// keeps something: readers of a transport in use wait without a deadline while nothing is kept,
// and a buffer kept while they so wait, given back on another thread or under a pause that then
// ends, is freed once idle.
TEST_F(SharedMemoryDriverTest, ReadersGiveBackIdleCachedBuffersOnlyWhileSomethingIsKept) {
  LargeBufferCache::Clear();
  const size_t deadlines_before = IdleGiveBackWaitsWithDeadline();
  Activate(a_, &ra_);
  Activate(b_, &rb_);
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(Send(a_, "ping"), kResultOk);
    ASSERT_EQ(Send(b_, "pong"), kResultOk);
  }
  ASSERT_TRUE(rb_.WaitFor([&] { return rb_.messages.size() == 8; }));
  ASSERT_TRUE(ra_.WaitFor([&] { return ra_.messages.size() == 8; }));
  EXPECT_EQ(IdleGiveBackWaitsWithDeadline(), deadlines_before);

  for (const bool under_pause : {false, true}) {
    SCOPED_TRACE(under_pause ? "kept under a pause that ends" : "given back");
    {
      std::optional<LargeBufferCache::ScopedIdleReleasePauseForTesting> pause;
      if (under_pause)
        pause.emplace();
      LargeBufferCache::Give(LargeBufferCache::Take(size_t{1} << 20));
      if (under_pause) {
        EXPECT_EQ(LargeBufferCache::KeptBytes(), size_t{1} << 20);
      }
    }
    // A safety net, not a measure: it goes a second after it was given.
    const ULONGLONG deadline = ::GetTickCount64() + 30000;
    while (LargeBufferCache::KeptBytes() != 0 && ::GetTickCount64() < deadline)
      ::Sleep(20);
    EXPECT_EQ(LargeBufferCache::KeptBytes(), 0u);
  }
  EXPECT_GT(IdleGiveBackWaitsWithDeadline(), deadlines_before);
}

std::string Pattern(size_t size) {
  std::string bytes(size, 0);
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>(i * 7 + size + (i >> 16));
  return bytes;
}

// Messages longer than a ring's share travel in pieces, written as the ring has room, and are
// joined whole, in order with the short ones around them; past the driver's largest message a
// transmission is refused.
TEST_F(SharedMemoryDriverTest, MessagesLongerThanTheRingArriveWholeAndInOrder) {
  Activate(a_, &ra_);
  Activate(b_, &rb_);
  const size_t max = SharedMemoryDriverMaxMessageSize();
  EXPECT_GE(max, size_t{64} << 20);
  EXPECT_EQ(Send(a_, std::string(max + 1, 'x')), kResultResourceExhausted);
  const size_t ring = SharedMemoryDriverRingCapacity();
  std::vector<std::string> expected;
  // The first fills the ring, so the second (with an object) waits whole in the queue and its
  // object must still ride in its first piece.
  for (size_t size : {ring, ring / 4 * 3 + 5, size_t{5} << 20, ring / 4 + 1}) {
    expected.push_back(Pattern(size));
    expected.push_back("after " + std::to_string(size));
  }
  DriverHandle memory = 0;
  ASSERT_EQ(Smd().AllocateMemory(4096, 0, nullptr, &memory), kResultOk);
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(Send(a_, expected[i], i == 2 ? &memory : nullptr, i == 2 ? 1 : 0), kResultOk) << i;
  }
  ASSERT_TRUE(rb_.WaitFor([&] { return rb_.messages.size() == expected.size(); }));
  absl::MutexLock lock(&rb_.mutex);
  EXPECT_EQ(rb_.errors, 0);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(rb_.messages[i] == expected[i]) << i << ": " << rb_.messages[i].size();
    EXPECT_EQ(rb_.handles[i].size(), i == 2 ? 1u : 0u) << i;
  }
  for (DriverHandle h : rb_.handles[2])
    Smd().Close(h, 0, nullptr);
}

// Pieces are cut at the driver's piece size, or shorter where the ring has less room; every
// size around those cuts and around the ring itself arrives whole, also sent back to back so
// that pieces wrap around the ring's end at every offset the sizes give.
TEST_F(SharedMemoryDriverTest, MessagesAroundPieceAndRingSizesArriveWhole) {
  Activate(a_, &ra_);
  Activate(b_, &rb_);
  const size_t ring = SharedMemoryDriverRingCapacity();
  const size_t share = SharedMemoryDriverPieceBytes();
  std::vector<std::string> expected;
  for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, share - 17,
                      share - 16, share - 1, share, share + 1, 2 * share + 3, ring - 32, ring - 16,
                      ring - 1, ring, ring + 1, 3 * ring + 7}) {
    expected.push_back(Pattern(size));
  }
  for (size_t i = 0; i < expected.size(); ++i)
    ASSERT_EQ(Send(a_, expected[i]), kResultOk) << i;
  ASSERT_TRUE(rb_.WaitFor([&] { return rb_.messages.size() == expected.size(); }));
  absl::MutexLock lock(&rb_.mutex);
  EXPECT_EQ(rb_.errors, 0);
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_TRUE(rb_.messages[i] == expected[i]) << i << ": " << rb_.messages[i].size();
}

// Without a reader thread to write the rest later, an end refuses what does not fit the ring
// now rather than answer Ok for a message that would never go.
TEST_F(SharedMemoryDriverTest, AnInactiveEndRefusesAMessageTheRingCannotTakeNow) {
  const size_t ring = SharedMemoryDriverRingCapacity();
  EXPECT_EQ(Send(a_, std::string(ring, 'x')), kResultResourceExhausted);
  ASSERT_EQ(Send(a_, std::string(ring / 4 * 3, 'y')), kResultOk);
  // What is left is less than the next one needs: refused, not cut.
  EXPECT_EQ(Send(a_, std::string(ring / 4, 'z')), kResultResourceExhausted);
  Activate(b_, &rb_);
  ASSERT_TRUE(rb_.WaitFor([&] { return rb_.messages.size() == 1; }));
  absl::MutexLock lock(&rb_.mutex);
  EXPECT_EQ(rb_.messages[0], std::string(ring / 4 * 3, 'y'));
}

// A ring takes a 1 MiB parcel's message whole (1 MiB, its framing and a record header per
// piece), so even an end not yet activated sends one, and it arrives whole.
TEST_F(SharedMemoryDriverTest, AnEmptyRingTakesAOneMiBParcelWhole) {
  const std::string parcel_message = Pattern((size_t{1} << 20) + 256);
  ASSERT_EQ(Send(a_, parcel_message), kResultOk);
  Activate(b_, &rb_);
  ASSERT_TRUE(rb_.WaitFor([&] { return rb_.messages.size() == 1; }));
  absl::MutexLock lock(&rb_.mutex);
  EXPECT_TRUE(rb_.messages[0] == parcel_message) << rb_.messages[0].size();
  EXPECT_EQ(rb_.errors, 0);
}

TEST_F(SharedMemoryDriverTest, ClosingOneEndIsAnErrorAtTheOtherAfterWhatWasSent) {
  Activate(b_, &rb_);
  ASSERT_EQ(Send(a_, "last words"), kResultOk);
  ASSERT_EQ(Smd().Close(a_, 0, nullptr), kResultOk);
  a_ = 0;
  ASSERT_TRUE(rb_.WaitFor([&] { return rb_.errors == 1; }));
  absl::MutexLock lock(&rb_.mutex);
  EXPECT_EQ(rb_.messages, std::vector<std::string>{"last words"});
}

TEST_F(SharedMemoryDriverTest, ARefusedMessageEndsTheTransportWithAnError) {
  rb_.answer = kResultInvalidArgument;
  Activate(b_, &rb_);
  ASSERT_EQ(Send(a_, "bad"), kResultOk);
  ASSERT_EQ(Send(a_, "never seen"), kResultOk);
  ASSERT_TRUE(rb_.WaitFor([&] { return rb_.errors == 1; }));
  ::Sleep(50);
  absl::MutexLock lock(&rb_.mutex);
  EXPECT_EQ(rb_.messages, std::vector<std::string>{"bad"});
}

// Whether `seen` is `sent` or the start of it.
bool IsAPrefix(const std::vector<std::string>& seen, const std::vector<std::string>& sent) {
  return seen.size() <= sent.size() && std::equal(seen.begin(), seen.end(), sent.begin());
}

// Messages waiting in the ring when the end is activated keep its reader busy while the end is
// deactivated: some of them may come first, in order, but nothing comes after the report, also
// once the end is closed (which would end a reader the deactivation left running).
TEST_F(SharedMemoryDriverTest, DeactivationIsReportedLastAndSendingToAClosedPeerFails) {
  std::vector<std::string> sent;
  for (int i = 0; i < 100; ++i) {
    sent.push_back("message " + std::to_string(i));
    ASSERT_EQ(Send(a_, sent.back()), kResultOk) << i;
  }
  Activate(a_, &ra_);
  Activate(b_, &rb_);
  ASSERT_EQ(Smd().DeactivateTransport(b_, 0, nullptr), kResultOk);
  std::vector<std::string> seen;
  {
    absl::MutexLock lock(&rb_.mutex);
    EXPECT_TRUE(rb_.deactivated);
    seen = rb_.messages;
  }
  EXPECT_TRUE(IsAPrefix(seen, sent)) << seen.size();
  EXPECT_EQ(Smd().DeactivateTransport(b_, 0, nullptr), kResultFailedPrecondition);
  ASSERT_TRUE(ra_.WaitFor([&] { return ra_.errors == 1; }));
  EXPECT_EQ(Send(a_, "to nobody"), kResultUnavailable);
  ASSERT_EQ(Smd().Close(b_, 0, nullptr), kResultOk);
  b_ = 0;
  absl::MutexLock lock(&rb_.mutex);
  EXPECT_EQ(rb_.after_deactivation, 0);
  EXPECT_EQ(rb_.messages, seen);
}

// An end deactivated by its own handler reports it on the reader's way out, after the message
// being handled and before any that were waiting behind it.
TEST_F(SharedMemoryDriverTest, DeactivationFromInsideTheHandlerStopsAtTheCurrentMessage) {
  for (const char* text : {"first", "second", "third"})
    ASSERT_EQ(Send(a_, text), kResultOk);
  rb_.deactivate_on_first_message = b_;
  Activate(b_, &rb_);
  ASSERT_TRUE(rb_.WaitFor([&] { return rb_.deactivated; }));
  ASSERT_EQ(Smd().Close(b_, 0, nullptr), kResultOk);  // Ends the reader if it were still there.
  b_ = 0;
  absl::MutexLock lock(&rb_.mutex);
  EXPECT_EQ(rb_.self_deactivation, kResultOk);
  EXPECT_EQ(rb_.messages, std::vector<std::string>{"first"});
  EXPECT_EQ(rb_.after_deactivation, 0);
}

TEST_F(SharedMemoryDriverTest, SharedMemoryAndATransportEndTravelAndStayUsable) {
  Activate(b_, &rb_);
  DriverHandle memory = 0, kept = 0, c = 0, d = 0;
  ASSERT_EQ(Smd().AllocateMemory(8192, 0, nullptr, &memory), kResultOk);
  ASSERT_EQ(Smd().DuplicateMemory(memory, 0, nullptr, &kept), kResultOk);
  ASSERT_EQ(Smd().CreateTransports(0, 0, 0, nullptr, &c, &d), kResultOk);

  // Serialized as the node library does: sizes first, then into buffers.
  std::string data;
  std::vector<DriverHandle> handles;
  for (DriverHandle object : {memory, d}) {
    size_t num_bytes = 0, num_handles = 0;
    ASSERT_EQ(Smd().Serialize(object, a_, 0, nullptr, nullptr, &num_bytes, nullptr, &num_handles),
              kResultResourceExhausted);
    std::string bytes(num_bytes, 0);
    DriverHandle h = 0;
    ASSERT_EQ(Smd().Serialize(object, a_, 0, nullptr, bytes.data(), &num_bytes, &h, &num_handles),
              kResultOk);
    data += bytes;
    handles.push_back(h);
  }
  ASSERT_EQ(Send(a_, data, handles.data(), handles.size()), kResultOk);
  ASSERT_TRUE(rb_.WaitFor([&] { return rb_.messages.size() == 1; }));
  std::vector<DriverHandle> received;
  {
    absl::MutexLock lock(&rb_.mutex);
    received = rb_.handles[0];
  }
  ASSERT_EQ(received.size(), 2u);
  const size_t half = data.size() / 2;
  DriverHandle memory_copy = 0, d_copy = 0;
  ASSERT_EQ(Smd().Deserialize(data.data(), half, &received[0], 1, b_, 0, nullptr, &memory_copy),
            kResultOk);
  ASSERT_EQ(Smd().Deserialize(data.data() + half, half, &received[1], 1, b_, 0, nullptr, &d_copy),
            kResultOk);

  void* address = nullptr;
  void* kept_address = nullptr;
  DriverHandle mapping = 0, kept_mapping = 0;
  ASSERT_EQ(Smd().MapMemory(memory_copy, 0, nullptr, &address, &mapping), kResultOk);
  ASSERT_EQ(Smd().MapMemory(kept, 0, nullptr, &kept_address, &kept_mapping), kResultOk);
  std::strcpy(static_cast<char*>(kept_address), "same region");
  EXPECT_STREQ(static_cast<const char*>(address), "same region");
  uint64_t info[2] = {16, 0};
  ASSERT_EQ(Smd().GetMemoryInfo(memory_copy, 0, nullptr, info), kResultOk);
  EXPECT_EQ(info[1], 8192u);

  // The transport end that travelled still reaches its partner.
  moved_ = d_copy;
  Activate(moved_, &rd_);
  ASSERT_EQ(Send(c, "through the moved end"), kResultOk);
  ASSERT_TRUE(rd_.WaitFor([&] { return rd_.messages.size() == 1; }));

  for (DriverHandle h : {mapping, kept_mapping, memory_copy, kept, c})
    Smd().Close(h, 0, nullptr);
}

TEST_F(SharedMemoryDriverTest, AMemoryObjectClaimingMoreThanItsSectionIsNotRebuilt) {
  Activate(b_, &rb_);
  DriverHandle memory = 0;
  ASSERT_EQ(Smd().AllocateMemory(4096, 0, nullptr, &memory), kResultOk);
  size_t num_bytes = 16, num_handles = 1;
  uint8_t bytes[16];
  DriverHandle h = 0;
  ASSERT_EQ(Smd().Serialize(memory, a_, 0, nullptr, bytes, &num_bytes, &h, &num_handles),
            kResultOk);
  const uint64_t claimed = 1 << 20;
  std::memcpy(bytes + 8, &claimed, 8);
  ASSERT_EQ(Smd().Transmit(a_, bytes, 16, &h, 1, 0, nullptr), kResultOk);
  ASSERT_TRUE(rb_.WaitFor([&] { return rb_.messages.size() == 1; }));
  DriverHandle received;
  {
    absl::MutexLock lock(&rb_.mutex);
    received = rb_.handles[0][0];
  }
  DriverHandle out = 0;
  EXPECT_EQ(Smd().Deserialize(bytes, 16, &received, 1, b_, 0, nullptr, &out),
            kResultInvalidArgument);
  // Not rebuilt, so the caller still owns and closes it.
  EXPECT_EQ(Smd().Close(received, 0, nullptr), kResultOk);
}

TEST(SharedMemoryTransportExport, ADescriptorMustNameFourHexFieldsAndASide) {
  for (const wchar_t* text : {L"", L"1.2.3", L"1.2.3.2", L"1.2.3.0.5", L"x.2.3.0", L"1.2.3.0 "}) {
    EXPECT_EQ(ImportSharedMemoryTransport(text), 0u) << text;
  }
}

// Records written straight into the ring of side 1, as a broken or hostile peer could.
class SharedMemoryRingTest : public ::testing::Test {
 protected:
  // Offsets in the channel section.
  static constexpr size_t kHeader = 4096;
  static constexpr size_t kRing1WritePosition = 48;
  const size_t ring_ = SharedMemoryDriverRingCapacity();

  void SetUp() override {
    live_before_ = SharedMemoryDriverLiveHandles();
    DriverHandle b = 0;
    ASSERT_EQ(Smd().CreateTransports(0, 0, 0, nullptr, &a_, &b), kResultOk);
    std::wstring descriptor;
    ASSERT_TRUE(ExportSharedMemoryTransport(b, &descriptor, &peer_handles_));
    view_ = static_cast<uint8_t*>(
        ::MapViewOfFile(peer_handles_[0], FILE_MAP_ALL_ACCESS, 0, 0, kHeader + 2 * ring_));
    ASSERT_NE(view_, nullptr);
  }
  void TearDown() override {
    Smd().DeactivateTransport(a_, 0, nullptr);
    Smd().Close(a_, 0, nullptr);
    ::UnmapViewOfFile(view_);
    CloseExportedHandles(&peer_handles_);
    EXPECT_TRUE(NoHandlesLeakedSince(live_before_));
  }
  void Activate() {
    recorder_ = std::make_unique<DriverActivityRecorder>();
    ASSERT_EQ(Smd().ActivateTransport(a_, reinterpret_cast<uintptr_t>(recorder_.get()),
                                      &DriverActivityRecorder::Handler, 0, nullptr),
              kResultOk);
  }
  // Writes `bytes` at the ring's start and claims `claimed` bytes written; wakes side 0.
  void Inject(const std::vector<uint8_t>& bytes, uint64_t claimed) {
    std::memcpy(view_ + kHeader + ring_, bytes.data(), bytes.size());
    std::memcpy(view_ + kRing1WritePosition, &claimed, 8);
    ::SetEvent(peer_handles_[1]);
  }

  size_t live_before_ = 0;
  DriverHandle a_ = 0;
  std::unique_ptr<DriverActivityRecorder> recorder_ = std::make_unique<DriverActivityRecorder>();
  std::vector<HANDLE> peer_handles_;
  uint8_t* view_ = nullptr;
};

std::vector<uint8_t> Record(uint32_t total, uint32_t num_bytes, uint32_t num_objects,
                            std::vector<uint32_t> object_words = {}, uint32_t to_follow = 0) {
  std::vector<uint8_t> r(16);
  std::memcpy(r.data(), &total, 4);
  std::memcpy(r.data() + 4, &num_bytes, 4);
  std::memcpy(r.data() + 8, &num_objects, 4);
  std::memcpy(r.data() + 12, &to_follow, 4);
  for (uint32_t w : object_words) {
    r.resize(r.size() + 4);
    std::memcpy(r.data() + r.size() - 4, &w, 4);
  }
  r.resize(std::max<size_t>(r.size(), total), 'z');
  return r;
}

std::vector<uint8_t> Join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(SharedMemoryRingTest, MalformedRecordsEndTheTransportWithoutDelivery) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint64_t claimed;
  } cases[] = {
      {"positions beyond the ring", Record(20, 4, 0), ring_ + 1},
      {"fewer bytes than a record header", Record(20, 4, 0), 8},
      {"a record longer than what was written", Record(20, 4, 0), 19},
      {"sizes that do not add up", Record(20, 5, 0), 20},
      {"too many objects", Record(16 + 65 * 32, 0, 65), 16 + 65 * 32},
      {"an object of no known kind", Record(48, 0, 1, {7, 1, 0x44, 0}), 48},
      {"a memory object with three handles", Record(48, 0, 1, {1, 3, 0x44, 0}), 48},
      {"a message announced past the largest", Record(20, 4, 0, {}, 128u << 20), 20},
      {"a later piece with objects", Join(Record(20, 4, 0, {}, 4), Record(48, 0, 1, {2, 3})), 68},
      {"a later piece longer than announced", Join(Record(20, 4, 0, {}, 4), Record(21, 5, 0)), 41},
      {"a last piece shorter than announced", Join(Record(20, 4, 0, {}, 4), Record(19, 3, 0)), 39},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Activate();
    DriverActivityRecorder& r = *recorder_;
    Inject(c.bytes, c.claimed);
    ASSERT_TRUE(r.WaitFor([&] { return r.errors == 1; }));
    absl::MutexLock lock(&r.mutex);
    EXPECT_TRUE(r.messages.empty());
  }
}

// A first piece announces what follows, and the announcement is the peer's word alone: the
// reader holds what has arrived, never what was announced, so a peer cannot make it set the
// largest message aside with a record of a few bytes on each of its transports.
TEST_F(SharedMemoryRingTest, AMessageInPiecesHoldsWhatArrivedNotWhatWasAnnounced) {
  Activate();
  const uint32_t announced = (128u << 20) - 64;
  Inject(Join(Record(16 + 64, 64, 0, {}, announced), Record(16 + 64, 64, 0, {}, announced - 64)),
         2 * (16 + 64));
  // The reader has taken both pieces once it holds their 128 bytes.
  const absl::Time deadline = absl::Now() + absl::Seconds(10);
  while (SharedMemoryDriverBytesHeldForJoining(a_) < 128 && absl::Now() < deadline)
    absl::SleepFor(absl::Milliseconds(1));
  EXPECT_GE(SharedMemoryDriverBytesHeldForJoining(a_), 128u);
  EXPECT_LE(SharedMemoryDriverBytesHeldForJoining(a_), 64u << 10);
  absl::MutexLock lock(&recorder_->mutex);
  EXPECT_TRUE(recorder_->messages.empty());
  EXPECT_EQ(recorder_->errors, 0);
}

// A peer that never moves its read index: the end queues past its bound, in bytes or in
// messages (a burst may go over it), and fails only once the queue has stayed over it for the
// stall time: that transmission answers ResourceExhausted, the end reports one error (so the
// link over it drops), lets go of everything it queued and refuses what comes after.
TEST_F(SharedMemoryRingTest, APeerThatNeverReadsMakesTheEndFailOnceOverItsBoundForTheStallTime) {
  struct Case {
    const char* bound;
    size_t message_size;
    size_t over;  // Messages that take the queue over its bound, behind what the ring takes.
  } cases[] = {
      {"bytes", 1 << 20, (SharedMemoryDriverMaxQueuedBytes() + ring_) / (1 << 20) + 2},
      {"messages", 16, ring_ / 32 + SharedMemoryDriverMaxQueuedMessages() + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    TearDown();
    SetUp();
    Activate();
    const auto start = std::chrono::steady_clock::now();
    SharedMemoryDriverSetClockForTesting(a_, start);
    const std::vector<uint8_t> message(c.message_size, 0x3c);
    auto transmit = [&] {
      return Smd().Transmit(a_, message.data(), message.size(), nullptr, 0, 0, nullptr);
    };
    for (size_t i = 0; i < c.over; ++i)
      ASSERT_EQ(transmit(), kResultOk) << i;
    const size_t queued = SharedMemoryDriverBytesQueued(a_);
    if (c.message_size > 16) {
      EXPECT_GT(queued, SharedMemoryDriverMaxQueuedBytes());
    }
    SharedMemoryDriverSetClockForTesting(a_,
                                         start + kPeerStallTimeout - std::chrono::milliseconds(1));
    ASSERT_EQ(transmit(), kResultOk) << "within the stall time";
    EXPECT_GT(SharedMemoryDriverBytesQueued(a_), queued);

    SharedMemoryDriverSetClockForTesting(a_, start + kPeerStallTimeout);
    EXPECT_EQ(transmit(), kResultResourceExhausted);
    EXPECT_EQ(SharedMemoryDriverBytesQueued(a_), 0u) << "what was queued is let go";
    DriverActivityRecorder& r = *recorder_;
    ASSERT_TRUE(r.WaitFor([&] { return r.errors == 1; }));
    EXPECT_EQ(transmit(), kResultUnavailable);
  }
}

// A peer that keeps reading its ring, however slowly, is not stalled: each read starts the stall
// clock again, so an end whose queue stays over its bound for many stall times keeps writing. It
// fails only once the peer has read nothing for the stall time.
TEST_F(SharedMemoryRingTest, APeerThatKeepsReadingAtAnyPaceKeepsTheEndPastTheStallTime) {
  // Ring 0, which the end writes and the peer reads: its positions in the section.
  constexpr size_t kRing0WritePosition = 32;
  constexpr size_t kRing0ReadPosition = 40;
  auto ring0_written = [&] {
    uint64_t position;
    std::memcpy(&position, view_ + kRing0WritePosition, 8);
    return position;
  };
  // The peer reads all the ring holds and wakes the end; true once the end wrote more into it.
  auto peer_reads_all = [&] {
    const uint64_t written = ring0_written();
    std::memcpy(view_ + kRing0ReadPosition, &written, 8);
    ::SetEvent(peer_handles_[1]);
    for (int i = 0; i < 10000 && ring0_written() == written; ++i)
      ::Sleep(1);
    return ring0_written() != written;
  };
  Activate();
  const auto start = std::chrono::steady_clock::now();
  SharedMemoryDriverSetClockForTesting(a_, start);
  const std::vector<uint8_t> message(1 << 20, 0x4b);
  auto transmit = [&] {
    return Smd().Transmit(a_, message.data(), message.size(), nullptr, 0, 0, nullptr);
  };
  const size_t over = (SharedMemoryDriverMaxQueuedBytes() + ring_) / message.size() + 8;
  for (size_t i = 0; i < over; ++i)
    ASSERT_EQ(transmit(), kResultOk) << i;
  // One read in every 9 seconds of the end's clock, for five stall times; the queue stays over
  // its bound throughout (a read takes about one message of it, a transmission adds one).
  const auto step = kPeerStallTimeout - std::chrono::seconds(1);
  auto now = start;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    now += step;
    SharedMemoryDriverSetClockForTesting(a_, now);
    ASSERT_TRUE(peer_reads_all()) << "the end wrote nothing more after the read";
    ASSERT_GT(SharedMemoryDriverBytesQueued(a_), SharedMemoryDriverMaxQueuedBytes());
    ASSERT_EQ(transmit(), kResultOk) << "failed although the peer reads";
  }
  {
    absl::MutexLock lock(&recorder_->mutex);
    EXPECT_EQ(recorder_->errors, 0);
  }
  // From the last read on the peer takes nothing.
  SharedMemoryDriverSetClockForTesting(a_, now + kPeerStallTimeout - std::chrono::milliseconds(1));
  ASSERT_EQ(transmit(), kResultOk) << "within the stall time of the last read";
  SharedMemoryDriverSetClockForTesting(a_, now + kPeerStallTimeout);
  EXPECT_EQ(transmit(), kResultResourceExhausted);
  DriverActivityRecorder& r = *recorder_;
  ASSERT_TRUE(r.WaitFor([&] { return r.errors == 1; }));
  EXPECT_EQ(SharedMemoryDriverBytesQueued(a_), 0u);
}

// Asked first (kTransmitAskRoom), an end whose peer never reads answers ResourceExhausted for a
// message that would take its queue past the cap, in bytes or in messages, and sends nothing
// when asked; the queue and the end stay as they were, and once the peer has read enough the
// same message has room again. An empty queue has room for the largest message.
TEST_F(SharedMemoryRingTest, AskedFirstAnEndRefusesWhatWouldTakeItsQueuePastTheCap) {
  constexpr size_t kRing0WritePosition = 32;
  constexpr size_t kRing0ReadPosition = 40;
  auto ask = [&](size_t num_bytes) {
    return Smd().Transmit(a_, nullptr, num_bytes, nullptr, 0, kTransmitAskRoom, nullptr);
  };
  struct Case {
    const char* cap;
    size_t message_size;
  } cases[] = {
      {"bytes", SharedMemoryDriverMaxMessageSize() / 4},
      {"messages", 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap);
    TearDown();
    SetUp();
    Activate();
    // The stall clock stands still: only the cap answers here.
    SharedMemoryDriverSetClockForTesting(a_, std::chrono::steady_clock::now());
    EXPECT_EQ(ask(SharedMemoryDriverMaxMessageSize()), kResultOk) << "an empty queue";
    const std::vector<uint8_t> message(c.message_size, 0x61);
    const size_t most = c.message_size > 16 ? SharedMemoryDriverQueueCapBytes() / c.message_size + 8
                                            : SharedMemoryDriverQueueCapMessages() + ring_ / 16;
    size_t taken = 0;
    while (ask(message.size()) == kResultOk) {
      ASSERT_EQ(Smd().Transmit(a_, message.data(), message.size(), nullptr, 0, 0, nullptr),
                kResultOk);
      ASSERT_LE(++taken, most) << "no cap";
    }
    const size_t queued = SharedMemoryDriverBytesQueued(a_);
    EXPECT_LE(queued, SharedMemoryDriverQueueCapBytes());
    EXPECT_GT(queued + message.size(), c.message_size > 16 ? SharedMemoryDriverQueueCapBytes() : 0);
    EXPECT_EQ(ask(message.size()), kResultResourceExhausted) << "asked again";
    EXPECT_EQ(SharedMemoryDriverBytesQueued(a_), queued) << "a question queued something";
    // The peer reads all the ring holds, until the end's queue is below the cap by a message.
    for (int reads = 0; reads < 100000 && ask(message.size()) != kResultOk; ++reads) {
      uint64_t written;
      std::memcpy(&written, view_ + kRing0WritePosition, 8);
      std::memcpy(view_ + kRing0ReadPosition, &written, 8);
      ::SetEvent(peer_handles_[1]);
      ::Sleep(1);
    }
    EXPECT_EQ(ask(message.size()), kResultOk) << "no room once the peer read";
    absl::MutexLock lock(&recorder_->mutex);
    EXPECT_EQ(recorder_->errors, 0) << "the end failed";
  }
}

// A peer that takes one small record every 9 seconds of the end's clock while its sender fills
// the queue as far as the cap lets it (asking first, as puts do): the sender never holds more
// than the cap and one message for it, and the end stays, however long it goes on.
TEST_F(SharedMemoryRingTest, APeerThatTakesOneSmallRecordEveryNineSecondsCostsAtMostTheCap) {
  constexpr size_t kRing0ReadPosition = 40;
  Activate();
  const auto start = std::chrono::steady_clock::now();
  SharedMemoryDriverSetClockForTesting(a_, start);
  const std::vector<uint8_t> message(SharedMemoryDriverMaxMessageSize() / 8, 0x77);
  // Transmits while the end has room; how many went.
  auto fill = [&] {
    size_t sent = 0;
    while (Smd().Transmit(a_, nullptr, message.size(), nullptr, 0, kTransmitAskRoom, nullptr) ==
           kResultOk) {
      EXPECT_EQ(Smd().Transmit(a_, message.data(), message.size(), nullptr, 0, 0, nullptr),
                kResultOk);
      if (++sent > 64)
        break;  // No cap.
    }
    return sent;
  };
  ASSERT_GT(fill(), 0u);
  ASSERT_LE(SharedMemoryDriverBytesQueued(a_), SharedMemoryDriverQueueCapBytes());
  uint64_t read = 0;
  auto now = start;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    now += kPeerStallTimeout - std::chrono::seconds(1);
    SharedMemoryDriverSetClockForTesting(a_, now);
    // The peer takes the record at its read position: its size is its first word.
    uint32_t record_size = 0;
    std::memcpy(&record_size, view_ + kHeader + read % ring_, 4);
    ASSERT_GT(record_size, 16u);
    read += record_size;
    std::memcpy(view_ + kRing0ReadPosition, &read, 8);
    ::SetEvent(peer_handles_[1]);
    fill();
    EXPECT_LE(SharedMemoryDriverBytesQueued(a_),
              SharedMemoryDriverQueueCapBytes() + message.size());
    // A transmission looks for a stall: it finds none while the peer takes something.
    ASSERT_EQ(Smd().Transmit(a_, "x", 1, nullptr, 0, 0, nullptr), kResultOk);
  }
  absl::MutexLock lock(&recorder_->mutex);
  EXPECT_EQ(recorder_->errors, 0);
}

// The end's reader thread finds the stall by itself: the link drops with no transmission after
// the stall time, and the next one hears why.
TEST_F(SharedMemoryRingTest, TheReaderThreadFailsAStalledEndWithoutATransmission) {
  Activate();
  const auto start = std::chrono::steady_clock::now();
  SharedMemoryDriverSetClockForTesting(a_, start);
  const std::vector<uint8_t> message(1 << 20, 0x5a);
  const size_t over = (SharedMemoryDriverMaxQueuedBytes() + ring_) / message.size() + 2;
  for (size_t i = 0; i < over; ++i) {
    ASSERT_EQ(Smd().Transmit(a_, message.data(), message.size(), nullptr, 0, 0, nullptr),
              kResultOk);
  }
  SharedMemoryDriverSetClockForTesting(a_, start + kPeerStallTimeout);
  DriverActivityRecorder& r = *recorder_;
  ASSERT_TRUE(r.WaitFor([&] { return r.errors == 1; }));
  EXPECT_EQ(SharedMemoryDriverBytesQueued(a_), 0u);
  EXPECT_EQ(Smd().Transmit(a_, message.data(), message.size(), nullptr, 0, 0, nullptr),
            kResultResourceExhausted);
  EXPECT_EQ(Smd().Transmit(a_, message.data(), message.size(), nullptr, 0, 0, nullptr),
            kResultUnavailable);
}

// A peer that starts reading within the stall time gets everything queued for it past the
// bound, and the end carries on long after.
TEST_F(SharedMemoryDriverTest, APeerThatReadsWithinTheStallTimeGetsEverything) {
  Activate(a_, &ra_);
  const auto start = std::chrono::steady_clock::now();
  SharedMemoryDriverSetClockForTesting(a_, start);
  const std::string message = Pattern(1 << 20);
  const size_t over =
      (SharedMemoryDriverMaxQueuedBytes() + SharedMemoryDriverRingCapacity()) / message.size() + 2;
  for (size_t i = 0; i < over; ++i)
    ASSERT_EQ(Send(a_, message), kResultOk) << i;
  ASSERT_GT(SharedMemoryDriverBytesQueued(a_), SharedMemoryDriverMaxQueuedBytes());
  SharedMemoryDriverSetClockForTesting(a_,
                                       start + kPeerStallTimeout - std::chrono::milliseconds(1));
  DeliveryCounter& counter = counted_;
  ASSERT_EQ(Smd().ActivateTransport(b_, reinterpret_cast<uintptr_t>(&counter),
                                    &DeliveryCounter::Handler, 0, nullptr),
            kResultOk);
  auto delivered = [&](size_t n) {
    auto done = [&] { return counter.messages == n; };
    absl::MutexLock lock(&counter.mutex);
    return counter.mutex.AwaitWithTimeout(absl::Condition(&done), absl::Seconds(300));
  };
  ASSERT_TRUE(delivered(over));
  SharedMemoryDriverSetClockForTesting(a_, start + 3 * kPeerStallTimeout);
  ASSERT_EQ(Send(a_, message), kResultOk);
  ASSERT_TRUE(delivered(over + 1));
  absl::MutexLock lock(&counter.mutex);
  EXPECT_EQ(counter.errors, 0);
  EXPECT_EQ(counter.bytes, (over + 1) * message.size());
  EXPECT_EQ(counter.digest, DeliveryCounter::Digest(message, over + 1));
}

// A reader slower than its writer: 800 messages of 1 MiB are sent at once (each asked about
// first, and sent again once there is room when the cap refuses it) to an end whose handler takes
// one every 40 ms of the sending end's clock, 32 seconds in all, the queue over its bound
// throughout. The sending end never fails, and every message arrives whole and in order.
TEST_F(SharedMemoryDriverTest, AReaderSlowerThanItsWriterGetsEveryMessageAndTheEndStays) {
  struct PacedReader {
    DeliveryCounter counter;
    DriverHandle writer = 0;
    std::chrono::steady_clock::time_point start;
    std::atomic<size_t> taken{0};
    static Result Handler(uintptr_t context, const void* data, size_t num_bytes,
                          const DriverHandle* handles, size_t num_handles, uint32_t flags,
                          const void* options) {
      auto* r = reinterpret_cast<PacedReader*>(context);
      if (!(flags & 3)) {
        // Each message is taken 40 ms after the one before.
        const size_t n = r->taken.fetch_add(1) + 1;
        SharedMemoryDriverSetClockForTesting(r->writer,
                                             r->start + n * std::chrono::milliseconds(40));
      }
      return DeliveryCounter::Handler(reinterpret_cast<uintptr_t>(&r->counter), data, num_bytes,
                                      handles, num_handles, flags, options);
    }
  };
  PacedReader reader;
  reader.writer = a_;
  reader.start = std::chrono::steady_clock::now();
  SharedMemoryDriverSetClockForTesting(a_, reader.start);
  Activate(a_, &ra_);
  ASSERT_EQ(Smd().ActivateTransport(b_, reinterpret_cast<uintptr_t>(&reader), &PacedReader::Handler,
                                    0, nullptr),
            kResultOk);
  constexpr size_t kMessages = 800;
  const std::string message = Pattern(1 << 20);
  size_t refused = 0;
  size_t most_queued = 0;
  for (size_t i = 0; i < kMessages; ++i) {
    while (Smd().Transmit(a_, nullptr, message.size(), nullptr, 0, kTransmitAskRoom, nullptr) !=
           kResultOk) {
      ++refused;
      ::Sleep(1);
    }
    ASSERT_EQ(Send(a_, message), kResultOk) << i;
    most_queued = std::max(most_queued, SharedMemoryDriverBytesQueued(a_));
  }
  EXPECT_GT(most_queued, SharedMemoryDriverMaxQueuedBytes()) << "the queue never passed its bound";
  EXPECT_LE(most_queued, SharedMemoryDriverQueueCapBytes() + message.size());
  DeliveryCounter& counter = reader.counter;
  // Until everything arrived, or either end failed.
  for (int waited = 0; waited < 600000; ++waited) {
    {
      absl::MutexLock lock(&ra_.mutex);
      if (ra_.errors != 0)
        break;
    }
    {
      absl::MutexLock lock(&counter.mutex);
      if (counter.messages == kMessages || counter.errors != 0)
        break;
    }
    ::Sleep(1);
  }
  absl::MutexLock lock(&counter.mutex);
  EXPECT_EQ(counter.errors, 0);
  EXPECT_EQ(counter.messages, kMessages);
  EXPECT_EQ(counter.digest, DeliveryCounter::Digest(message, kMessages));
  EXPECT_GE(reader.taken.load() * std::chrono::milliseconds(40), 3 * kPeerStallTimeout);
  absl::MutexLock lock_a(&ra_.mutex);
  EXPECT_EQ(ra_.errors, 0) << "the writing end failed";
}

// A handler that answers kResultPauseReading takes that message and no more until it resumes
// the end: the rest stays in the ring, and each resume brings exactly the next message, in
// order. A peer that closed meanwhile is reported only once everything it wrote is delivered.
TEST_F(SharedMemoryDriverTest, APausedEndDeliversNothingMoreUntilResumedAndKeepsTheOrder) {
  rb_.answer = kResultPauseReading;
  Activate(b_, &rb_);
  Activate(a_, &ra_);
  std::vector<std::string> expected;
  for (int i = 0; i < 12; ++i) {
    expected.push_back(std::string(100 + i, static_cast<char>('a' + i)));
    ASSERT_EQ(Send(a_, expected.back()), kResultOk) << i;
  }
  // Everything is in the ring; the writer goes.
  ASSERT_EQ(Smd().Close(a_, 0, nullptr), kResultOk);
  a_ = 0;
  for (size_t k = 1; k <= expected.size(); ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(rb_.WaitFor([&] { return rb_.messages.size() == k; }));
    if (k < expected.size()) {
      ASSERT_TRUE(WaitUntilReadingPaused(b_));
    }
    ::Sleep(20);  // Time enough for a reader that did not pause to deliver more.
    {
      absl::MutexLock lock(&rb_.mutex);
      ASSERT_EQ(rb_.messages.size(), k) << "delivered while paused";
      EXPECT_EQ(rb_.errors, k == expected.size() ? rb_.errors : 0) << "closed before the end";
    }
    if (k < expected.size()) {
      EXPECT_TRUE(SharedMemoryDriverReadingPaused(b_));
      ASSERT_EQ(Smd().ActivateTransport(b_, reinterpret_cast<uintptr_t>(&rb_),
                                        &DriverActivityRecorder::Handler, kActivateTransportResume,
                                        nullptr),
                kResultOk);
    }
  }
  ASSERT_TRUE(rb_.WaitFor([&] { return rb_.errors == 1; })) << "the peer's close was not reported";
  absl::MutexLock lock(&rb_.mutex);
  EXPECT_EQ(rb_.messages, expected);
}

// A resume that comes while the handler that paused is still running cancels that pause.
TEST_F(SharedMemoryDriverTest, AResumeWhileTheHandlerRunsCancelsItsPause) {
  rb_.answer = kResultPauseReading;
  rb_.resume_inside = b_;
  Activate(b_, &rb_);
  Activate(a_, &ra_);
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(Send(a_, "m" + std::to_string(i)), kResultOk);
  ASSERT_TRUE(rb_.WaitFor([&] { return rb_.messages.size() == 10; }));
  EXPECT_FALSE(SharedMemoryDriverReadingPaused(b_));
  absl::MutexLock lock(&rb_.mutex);
  EXPECT_EQ(rb_.messages.back(), "m9");
  EXPECT_EQ(rb_.errors, 0);
}

// An end its handler keeps paused for the stall time (by the end's clock) fails: its handler gets
// one error, and what waited in the ring is never delivered.
TEST_F(SharedMemoryDriverTest, AnEndKeptPausedForTheStallTimeFails) {
  const auto start = std::chrono::steady_clock::now();
  SharedMemoryDriverSetClockForTesting(b_, start);
  rb_.answer = kResultPauseReading;
  Activate(b_, &rb_);
  Activate(a_, &ra_);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(Send(a_, "m" + std::to_string(i)), kResultOk);
  ASSERT_TRUE(rb_.WaitFor([&] { return rb_.messages.size() == 1; }));
  // The pause's stall clock starts when it takes effect: moved before, it would start late.
  ASSERT_TRUE(WaitUntilReadingPaused(b_));
  SharedMemoryDriverSetClockForTesting(b_,
                                       start + kPeerStallTimeout - std::chrono::milliseconds(1));
  ::Sleep(100);
  {
    absl::MutexLock lock(&rb_.mutex);
    EXPECT_EQ(rb_.errors, 0) << "failed within the stall time";
  }
  EXPECT_TRUE(SharedMemoryDriverReadingPaused(b_));
  SharedMemoryDriverSetClockForTesting(b_, start + kPeerStallTimeout);
  ASSERT_TRUE(rb_.WaitFor([&] { return rb_.errors == 1; }));
  ::Sleep(20);
  absl::MutexLock lock(&rb_.mutex);
  EXPECT_EQ(rb_.messages.size(), 1u);
}

// A writer whose peer keeps its reading paused while its listener takes what the held records
// wait behind (a route's reader taking the parcels still on an old path, ahead of those this
// link holds): each take (kActivateTransportListenerTook) counts as the peer taking, so the
// writer's queue, over its bound and unread for many stall times by the writer's clock, stays.
// Once the takes stop, the writer fails at the stall time from the last one, and a take on an
// end that is not paused counts for nothing.
TEST_F(SharedMemoryDriverTest, AWriterWhosePausedPeerKeepsTakingKeepsItsEndPastTheStallTime) {
  const auto start = std::chrono::steady_clock::now();
  // The reader's pause clock stands still: only the writer's stall is under test.
  SharedMemoryDriverSetClockForTesting(b_, start);
  SharedMemoryDriverSetClockForTesting(a_, start);
  rb_.answer = kResultPauseReading;
  Activate(b_, &rb_);
  Activate(a_, &ra_);
  const std::string message = Pattern(1 << 20);
  const size_t over =
      (SharedMemoryDriverMaxQueuedBytes() + SharedMemoryDriverRingCapacity()) / message.size() + 8;
  for (size_t i = 0; i < over; ++i)
    ASSERT_EQ(Send(a_, message), kResultOk) << i;
  ASSERT_TRUE(rb_.WaitFor([&] { return rb_.messages.size() == 1; }));
  ASSERT_TRUE(WaitUntilReadingPaused(b_));
  auto took = [&] {
    return Smd().ActivateTransport(b_, reinterpret_cast<uintptr_t>(&rb_),
                                   &DriverActivityRecorder::Handler, kActivateTransportListenerTook,
                                   nullptr);
  };
  // A take every 9 seconds of the writer's clock, for five stall times; each is made once the
  // clock has moved, so that the writer sees it at that time whenever it looks.
  auto now = start;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    now += kPeerStallTimeout - std::chrono::seconds(1);
    SharedMemoryDriverSetClockForTesting(a_, now);
    ASSERT_EQ(took(), kResultOk);
    ASSERT_GT(SharedMemoryDriverBytesQueued(a_), SharedMemoryDriverMaxQueuedBytes());
    ASSERT_EQ(Send(a_, "x"), kResultOk) << "failed although the peer's listener takes";
  }
  {
    absl::MutexLock lock(&ra_.mutex);
    EXPECT_EQ(ra_.errors, 0);
  }
  EXPECT_TRUE(SharedMemoryDriverReadingPaused(b_));
  // From the last take on, nothing.
  SharedMemoryDriverSetClockForTesting(a_, now + kPeerStallTimeout - std::chrono::milliseconds(1));
  ASSERT_EQ(Send(a_, "x"), kResultOk) << "within the stall time of the last take";
  SharedMemoryDriverSetClockForTesting(a_, now + kPeerStallTimeout);
  EXPECT_EQ(Send(a_, "x"), kResultResourceExhausted);
  ASSERT_TRUE(ra_.WaitFor([&] { return ra_.errors == 1; }));
}

// A take reported by an end that is not paused is no read of its ring: a writer whose peer
// neither reads nor is paused fails at the stall time, takes or not.
TEST_F(SharedMemoryDriverTest, ATakeOnAnEndThatIsNotPausedIsNoProgressForItsWriter) {
  const auto start = std::chrono::steady_clock::now();
  SharedMemoryDriverSetClockForTesting(a_, start);
  Activate(a_, &ra_);
  // `b_` is never activated: it reads nothing and is not paused.
  const std::string message = Pattern(1 << 20);
  const size_t over =
      (SharedMemoryDriverMaxQueuedBytes() + SharedMemoryDriverRingCapacity()) / message.size() + 8;
  for (size_t i = 0; i < over; ++i)
    ASSERT_EQ(Send(a_, message), kResultOk) << i;
  SharedMemoryDriverSetClockForTesting(a_, start + kPeerStallTimeout - std::chrono::seconds(1));
  Smd().ActivateTransport(b_, reinterpret_cast<uintptr_t>(&rb_), &DriverActivityRecorder::Handler,
                          kActivateTransportListenerTook, nullptr);
  SharedMemoryDriverSetClockForTesting(a_, start + kPeerStallTimeout);
  EXPECT_EQ(Send(a_, "x"), kResultResourceExhausted);
}

// How many handles to the object `h` refers to are open in this process (this one included).
ULONG OpenHandlesOfObject(HANDLE h) {
  struct BasicInformation {
    ULONG attributes;
    ACCESS_MASK granted_access;
    ULONG handle_count;
    ULONG pointer_count;
    ULONG reserved[10];
  } info = {};
  using QueryObject = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  const auto query = reinterpret_cast<QueryObject>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  ULONG length = 0;
  if (query == nullptr || query(h, /*ObjectBasicInformation=*/0, &info, sizeof(info), &length) < 0)
    return 0;
  return info.handle_count;
}

// An end deactivated while paused reads none of what waits in its ring: the handles those
// messages carry (duplicated into this process by the writer) are closed with it, not left
// open for the life of the process.
TEST_F(SharedMemoryDriverTest, HandlesOfMessagesLeftInAPausedEndsRingAreClosedWithIt) {
  rb_.answer = kResultPauseReading;
  Activate(b_, &rb_);
  Activate(a_, &ra_);
  ASSERT_EQ(Send(a_, "first"), kResultOk);
  ASSERT_TRUE(rb_.WaitFor([&] { return rb_.messages.size() == 1; }));
  ASSERT_TRUE(WaitUntilReadingPaused(b_));

  // A transport end travels behind it: its section and events, seen through the handles of
  // its exported twin.
  DriverHandle c = 0, d = 0;
  ASSERT_EQ(Smd().CreateTransports(0, 0, 0, nullptr, &c, &d), kResultOk);
  std::wstring descriptor;
  std::vector<HANDLE> twin;
  ASSERT_TRUE(ExportSharedMemoryTransport(d, &descriptor, &twin));
  ASSERT_FALSE(twin.empty());
  size_t num_bytes = 0, num_handles = 0;
  ASSERT_EQ(Smd().Serialize(c, a_, 0, nullptr, nullptr, &num_bytes, nullptr, &num_handles),
            kResultResourceExhausted);
  std::string bytes(num_bytes, 0);
  DriverHandle serialized = 0;
  ASSERT_EQ(Smd().Serialize(c, a_, 0, nullptr, bytes.data(), &num_bytes, &serialized, &num_handles),
            kResultOk);
  ASSERT_EQ(Send(a_, bytes, &serialized, 1), kResultOk);
  for (HANDLE h : twin)
    EXPECT_GE(OpenHandlesOfObject(h), 2u) << "no copy of the end waits in the ring";

  ASSERT_EQ(Smd().DeactivateTransport(b_, 0, nullptr), kResultOk);
  for (HANDLE h : twin)
    EXPECT_EQ(OpenHandlesOfObject(h), 1u) << "a handle of an unread message stayed open";
  {
    absl::MutexLock lock(&rb_.mutex);
    EXPECT_EQ(rb_.messages.size(), 1u);
  }
  CloseExportedHandles(&twin);
}

// Two of the largest messages at once, to a reader that takes everything: both arrive whole.
// The end's clock stands still: however slowly a loaded machine moves them, the queue never
// stalls.
TEST_F(SharedMemoryDriverTest, TwoOfTheLargestMessagesAtOnceReachAReader) {
  DeliveryCounter& counter = counted_;
  ASSERT_EQ(Smd().ActivateTransport(b_, reinterpret_cast<uintptr_t>(&counter),
                                    &DeliveryCounter::Handler, 0, nullptr),
            kResultOk);
  Activate(a_, &ra_);
  SharedMemoryDriverSetClockForTesting(a_, std::chrono::steady_clock::now());
  const std::string message = Pattern(SharedMemoryDriverMaxMessageSize());
  ASSERT_EQ(Send(a_, message), kResultOk);
  ASSERT_EQ(Send(a_, message), kResultOk);
  auto done = [&] { return counter.messages == 2 || counter.errors > 0; };
  absl::MutexLock lock(&counter.mutex);
  ASSERT_TRUE(counter.mutex.AwaitWithTimeout(absl::Condition(&done), absl::Seconds(300)));
  EXPECT_EQ(counter.errors, 0);
  EXPECT_EQ(counter.messages, 2u);
  EXPECT_EQ(counter.digest, DeliveryCounter::Digest(message, 2));
}

// A peer that reads keeps its end however much passes through it in total: windows of 16
// messages of 8 MiB, sent at once, add up to more than the queue's bound.
TEST_F(SharedMemoryDriverTest, AReadingPeerIsSentMoreThanTheQueueBound) {
  DeliveryCounter& counter = counted_;
  ASSERT_EQ(Smd().ActivateTransport(b_, reinterpret_cast<uintptr_t>(&counter),
                                    &DeliveryCounter::Handler, 0, nullptr),
            kResultOk);
  Activate(a_, &ra_);
  const std::string message(8 << 20, 'r');
  constexpr size_t kWindow = 16;
  const size_t rounds = SharedMemoryDriverMaxQueuedBytes() / (kWindow * message.size()) + 1;
  for (size_t round = 1; round <= rounds; ++round) {
    SCOPED_TRACE(round);
    for (size_t i = 0; i < kWindow; ++i)
      ASSERT_EQ(Send(a_, message), kResultOk) << i;
    const size_t expected = round * kWindow;
    auto delivered = [&] { return counter.messages == expected; };
    absl::MutexLock lock(&counter.mutex);
    ASSERT_TRUE(counter.mutex.AwaitWithTimeout(absl::Condition(&delivered), absl::Seconds(30)));
  }
  absl::MutexLock lock(&counter.mutex);
  EXPECT_EQ(counter.errors, 0);
  EXPECT_EQ(counter.bytes, rounds * kWindow * message.size());
  EXPECT_EQ(SharedMemoryDriverBytesQueued(a_), 0u);
}

// A section made with SEC_RESERVE maps whole, but its pages that were never committed fault on
// the first read (in the reader thread); a section whose pages are not all committed is refused
// as a transport end and as shared memory, a committed one is taken.

// A section of `size` bytes; with `reserve_only`, SEC_RESERVE with only its first page committed.
// `header`, when given, is written at its start.
HANDLE MakeSection(size_t size, bool reserve_only, const void* header = nullptr,
                   size_t header_size = 0) {
  HANDLE section = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr,
                                        PAGE_READWRITE | (reserve_only ? SEC_RESERVE : SEC_COMMIT),
                                        0, static_cast<DWORD>(size), nullptr);
  if (section == nullptr)
    return nullptr;
  void* view = ::MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, size);
  if (view == nullptr ||
      (reserve_only && ::VirtualAlloc(view, 4096, MEM_COMMIT, PAGE_READWRITE) == nullptr)) {
    if (view != nullptr)
      ::UnmapViewOfFile(view);
    ::CloseHandle(section);
    return nullptr;
  }
  if (header_size)
    std::memcpy(view, header, header_size);
  ::UnmapViewOfFile(view);
  return section;
}

TEST(SharedMemoryTransportExport, ATransportSectionMustBeCommittedThroughout) {
  // The start of a channel as its maker writes it: magic "PXDR", version 3, the ring capacity.
  uint8_t header[16] = {};
  const uint32_t magic = 0x52445850, version = 3;
  const uint64_t ring = SharedMemoryDriverRingCapacity();
  std::memcpy(header, &magic, 4);
  std::memcpy(header + 4, &version, 4);
  std::memcpy(header + 8, &ring, 8);
  const size_t channel_bytes = 4096 + 2 * ring;
  for (bool reserve_only : {true, false}) {
    SCOPED_TRACE(reserve_only ? "first page committed" : "committed");
    HANDLE section = MakeSection(channel_bytes, reserve_only, header, sizeof(header));
    ASSERT_NE(section, nullptr);
    HANDLE ev0 = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE ev1 = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    wchar_t text[96];
    swprintf(text, 96, L"%llx.%llx.%llx.1", reinterpret_cast<unsigned long long>(section),
             reinterpret_cast<unsigned long long>(ev0), reinterpret_cast<unsigned long long>(ev1));
    const DriverHandle end = ImportSharedMemoryTransport(text);
    // Refused or taken, the three handles are the driver's: a refused end closes them.
    if (reserve_only) {
      EXPECT_EQ(end, 0u);
    } else {
      EXPECT_NE(end, 0u);
      Smd().Close(end, 0, nullptr);
    }
  }
}

TEST_F(SharedMemoryRingTest, SharedMemoryMustBeCommittedThroughout) {
  struct Case {
    const char* what;
    bool reserve_only;
    Result expected;
  } cases[] = {
      {"SEC_RESERVE, first page committed", true, kResultInvalidArgument},
      {"committed", false, kResultOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Activate();
    const uint64_t size = 64 << 10;
    HANDLE section = MakeSection(size, c.reserve_only);
    ASSERT_NE(section, nullptr);
    // A memory object in a record, its handle already in this process as a peer pushes it.
    const uint32_t handle_low = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(section));
    const uint32_t handle_high =
        static_cast<uint32_t>(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(section)) >> 32);
    Inject(Record(48, 0, 1, {1, 1, handle_low, handle_high}), 48);
    DriverActivityRecorder& r = *recorder_;
    ASSERT_TRUE(r.WaitFor([&] { return r.messages.size() == 1; }));
    DriverHandle received;
    {
      absl::MutexLock lock(&r.mutex);
      ASSERT_EQ(r.handles[0].size(), 1u);
      received = r.handles[0][0];
    }
    uint8_t bytes[16] = {};
    const uint32_t kind = 1;
    std::memcpy(bytes, &kind, 4);
    std::memcpy(bytes + 8, &size, 8);
    DriverHandle memory = 0;
    ASSERT_EQ(Smd().Deserialize(bytes, 16, &received, 1, a_, 0, nullptr, &memory), c.expected);
    if (c.expected == kResultOk) {
      void* address = nullptr;
      DriverHandle mapping = 0;
      ASSERT_EQ(Smd().MapMemory(memory, 0, nullptr, &address, &mapping), kResultOk);
      EXPECT_EQ(static_cast<uint8_t*>(address)[size - 1], 0);
      Smd().Close(mapping, 0, nullptr);
    }
    // Refused, the received object is still the caller's to close.
    Smd().Close(memory ? memory : received, 0, nullptr);
  }
}

}  // namespace
}  // namespace pexa
