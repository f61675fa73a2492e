/*
 * Tests the frame layout for several header shapes, payload growth within and beyond capacity, how
 * slot values are taken from attached handles, and the invariants that stop the process. It also
 * tests that the parser accepts frames the class writes and refuses each malformed shape.
 * Duplicate detection is exercised up to the largest slot area a 16-bit header size permits, and a
 * fixed-seed fuzz loop checks that accepted frames stay in bounds.
 */
#include "ipc/pipes/channel_message.h"

#include <windows.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "gtest/gtest.h"

#include "ipc/pipes/test/channel_test_support.h"
#include "testing/handle_closure_watch.h"
#include "testing/immediate_crash_death_test.h"

namespace dovi {
namespace {

// Reads through memcpy so that any offset works, the same way the code under test loads its
// fields.
uint32_t U32At(const uint8_t* data, size_t offset) {
  uint32_t value;
  std::memcpy(&value, data + offset, sizeof(value));
  return value;
}

uint16_t U16At(const uint8_t* data, size_t offset) {
  uint16_t value;
  std::memcpy(&value, data + offset, sizeof(value));
  return value;
}

// Gives the constructor arguments (payload size, reserved handles, type) and the header size the
// layout should produce.
struct LayoutCase {
  size_t payload;
  size_t max_handles;
  uint16_t type;
  size_t header_size;
};

TEST(DoviChannelMessageTest, LaysOutHeaderSlotsAndPayload) {
  // The expected header is 16 + round8(4 x handles), or 8 for legacy; for example {5, 2, 7, 24}
  // has 8 bytes of slots, giving 24.
  const LayoutCase cases[] = {
      {24, 1, 1, 24},  // One slot rounds up to 8 bytes.
      {0, 3, 1, 32},   // 12 bytes of slots round up to 16.
      {10, 0, 1, 16},  // No slots at all.
      {5, 2, 7, 24},   // Any non-zero type is a normal message.
      {16, 0, 0, 8},   // Legacy.
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "payload " << c.payload << " handles " << c.max_handles << " type " << c.type);
    // Capacity equals payload, so size and capacity both equal header plus payload.
    DoviChannelMessage message(c.payload, c.payload, c.max_handles, c.type);
    const uint8_t* data = message.data();
    EXPECT_EQ(c.header_size, message.header_size());
    EXPECT_EQ(c.header_size + c.payload, message.size());
    EXPECT_EQ(message.size(), U32At(data, 0));
    EXPECT_EQ(c.type, U16At(data, 6));
    // Offset 4 holds the header size for a normal message and the handle count 0 for a legacy one.
    EXPECT_EQ(c.type == 0 ? 0u : c.header_size, U16At(data, 4));
    EXPECT_EQ(data + c.header_size, message.payload());
    EXPECT_EQ(c.type == 0, message.is_legacy());
    EXPECT_FALSE(message.has_handles());
    // Each reserved slot starts as the empty marker 0xFFFFFFFF.
    for (size_t i = 0; i < c.max_handles; ++i)
      EXPECT_EQ(0xFFFFFFFFu, U32At(data, 16 + 4 * i));
    if (c.type != 0) {
      // Padding and the unused slot tail are zero.
      for (size_t i = 8; i < 16; ++i)
        EXPECT_EQ(0, data[i]);
      // The tail between the used slot bytes and the header end, for example bytes 20..23 with one
      // slot, must be zero.
      for (size_t i = 16 + 4 * c.max_handles; i < c.header_size; ++i)
        EXPECT_EQ(0, data[i]);
    }
  }
}

TEST(DoviChannelMessageTest, CreateMakesANormalMessageOfItsPayloadSize) {
  auto message = DoviChannelMessage::Create(24, 1);
  EXPECT_EQ(DoviChannelMessage::kNormalType, message->message_type());
  // 24 payload bytes plus a 24-byte header (16 + 8 for one slot) gives 48.
  EXPECT_EQ(48u, message->size());
  EXPECT_EQ(48u, message->capacity());
  EXPECT_EQ(24u, message->payload_capacity());
  EXPECT_EQ(0xFFFFFFFFu, message->handle_slots()[0]);
}

TEST(DoviChannelMessageTest, ExtendWithinCapacityOnlyMovesTheSize) {
  // One reserved slot gives a 24-byte header and room for 64 payload bytes, so 40 fits without
  // reallocation.
  DoviChannelMessage message(64, 8, 1, 1);
  std::memcpy(message.payload(), "abcdefgh", 8);
  const uint8_t* before = message.data();
  EXPECT_TRUE(message.ExtendPayload(40));
  EXPECT_EQ(before, message.data());
  EXPECT_EQ(24u + 40u, message.size());
  // The size field at offset 0 is rewritten to 24 + 40 = 64.
  EXPECT_EQ(64u, U32At(message.data(), 0));
  EXPECT_EQ(24u + 64u, message.capacity());
}

TEST(DoviChannelMessageTest, ExtendBeyondCapacityGrowsToTwiceAndKeepsContents) {
  // Two slots take 8 bytes, so the header is 24 with 16 payload bytes of capacity; a request for
  // 20 grows the capacity to max(20, 32) = 32.
  DoviChannelMessage message(16, 16, 2, 1);
  std::memcpy(message.payload(), "0123456789abcdef", 16);
  EXPECT_TRUE(message.ExtendPayload(20));
  EXPECT_EQ(24u + 32u, message.capacity());  // max(20, 2 x 16).
  EXPECT_EQ(message.capacity(), message.allocated_length());
  EXPECT_EQ(0, std::memcmp(message.payload(), "0123456789abcdef", 16));
  // The size field becomes 24 + 20 = 44.
  EXPECT_EQ(44u, U32At(message.data(), 0));
  // The slot table follows the buffer.
  EXPECT_EQ(reinterpret_cast<const uint32_t*>(message.data() + 16), message.handle_slots());
  EXPECT_EQ(0xFFFFFFFFu, message.handle_slots()[1]);

  // The payload capacity is now 32, and 200 is larger than 64, so the request itself is used.
  EXPECT_TRUE(message.ExtendPayload(200));
  EXPECT_EQ(24u + 200u, message.capacity());  // Larger than twice: exactly the request.
}

TEST(DoviChannelMessageTest, SlotsCarryRemoteValuesOfTransferredHandlesElseLocalOnes) {
  // The first handle stays local; the second is transferred so that it gets a remote value, and
  // the slot table must show the low 32 bits of each.
  HANDLE first = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE second = test::MakeSectionWithText("x");
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, second);
  std::vector<DoviHandleInTransit> handles;
  handles.emplace_back(DoviPlatformHandle(first));
  handles.emplace_back(DoviPlatformHandle(second));
  ASSERT_TRUE(handles[1].TransferToProcess(base::Process::Current(), /*check_type=*/false));
  const uint64_t remote = handles[1].remote_handle();

