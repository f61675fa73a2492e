/*
 * Runs a BrokerHost on its own thread against a client channel whose deliveries run on a test task
 * runner that the test pumps. The fixture detects the host's destruction through a weak pointer to
 * a value bound into its error callback. The error log collects the callback's texts across
 * threads. The tests cover answers, ignored payloads, closed incoming handles, failed sections,
 * malformed frames, disconnection, the end of the thread and fuzzed payloads.
 */
#include "ipc/pipes/broker_host.h"

#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/bind.h"
#include "base/message_loop/thread.h"
#include "base/synchronization/waitable_event.h"
#include "ipc/pipes/test/broker_test_support.h"
#include "ipc/pipes/test/channel_test_support.h"

namespace dovi {
namespace {

using test::BufferRequest;
using test::PayloadMessage;

// What reaches the host's error callback, and whether the callback still exists (the host
// drops it when it is destroyed).
struct ErrorLog {
  // The callback runs on the host thread while the test reads the texts on its own thread.
  std::mutex mutex;
  std::vector<std::string> texts;
};

// A broker host on a thread of its own serving a client channel on the test's thread.
class BrokerHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = base::MakeRefCounted<base::TestSingleThreadTaskRunner>();
    ASSERT_TRUE(host_thread_.Start());
    DoviPlatformHandle host_end;
    ASSERT_TRUE(CreateChannelEndpointPair(&host_end, &client_end_));
    // Only the callback holds this value, so the weak pointer expires once every copy of the
    // callback is gone, which the host's destructor brings about by resetting its callback.
    auto lifetime = std::make_shared<int>(0);
    callback_alive_ = lifetime;
    BrokerHost::ErrorCallback callback = base::BindRepeating(
        [](ErrorLog* log, std::shared_ptr<int>, const std::string& text) {
          std::lock_guard<std::mutex> hold(log->mutex);
          log->texts.push_back(text);
        },
        &errors_, std::move(lifetime));
    base::WaitableEvent made;
    // Released to a raw value so the task can carry it; the host's handle takes ownership again on
    // the host thread.
    HANDLE raw_end = host_end.release();
    host_thread_.GetTaskRunner()->PostTask(
        FROM_HERE,
        base::BindOnce(
            [](BrokerHost::ErrorCallback callback, HANDLE end, base::WaitableEvent* done) {
              // Made on the host thread, whose sequence manager it observes; it owns itself and is
              // never deleted by the test.
              new BrokerHost(base::Process::Current(), std::move(callback),
                             DoviPlatformHandle(end));
              done->Signal();
            },
            std::move(callback), raw_end, &made));
    // The host exists before any test body runs.
    made.Wait();
  }

  void TearDown() override {
    // The client shuts first; stopping the thread then destroys the host, and draining the runner
    // runs what the channels posted to it.
    if (client_)
      client_->ShutDown();
    host_thread_.Stop();
    runner_->RunUntilIdle();
  }

  void StartClient() {
    // With no peer process, the client moves no handles: any it sends travel as values of this
    // process, which the host shares.
    client_ = DoviPipeChannel::Create(std::move(client_end_), base::Process(), runner_);
    ASSERT_TRUE(client_->Start(&client_delegate_, false));
  }

  void Send(const std::vector<uint8_t>& payload, std::vector<DoviPlatformHandle> handles = {}) {
    ASSERT_EQ(nullptr, client_->Write(PayloadMessage(payload, std::move(handles))));
  }

  bool WaitForResponses(size_t count) {
    // Client messages are delivered by tasks on runner_, so they arrive only while it is pumped.
    return test::PumpUntil(*runner_, [&] { return client_delegate_.messages.size() >= count; });
  }

  // Whether the host has dropped its error callback (it is destroyed).
  bool HostGone() {
    return test::PumpUntil(*runner_, [&] { return callback_alive_.expired(); });
  }

