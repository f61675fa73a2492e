// Builds and reads broker-protocol payloads for the broker host's tests.
#ifndef IPC_PIPES_TEST_BROKER_TEST_SUPPORT_H_
#define IPC_PIPES_TEST_BROKER_TEST_SUPPORT_H_

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ipc/pipes/channel_message.h"

namespace dovi {
namespace test {

// Builds a channel message holding a copy of payload, and takes over handles. An empty payload
// copies nothing.
inline std::unique_ptr<DoviChannelMessage> PayloadMessage(
    const std::vector<uint8_t>& payload, std::vector<DoviPlatformHandle> handles = {}) {
  auto message = DoviChannelMessage::Create(payload.size(), handles.size());
  if (!payload.empty())
    std::memcpy(message->payload(), payload.data(), payload.size());
  message->SetHandles(std::move(handles));
  return message;
}

// Packs each word as 4 bytes in host byte order. For example, {1, 0, 5} becomes 12 bytes, with the
// word 1 in the first four.
inline std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes(words.size() * 4);
  size_t at = 0;
  for (uint32_t word : words) {
    std::memcpy(bytes.data() + at, &word, 4);
    at += 4;
  }
  return bytes;
}

inline std::vector<uint8_t> BufferRequest(uint32_t num_bytes) {
  // Three words, 1, 0 and num_bytes, making 12 bytes in all.
  return Words({1, 0, num_bytes});
}

struct BufferResponse {
  uint64_t type_word = 0;
  uint64_t id_first = 0;
  uint64_t id_second = 0;
};

// False unless `payload` is 24 bytes.
inline bool ReadBufferResponse(const std::vector<uint8_t>& payload, BufferResponse* out) {
  if (payload.size() != 24)
    return false;
  // Splits the 24 bytes into three 8-byte host-order words. On a wrong size, out is left
  // untouched.
  std::memcpy(&out->type_word, payload.data(), 8);
  std::memcpy(&out->id_first, payload.data() + 8, 8);
  std::memcpy(&out->id_second, payload.data() + 16, 8);
  return true;
}

}  // namespace test
}  // namespace dovi

#endif  // IPC_PIPES_TEST_BROKER_TEST_SUPPORT_H_