  // Three slots are reserved and two are used, so the third shows the zero that SetHandles writes.
  DoviChannelMessage message(0, 0, 3, 1);
  message.SetHandles(std::move(handles));
  EXPECT_TRUE(message.has_handles());
  // The count at offset 8 equals the number of attached handles.
  EXPECT_EQ(2u, U16At(message.data(), 8));
  EXPECT_EQ(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(first)), message.handle_slots()[0]);
  EXPECT_EQ(static_cast<uint32_t>(remote), message.handle_slots()[1]);
  EXPECT_EQ(0u, message.handle_slots()[2]);  // The slot area is zeroed before writing.

  // TakeHandles moves the list out and leaves the message with none.
  std::vector<DoviHandleInTransit> taken = message.TakeHandles();
  EXPECT_EQ(2u, taken.size());
  EXPECT_TRUE(message.handles().empty());
}

TEST(DoviChannelMessageTest, PlatformHandlesAreWrappedAsLocalHandles) {
  HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // The watch shows that ownership of the event passes to the message.
  testing_support::HandleClosureWatch event_watch(event);
  std::vector<DoviPlatformHandle> handles;
  handles.emplace_back(event);
  auto message = DoviChannelMessage::Create(4, 1);
  message->SetHandles(std::move(handles));
  ASSERT_EQ(1u, message->handles().size());
  EXPECT_FALSE(message->handles()[0].has_remote_handle());
  EXPECT_EQ(event, message->handles()[0].local_handle().get());
  // Destroying the message releases its handles, which closes the event.
  message.reset();
  EXPECT_TRUE(event_watch.IsClosed());
}

