/*
 * Sorts chunk payload sizes into a writer's size histogram and turns the buffer's counter array
 * into a TraceBufferStats message, with one setter per counter field.
 */
#include "tracing/service/trace_buffer.h"

namespace lumetra {

void WriterHistogram::Add(uint64_t bytes) {
  size_t bucket = 0;
  // Stops at the first limit that is not below |bytes|, or at the last bucket. For example, 100
  // bytes passes 8 and 32 and lands in bucket 2 (<= 128); 0 lands in bucket 0 and 20000 in bucket
  // 10.
  while (bucket < kBuckets - 1 && bytes > kLimits[bucket])
    ++bucket;
  sum[bucket] += bytes;
  count[bucket] += 1;
}

TraceBufferStats BufferCounters::ToMessage() const {
  // Slot 0 of the array holds no counter, since field numbers start at 1.
  TraceBufferStats stats;
  stats.set_buffer_size(value[kStatBufferSize]);
  stats.set_bytes_written(value[kStatBytesWritten]);
  stats.set_bytes_overwritten(value[kStatBytesOverwritten]);
  stats.set_bytes_read(value[kStatBytesRead]);
  stats.set_padding_bytes_written(value[kStatPaddingBytesWritten]);
  stats.set_padding_bytes_cleared(value[kStatPaddingBytesCleared]);
  stats.set_chunks_written(value[kStatChunksWritten]);
  stats.set_chunks_rewritten(value[kStatChunksRewritten]);
  stats.set_chunks_overwritten(value[kStatChunksOverwritten]);
  stats.set_chunks_discarded(value[kStatChunksDiscarded]);
  stats.set_chunks_read(value[kStatChunksRead]);
  stats.set_chunks_committed_out_of_order(value[kStatChunksCommittedOutOfOrder]);
  stats.set_write_wrap_count(value[kStatWriteWrapCount]);
  stats.set_patches_succeeded(value[kStatPatchesSucceeded]);
  stats.set_patches_failed(value[kStatPatchesFailed]);
  stats.set_readaheads_succeeded(value[kStatReadaheadsSucceeded]);
  stats.set_readaheads_failed(value[kStatReadaheadsFailed]);
  stats.set_abi_violations(value[kStatAbiViolations]);
  stats.set_writer_packet_loss(value[kStatWriterPacketLoss]);
  return stats;
}

}  // namespace lumetra
