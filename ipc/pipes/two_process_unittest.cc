// The message-pipe layer between two processes: this executable started again as a child
// (a child test runs only when its argument is set) with a channel end it inherits.

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/bind.h"
#include "base/message_loop/thread.h"
#include "base/synchronization/waitable_event.h"
#include "base/time/time.h"
#include "ipc/pipes/broker_host.h"
#include "ipc/pipes/channel.h"
#include "ipc/pipes/test/broker_test_support.h"
#include "ipc/pipes/test/channel_test_support.h"
#include "ipc/pipes/test/child_process.h"

namespace dovi {
namespace {

// Each child test checks for its own prefix, and the parent appends the decimal handle value to
// it; for example, "echo:" and a handle value of 1234 give "echo:1234".
constexpr char kEchoPrefix[] = "echo:";
constexpr char kBrokerPrefix[] = "broker:";

// The child's end of the channel, named by its argument after `prefix`.
DoviPlatformHandle ChildEndpoint(const std::string& prefix) {
  const std::string argument = test::ChildArgument();
  // rfind with position 0 tests only for a prefix, so an absent argument or one made for the other
  // child gives an invalid handle, and the child test then skips.
  if (argument.rfind(prefix, 0) != 0)
    return DoviPlatformHandle();
  // The digits after the prefix are parsed in base 10 back into the value ArgumentFor wrote;
  // strtoull gives 0 when no digits follow.
  return DoviPlatformHandle(reinterpret_cast<HANDLE>(
      static_cast<uintptr_t>(std::strtoull(argument.c_str() + prefix.size(), nullptr, 10))));
}

std::string ArgumentFor(const std::string& prefix, const DoviPlatformHandle& end) {
  // This is the inverse of ChildEndpoint: the handle value is written in decimal so that strtoull
  // in base 10 reads it back.
  return prefix + std::to_string(end.value());
}

// Child: waits for one message with a section, maps the section and answers with its text.
TEST(DoviTwoProcessChild, EchoSectionText) {
  DoviPlatformHandle end = ChildEndpoint(kEchoPrefix);
  if (!end.is_valid())
    GTEST_SKIP() << "runs only as a child of the two-process tests";
  auto runner = base::MakeRefCounted<base::TestSingleThreadTaskRunner>();
  test::RecordingChannelDelegate delegate;
  auto channel = DoviPipeChannel::Create(std::move(end), base::Process(), runner);
  ASSERT_TRUE(channel->Start(&delegate, false));
  ASSERT_TRUE(test::PumpUntil(
      *runner, [&] { return !delegate.messages.empty(); }, 30000));
  std::string answer = "no handle";
  // The answer stays "no handle" unless exactly one handle arrived; the parent expects
  // "mapped:from the parent" here.
  if (delegate.messages[0].handles.size() == 1)
    answer = "mapped:" + test::ReadSectionText(delegate.messages[0].handles[0].get());
  std::vector<uint8_t> payload(answer.begin(), answer.end());
  ASSERT_EQ(nullptr, channel->Write(test::PayloadMessage(payload)));
  // Waits for the parent to close its end before leaving.
  test::PumpUntil(
      *runner, [&] { return !delegate.errors.empty(); }, 30000);
  channel->ShutDown();
  ::ExitProcess(0);
}

// Child: asks the broker for a buffer, writes into it and reports what it saw.
TEST(DoviTwoProcessChild, BrokerClient) {
  DoviPlatformHandle end = ChildEndpoint(kBrokerPrefix);
  if (!end.is_valid())
    GTEST_SKIP() << "runs only as a child of the two-process tests";
  auto runner = base::MakeRefCounted<base::TestSingleThreadTaskRunner>();
  test::RecordingChannelDelegate delegate;
  auto channel = DoviPipeChannel::Create(std::move(end), base::Process(), runner);
  ASSERT_TRUE(channel->Start(&delegate, false));
  // The child speaks first and asks for 8192 bytes; the answer must parse with type_word 2 and
  // carry one handle, which is then mapped writable at that size.
  ASSERT_EQ(nullptr, channel->Write(test::PayloadMessage(test::BufferRequest(8192))));
  ASSERT_TRUE(test::PumpUntil(
      *runner, [&] { return !delegate.messages.empty(); }, 30000));
  test::BufferResponse response;
  std::string report = "bad response";
  if (test::ReadBufferResponse(delegate.messages[0].payload, &response) &&
      response.type_word == 2 && delegate.messages[0].handles.size() == 1) {
    void* view = ::MapViewOfFile(delegate.messages[0].handles[0].get(), FILE_MAP_WRITE, 0, 0, 8192);
    report = view != nullptr ? "mapped 8192" : "map failed";
    if (view != nullptr) {
      // Filling all 8192 bytes with 0x33 touches the whole view, so a mapping shorter than
      // requested would not pass unnoticed.
      std::memset(view, 0x33, 8192);
      ::UnmapViewOfFile(view);
    }
  }
  // A request of 11 bytes is ignored; the next real one is answered.
  ASSERT_EQ(nullptr, channel->Write(test::PayloadMessage(std::vector<uint8_t>(11, 1))));
  ASSERT_EQ(nullptr, channel->Write(test::PayloadMessage(test::BufferRequest(16))));
  ASSERT_TRUE(test::PumpUntil(
      *runner, [&] { return delegate.messages.size() == 2; }, 30000));
  ::Sleep(50);
  // Once two messages are in, the sleep and RunUntilIdle drain anything still queued, so an answer
  // to the 11-byte request would show up as a third message.
  runner->RunUntilIdle();
  // The exit code is 0 only for "mapped 8192" with exactly two messages and 3 otherwise; the
  // parent reads it as the result.
  if (delegate.messages.size() != 2)
    report = "unexpected answers";
  ::ExitProcess(report == "mapped 8192" ? 0 : 3);
}

// Each test gets a fresh pair of ends: the parent keeps parent_end_ and hands child_end_ to the
// child it starts.
class DoviTwoProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = base::MakeRefCounted<base::TestSingleThreadTaskRunner>();
    ASSERT_TRUE(CreateChannelEndpointPair(&parent_end_, &child_end_));
  }
  void TearDown() override {
    if (channel_)
      channel_->ShutDown();
    // After ShutDown, tasks still queued on runner_ are run before the fixture goes away, and a
    // child still alive is then terminated.
    runner_->RunUntilIdle();
    if (child_.IsValid())
      child_.Terminate(0, true);
  }

