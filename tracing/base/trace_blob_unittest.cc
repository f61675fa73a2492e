#include "tracing/base/trace_blob.h"

#include <string>

#include "gtest/gtest.h"

#include "tracing/encoding/proto_decoder.h"

namespace lumetra {
namespace {

TEST(TraceBlobTest, HeapBlobLivesWhileReferenced) {
  TraceBlob* blob = TraceBlob::Allocate(64);
  {
    RefPtrTraceBlob first(blob);
    RefPtrTraceBlob second = first;
    EXPECT_EQ(2u, blob->ref_count());
    blob->data()[63] = 1;
  }
  // The last release freed it (checked by the heap under a debug allocator; nothing to see).
}

TEST(BlobPacketWriterTest, EveryNewRangeClosesTheOpenSliceWhereWritingStopped) {
  BlobPacketWriter writer;
  EXPECT_EQ(1u, writer.blob_count());
  ProtoMessage* packet = writer.NewPacket();
  packet->AppendString(1, "first");
  uint8_t* stop = writer.stream_writer()->write_ptr();
  writer.GetNewBuffer();
  // (The stream writer itself asks for ranges when it runs out; here the test asks directly.)
  EXPECT_EQ(2u, writer.blob_count());
  ASSERT_EQ(2u, writer.slices().size());
  EXPECT_EQ(stop, writer.slices().front().end);
  writer.GetNewBuffer();
  writer.GetNewBuffer();
  EXPECT_EQ(4u, writer.blob_count());
  EXPECT_EQ(4u, writer.slices().size());
}

TEST(BlobPacketWriterTest, PacketsLargerThanABlobContinueInTheNext) {
  BlobPacketWriter writer;
  const std::string big(BlobPacketWriter::kBlobSize + 100, 'b');
  writer.NewPacket()->AppendString(1, big);
  writer.NewPacket()->AppendVarInt(2, uint32_t{7});
  const std::list<BlobPacketWriter::Slice> slices = writer.TakeSlices();
  ASSERT_EQ(2u, slices.size());
  std::string joined;
  for (const auto& slice : slices)
    joined.append(reinterpret_cast<const char*>(slice.begin), slice.end - slice.begin);
  ProtoDecoder decoder(joined);
  EXPECT_EQ(big.size(), decoder.ReadField().size());
  EXPECT_EQ(7u, decoder.ReadField().as_uint32());
  EXPECT_EQ(0u, decoder.bytes_left());
}

}  // namespace
}  // namespace lumetra
