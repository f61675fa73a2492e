// The statistics snapshot of a tracing session: the service's counters, the session's own,
// each buffer's counters and the per-writer payload histograms the buffers keep. Consumers ask
// for it through their endpoint; the read-out writes it into the trace as a packet.

#include "tracing/service/trace_buffer.h"
#include "tracing/service/tracing_service_impl.h"

namespace lumetra {

TraceStats TracingServiceImpl::SnapshotTraceStats(TracingSession* session) {
  TraceStats stats;
  // Every counter below is marked present, zero or not.
  stats.set_producers_connected(static_cast<uint32_t>(producers_.size()));
  stats.set_producers_seen(last_producer_id_);
  stats.set_data_sources_registered(static_cast<uint32_t>(data_sources_.size()));
  stats.set_data_sources_seen(last_data_source_instance_id_);
  stats.set_tracing_sessions(static_cast<uint32_t>(tracing_sessions_.size()));
  stats.set_total_buffers(static_cast<uint32_t>(buffers_.size()));
  stats.set_chunks_discarded(chunks_discarded_);
  stats.set_patches_discarded(patches_discarded_);
  stats.set_invalid_packets(session->invalid_packets);
  stats.set_flushes_requested(session->flushes_requested);
  stats.set_flushes_succeeded(session->flushes_succeeded);
  stats.set_flushes_failed(session->flushes_failed);
  stats.set_final_flush_outcome(static_cast<int32_t>(session->final_flush_outcome));
  // Filter statistics belong to sessions with a packet filter; this service refuses such
  // configurations, so no session has filter counters to report.

  for (BufferID id : session->buffers_index) {
    if (TraceBuffer* buffer = GetBuffer(id))
      *stats.add_buffer_stats() = buffer->Stats();
  }

  if (session->config.builtin_packets().no_writer_histograms())
    return stats;
  bool bounds_written = false;
  uint32_t buffer_index = 0;
  for (BufferID id : session->buffers_index) {
    const uint32_t index = buffer_index++;  // counts buffers that are gone too
    TraceBuffer* buffer = GetBuffer(id);
    if (!buffer)
      continue;
    buffer->WriterStats().ForEach([&](ProducerAndWriterID key, const WriterHistogram& histogram) {
      if (!bounds_written) {
        for (uint64_t bound : WriterHistogram::kLimits)
          stats.add_chunk_payload_histogram_def(bound);
        bounds_written = true;
      }
      TraceWriterStats* writer = stats.add_writer_stats();
      const ProducerID producer_id = static_cast<ProducerID>(key >> 16);
      const uint16_t writer_id = static_cast<uint16_t>(key & 0xFFFF);
      writer->set_sequence_id(session->GetPacketSequenceId(0, producer_id, writer_id));
      writer->set_buffer(index);
      for (size_t bucket = 0; bucket < WriterHistogram::kBuckets; ++bucket) {
        writer->add_chunk_payload_histogram_counts(histogram.count[bucket]);
        writer->add_chunk_payload_histogram_sum(histogram.sum[bucket]);
      }
    });
  }
  return stats;
}

}  // namespace lumetra
