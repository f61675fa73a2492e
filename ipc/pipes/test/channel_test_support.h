// Test helpers of the message-pipe layer: a channel delegate that records what arrives, a
// pump that runs a test runner's tasks until a condition holds, and handle probes.
#ifndef IPC_PIPES_TEST_CHANNEL_TEST_SUPPORT_H_
#define IPC_PIPES_TEST_CHANNEL_TEST_SUPPORT_H_

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/task/test/test_single_thread_task_runner.h"
#include "ipc/pipes/channel.h"

namespace dovi {
namespace test {

struct RecordedMessage {
  std::vector<uint8_t> payload;
  std::vector<DoviPlatformHandle> handles;
};

// Records messages and errors in arrival order; everything runs on the test's runner.
class RecordingChannelDelegate : public DoviChannelDelegate {
 public:
  bool IsNodeTransport() const override { return false; }
  void OnMessage(const void* payload, size_t payload_size, std::vector<DoviPlatformHandle> handles,
                 DoviRef<DoviObject>) override {
    const uint8_t* bytes = static_cast<const uint8_t*>(payload);
    messages.push_back({std::vector<uint8_t>(bytes, bytes + payload_size), std::move(handles)});
  }
  void OnError(Error error) override { errors.push_back(error); }
  void OnDestroyed() override { ++destroyed; }

  std::vector<RecordedMessage> messages;
  std::vector<Error> errors;
  int destroyed = 0;
};

// The payload of numbered message `index`: the index (u32), then `size - 4` bytes of its low
// byte; a receiver checks it whole without keeping it.
inline std::vector<uint8_t> NumberedPayload(uint32_t index, size_t size) {
  std::vector<uint8_t> payload(size, static_cast<uint8_t>(index));
  std::memcpy(payload.data(), &index, sizeof(index));
  return payload;
}

// Checks numbered messages as they arrive (each whole, and numbered one after the other from
// 0), keeping only their handles; a reader that sleeps `sleep_ms` over each message when set.
class NumberedMessageChecker : public DoviChannelDelegate {
 public:
  bool IsNodeTransport() const override { return false; }
  void OnMessage(const void* payload, size_t payload_size, std::vector<DoviPlatformHandle> handles,
                 DoviRef<DoviObject>) override {
    const uint8_t* bytes = static_cast<const uint8_t*>(payload);
    uint32_t index = ~0u;
    if (payload_size >= sizeof(index))
      std::memcpy(&index, bytes, sizeof(index));
    bool whole = index == received;
    for (size_t i = sizeof(index); whole && i < payload_size; ++i)
      whole = bytes[i] == static_cast<uint8_t>(index);
    if (!whole && faults.size() < 8) {
      faults.push_back("message " + std::to_string(received) + ": index " + std::to_string(index) +
                       ", " + std::to_string(payload_size) + " bytes");
    }
    sizes.push_back(payload_size);
    if (!handles.empty())
      handles_of[received] = std::move(handles);
    ++received;
    if (sleep_ms > 0)
      ::Sleep(sleep_ms);
  }
  void OnError(Error error) override { errors.push_back(error); }
  void OnDestroyed() override { ++destroyed; }