using DoviChannelMessageDeathTest = ::testing::Test;

TEST_F(DoviChannelMessageDeathTest, BrokenInvariantsStopTheProcess) {
  auto two_handles = [] {
    std::vector<DoviPlatformHandle> handles;
    handles.emplace_back(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    handles.emplace_back(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    return handles;
  };
  // Two handles cannot fit one reserved slot.
  EXPECT_IMMEDIATE_CRASH(DoviChannelMessage(0, 0, 1, 1).SetHandles(two_handles()));
  // A normal message with no reserved slots accepts no handles.
  EXPECT_IMMEDIATE_CRASH(DoviChannelMessage(0, 0, 0, 1).SetHandles(two_handles()));
  // A legacy message built here has handle count 0, so two handles do not match.
  EXPECT_IMMEDIATE_CRASH(DoviChannelMessage(0, 0, 0, 0).SetHandles(two_handles()));
  EXPECT_IMMEDIATE_CRASH(DoviChannelMessage(4, 8, 0, 1));  // Payload above capacity.
  EXPECT_IMMEDIATE_CRASH(DoviChannelMessage(0, 0, 2, 0));  // Legacy messages reserve no handles.
}

// ---------------------------------------------------------------------------------------------
// Parsing what a peer wrote

std::vector<uint8_t> Serialized(const DoviChannelMessage& message) {
  // Only the bytes in use are copied, which is the frame a peer would read.
  return std::vector<uint8_t>(message.data(), message.data() + message.size());
}

// Writes a field into an existing frame so that tests can damage it in place.
void PutU16(std::vector<uint8_t>& bytes, size_t offset, uint16_t value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(value));
}

void PutU32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(value));
}

TEST(ParseChannelMessageTest, AcceptsWhatMessagesWrite) {
  // Three reserved slots make a header of 16 + 16 = 32 bytes, with all slots unused.
  DoviChannelMessage normal(5, 5, 3, 1);
  std::memcpy(normal.payload(), "hello", 5);
  ParsedChannelMessage parsed;
  ASSERT_TRUE(ParseChannelMessage(normal.data(), normal.size(), &parsed));
  EXPECT_EQ(1, parsed.message_type);
  EXPECT_EQ(32u, parsed.payload_offset);
  EXPECT_EQ(5u, parsed.payload_size);
  EXPECT_TRUE(parsed.handle_values.empty());

  DoviChannelMessage legacy(3, 3, 0, 0);
  ASSERT_TRUE(ParseChannelMessage(legacy.data(), legacy.size(), &parsed));
  EXPECT_EQ(8u, parsed.payload_offset);
  EXPECT_EQ(3u, parsed.payload_size);

  std::vector<uint8_t> with_slots = Serialized(normal);
  // Marks two slots as used and gives them distinct values in the first two slot positions.
  PutU16(with_slots, 8, 2);
  PutU32(with_slots, 16, 0x104);
  PutU32(with_slots, 20, 0x208);
  ASSERT_TRUE(ParseChannelMessage(with_slots.data(), with_slots.size(), &parsed));
  EXPECT_EQ((std::vector<uint32_t>{0x104, 0x208}), parsed.handle_values);
}

