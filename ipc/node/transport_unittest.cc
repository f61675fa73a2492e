/*
 * Tests DriverTransport over the in-memory loopback driver, together with Box, ApplicationObject
 * and NodeName. Transport tests get a connected pair from the fixture, which counts the driver's
 * live handles around each test to catch leaks. Most of them call ActivityHandler directly with a
 * transport's address as the context, as the driver would after Activate, to reach each branch:
 * message, rejection, error, deactivation and a missing listener.
 */
#include "ipc/node/transport.h"

#include <cstring>
#include <vector>

#include "gtest/gtest.h"

#include "ipc/node/api_object.h"
#include "ipc/node/loopback_driver.h"

namespace pexa {
namespace {

const DriverTable* kDriver = &LoopbackDriver();

// Records what arrives; accepts every message whose id is `accept`.
class RecordingListener : public TransportListener {
 public:
  explicit RecordingListener(uint8_t accept) : accept_(accept) {}
  std::vector<uint8_t> ids;
  DriverMemory memory;
  int errors = 0;
  void OnTransportError() override { ++errors; }

 protected:
  // Takes the driver object whose index the message carries in its parameter, so the test can use
  // the received memory after dispatch.
  bool DispatchMessage(Message& m) override {
    ids.push_back(m.id());
    if (m.id() == 14)
      memory = DriverMemory(m.TakeDriverObject(m.ReadParamU32(20)));
    return m.id() == accept_;
  }

 private:
  uint8_t accept_;
};

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counted before the pair exists; TearDown drops both transports and expects the same count,
    // so any handle a test leaves open fails it.
    live_before_ = LoopbackDriverLiveHandles();
    ASSERT_TRUE(DriverTransport::CreatePair(kDriver, nullptr, nullptr, &a_, &b_));
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    EXPECT_EQ(LoopbackDriverLiveHandles(), live_before_) << "driver handles leaked";
  }
  size_t live_before_ = 0;
  Ref<DriverTransport> a_, b_;
};

TEST_F(TransportTest, MessageWithSharedMemoryTravelsToTheListener) {
  auto* listener = new RecordingListener(14);
  b_->set_listener(Ref<TransportListener>::Adopt(listener));
  // From here the loopback driver calls b's ActivityHandler; the checks right after Transmit
  // expect delivery to have happened by the time it returns.
  ASSERT_EQ(b_->Activate(), kResultOk);
  {
    Message m(14);
    DriverMemory memory = DriverMemory::Allocate(kDriver, 4096);
    ASSERT_TRUE(memory.is_valid());
    // The index returned is written into the message so the receiver can find the object among the
    // transmitted handles.
    uint32_t index = m.AppendDriverObject(std::move(memory.object()));
    m.WriteParam(20, &index, 4);
    EXPECT_EQ(a_->Transmit(m), kResultOk);
  }
  ASSERT_EQ(listener->ids, std::vector<uint8_t>{14});
  ASSERT_TRUE(listener->memory.is_valid());
  EXPECT_EQ(listener->memory.size(), 4096u);
  DriverMemoryMapping mapping = listener->memory.Map();
  EXPECT_NE(mapping.address(), nullptr);
  DriverMemory clone = listener->memory.Clone();
  EXPECT_TRUE(clone.is_valid());
  // The mapping, the clone and the received memory are all released before deactivation, so
  // TearDown finds no extra live handles.
  mapping.Reset();
  clone = DriverMemory();
  listener->memory = DriverMemory();
  // Deactivation lets the driver report back and drop the reference Activate took.
  EXPECT_EQ(b_->Deactivate(), kResultOk);
}

TEST_F(TransportTest, ActivityHandlerAnswers) {
  auto* listener = new RecordingListener(6);
  b_->set_listener(Ref<TransportListener>::Adopt(listener));
  // No Activate here: the handler only needs the context and an installed listener.
  uintptr_t context = reinterpret_cast<uintptr_t>(b_.get());
  Message accepted(6), rejected(23);
  EXPECT_EQ(DriverTransport::ActivityHandler(context, accepted.data(), accepted.size(), nullptr, 0,
                                             0, nullptr),
            kResultOk);
  EXPECT_EQ(DriverTransport::ActivityHandler(context, rejected.data(), rejected.size(), nullptr, 0,
                                             0, nullptr),
            kResultInvalidArgument);
  // Any false from OnTransportMessage, whether in parsing or in dispatch, comes back as
  // kResultInvalidArgument.
  uint8_t short_message[23] = {24};
  EXPECT_EQ(DriverTransport::ActivityHandler(context, short_message, 23, nullptr, 0, 0, nullptr),
            kResultInvalidArgument);
  // Flag 1 is the error bit: the listener's OnTransportError runs and the call still succeeds.
  EXPECT_EQ(DriverTransport::ActivityHandler(context, nullptr, 0, nullptr, 0, 1, nullptr),
            kResultOk);
  EXPECT_EQ(listener->errors, 1);
  EXPECT_EQ(DriverTransport::ActivityHandler(0, nullptr, 0, nullptr, 0, 0, nullptr),
            kResultInvalidArgument);
  // A live APIObject of another kind must be rejected by the kind check, not cast.
  Ref<Box> box = Ref<Box>::Adopt(new Box(DriverObject()));
  EXPECT_EQ(DriverTransport::ActivityHandler(reinterpret_cast<uintptr_t>(box.get()), nullptr, 0,
                                             nullptr, 0, 0, nullptr),
            kResultInvalidArgument);
}