  DWORD sleep_ms = 0;
  uint32_t received = 0;
  std::vector<size_t> sizes;
  std::map<uint32_t, std::vector<DoviPlatformHandle>> handles_of;
  std::vector<std::string> faults;
  std::vector<Error> errors;
  int destroyed = 0;
};

// Runs `runner`'s tasks until `done` holds or 20 s pass; the final answer of `done`.
inline bool PumpUntil(base::TestSingleThreadTaskRunner& runner, const std::function<bool()>& done,
                      DWORD timeout_ms = 20000) {
  const ULONGLONG deadline = ::GetTickCount64() + timeout_ms;
  while (!done()) {
    if (runner.RunUntilIdle() == 0) {
      if (::GetTickCount64() > deadline)
        return done();
      ::Sleep(1);
    }
  }
  return true;
}

// Whether `value` names an open handle of this process.
inline bool IsOpenHandle(uint64_t value) {
  DWORD flags = 0;
  return ::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != FALSE;
}

// Whether `value` is an open handle of this process naming the same object as `witness`
// (handle values are reused at once, so "not open" alone proves nothing).
inline bool NamesSameObject(uint64_t value, HANDLE witness) {
  using CompareObjectHandlesFunction = BOOL(WINAPI*)(HANDLE, HANDLE);
  static const auto compare =
      reinterpret_cast<CompareObjectHandlesFunction>(reinterpret_cast<void*>(
          ::GetProcAddress(::GetModuleHandleW(L"kernelbase.dll"), "CompareObjectHandles")));
  return IsOpenHandle(value) && compare != nullptr &&
         compare(reinterpret_cast<HANDLE>(value), witness) != FALSE;
}

// A second handle to the object of `handle`.
inline HANDLE Witness(HANDLE handle) {
  HANDLE copy = nullptr;
  ::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
  return copy;
}

// A small pagefile section holding `text`.
inline HANDLE MakeSectionWithText(const std::string& text) {
  HANDLE section =
      ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
  if (section == nullptr)
    return nullptr;
  void* view = ::MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 4096);
  if (view == nullptr) {
    ::CloseHandle(section);
    return nullptr;
  }
  std::memcpy(view, text.c_str(), text.size() + 1);
  ::UnmapViewOfFile(view);
  return section;
}

// A clock for a write queue's stall rule that moves only when the test moves it.
class ManualClock {
 public:
  using Clock = DoviWriteQueue::Clock;

  std::function<Clock::time_point()> Function() {
    return [this] { return base_ + std::chrono::milliseconds(elapsed_ms_.load()); };
  }
  void Advance(std::chrono::milliseconds by) { elapsed_ms_ += by.count(); }

 private:
  const Clock::time_point base_ = Clock::now();
  std::atomic<int64_t> elapsed_ms_{0};
};

// Runs `transmit` on a thread of its own and reports whether it returned within `timeout_ms`
// (`*result` then holds its answer); a call that blocks is left to end once something frees it.
class CallOnAThread {
 public:
  explicit CallOnAThread(std::function<bool()> transmit)
      : transmit_(std::move(transmit)),
        done_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        thread_(::CreateThread(nullptr, 0, &CallOnAThread::Main, this, 0, nullptr)) {}
  CallOnAThread(const CallOnAThread&) = delete;
  CallOnAThread& operator=(const CallOnAThread&) = delete;
  // Waits (with a deadline) for the call to end before the object goes.
  ~CallOnAThread() {
    if (thread_ != nullptr) {
      ::WaitForSingleObject(thread_, 60000);
      ::CloseHandle(thread_);
    }
    ::CloseHandle(done_);
  }

  bool ReturnedWithin(DWORD timeout_ms, bool* result) {
    if (thread_ == nullptr || ::WaitForSingleObject(done_, timeout_ms) != WAIT_OBJECT_0)
      return false;
    *result = result_;
    return true;
  }

 private:
  static DWORD WINAPI Main(void* self) {
    auto* call = static_cast<CallOnAThread*>(self);
    call->result_ = call->transmit_();
    ::SetEvent(call->done_);
    return 0;
  }

  std::function<bool()> transmit_;
  bool result_ = false;
  HANDLE done_;
  HANDLE thread_;
};

// The text at the start of section `handle`, or "" when it cannot be mapped.
inline std::string ReadSectionText(HANDLE handle) {
  void* view = ::MapViewOfFile(handle, FILE_MAP_READ, 0, 0, 4096);
  if (view == nullptr)
    return "";
  std::string text(static_cast<const char*>(view), strnlen(static_cast<const char*>(view), 4096));
  ::UnmapViewOfFile(view);
  return text;
}

}  // namespace test
}  // namespace dovi

#endif  // IPC_PIPES_TEST_CHANNEL_TEST_SUPPORT_H_