TEST(ParseChannelMessageTest, RefusesEveryMalformedShape) {
  DoviChannelMessage normal(4, 4, 2, 1);
  // Each case below changes one field of this 28-byte frame so that exactly one check fails.
  const std::vector<uint8_t> good = Serialized(normal);  // 24-byte header, 4 payload bytes.
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  const Case cases[] = {
      {"shorter than a legacy header", [](auto& b) { b.resize(7); }},
      {"total size too small", [](auto& b) { PutU32(b, 0, 27); }},
      {"total size too large", [](auto& b) { PutU32(b, 0, 29); }},
      {"normal but shorter than 16 bytes",
       [](auto& b) {
         // A normal type with only 12 bytes fails the 16-byte minimum even though the size field
         // matches.
         b.resize(12);
         PutU32(b, 0, 12);
       }},
      {"header size below 16", [](auto& b) { PutU16(b, 4, 8); }},
      {"header size past the end", [](auto& b) { PutU16(b, 4, 40); }},
      {"slot area not a multiple of 8", [](auto& b) { PutU16(b, 4, 20); }},
      {"more slots in use than reserved", [](auto& b) { PutU16(b, 8, 3); }},
      {"a slot in use names no handle", [](auto& b) { PutU16(b, 8, 1); }},  // 0xFFFFFFFF.
      {"a zero handle",
       [](auto& b) {
         PutU16(b, 8, 1);
         PutU32(b, 16, 0);
       }},
      {"the same handle twice",
       [](auto& b) {
         PutU16(b, 8, 2);
         PutU32(b, 16, 0x40);
         PutU32(b, 20, 0x40);
       }},
      {"a legacy message with a handle count",
       [](auto& b) {
         // Type 0 makes the frame legacy, and offset 4 is then a handle count that must be 0.
         PutU16(b, 6, 0);
         PutU16(b, 4, 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = good;
    c.damage(bytes);
    ParsedChannelMessage parsed;
    // A sentinel value shows whether the parser wrote to the output on refusal.
    parsed.payload_size = 1234;
    EXPECT_FALSE(ParseChannelMessage(bytes.data(), bytes.size(), &parsed));
    EXPECT_EQ(1234u, parsed.payload_size);  // Untouched on refusal.
  }
  ParsedChannelMessage parsed;
  // Null data is refused before any field is read.
  EXPECT_FALSE(ParseChannelMessage(nullptr, 0, &parsed));
}

// A frame of `values.size()` slots in use (the header reserves exactly that many, rounded up to
// 8 bytes) and a 3-byte payload.
std::vector<uint8_t> FrameWithSlots(const std::vector<uint32_t>& values) {
  // The header reserves exactly the slots in use, rounded to 8 bytes; 0xEE fill makes the padding
  // and payload nonzero.
  const size_t header = 16 + ((values.size() * 4 + 7) & ~size_t{7});
  std::vector<uint8_t> bytes(header + 3, 0xEE);
  PutU32(bytes, 0, static_cast<uint32_t>(bytes.size()));
  PutU16(bytes, 4, static_cast<uint16_t>(header));
  PutU16(bytes, 6, 1);
  PutU16(bytes, 8, static_cast<uint16_t>(values.size()));
  for (size_t i = 0; i < values.size(); ++i)
    PutU32(bytes, 16 + 4 * i, values[i]);
  return bytes;
}

// Distinct handle values in a pattern that sorts differently from slot order and shares low
// bits between values, so neither an order-dependent nor a truncating check passes it.
std::vector<uint32_t> DistinctValues(size_t count) {
  std::vector<uint32_t> values(count);
  for (size_t i = 0; i < count; ++i)
    values[i] = static_cast<uint32_t>(((i * 7919) % count + 1) << 2) | ((i & 1) << 28);
  return values;
}

// The duplicate verdict, for slot areas up to the largest a 16-bit header size allows
// (16,378 slots): every repeated value is refused wherever the two copies sit, and values that
// differ anywhere, even in their high bits only, are accepted in slot order.
TEST(ParseChannelMessageTest, RefusesARepeatedHandleWhereverTheCopiesSit) {
  // 0xFFF8 is the largest multiple of 8 that fits a 16-bit header size, and (65528 - 16) / 4 gives
  // 16,378 slots.
  constexpr size_t kMaxSlots = (0xFFF8 - 16) / 4;
  struct Case {
    const char* what;
    size_t count;
    // Slot `to` gets slot `from`'s value; from == to keeps the values distinct.
    size_t from, to;
    bool accepted;
  };
  const Case cases[] = {
      {"one slot", 1, 0, 0, true},
      {"two distinct", 2, 0, 0, true},
      {"two equal", 2, 0, 1, false},
      {"full header, all distinct", kMaxSlots, 0, 0, true},
      {"full header, first equals last", kMaxSlots, 0, kMaxSlots - 1, false},
      {"full header, last equals first", kMaxSlots, kMaxSlots - 1, 0, false},
      {"full header, neighbours in the middle", kMaxSlots, 8000, 8001, false},
      {"full header, far apart", kMaxSlots, 3, 12345, false},
      {"odd count, last two", 301, 299, 300, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint32_t> values = DistinctValues(c.count);
    // When from equals to this assignment changes nothing, so the frame keeps distinct values.
    values[c.to] = values[c.from];
    const std::vector<uint8_t> bytes = FrameWithSlots(values);
    ParsedChannelMessage parsed;
    ASSERT_EQ(c.accepted, ParseChannelMessage(bytes.data(), bytes.size(), &parsed));
    if (c.accepted) {
      // Accepted values come back in slot order, and the payload is the 3 bytes FrameWithSlots
      // appends.
      EXPECT_EQ(values, parsed.handle_values);
      EXPECT_EQ(3u, parsed.payload_size);
    }
  }
  // Values equal in their low 16 bits or in their high 16 bits only are different handles.
  const std::vector<uint32_t> alike = {0x00010004, 0x00020004, 0x7FFF0004, 0x00010008, 0x4};
  const std::vector<uint8_t> bytes = FrameWithSlots(alike);
  ParsedChannelMessage parsed;
  ASSERT_TRUE(ParseChannelMessage(bytes.data(), bytes.size(), &parsed));
  EXPECT_EQ(alike, parsed.handle_values);
}

// Random frames never crash the parser, and whatever it accepts stays inside the frame.
TEST(ParseChannelMessageTest, FuzzedFramesAreRefusedOrBoundedWithAFixedSeed) {
  // The fixed seed makes every run see the same frames, so a failure can be reproduced.
  std::mt19937 random(0x0D0F1);
  size_t accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    // Sizes of 0..79 cover frames below both the 8-byte and the 16-byte header minimums.
    std::vector<uint8_t> bytes(random() % 80);
    for (uint8_t& byte : bytes)
      byte = static_cast<uint8_t>(random());
    // Half the frames get a plausible total size and header so that deeper checks run.
    if (bytes.size() >= 16 && (round & 1)) {
      PutU32(bytes, 0, static_cast<uint32_t>(bytes.size()));
      // Header sizes of 16, 24, 32 or 40 and slot counts of 0..4 reach the slot-area and handle
      // checks.
      PutU16(bytes, 4, static_cast<uint16_t>(16 + 8 * (random() % 4)));
      PutU16(bytes, 8, static_cast<uint16_t>(random() % 5));
    }
    ParsedChannelMessage parsed;
    if (!ParseChannelMessage(bytes.data(), bytes.size(), &parsed))
      continue;
    ++accepted;
    // The payload an accepted frame describes stays within the bytes given.
    ASSERT_LE(parsed.payload_offset + parsed.payload_size, bytes.size());
    // Equivalent to 4 x slots <= payload_offset: the slots in use fit inside the header.
    ASSERT_LE(parsed.handle_values.size() * 4 + 16, parsed.payload_offset + 16);
  }
  // At least one accepted frame shows that the bound checks above actually ran.
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace dovi