  std::vector<std::string> ErrorTexts() {
    std::lock_guard<std::mutex> hold(errors_.mutex);
    return errors_.texts;
  }

  base::ScopedRefPtr<base::TestSingleThreadTaskRunner> runner_;
  base::Thread host_thread_{"BrokerHostTestThread"};
  DoviPlatformHandle client_end_;
  base::ScopedRefPtr<DoviPipeChannel> client_;
  test::RecordingChannelDelegate client_delegate_;
  ErrorLog errors_;
  std::weak_ptr<int> callback_alive_;
};

TEST_F(BrokerHostTest, AnswersABufferRequestWithAWritableSection) {
  StartClient();
  Send(BufferRequest(4096));
  ASSERT_TRUE(WaitForResponses(1));
  test::RecordedMessage& response = client_delegate_.messages[0];
  test::BufferResponse fields;
  ASSERT_TRUE(test::ReadBufferResponse(response.payload, &fields));
  EXPECT_EQ(2u, fields.type_word);
  EXPECT_FALSE(fields.id_first == 0 && fields.id_second == 0);
  ASSERT_EQ(1u, response.handles.size());
  // Mapping the whole size for writing shows the section is writable and at least that large.
  void* view = ::MapViewOfFile(response.handles[0].get(), FILE_MAP_WRITE, 0, 0, 4096);
  ASSERT_NE(nullptr, view);
  std::memset(view, 0x5A, 4096);
  ::UnmapViewOfFile(view);

  // Every request gets a section of its own.
  Send(BufferRequest(100));
  ASSERT_TRUE(WaitForResponses(2));
  test::BufferResponse second;
  ASSERT_TRUE(test::ReadBufferResponse(client_delegate_.messages[1].payload, &second));
  EXPECT_FALSE(second.id_first == fields.id_first && second.id_second == fields.id_second);
  EXPECT_TRUE(ErrorTexts().empty());
}

TEST_F(BrokerHostTest, AnythingButAWellFormedRequestGetsNoAnswer) {
  StartClient();
  const std::vector<std::vector<uint8_t>> ignored = {
      {},
      std::vector<uint8_t>(11, 1),
      {1, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0},  // 13 bytes.
      test::Words({2, 0, 4096}),                 // A response, not a request.
      test::Words({0, 0, 4096}),
      test::Words({1, 0, 4096, 0}),
  };
  for (const auto& payload : ignored)
    Send(payload);
  Send(BufferRequest(64));
  ASSERT_TRUE(WaitForResponses(1));
  ::Sleep(50);
  runner_->RunUntilIdle();
  // Only the last one was answered, and the host is still serving.
  EXPECT_EQ(1u, client_delegate_.messages.size());
  Send(BufferRequest(64));
  EXPECT_TRUE(WaitForResponses(2));
  EXPECT_TRUE(ErrorTexts().empty());
}

TEST_F(BrokerHostTest, HandlesSentToTheHostAreClosed) {
  StartClient();
  HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE witness = test::Witness(event);
  // Host and client share this process, so once the host closes what arrived, the value of event
  // no longer names the object the witness keeps open.
  ASSERT_TRUE(test::NamesSameObject(reinterpret_cast<uint64_t>(event), witness));
  std::vector<DoviPlatformHandle> handles;
  handles.emplace_back(event);
  Send(BufferRequest(64), std::move(handles));
  ASSERT_TRUE(WaitForResponses(1));
  EXPECT_FALSE(test::NamesSameObject(reinterpret_cast<uint64_t>(event), witness));
  ::CloseHandle(witness);
}

