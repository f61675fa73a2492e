#include "ipc/pipes/driver_objects.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "ipc/pipes/test/channel_test_support.h"
#include "ipc/pipes/test/child_process.h"
#include "testing/handle_closure_watch.h"

namespace dovi {
namespace {

uint32_t ObjU32(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

uint64_t ObjU64(const std::vector<uint8_t>& bytes, size_t offset) {
  uint64_t value;
  std::memcpy(&value, bytes.data() + offset, 8);
  return value;
}

struct ObjectBytes {
  bool ok = false;
  std::vector<uint8_t> bytes;
  std::vector<DoviPlatformHandle> handles;
};

// Serializes `object` over `transmitter` into spans of exactly the announced sizes.
ObjectBytes SerializeObject(DoviObject& object, DoviTransport* transmitter) {
  ObjectBytes out;
  size_t num_bytes = 0, num_handles = 0;
  if (!object.GetSerializedDimensions(transmitter, &num_bytes, &num_handles))
    return out;
  out.bytes.assign(num_bytes, 0xCD);
  out.handles.resize(num_handles);
  out.ok = object.Serialize(transmitter, out.bytes, out.handles);
  return out;
}

TEST(DoviObjectTest, BaseObjectsAreNotSerializableAndDieWithTheirLastReference) {
  auto bundle = MakeDoviObject<DoviHandleBundle>();
  EXPECT_FALSE(bundle->IsSerializable());
  EXPECT_EQ(1u, bundle->ref_count_for_testing());
  size_t bytes = 1, handles = 1;
  EXPECT_FALSE(bundle->GetSerializedDimensions(nullptr, &bytes, &handles));
  DoviRef<DoviHandleBundle> second = bundle;
  EXPECT_EQ(2u, bundle->ref_count_for_testing());
}

TEST(DoviObjectTest, HandleWrappersGiveUpTheirHandles) {
  HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  auto transmissible = MakeDoviObject<DoviTransmissibleHandle>(DoviPlatformHandle(event));
  EXPECT_EQ(DoviObject::kTransmissibleHandle, transmissible->type());
  EXPECT_EQ(3u, static_cast<uint32_t>(transmissible->type()));
  ObjectBytes plain = SerializeObject(*transmissible, nullptr);
  ASSERT_TRUE(plain.ok);
  EXPECT_TRUE(plain.bytes.empty());
  ASSERT_EQ(1u, plain.handles.size());
  EXPECT_EQ(event, plain.handles[0].get());
  EXPECT_FALSE(transmissible->handle().is_valid());
  EXPECT_FALSE(SerializeObject(*transmissible, nullptr).ok);  // Nothing left to give.

  HANDLE other = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  auto wrapped = MakeDoviObject<DoviWrappedHandle>(DoviPlatformHandle(other));
  ObjectBytes boxed = SerializeObject(*wrapped, nullptr);
  ASSERT_TRUE(boxed.ok);
  EXPECT_EQ((std::vector<uint8_t>{8, 0, 0, 0, 0, 0, 0, 0}), boxed.bytes);
  EXPECT_EQ(other, boxed.handles[0].get());
}

TEST(DoviObjectTest, ClosingAHandleWrapperClosesItsHandle) {
  HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  testing_support::HandleClosureWatch event_watch(event);
  auto wrapped = MakeDoviObject<DoviWrappedHandle>(DoviPlatformHandle(event));
  wrapped->Close();
  EXPECT_TRUE(event_watch.IsClosed());
  EXPECT_FALSE(SerializeObject(*wrapped, nullptr).ok);
}

TEST(DoviObjectTest, SharedBufferWritesItsHeaderAndHandle) {
  HANDLE section = test::MakeSectionWithText("buffer");
  auto buffer = MakeDoviObject<DoviSharedBuffer>(base::OwnedHandle(section),
                                                 DoviSharedBuffer::Mode::kUnsafe, 0x100001000ull,
                                                 0x1111222233334444ull, 0x5555666677778888ull);
  ObjectBytes out = SerializeObject(*buffer, nullptr);
  ASSERT_TRUE(out.ok);
  ASSERT_EQ(32u, out.bytes.size());
  EXPECT_EQ(32u, ObjU32(out.bytes, 0));
  EXPECT_EQ(0x1000u, ObjU32(out.bytes, 4));  // The size's low 32 bits.
  EXPECT_EQ(2u, ObjU32(out.bytes, 8));
  EXPECT_EQ(0u, ObjU32(out.bytes, 12));
  EXPECT_EQ(0x5555666677778888ull, ObjU64(out.bytes, 16));  // Second word first.
  EXPECT_EQ(0x1111222233334444ull, ObjU64(out.bytes, 24));
  EXPECT_EQ(section, out.handles[0].get());
  EXPECT_FALSE(buffer->IsValid());
  EXPECT_FALSE(SerializeObject(*buffer, nullptr).ok);  // No handle: refused.
}

TEST(DoviObjectTest, NewWritableBufferMapsAndCloses) {
  auto buffer = DoviSharedBuffer::CreateWritable(4096);
  ASSERT_TRUE(buffer);
  EXPECT_EQ(DoviSharedBuffer::Mode::kWritable, buffer->mode());
  EXPECT_FALSE(buffer->id_first() == 0 && buffer->id_second() == 0);
  auto mapping = DoviBufferMapping::Map(*buffer, 4096, true);
  ASSERT_TRUE(mapping);
  std::memcpy(mapping->address(), "mapped", 7);
  EXPECT_EQ("mapped", test::ReadSectionText(buffer->handle()));
  mapping->Close();
  EXPECT_EQ(nullptr, mapping->address());
  EXPECT_FALSE(DoviBufferMapping::Map(*buffer, 8192, true));  // Past the buffer.
  buffer->Close();
  EXPECT_FALSE(buffer->IsValid());
}

// A buffer whose section was made with SEC_RESERVE and has only its first page committed (as a
// peer could send one) is not mapped: the first read of a page never committed would fault.
TEST(DoviObjectTest, ABufferWhosePagesAreNotAllCommittedIsNotMapped) {
  for (bool reserve_only : {true, false}) {
    SCOPED_TRACE(reserve_only ? "first page committed" : "committed");
    const size_t size = 64 << 10;
    HANDLE section = ::CreateFileMappingW(
        INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | (reserve_only ? SEC_RESERVE : SEC_COMMIT),
        0, static_cast<DWORD>(size), nullptr);
    ASSERT_NE(section, nullptr);
    if (reserve_only) {
      void* view = ::MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, size);
      ASSERT_NE(view, nullptr);
      ASSERT_NE(::VirtualAlloc(view, 4096, MEM_COMMIT, PAGE_READWRITE), nullptr);
      ::UnmapViewOfFile(view);
    }
    auto buffer = MakeDoviObject<DoviSharedBuffer>(base::OwnedHandle(section),
                                                   DoviSharedBuffer::Mode::kWritable, size, 1, 2);
    auto mapping = DoviBufferMapping::Map(*buffer, size, true);
    EXPECT_EQ(static_cast<bool>(mapping), !reserve_only);
    if (mapping) {
      EXPECT_EQ(static_cast<uint8_t*>(mapping->address())[size - 1], 0);
    }
  }
}

class DoviDataPipeTest : public ::testing::Test {
 protected:
  DoviRef<DoviDataPipe> MakePipe(uint64_t capacity, uint64_t offset, uint64_t data_size) {
    auto buffer = DoviSharedBuffer::CreateWritable(8192);
    auto mapping = DoviBufferMapping::Map(*buffer, 8192, true);
    return MakeDoviObject<DoviDataPipe>(1, capacity, nullptr, std::move(buffer), std::move(mapping),
                                        offset, data_size);
  }
};

TEST_F(DoviDataPipeTest, SerializesItsRingAndBufferOnce) {
  auto pipe = MakePipe(4096, 100, 20);
  EXPECT_TRUE(pipe->IsSerializable());
  size_t num_bytes = 0, num_handles = 0;
  ASSERT_TRUE(pipe->GetSerializedDimensions(nullptr, &num_bytes, &num_handles));
  EXPECT_EQ(56u, num_bytes);
  EXPECT_EQ(1u, num_handles);
  ObjectBytes out = SerializeObject(*pipe, nullptr);
  ASSERT_TRUE(out.ok);
  const uint32_t header[] = {24, 1, 4096, 0, 100, 20};
  for (size_t i = 0; i < 6; ++i)
    EXPECT_EQ(header[i], ObjU32(out.bytes, 4 * i)) << i;
  EXPECT_EQ(32u, ObjU32(out.bytes, 24));  // The buffer's header follows.
  EXPECT_EQ(8192u, ObjU32(out.bytes, 28));
  EXPECT_TRUE(out.handles[0].is_valid());
  EXPECT_FALSE(pipe->IsSerializable());
  EXPECT_FALSE(pipe->GetSerializedDimensions(nullptr, &num_bytes, &num_handles));
  EXPECT_FALSE(SerializeObject(*pipe, nullptr).ok);
}

TEST_F(DoviDataPipeTest, FieldsBeyond32BitsAreRefused) {
  const uint64_t big = 0x100000000ull;
  for (auto fields : {std::array<uint64_t, 3>{big, 0, 0}, std::array<uint64_t, 3>{16, big, 0},
                      std::array<uint64_t, 3>{16, 0, big}}) {
    auto pipe = MakePipe(fields[0], fields[1], fields[2]);
    EXPECT_FALSE(SerializeObject(*pipe, nullptr).ok);
    EXPECT_TRUE(pipe->IsSerializable());  // Nothing was given away.
  }
}

// ---------------------------------------------------------------------------------------------
// Transports

// A transport over one end of a new pipe; the other end in `*peer_end` when asked.
DoviRef<DoviTransport> MakeTransport(uint32_t destination_type, base::Process remote,
                                     DoviPlatformHandle* peer_end = nullptr) {
  DoviPlatformHandle a, b;
  EXPECT_TRUE(CreateChannelEndpointPair(&a, &b));
  if (peer_end != nullptr)
    *peer_end = std::move(b);
  return MakeDoviObject<DoviTransport>(destination_type, std::move(a), std::move(remote));
}

TEST(DoviTransportTest, SerializesHeaderEndpointAndProcessWhenAllowed) {
  // A child process to stand for a remote node.
  base::Process child = test::StartChildTest("DoviTransportChild.Idle", "idle");
  ASSERT_TRUE(child.IsValid());
  struct Case {
    const char* what;
    uint32_t carrier_type;
    bool carrier_trusts;
    bool remote_is_current;
    size_t handles;
  };
  const Case cases[] = {
      {"to a broker", 0, false, false, 2},
      {"to a trusted node", 1, true, false, 2},
      {"to an untrusted node", 1, false, false, 1},
      {"remote is this process", 0, true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto carrier = MakeTransport(c.carrier_type, base::Process());
    carrier->set_trust_flags(c.carrier_trusts, false);
    auto sent =
        MakeTransport(5, c.remote_is_current ? base::Process::Current() : child.Duplicate());
    sent->set_trust_flags(true, true);
    ObjectBytes out = SerializeObject(*sent, carrier.get());
    ASSERT_TRUE(out.ok);
    ASSERT_EQ(8u, out.bytes.size());
    EXPECT_EQ(5u, ObjU32(out.bytes, 0));
    EXPECT_EQ(c.remote_is_current ? 1 : 0, out.bytes[4]);
    EXPECT_EQ(1, out.bytes[5]);
    EXPECT_EQ(1, out.bytes[6]);
    EXPECT_EQ(0, out.bytes[7]);
    ASSERT_EQ(c.handles, out.handles.size());
    EXPECT_TRUE(out.handles[0].is_valid());
    if (c.handles == 2) {
      EXPECT_EQ(child.Pid(), ::GetProcessId(out.handles[1].get()));
    }
    // The endpoint went with the message: the transport cannot travel twice.
    EXPECT_FALSE(SerializeObject(*sent, carrier.get()).ok);
  }
  child.Terminate(0, true);
}

TEST(DoviTransportChild, Idle) {
  if (test::ChildArgument() != "idle")
    GTEST_SKIP() << "runs only as a child of the transport tests";
  ::Sleep(60000);
  ::ExitProcess(0);
}

// Records what the node library's activity handler would see.
struct ActivityLog {
  struct Call {
    std::vector<uint8_t> data;
    std::vector<uint32_t> handle_types;
    // The text of each handle that is a section (test::MakeSectionWithText), "" for others.
    std::vector<std::string> section_texts;
    uint32_t flags;
    uint64_t options_size;
  };
  std::vector<Call> calls;
  pexa::Result answer = pexa::kResultOk;
  // Messages (by their text) the handler answers kResultPauseReading for.
  std::vector<std::string> pause_on;
  // Run inside the handler, for every message, before it answers.
  std::function<void(const std::string& text)> during;

  static pexa::Result Handler(uintptr_t listener, const void* data, size_t num_bytes,
                              const pexa::DriverHandle* handles, size_t num_handles, uint32_t flags,
                              const void* options) {
    auto* log = reinterpret_cast<ActivityLog*>(listener);
    Call call;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    if (bytes != nullptr)
      call.data.assign(bytes, bytes + num_bytes);
    for (size_t i = 0; i < num_handles; ++i) {
      DoviObject* object = FromDriverHandle(handles[i]);
      call.handle_types.push_back(object->type());
      call.section_texts.push_back(
          object->type() == DoviObject::kTransmissibleHandle
              ? test::ReadSectionText(static_cast<DoviTransmissibleHandle*>(object)->handle().get())
              : "");
      object->Close();
      object->Release();
    }
    call.flags = flags;
    call.options_size = options ? *static_cast<const uint64_t*>(options) : 0;
    const std::string text(call.data.begin(), call.data.end());
    log->calls.push_back(std::move(call));
    if (flags != 0)
      return pexa::kResultOk;
    if (log->during)
      log->during(text);
    if (std::find(log->pause_on.begin(), log->pause_on.end(), text) != log->pause_on.end())
      return pexa::kResultPauseReading;
    return log->answer;
  }
};

class DoviTransportActivityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = base::MakeRefCounted<base::TestSingleThreadTaskRunner>();
    DoviPlatformHandle a, b;
    ASSERT_TRUE(CreateChannelEndpointPair(&a, &b));
    transport_ = MakeDoviObject<DoviTransport>(0, std::move(a), base::Process());
    peer_ = DoviPipeChannel::Create(std::move(b), base::Process(), runner_);
    ASSERT_TRUE(peer_->Start(&peer_delegate_, false));
  }
  void TearDown() override {
    peer_->ShutDown();
    transport_->Close();
    runner_->RunUntilIdle();
  }

