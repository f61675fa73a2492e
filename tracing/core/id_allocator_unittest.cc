/*
 * Tests IdAllocator's rotation, and TracePacket's slices, copying, moving and length preamble.
 */
#include "tracing/core/id_allocator.h"

#include <string.h>

#include <memory>
#include <string>

#include "gtest/gtest.h"

#include "tracing/client/trace_packet.h"

namespace lumetra {
namespace {

TEST(IdAllocatorTest, HandsOutIdsInRotation) {
  IdAllocator ids(3);
  EXPECT_TRUE(ids.IsEmpty());
  EXPECT_EQ(1u, ids.Allocate());
  EXPECT_EQ(2u, ids.Allocate());
  EXPECT_EQ(3u, ids.Allocate());
  // All three ids are taken, so the allocator returns 0; freeing 2 lets the next round reach it.
  EXPECT_EQ(0u, ids.Allocate());
  ids.Free(2);
  EXPECT_EQ(2u, ids.Allocate());
  ids.Free(0);
  ids.Free(10);
  // Freeing 0 and 10 changes nothing, so ids 1 to 3 are still in use.
  EXPECT_FALSE(ids.IsEmpty());
  IdAllocator rotation(10);
  rotation.Allocate();
  rotation.Allocate();
  rotation.Free(1);
  // The freed 1 is not reused yet; the rotation moves on to 3.
  EXPECT_EQ(3u, rotation.Allocate());
  EXPECT_EQ(0u, IdAllocator(0).Allocate());
}

TEST(TracePacketTest, PreambleAndSlices) {
  TracePacket packet;
  const std::string a = "hello", b = "", c = "world!!";
  packet.AddSlice(a.data(), a.size());
  packet.AddSlice(b.data(), b.size());
  std::unique_ptr<uint8_t[]> owned(new uint8_t[7]);
  memcpy(owned.get(), c.data(), 7);
  packet.AddSlice(TracePacket::Slice::TakeOwnership(std::move(owned), 7));
  // The empty slice adds no bytes: 5 + 0 + 7 = 12.
  EXPECT_EQ(12u, packet.size());
  std::string out;
  packet.CopyInto(&out);
  EXPECT_EQ("helloworld!!", out);
  auto [preamble, length] = packet.BuildPreamble();
  // The preamble is tag byte 0x0A (field 1, length-delimited) followed by the varint length, 12.
  EXPECT_EQ(std::string("\x0A\x0C", 2),
            std::string(reinterpret_cast<const char*>(preamble), length));
  TracePacket moved = std::move(packet);
  // A moved-from packet reports size 0.
  EXPECT_EQ(0u, packet.size());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(12u, moved.size());
  TracePacket big;
  std::string bytes(300, 'x');
  big.AddSlice(bytes.data(), bytes.size());
  auto [big_preamble, big_length] = big.BuildPreamble();
  // The length 300 is 0b100101100 as a varint: the low seven bits 44 with the continuation bit
  // give 0xAC, and 300 >> 7 = 2 gives 0x02.
  EXPECT_EQ(std::string("\x0A\xAC\x02", 3),
            std::string(reinterpret_cast<const char*>(big_preamble), big_length));
  TracePacket empty;
  auto [empty_preamble, empty_length] = empty.BuildPreamble();
  // An empty packet still gets a preamble, with length 0.
  EXPECT_EQ(std::string("\x0A\x00", 2),
            std::string(reinterpret_cast<const char*>(empty_preamble), empty_length));
}

}  // namespace
}  // namespace lumetra