TEST_F(BrokerHostTest, ASectionThatCannotBeMadeIsAnsweredWithAZeroIdentifier) {
  StartClient();
  // Neither size yields a section here, so each answer has no handle and a zero identifier.
  Send(BufferRequest(0));
  Send(BufferRequest(0xFFFFFFFFu));  // Larger than any section the platform makes here.
  ASSERT_TRUE(WaitForResponses(2));
  for (const test::RecordedMessage& response : client_delegate_.messages) {
    test::BufferResponse fields;
    ASSERT_TRUE(test::ReadBufferResponse(response.payload, &fields));
    EXPECT_EQ(2u, fields.type_word);
    EXPECT_EQ(0u, fields.id_first);
    EXPECT_EQ(0u, fields.id_second);
    EXPECT_TRUE(response.handles.empty());
  }
}

TEST_F(BrokerHostTest, MalformedDataIsReportedAndEndsTheHost) {
  // A frame whose header size points past its end.
  const std::vector<uint8_t> frame = test::Words({16, 0x00010040, 0, 0});
  // The client end is opened overlapped, so the raw write needs an OVERLAPPED record and may
  // complete later.
  OVERLAPPED overlapped = {};
  overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD written = 0;
  if (!::WriteFile(client_end_.get(), frame.data(), static_cast<DWORD>(frame.size()), nullptr,
                   &overlapped)) {
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), ::GetLastError());
  }
  ASSERT_TRUE(::GetOverlappedResult(client_end_.get(), &overlapped, &written, TRUE));
  ::CloseHandle(overlapped.hEvent);
  // The host reads the bad frame, reports it through its callback and deletes itself.
  ASSERT_TRUE(HostGone());
  EXPECT_EQ((std::vector<std::string>{"Broker host received malformed message"}), ErrorTexts());
}

TEST_F(BrokerHostTest, OtherChannelErrorsEndTheHostSilently) {
  // The host's read then fails, and its OnError, given no malformed data, deletes it without a
  // text.
  client_end_.reset();  // The client goes away: a disconnection.
  ASSERT_TRUE(HostGone());
  EXPECT_TRUE(ErrorTexts().empty());
}

TEST_F(BrokerHostTest, TheHostEndsWithItsThread) {
  StartClient();
  Send(BufferRequest(64));
  ASSERT_TRUE(WaitForResponses(1));
  // Stopping destroys the host through its thread observer; its destructor shuts its channel,
  // closing the pipe.
  host_thread_.Stop();
  EXPECT_TRUE(callback_alive_.expired());
  // Its channel is shut: the client sees the pipe close.
  ASSERT_TRUE(test::PumpUntil(*runner_, [&] { return !client_delegate_.errors.empty(); }));
  EXPECT_EQ(DoviChannelDelegate::Error::kDisconnected, client_delegate_.errors[0]);
}

// Random payloads of every short length: only well-formed requests are answered, nothing
// ends the host.
TEST_F(BrokerHostTest, FuzzedRequestsWithAFixedSeed) {
  StartClient();
  std::mt19937 random(0xB40C);
  size_t expected = 0;
  // Lengths run from 0 to 19; only a 12-byte payload whose first word is 1 is a request.
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> payload(random() % 20);
    for (uint8_t& byte : payload)
      byte = static_cast<uint8_t>(random() % 4);  // Small values hit type 1 often.
    if (payload.size() == 12) {
      uint32_t type;
      std::memcpy(&type, payload.data(), 4);
      if (type == 1) {
        // Keeps each requested size under 8192 bytes; every such request counts, as the host
        // answers even when no section is made.
        const uint32_t small = random() % 8192;
        std::memcpy(payload.data() + 8, &small, 4);
        ++expected;
      }
    }
    Send(payload);
  }
  // A last well-formed request, answered after every earlier one because the host reads and
  // answers the channel's messages in order.
  Send(BufferRequest(16));
  ++expected;
  ASSERT_TRUE(WaitForResponses(expected));
  ::Sleep(50);
  runner_->RunUntilIdle();
  EXPECT_EQ(expected, client_delegate_.messages.size());
  // Nothing ended the host: its callback is still alive.
  EXPECT_FALSE(callback_alive_.expired());
  EXPECT_TRUE(client_delegate_.errors.empty());
}

}  // namespace
}  // namespace dovi