TEST_F(TransportTest, DeactivationWinsOverErrorAndDropsTheListener) {
  auto* listener = new RecordingListener(6);
  b_->set_listener(Ref<TransportListener>::Adopt(listener));
  b_->AddRef();  // the reference Activate would have taken
  // Flags 3 carry both the error and the deactivation bit; the deactivation branch clears the
  // listener and releases the added reference.
  EXPECT_EQ(DriverTransport::ActivityHandler(reinterpret_cast<uintptr_t>(b_.get()), nullptr, 0,
                                             nullptr, 0, 3, nullptr),
            kResultOk);
  EXPECT_FALSE(b_->listener());
  // Only the fixture's own reference remains once the handler has released the one added above.
  EXPECT_EQ(b_->ref_count_for_testing(), 1u);
}

TEST_F(TransportTest, MessageToTransportWithoutListenerIsRefusedAndReleased) {
  DriverMemory memory = DriverMemory::Allocate(kDriver, 64);
  DriverMemory envelope = DriverMemory::Allocate(kDriver, 64);
  // The handle is released from its wrapper, so the handler's refusal is the only thing that
  // closes it; TearDown's count checks that.
  DriverHandle handle = memory.object().release();
  struct {
    uint64_t size, envelope;
  } options = {16, envelope.object().release()};
  Message m(6);
  EXPECT_EQ(DriverTransport::ActivityHandler(reinterpret_cast<uintptr_t>(b_.get()), m.data(),
                                             m.size(), &handle, 1, 0, &options),
            kResultFailedPrecondition);
}

TEST_F(TransportTest, TransmitFailsWhenAnObjectCannotTravel) {
  Message m(14);
  DriverMemory memory = DriverMemory::Allocate(kDriver, 64);
  // The mapping is held until the test ends, keeping it open while its handle is put in the
  // message.
  DriverMemoryMapping mapping = memory.Map();
  // A mapping handle is not an object this driver can serialize.
  DriverHandle mapping_handle;
  {
    void* address;
    ASSERT_EQ(kDriver->MapMemory(memory.object().handle(), 0, nullptr, &address, &mapping_handle),
              kResultOk);
  }
  // Serialization of this object fails, so Transmit returns before the driver sees the message.
  m.AppendDriverObject(DriverObject(kDriver, mapping_handle));
  EXPECT_EQ(a_->Transmit(m), kResultFailedPrecondition);
}

TEST_F(TransportTest, WithoutAHandle) {
  // Built with an empty DriverObject: every call that needs a handle fails without touching the
  // driver.
  Ref<DriverTransport> empty = Ref<DriverTransport>::Adopt(new DriverTransport(DriverObject()));
  EXPECT_EQ(empty->Deactivate(), kResultFailedPrecondition);
  EXPECT_EQ(empty->Close(), kResultInvalidArgument);
  EXPECT_FALSE(empty->CanSendFrom(nullptr));
  EXPECT_FALSE(DriverMemory().Map().is_valid());
  EXPECT_FALSE(DriverMemory().Clone().is_valid());
}

TEST(BoxTest, ClosingABoxClosesItsDriverObjectOnce) {
  size_t before = LoopbackDriverLiveHandles();
  DriverMemory memory = DriverMemory::Allocate(kDriver, 64);
  Ref<Box> box = Ref<Box>::Adopt(new Box(std::move(memory.object())));
  EXPECT_TRUE(box->CanSendFrom(nullptr));
  // The count returns to its start at once and stays there after the box is destroyed, so the
  // handle is closed exactly once.
  EXPECT_EQ(box->Close(), kResultOk);
  EXPECT_EQ(LoopbackDriverLiveHandles(), before);
  EXPECT_FALSE(box->CanSendFrom(nullptr));
  box.reset();
  EXPECT_EQ(LoopbackDriverLiveHandles(), before);
}

TEST(BoxTest, UnboxMovesOwnershipOutUnlessPeeking) {
  size_t before = LoopbackDriverLiveHandles();
  DriverMemory memory = DriverMemory::Allocate(kDriver, 64);
  DriverHandle handle = memory.object().handle();
  Ref<Box> box = Ref<Box>::Adopt(new Box(std::move(memory.object())));
  BoxContents contents = {sizeof(BoxContents)};
  // Peeking reports the handle but leaves it in the box; the next call moves it out, and a third
  // finds the box empty.
  EXPECT_EQ(box->Unbox(&contents, true), kResultOk);
  EXPECT_EQ(contents.object, handle);
  EXPECT_EQ(box->Unbox(&contents, false), kResultOk);
  EXPECT_EQ(contents.type, 0u);
  EXPECT_EQ(box->Unbox(&contents, false), kResultInvalidArgument);
  box.reset();
  // The handle moved out by the second Unbox outlives the box and must be closed by the caller.
  EXPECT_EQ(LoopbackDriverLiveHandles(), before + 1);
  kDriver->Close(handle, 0, nullptr);
}

TEST(BoxTest, OwnedApplicationValueGoesToItsDestructor) {
  static int destroyed;
  destroyed = 0;  // Also when the test is repeated.
  ApplicationObject object;
  object.value = 42;
  // The destructor receives the object's value, so 42 shows that destroying the box ran it.
  object.destructor = [](uint64_t v, uint32_t, const void*) { destroyed += static_cast<int>(v); };
  Ref<Box>::Adopt(new Box(object)).reset();
  EXPECT_EQ(destroyed, 42);
  EXPECT_FALSE(object.IsSerializable());
}

TEST(NodeNameTest, Text) {
  // Each half of the name prints zero-padded to sixteen digits.
  EXPECT_EQ((NodeName{1, 2}).ToString(), "00000000000000010000000000000002");
}

}  // namespace
}  // namespace pexa