  void SendFromPeer(const std::string& text, size_t handle_count) {
    std::vector<DoviPlatformHandle> handles;
    for (size_t i = 0; i < handle_count; ++i)
      handles.emplace_back(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    auto message = DoviChannelMessage::Create(text.size(), handles.size());
    std::memcpy(message->payload(), text.data(), text.size());
    message->SetHandles(std::move(handles));
    ASSERT_EQ(nullptr, peer_->Write(std::move(message)));
  }

  // Sends `text` with a section holding `text` from the peer; the section's handle in `*sent`
  // when asked.
  void SendWithSectionFromPeer(const std::string& text, HANDLE* sent = nullptr) {
    HANDLE section = test::MakeSectionWithText(text);
    ASSERT_NE(nullptr, section);
    if (sent != nullptr)
      *sent = section;
    std::vector<DoviPlatformHandle> handles;
    handles.emplace_back(section);
    auto message = DoviChannelMessage::Create(text.size(), handles.size());
    std::memcpy(message->payload(), text.data(), text.size());
    message->SetHandles(std::move(handles));
    ASSERT_EQ(nullptr, peer_->Write(std::move(message)));
  }

  void TransmitToPeer(const std::string& text) {
    ASSERT_EQ(pexa::kResultOk, transport_->Transmit(std::span<const uint8_t>(
                                   reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  }

  // The texts of the messages the handler got, in order (errors and ends as "<flags N>").
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const ActivityLog::Call& call : log_.calls) {
      texts.push_back(call.flags == 0 ? std::string(call.data.begin(), call.data.end())
                                      : "<flags " + std::to_string(call.flags) + ">");
    }
    return texts;
  }

  base::ScopedRefPtr<base::TestSingleThreadTaskRunner> runner_;
  DoviRef<DoviTransport> transport_;
  base::ScopedRefPtr<DoviPipeChannel> peer_;
  test::RecordingChannelDelegate peer_delegate_;
  ActivityLog log_;
};

TEST_F(DoviTransportActivityTest, MessagesReachTheHandlerWithTransmissibleHandles) {
  ASSERT_TRUE(
      transport_->Activate(reinterpret_cast<uintptr_t>(&log_), &ActivityLog::Handler, runner_));
  SendFromPeer("two handles", 2);
  ASSERT_TRUE(test::PumpUntil(*runner_, [&] { return log_.calls.size() == 1; }));
  EXPECT_EQ("two handles", std::string(log_.calls[0].data.begin(), log_.calls[0].data.end()));
  EXPECT_EQ((std::vector<uint32_t>{3, 3}), log_.calls[0].handle_types);
  EXPECT_EQ(0u, log_.calls[0].flags);
  EXPECT_EQ(16u, log_.calls[0].options_size);
}

TEST_F(DoviTransportActivityTest, RejectionBecomesAnErrorButUnimplementedDoesNot) {
  ASSERT_TRUE(
      transport_->Activate(reinterpret_cast<uintptr_t>(&log_), &ActivityLog::Handler, runner_));
  log_.answer = pexa::kResultUnimplemented;
  SendFromPeer("unimplemented", 0);
  ASSERT_TRUE(test::PumpUntil(*runner_, [&] { return log_.calls.size() == 1; }));
  log_.answer = pexa::kResultInvalidArgument;
  SendFromPeer("invalid", 0);
  ASSERT_TRUE(test::PumpUntil(*runner_, [&] { return log_.calls.size() == 3; }));
  EXPECT_EQ(0u, log_.calls[1].flags);
  EXPECT_EQ(1u, log_.calls[2].flags);  // The error notification.
  EXPECT_TRUE(log_.calls[2].data.empty());
}

// A handler that answers kResultPauseReading for a message gets nothing more: what the channel
// has read stays held, and the rest waits in the pipe, until a resume; then everything arrives
// in order with its handles (pausing again on the way when the handler says so), delivered on
// the runner, never inside the resume. The channel stays up both ways.
TEST_F(DoviTransportActivityTest, APausedTransportDeliversNothingUntilResumedThenAllInOrder) {
  EXPECT_EQ(pexa::kResultFailedPrecondition, transport_->Resume());
  ASSERT_TRUE(
      transport_->Activate(reinterpret_cast<uintptr_t>(&log_), &ActivityLog::Handler, runner_));
  log_.pause_on = {"first", "m2"};
  const std::vector<std::string> texts = {"first", "m1", "m2", "m3", "m4"};
  for (const std::string& text : texts)
    ASSERT_NO_FATAL_FAILURE(SendWithSectionFromPeer(text));
  // All read and filed before any is delivered: what the pause holds is in the channel.
  const ULONGLONG deadline = ::GetTickCount64() + 20000;
  while (transport_->undelivered_messages_for_testing() < texts.size() &&
         ::GetTickCount64() < deadline) {
    ::Sleep(1);
  }
  ASSERT_EQ(texts.size(), transport_->undelivered_messages_for_testing());
  runner_->RunUntilIdle();
  EXPECT_EQ(std::vector<std::string>{"first"}, Texts());
  EXPECT_EQ(4u, transport_->undelivered_messages_for_testing());

  EXPECT_EQ(pexa::kResultOk, transport_->Resume());
  EXPECT_EQ(1u, log_.calls.size());  // Not on the resumer's thread, inside the call.
  runner_->RunUntilIdle();
  EXPECT_EQ((std::vector<std::string>{"first", "m1", "m2"}), Texts());
  EXPECT_EQ(2u, transport_->undelivered_messages_for_testing());

  EXPECT_EQ(pexa::kResultOk, transport_->Resume());
  ASSERT_TRUE(test::PumpUntil(*runner_, [&] { return log_.calls.size() == texts.size(); }));
  EXPECT_EQ(texts, Texts());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ((std::vector<uint32_t>{DoviObject::kTransmissibleHandle}), log_.calls[i].handle_types)
        << i;
    EXPECT_EQ(std::vector<std::string>{texts[i]}, log_.calls[i].section_texts) << i;
  }
  // A resume when nothing is paused changes nothing.
  EXPECT_EQ(pexa::kResultOk, transport_->Resume());

  SendFromPeer("after", 1);
  ASSERT_NO_FATAL_FAILURE(TransmitToPeer("back"));
  ASSERT_TRUE(test::PumpUntil(*runner_, [&] {
    return log_.calls.size() == texts.size() + 1 && peer_delegate_.messages.size() == 1;
  }));
  EXPECT_EQ("after", Texts().back());
  EXPECT_EQ("back", std::string(peer_delegate_.messages[0].payload.begin(),
                                peer_delegate_.messages[0].payload.end()));
  EXPECT_TRUE(peer_delegate_.errors.empty());

  transport_->Close();
  EXPECT_EQ(pexa::kResultFailedPrecondition, transport_->Resume());
}

// A resume that comes while the handler is still running cancels the pause it answers: what
// follows arrives with no other resume.
TEST_F(DoviTransportActivityTest, AResumeWhileTheHandlerRunsCancelsItsPause) {
  ASSERT_TRUE(
      transport_->Activate(reinterpret_cast<uintptr_t>(&log_), &ActivityLog::Handler, runner_));
  log_.pause_on = {"pause and resume"};
  pexa::Result resumed = pexa::kResultUnknown;
  log_.during = [&](const std::string& text) {
    if (text == "pause and resume")
      resumed = transport_->Resume();
  };
  SendFromPeer("pause and resume", 1);
  SendFromPeer("next", 1);
  SendFromPeer("last", 0);
  ASSERT_TRUE(test::PumpUntil(*runner_, [&] { return log_.calls.size() == 3; }));
  EXPECT_EQ(pexa::kResultOk, resumed);
  EXPECT_EQ((std::vector<std::string>{"pause and resume", "next", "last"}), Texts());
}

// A peer that goes away while the transport is paused: its end is told after what the pause
// holds, once the handler resumes, as it would have been without the pause.
TEST_F(DoviTransportActivityTest, APeerGoneWhilePausedEndsAfterWhatThePauseHolds) {
  ASSERT_TRUE(
      transport_->Activate(reinterpret_cast<uintptr_t>(&log_), &ActivityLog::Handler, runner_));
  log_.pause_on = {"pause"};
  SendFromPeer("pause", 0);
  ASSERT_NO_FATAL_FAILURE(SendWithSectionFromPeer("held"));
  const ULONGLONG deadline = ::GetTickCount64() + 20000;
  while (transport_->undelivered_messages_for_testing() < 2 && ::GetTickCount64() < deadline)
    ::Sleep(1);
  ASSERT_EQ(2u, transport_->undelivered_messages_for_testing());
  runner_->RunUntilIdle();
  peer_->ShutDown();
  // A reader that took the end for its own would show it now: give it a moment.
  const ULONGLONG quiet = ::GetTickCount64() + 300;
  while (::GetTickCount64() < quiet) {
    runner_->RunUntilIdle();
    ::Sleep(1);
  }
  EXPECT_EQ(std::vector<std::string>{"pause"}, Texts());
  EXPECT_EQ(pexa::kResultOk, transport_->Resume());
  ASSERT_TRUE(test::PumpUntil(*runner_, [&] { return log_.calls.size() >= 3; }));
  const std::vector<std::string> texts = Texts();
  EXPECT_EQ((std::vector<std::string>{"pause", "held", "<flags 1>"}),
            std::vector<std::string>(texts.begin(), texts.begin() + 3));
  EXPECT_EQ(std::vector<std::string>{"held"}, log_.calls[1].section_texts);
}

// A pause never resumed fails the transport once it has lasted the stall time (on the clock the
// test moves), not before: the handler hears of the error, nothing held is delivered, and
// closing the transport closes the handles of what it held.
TEST_F(DoviTransportActivityTest, APauseNeverResumedFailsAtTheStallTime) {
  test::ManualClock clock;
  transport_->set_clock_for_testing(clock.Function());
  ASSERT_TRUE(
      transport_->Activate(reinterpret_cast<uintptr_t>(&log_), &ActivityLog::Handler, runner_));
  log_.pause_on = {"pause"};
  HANDLE held = nullptr;
  SendFromPeer("pause", 0);
  ASSERT_NO_FATAL_FAILURE(SendWithSectionFromPeer("held", &held));
  HANDLE witness = test::Witness(held);
  const ULONGLONG deadline = ::GetTickCount64() + 20000;
  while (transport_->undelivered_messages_for_testing() < 2 && ::GetTickCount64() < deadline)
    ::Sleep(1);
  ASSERT_EQ(2u, transport_->undelivered_messages_for_testing());
  runner_->RunUntilIdle();
  ASSERT_EQ(std::vector<std::string>{"pause"}, Texts());

  // Each transmission wakes the channel's IO thread, which looks at the pause before it writes:
  // the peer's getting it shows the pause was looked at after the clock moved.
  clock.Advance(pexa::kPeerStallTimeout - std::chrono::milliseconds(1));
  ASSERT_NO_FATAL_FAILURE(TransmitToPeer("just within the stall time"));
  ASSERT_TRUE(test::PumpUntil(*runner_, [&] { return peer_delegate_.messages.size() == 1; }));
  runner_->RunUntilIdle();
  EXPECT_EQ(std::vector<std::string>{"pause"}, Texts());

  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_NO_FATAL_FAILURE(TransmitToPeer("at the stall time"));
  ASSERT_TRUE(test::PumpUntil(*runner_, [&] { return log_.calls.size() >= 2; }));
  runner_->RunUntilIdle();
  // The error once, then (the channel having ended) its end; nothing held in between.
  std::vector<std::string> texts = Texts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ((std::vector<std::string>{"pause", "<flags 1>"}),
            std::vector<std::string>(texts.begin(), texts.begin() + 2));
  for (size_t i = 2; i < texts.size(); ++i)
    EXPECT_EQ("<flags 2>", texts[i]);
  // A resume too late is refused and brings nothing held back.
  EXPECT_EQ(pexa::kResultFailedPrecondition, transport_->Resume());
  runner_->RunUntilIdle();
  EXPECT_EQ(texts, Texts());

  transport_->Close();
  EXPECT_FALSE(test::NamesSameObject(reinterpret_cast<uint64_t>(held), witness));
  ::CloseHandle(witness);
}

TEST_F(DoviTransportActivityTest, QueuedTransmissionsGoOutOnActivation) {
  std::vector<DoviPlatformHandle> handles;
  handles.emplace_back(test::MakeSectionWithText("queued"));
  const std::string text = "before activation";
  ASSERT_EQ(pexa::kResultOk,
            transport_->Transmit(std::span<const uint8_t>(
                                     reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                                 handles));
  EXPECT_TRUE(handles.empty());
  ASSERT_TRUE(
      transport_->Activate(reinterpret_cast<uintptr_t>(&log_), &ActivityLog::Handler, runner_));
  ASSERT_TRUE(test::PumpUntil(*runner_, [&] { return peer_delegate_.messages.size() == 1; }));
  EXPECT_EQ(text, std::string(peer_delegate_.messages[0].payload.begin(),
                              peer_delegate_.messages[0].payload.end()));
  ASSERT_EQ(1u, peer_delegate_.messages[0].handles.size());
  EXPECT_EQ("queued", test::ReadSectionText(peer_delegate_.messages[0].handles[0].get()));
  // An active transport has no endpoint left to travel with.
  ObjectBytes out = SerializeObject(*transport_, nullptr);
  EXPECT_FALSE(out.ok);
}

// A message larger than a channel carries is refused before it is queued or written (the
// peer's reader would end the channel over it); the largest that fits arrives whole, and the
// channel carries on.
TEST_F(DoviTransportActivityTest, TransmitRefusesWhatAChannelCannotCarry) {
  constexpr size_t kLargestPayload = kMaxChannelMessageSize - DoviChannelMessage::kNormalHeaderSize;
  struct Case {
    const char* what;
    size_t payload_size;
    size_t handles;
    bool expected;
  } cases[] = {
      {"one byte more than fits", kLargestPayload + 1, 0, false},
      {"the largest payload with a handle slot beside it", kLargestPayload - 7, 1, false},
      {"twice the limit", 2 * kMaxChannelMessageSize, 0, false},
      {"the largest payload with a handle", kLargestPayload - 8, 1, true},
      {"the largest payload", kLargestPayload, 0, true},
  };
  const std::vector<uint8_t> data(2 * kMaxChannelMessageSize, 'd');
  for (bool active : {false, true}) {
    SCOPED_TRACE(active ? "active" : "not yet active");
    TearDown();
    SetUp();
    log_ = ActivityLog();
    peer_delegate_ = test::RecordingChannelDelegate();
    if (active) {
      ASSERT_TRUE(
          transport_->Activate(reinterpret_cast<uintptr_t>(&log_), &ActivityLog::Handler, runner_));
    }
    size_t sent = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<DoviPlatformHandle> handles;
      for (size_t i = 0; i < c.handles; ++i)
        handles.emplace_back(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
      EXPECT_EQ(
          transport_->Transmit(std::span<const uint8_t>(data.data(), c.payload_size), handles),
          c.expected ? pexa::kResultOk : pexa::kResultInvalidArgument);
      // What is refused is not taken.
      EXPECT_EQ(handles.size(), c.expected ? 0u : c.handles);
      sent += c.expected;
    }
    const std::string after = "after";
    ASSERT_EQ(pexa::kResultOk, transport_->Transmit(std::span<const uint8_t>(
                                   reinterpret_cast<const uint8_t*>(after.data()), after.size())));
    if (!active) {
      ASSERT_TRUE(
          transport_->Activate(reinterpret_cast<uintptr_t>(&log_), &ActivityLog::Handler, runner_));
    }
    ASSERT_TRUE(
        test::PumpUntil(*runner_, [&] { return peer_delegate_.messages.size() == sent + 1; }));
    EXPECT_EQ(peer_delegate_.messages[0].payload.size(), kLargestPayload - 8);
    EXPECT_EQ(peer_delegate_.messages[1].payload.size(), kLargestPayload);
    EXPECT_EQ(after, std::string(peer_delegate_.messages[2].payload.begin(),
                                 peer_delegate_.messages[2].payload.end()));
    EXPECT_TRUE(peer_delegate_.errors.empty());
  }
}

// Before activation a transport keeps what it is asked to send, past the write queue's bound
// too (in messages, or in bytes), until the queue has stayed over the bound for the stall time:
// that transmission is refused and the transport fails: it drops what it kept (handles closed),
// and sends and starts no more.
TEST_F(DoviTransportActivityTest,
       BeforeActivationWhatIsKeptFailsOnlyOnceOverItsBoundForTheStallTime) {
  struct Case {
    const char* bound;
    size_t size;
    size_t count;
  } cases[] = {
      {"messages", 16, DoviWriteQueue::kMaxMessages + 1},
      {"bytes", 1 << 20, DoviWriteQueue::kMaxBytes / (1 << 20) + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    TearDown();
    SetUp();
    test::ManualClock clock;
    transport_->set_clock_for_testing(clock.Function());
    HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE witness = test::Witness(event);
    std::vector<DoviPlatformHandle> handles;
    handles.emplace_back(event);
    const std::vector<uint8_t> data(c.size, 'q');
    ASSERT_EQ(pexa::kResultOk, transport_->Transmit(std::span<const uint8_t>(data), handles));
    for (size_t i = 1; i < c.count; ++i)
      ASSERT_EQ(pexa::kResultOk, transport_->Transmit(std::span<const uint8_t>(data))) << i;
    clock.Advance(pexa::kPeerStallTimeout - std::chrono::milliseconds(1));
    EXPECT_EQ(pexa::kResultOk, transport_->Transmit(std::span<const uint8_t>(data.data(), 1)));
    clock.Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(pexa::kResultFailedPrecondition,
              transport_->Transmit(std::span<const uint8_t>(data.data(), 1)));
    EXPECT_FALSE(test::NamesSameObject(reinterpret_cast<uint64_t>(event), witness));
    ::CloseHandle(witness);
    EXPECT_EQ(pexa::kResultFailedPrecondition,
              transport_->Transmit(std::span<const uint8_t>(data.data(), 1)));
    EXPECT_FALSE(
        transport_->Activate(reinterpret_cast<uintptr_t>(&log_), &ActivityLog::Handler, runner_));
  }
}

// A transport whose peer never reads: a 1 MiB transmission returns at once, and so does a small
// one on another thread behind it (both queued); Close drops what was not written, closing its
// handles, and every transmission after it is refused.
TEST_F(DoviTransportActivityTest, TransmitNeverWaitsForAPeerThatDoesNotRead) {
  DoviPlatformHandle b;
  DoviRef<DoviTransport> transport = MakeTransport(0, base::Process(), &b);
  ASSERT_TRUE(
      transport->Activate(reinterpret_cast<uintptr_t>(&log_), &ActivityLog::Handler, runner_));
  const std::vector<uint8_t> large(1 << 20, 'L');
  test::CallOnAThread first(
      [&] { return transport->Transmit(std::span<const uint8_t>(large)) == pexa::kResultOk; });
  bool result = false;
  // A safety net, not a measure: a transmission that waits for the peer never returns.
  EXPECT_TRUE(first.ReturnedWithin(20000, &result));
  EXPECT_TRUE(result);

  HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE witness = test::Witness(event);
  test::CallOnAThread second([&] {
    std::vector<DoviPlatformHandle> handles;
    handles.emplace_back(event);
    const std::string small = "ten bytes!";
    return transport->Transmit(std::span<const uint8_t>(
                                   reinterpret_cast<const uint8_t*>(small.data()), small.size()),
                               handles) == pexa::kResultOk;
  });
  EXPECT_TRUE(second.ReturnedWithin(20000, &result));
  EXPECT_TRUE(result);

  transport->Close();
  EXPECT_FALSE(test::NamesSameObject(reinterpret_cast<uint64_t>(event), witness));
  ::CloseHandle(witness);
  EXPECT_EQ(pexa::kResultFailedPrecondition, transport->Transmit(std::span<const uint8_t>(large)));
  EXPECT_EQ(pexa::kResultFailedPrecondition, transport->Transmit({}));
  // The peer sees at most the large message, never the small one queued behind it.
  b.reset();
  runner_->RunUntilIdle();
}

// With its peer never reading, an active transport's queue fails once it has stayed over its
// bound for the stall time: that transmission is refused, the handler hears of the error, and
// nothing is taken any more.
TEST_F(DoviTransportActivityTest, AnActiveTransportFailsOnceItsPeerHasStalled) {
  DoviPlatformHandle b;
  DoviRef<DoviTransport> transport = MakeTransport(0, base::Process(), &b);
  test::ManualClock clock;
  transport->set_clock_for_testing(clock.Function());
  ASSERT_TRUE(
      transport->Activate(reinterpret_cast<uintptr_t>(&log_), &ActivityLog::Handler, runner_));
  const std::vector<uint8_t> data(1 << 20, 'S');
  for (size_t i = 0; i <= DoviWriteQueue::kMaxBytes / data.size(); ++i)
    ASSERT_EQ(pexa::kResultOk, transport->Transmit(std::span<const uint8_t>(data))) << i;
  clock.Advance(pexa::kPeerStallTimeout);
  EXPECT_EQ(pexa::kResultFailedPrecondition, transport->Transmit(std::span<const uint8_t>(data)));
  ASSERT_TRUE(test::PumpUntil(*runner_, [&] {
    return std::any_of(log_.calls.begin(), log_.calls.end(),
                       [](const ActivityLog::Call& call) { return call.flags == 1; });
  }));
  EXPECT_EQ(pexa::kResultFailedPrecondition,
            transport->Transmit(std::span<const uint8_t>(data.data(), 1)));
  transport->Close();
  b.reset();
  runner_->RunUntilIdle();
}

// A reader that keeps taking, however slowly, keeps its transport and gets everything. 700
// transmissions of 1 MiB go out at once to a peer that takes one message every 20 ms (14 s in
// all, well past the stall time, its queue over the bound all along): a transmission refused
// for the cap is tried again, and every one arrives, whole and in order; neither side hears of
// an error and the transport carries on after.
TEST_F(DoviTransportActivityTest, ASlowReaderGetsEveryTransmissionAnsweredOk) {
  constexpr uint32_t kCount = 700;
  constexpr size_t kSize = size_t{1} << 20;
  DoviPlatformHandle b;
  DoviRef<DoviTransport> transport = MakeTransport(0, base::Process(), &b);
  test::NumberedMessageChecker reader;
  reader.sleep_ms = 20;
  auto reader_channel = DoviPipeChannel::Create(std::move(b), base::Process(), runner_);
  ASSERT_TRUE(reader_channel->Start(&reader, false));
  ASSERT_TRUE(
      transport->Activate(reinterpret_cast<uintptr_t>(&log_), &ActivityLog::Handler, runner_));
  std::atomic<uint32_t> refused{0};
  std::atomic<pexa::Result> other{pexa::kResultOk};
  test::CallOnAThread sender([&] {
    for (uint32_t i = 0; i < kCount; ++i) {
      const std::vector<uint8_t> payload = test::NumberedPayload(i, kSize);
      pexa::Result result;
      while ((result = transport->Transmit(std::span<const uint8_t>(payload))) ==
             pexa::kResultResourceExhausted) {
        ++refused;
        ::Sleep(5);
      }
      if (result != pexa::kResultOk) {
        other = result;
        return false;
      }
    }
    return true;
  });
  // Safety net, not a measure: the reader alone takes 14 s.
  ASSERT_TRUE(test::PumpUntil(
      *runner_, [&] { return reader.received == kCount || !reader.errors.empty(); }, 180000));
  bool all_ok = false;
  EXPECT_TRUE(sender.ReturnedWithin(20000, &all_ok));
  EXPECT_TRUE(all_ok) << "a transmission answered " << other.load();
  EXPECT_EQ(kCount, reader.received);
  EXPECT_EQ(std::vector<std::string>{}, reader.faults);
  EXPECT_TRUE(reader.errors.empty());
  EXPECT_TRUE(std::none_of(log_.calls.begin(), log_.calls.end(),
                           [](const ActivityLog::Call& call) { return call.flags != 0; }));
  // The transport carries on.
  const std::vector<uint8_t> after = test::NumberedPayload(kCount, 16);
  ASSERT_EQ(pexa::kResultOk, transport->Transmit(std::span<const uint8_t>(after)));
  ASSERT_TRUE(test::PumpUntil(*runner_, [&] { return reader.received == kCount + 1; }));
  EXPECT_EQ(std::vector<std::string>{}, reader.faults);
  transport->Close();
  reader_channel->ShutDown();
  runner_->RunUntilIdle();
}

// What a transport holds for its peer has a cap (256 MiB: sixteen of the largest messages),
// before activation and after: the transmission past it is refused as resource exhausted and
// not taken (its handle stays the caller's), nothing kept is dropped, and the transport carries
// on: once the peer has taken some, the same transmission is taken, and everything arrives in
// order with its handle. The stall clock stands still: only the cap is at work.
TEST_F(DoviTransportActivityTest, ATransmissionPastTheCapIsRefusedAndTakenOnceThePeerTakesSome) {
  constexpr size_t kLargestPayload = kMaxChannelMessageSize - DoviChannelMessage::kNormalHeaderSize;
  constexpr uint32_t kFits = DoviWriteQueue::kCapBytes / kMaxChannelMessageSize;
  static_assert(kFits == 16);
  for (bool active : {false, true}) {
    SCOPED_TRACE(active ? "active" : "not yet active");
    log_ = ActivityLog();
    DoviPlatformHandle b;
    DoviRef<DoviTransport> transport = MakeTransport(0, base::Process(), &b);
    test::ManualClock clock;
    transport->set_clock_for_testing(clock.Function());
    // Nothing reads the peer's end yet.
    if (active) {
      ASSERT_TRUE(
          transport->Activate(reinterpret_cast<uintptr_t>(&log_), &ActivityLog::Handler, runner_));
    }
    for (uint32_t i = 0; i < kFits; ++i) {
      ASSERT_EQ(
          pexa::kResultOk,
          transport->Transmit(std::span<const uint8_t>(test::NumberedPayload(i, kLargestPayload))))
          << i;
    }
    HANDLE section = test::MakeSectionWithText("refused, then taken");
    HANDLE witness = test::Witness(section);
    std::vector<DoviPlatformHandle> handles;
    handles.emplace_back(section);
    const std::vector<uint8_t> last = test::NumberedPayload(kFits, 64);
    EXPECT_EQ(pexa::kResultResourceExhausted,
              transport->Transmit(std::span<const uint8_t>(last), handles));
    ASSERT_EQ(1u, handles.size());
    EXPECT_TRUE(test::NamesSameObject(reinterpret_cast<uint64_t>(handles[0].get()), witness));

    if (!active) {
      ASSERT_TRUE(
          transport->Activate(reinterpret_cast<uintptr_t>(&log_), &ActivityLog::Handler, runner_));
    }
    test::NumberedMessageChecker reader;
    auto reader_channel = DoviPipeChannel::Create(std::move(b), base::Process(), runner_);
    ASSERT_TRUE(reader_channel->Start(&reader, false));
    pexa::Result result = pexa::kResultResourceExhausted;
    ASSERT_TRUE(test::PumpUntil(
        *runner_,
        [&] {
          if (result == pexa::kResultResourceExhausted)
            result = transport->Transmit(std::span<const uint8_t>(last), handles);
          return result != pexa::kResultResourceExhausted && reader.received == kFits + 1;
        },
        120000));
    EXPECT_EQ(pexa::kResultOk, result);
    EXPECT_TRUE(handles.empty());
    EXPECT_EQ(std::vector<std::string>{}, reader.faults);
    EXPECT_EQ(kLargestPayload, reader.sizes.front());
    ASSERT_EQ(1u, reader.handles_of.count(kFits));
    EXPECT_EQ("refused, then taken", test::ReadSectionText(reader.handles_of[kFits][0].get()));
    EXPECT_TRUE(reader.errors.empty());
    EXPECT_TRUE(std::none_of(log_.calls.begin(), log_.calls.end(),
                             [](const ActivityLog::Call& call) { return call.flags != 0; }));
    ::CloseHandle(witness);
    transport->Close();
    reader_channel->ShutDown();
    runner_->RunUntilIdle();
  }
}

int g_process_errors = 0;
void CountProcessError(uint64_t context, const DoviTransport::ProcessErrorDetails* details) {
  EXPECT_EQ(77u, context);
  EXPECT_EQ(24u, details->size);
  EXPECT_EQ(0u, details->message_length);
  EXPECT_EQ(nullptr, details->message);
  EXPECT_EQ(1u, details->flags);
  ++g_process_errors;
}

TEST_F(DoviTransportActivityTest, CloseEndsTheChannelAndTheLastReferenceReportsTheProcess) {
  transport_->set_process_error_handler(&CountProcessError, 77);
  ASSERT_TRUE(
      transport_->Activate(reinterpret_cast<uintptr_t>(&log_), &ActivityLog::Handler, runner_));
  g_process_errors = 0;
  transport_->Close();
  // The channel's end reaches the handler (flags 2), and the peer sees the disconnection.
  ASSERT_TRUE(test::PumpUntil(*runner_, [&] {
    return !log_.calls.empty() && log_.calls.back().flags == 2 && !peer_delegate_.errors.empty();
  }));
  EXPECT_EQ(pexa::kResultFailedPrecondition, transport_->Transmit({}));
  transport_.reset();  // The self reference went with the channel's end.
  EXPECT_EQ(1, g_process_errors);
  transport_ = MakeTransport(0, base::Process());
}

}  // namespace
}  // namespace dovi