  void StartChild(const std::string& test_name, const std::string& prefix) {
    // child_end_ is both written into the argument and listed among the handles the child
    // receives, so the value in the argument names the inherited end.
    child_ = test::StartChildTest(test_name, ArgumentFor(prefix, child_end_), {child_end_.get()});
    ASSERT_TRUE(child_.IsValid());
    // Closing the parent's copy after the launch leaves the child as the only holder of that end.
    child_end_.reset();
  }

  int WaitForChildExit() {
    int exit_code = -1;
    // A timeout also gives -1, so a test expecting 0 fails either way.
    if (!child_.WaitForExitWithTimeout(base::TimeDelta::FromSeconds(60), &exit_code))
      return -1;
    return exit_code;
  }

  base::ScopedRefPtr<base::TestSingleThreadTaskRunner> runner_;
  DoviPlatformHandle parent_end_, child_end_;
  base::Process child_;
  base::ScopedRefPtr<DoviPipeChannel> channel_;
  test::RecordingChannelDelegate delegate_;
};

TEST_F(DoviTwoProcessTest, SectionSentThroughAChannelIsMappedByTheChild) {
  StartChild("DoviTwoProcessChild.EchoSectionText", kEchoPrefix);
  channel_ = DoviPipeChannel::Create(std::move(parent_end_), child_.Duplicate(), runner_);
  ASSERT_TRUE(channel_->Start(&delegate_, false));
  std::vector<DoviPlatformHandle> handles;
  HANDLE section = test::MakeSectionWithText("from the parent");
  // The witness is taken before the write so that the test can later tell whether `section` still
  // names the same object in this process.
  HANDLE witness = test::Witness(section);
  handles.emplace_back(section);
  ASSERT_EQ(nullptr, channel_->Write(test::PayloadMessage({'s'}, std::move(handles))));
  ASSERT_TRUE(test::PumpUntil(
      *runner_, [&] { return !delegate_.messages.empty(); }, 30000));
  // The channel moved the handle into the child as it wrote the message.
  EXPECT_FALSE(test::NamesSameObject(reinterpret_cast<uint64_t>(section), witness));
  ::CloseHandle(witness);
  const std::vector<uint8_t>& reply = delegate_.messages[0].payload;
  EXPECT_EQ("mapped:from the parent", std::string(reply.begin(), reply.end()));
  channel_->ShutDown();
  // Dropping the channel closes the parent end; the child waits for that as an error before it
  // exits with 0.
  channel_ = nullptr;
  EXPECT_EQ(0, WaitForChildExit());
}

TEST_F(DoviTwoProcessTest, BrokerHostServesAChildProcess) {
  StartChild("DoviTwoProcessChild.BrokerClient", kBrokerPrefix);
  base::Thread host_thread("DoviTwoProcessBrokerHost");
  ASSERT_TRUE(host_thread.Start());
  base::WaitableEvent made;
  // The end is released to a raw HANDLE so that it can be bound into the task and wrapped again on
  // the host thread.
  HANDLE end = parent_end_.release();
  host_thread.GetTaskRunner()->PostTask(
      FROM_HERE, base::BindOnce(
                     [](base::Process client, HANDLE end, base::WaitableEvent* done) {
                       // The host is created with new and kept by no pointer here; `made` is
                       // signalled only once it exists, so made.Wait() blocks until the host is
                       // serving.
                       new BrokerHost(std::move(client), BrokerHost::ErrorCallback(),
                                      DoviPlatformHandle(end));
                       done->Signal();
                     },
                     child_.Duplicate(), end, &made));
  made.Wait();
  // The child's exit code carries its report: 0 only when it mapped the 8192-byte buffer and got
  // exactly two answers.
  EXPECT_EQ(0, WaitForChildExit());
  host_thread.Stop();
}

}  // namespace
}  // namespace dovi
