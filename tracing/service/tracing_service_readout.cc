// A session's read-out: the batches ReadBuffers builds (the service's own packets first, then
// the buffered packets stamped with the fields only the service may write, filtered and
// compressed as the session asks), their delivery to the consumer in posted steps, and the
// period-aligned writes of a session's output file.

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <utility>

#include "tracing/base/file_utils.h"
#include "tracing/base/logging.h"
#include "tracing/base/regex.h"
#include "tracing/base/time.h"
#include "tracing/encoding/proto_utils.h"
#include "tracing/encoding/scattered_heap_buffer.h"
#include "tracing/filtering/message_filter.h"
#include "tracing/service/consumer_endpoint_impl.h"
#include "tracing/service/producer_endpoint_impl.h"
#include "tracing/service/trace_buffer_v2.h"
#include "tracing/service/tracing_service_impl.h"

namespace lumetra {
namespace {

// Trace packet fields the service writes.
constexpr uint32_t kReadoutTrustedUid = 3;
// Each constant is a top-level field number of the trace packet as the readout writes it; nested
// fields inside them are written as bare numbers at the call sites.
constexpr uint32_t kReadoutClockSnapshot = 6;
constexpr uint32_t kReadoutTimestamp = 8;
constexpr uint32_t kReadoutTrustedSequenceId = 10;
constexpr uint32_t kReadoutTraceConfig = 33;
constexpr uint32_t kReadoutTraceStats = 35;
constexpr uint32_t kReadoutSyncMarker = 36;
constexpr uint32_t kReadoutPreviousPacketDropped = 42;
constexpr uint32_t kReadoutSystemInfo = 45;
constexpr uint32_t kReadoutTrigger = 46;
constexpr uint32_t kReadoutServiceEvent = 69;
constexpr uint32_t kReadoutCreatorDescriptor = 72;
constexpr uint32_t kReadoutTrustedPid = 79;
constexpr uint32_t kReadoutTraceUuid = 89;
constexpr uint32_t kReadoutMachineId = 98;
constexpr uint32_t kReadoutRemoteClockSync = 107;
constexpr uint32_t kReadoutCloneTrigger = 113;
constexpr uint32_t kReadoutBufferSequences = 124;
constexpr uint32_t kReadoutPatchVmStates = 125;
// Service-event field of a buffer's clone time: the buffer's index in the session.
constexpr uint32_t kReadoutBufferClonedEvent = 11;

// The service's own packets all belong to sequence 1.
constexpr uint32_t kServiceSequenceId = 1;
// Primary clock of clock-snapshot packets when the config's snapshot_clock_id is zero.
constexpr uint32_t kDefaultSnapshotClockId = 6;
// Initial capacity of a batch's packet vector, so that the service packets and the first buffered
// packets are appended without reallocating.
constexpr size_t kReadoutReservedPackets = 1024;
// Filtered bytes are handed on in slices of at most this size.
constexpr size_t kMaxFilteredSliceBytes = 130560;
// Entries (preambles and slices) written per batch into a file.
constexpr size_t kMaxFileWriteEntries = 1024;

// Written verbatim as the payload of every sync-marker packet.
constexpr uint8_t kSyncMarkerBytes[16] = {0x82, 0x47, 0x7a, 0x76, 0xb2, 0x8d, 0x42, 0xba,
                                          0x81, 0xdc, 0x33, 0x32, 0x6d, 0x57, 0xa0, 0x79};

// Top-level packet fields that only the service may write.
bool IsServiceOnlyPacketField(uint64_t field_id) {
  // A producer packet that sets any of these ids is rejected whole by ProducerPacketIsWellFormed,
  // so those fields in a batch come only from the service or from StampTrustedFields.
  switch (field_id) {
    case 3:
    case 10:
    case 33:
    case 35:
    case 36:
    case 50:
    case 69:
    case 79:
    case 98:
    case 124:
    case 125:
      return true;
    default:
      return false;
  }
}

// Walks the packet's bytes, across its slices, as a sequence of top-level fields. False for a
// service-only field, a group or unknown wire type, a varint longer than 64 bits, a length of
// 2^28 or more, or data that ends inside a field.
bool ProducerPacketIsWellFormed(const TracePacket& packet) {
  // kTag and kVarIntValue expect a varint, kLength expects a length varint, and kSkip jumps over a
  // fixed-size or length-delimited payload; |value| and |shift| carry a partly read varint across
  // slice boundaries.
  enum Stage { kTag, kVarIntValue, kLength, kSkip };
  Stage stage = kTag;
  uint64_t value = 0;
  uint32_t shift = 0;
  uint64_t skip = 0;
  for (const TracePacket::Slice& slice : packet.slices()) {
    const uint8_t* bytes = static_cast<const uint8_t*>(slice.start);
    size_t at = 0;
    while (at < slice.size) {
      if (stage == kSkip) {
        // A payload may be split between slices: only what this slice holds is skipped, and the
        // remainder stays in |skip| for the next slice.
        const uint64_t taken = std::min<uint64_t>(skip, slice.size - at);
        at += static_cast<size_t>(taken);
        skip -= taken;
        if (!skip)
          stage = kTag;
        continue;
      }
      // Every stage except kSkip reads a varint, so each byte is folded into |value| here before
      // the stage decides what the finished varint means.
      const uint8_t byte = bytes[at++];
      // The tenth byte of a varint may only carry the 64th bit.
      if (shift == 63 && byte > 1)
        return false;
      // With the check above, shift is at most 63 here; a continuation bit on the tenth byte makes
      // byte > 1, so it is rejected rather than shifted past 64 bits.
      value |= static_cast<uint64_t>(byte & 0x7F) << shift;
      shift += 7;
      if (byte & 0x80)
        continue;
      // The varint is complete; the accumulator is reset before the stage uses the result, so the
      // next varint starts clean.
      const uint64_t read = value;
      value = 0;
      shift = 0;
      switch (stage) {
        case kTag:
          // The tag is field id << 3 | wire type: tag 0x1A is field 3 with wire type 2, which is
          // service-only, so the packet is refused.
          if (IsServiceOnlyPacketField(read >> 3))
            return false;
          switch (read & 7) {
            case proto_utils::kWireVarInt:
              stage = kVarIntValue;
              break;
            case proto_utils::kWireFixed64:
              skip = 8;
              stage = kSkip;
              break;
            case proto_utils::kWireLengthDelimited:
              stage = kLength;
              break;
            case proto_utils::kWireFixed32:
              skip = 4;
              stage = kSkip;
              break;
            default:
              return false;
          }
          break;
        case kVarIntValue:
          stage = kTag;
          break;
        case kLength:
          // Lengths are capped below 2^28, so |skip| never needs more than 28 bits.
          if (read >= (uint64_t{1} << 28))
            return false;
          skip = read;
          // A zero-length field has no payload, so the walk goes straight back to the next tag.
          stage = skip ? kSkip : kTag;
          break;
        case kSkip:
          break;
      }
    }
  }
  // The data must end on a field boundary: not inside a tag, value, length or payload. An empty
  // packet passes.
  return stage == kTag && shift == 0;
}

// Copies |bytes| into one owned slice. One byte is still allocated for an empty vector so the
// slice has a valid pointer; its size stays 0.
TracePacket ReadoutPacketOwning(const std::vector<uint8_t>& bytes) {
  auto owned = std::make_unique<uint8_t[]>(bytes.empty() ? 1 : bytes.size());
  std::copy(bytes.begin(), bytes.end(), owned.get());
  TracePacket packet;
  packet.AddSlice(TracePacket::Slice::TakeOwnership(std::move(owned), bytes.size()));
  return packet;
}

// A service packet being written; Append serializes it into one owned slice of a new packet.
class ReadoutServicePacket {
 public:
  // Each instance builds one packet; Append may be called once the payload and trusted fields are
  // in place.
  ReadoutServicePacket() : message_(4096, 4096) {}
  ProtoMessage* operator->() { return message_.get(); }
  ProtoMessage* get() { return message_.get(); }
  // The trusted uid and the service's sequence id.
  void AddTrustedFields(int32_t uid) {
    // A protobuf reader accepts fields in any order, so callers add these before or after the
    // payload.
    message_->AppendVarInt(kReadoutTrustedUid, uid);
    message_->AppendVarInt(kReadoutTrustedSequenceId, kServiceSequenceId);
  }
  void Append(std::vector<TracePacket>* packets) {
    // Serializes into a fresh buffer, so the new packet does not depend on this object, which goes
    // out of scope at the end of each emitting block.
    packets->push_back(ReadoutPacketOwning(message_.SerializeAsBytes()));
  }

 private:
  HeapBufferedProtoMessage message_;
};

// Each reading becomes a nested field-1 message holding clock id (1) and timestamp (2), the same
// layout EmitClockSnapshots uses for its clocks.
void WriteRelayClockReadings(ProtoMessage* clocks,
                             const std::vector<RelayEndpoint::ClockReading>& list) {
  for (const RelayEndpoint::ClockReading& reading : list) {
    ProtoMessage* clock = clocks->BeginNestedMessage(1);
    clock->AppendVarInt(1, reading.clock_id);
    clock->AppendVarInt(2, reading.timestamp);
  }
}

// Makes every slice of |packet| one the packet owns (a copy), so that its bytes outlive the
// buffer's next writes.
void DetachReadoutPacketFromBuffer(TracePacket* packet) {
  // Owned slices are already independent, so a packet without a borrowed slice is left as is.
  bool borrowed = false;
  for (const TracePacket::Slice& slice : packet->slices())
    borrowed |= !slice.owned;
  if (!borrowed)
    return;
  std::string bytes;
  // All slices, owned or not, are merged into one owned slice holding the packet's bytes in order.
  packet->CopyInto(&bytes);
  auto owned = std::make_unique<uint8_t[]>(bytes.empty() ? 1 : bytes.size());
  std::copy(bytes.begin(), bytes.end(), owned.get());
  // The attributes are read before Clear and set again after it, so the buffer index stays on the
  // packet.
  const uint32_t attributes = packet->attributes();
  packet->Clear();
  packet->AddSlice(TracePacket::Slice::TakeOwnership(std::move(owned), bytes.size()));
  packet->set_attributes(attributes);
}

}  // namespace

// Cloned read-only sessions are always readable; other sessions that configure triggers stay
// unreadable until a trigger has arrived.
bool TracingServiceImpl::MayReadSession(const TracingSession& session) {
  if (session.state == TracingSession::CLONED_READ_ONLY)
    return true;
  const TriggerConfig& triggers = session.config.trigger_config();
  if (!triggers.triggers().empty() && !session.trigger_received)
    return false;
  return session.trigger_mode() != 4;  // a clone snapshot is read from its clone
}

// Building a batch ---------------------------------------------------------------------------

void TracingServiceImpl::EmitServicePackets(TracingSession* session,
                                            std::vector<TracePacket>* packets) {
  // Fixes the order of the service packets at the head of every batch: clock snapshots, sync
  // marker, config and triggers, one-time initial packets, service events, remote clock sync, then
  // patch-machine states.
  const BuiltinPacketOptions& builtin = session->config.builtin_packets();
  EmitClockSnapshots(session, packets);
  EmitSyncMarker(session, packets);
  // This must run before did_emit_initial_packets is set below, because EmitConfigAndTriggers uses
  // that flag to emit the config packet only in the first batch.
  if (!builtin.no_config_packets())
    EmitConfigAndTriggers(session, packets);
  if (!session->did_emit_initial_packets) {
    EmitInitialPackets(session, packets);
    session->did_emit_initial_packets = true;
  }
  if (!builtin.no_service_event_packets())
    EmitServiceEvents(session, packets);
  // Remote clock sync is emitted at most once per session, and only while some relay clients are
  // connected.
  if (!builtin.no_clock_snapshots() && !session->did_emit_remote_clock_sync &&
      !relay_clients_.empty()) {
    EmitRemoteClockSync(packets);
    session->did_emit_remote_clock_sync = true;
  }
  EmitPatchVmStates(session, packets);
}

void TracingServiceImpl::EmitClockSnapshots(TracingSession* session,
                                            std::vector<TracePacket>* packets) {
  const BuiltinPacketOptions& builtin = session->config.builtin_packets();
  // For example, snapshot_clock_id 0 gives kDefaultSnapshotClockId, and any other value is used as
  // the primary clock.
  const uint32_t primary_clock = builtin.snapshot_clock_id()
                                     ? static_cast<uint32_t>(builtin.snapshot_clock_id())
                                     : kDefaultSnapshotClockId;
  // One packet per snapshot: field 2 names the primary clock, and each (clock id, timestamp) pair
  // becomes a nested field-1 entry.
  auto emit_clock_snapshot = [&](const ClockSnapshot& snapshot) {
    ReadoutServicePacket packet;
    ProtoMessage* clocks = packet->BeginNestedMessage(kReadoutClockSnapshot);
    clocks->AppendVarInt(2, primary_clock);
    for (const auto& [clock_id, timestamp] : snapshot) {
      ProtoMessage* clock = clocks->BeginNestedMessage(1);
      clock->AppendVarInt(1, clock_id);
      clock->AppendVarInt(2, timestamp);
    }
    packet.AddTrustedFields(uid_);
    packet.Append(packets);
  };
  // The initial snapshot is emitted once and cleared. The queued snapshots are then all emitted
  // and drained, so none repeats in a later batch.
  if (!session->initial_clock_snapshot.empty()) {
    emit_clock_snapshot(session->initial_clock_snapshot);
    session->initial_clock_snapshot.clear();
  }
  for (size_t i = 0; i < session->clock_snapshots.size(); ++i)
    emit_clock_snapshot(session->clock_snapshots[i]);
  session->clock_snapshots.erase_front(session->clock_snapshots.size());
}

void TracingServiceImpl::EmitSyncMarker(TracingSession* session,
                                        std::vector<TracePacket>* packets) {
  if (!session->should_emit_sync_marker)
    return;
  // The marker's bytes are serialized once and cached in sync_marker_packet_. Each emission
  // borrows that cache as an unowned slice instead of copying it.
  if (!sync_marker_packet_size_) {
    HeapBufferedProtoMessage marker(64, 64);
    marker->AppendVarInt(kReadoutTrustedUid, uid_);
    marker->AppendVarInt(kReadoutTrustedSequenceId, kServiceSequenceId);
    marker->AppendBytes(kReadoutSyncMarker, kSyncMarkerBytes, sizeof(kSyncMarkerBytes));
    const std::vector<uint8_t> bytes = marker.SerializeAsBytes();
    // The cache is a fixed-size member array, so a serialized marker larger than it stops the
    // process.
    LUMETRA_CHECK(bytes.size() <= sizeof(sync_marker_packet_));
    std::copy(bytes.begin(), bytes.end(), sync_marker_packet_);
    sync_marker_packet_size_ = bytes.size();
  }
  TracePacket marker;
  marker.AddSlice(sync_marker_packet_, sync_marker_packet_size_);
  packets->push_back(std::move(marker));
  // The marker goes into at most one batch per request; a new one needs should_emit_sync_marker to
  // be set again.
  session->should_emit_sync_marker = false;
}

void TracingServiceImpl::EmitConfigAndTriggers(TracingSession* session,
                                               std::vector<TracePacket>* packets) {
  // A trigger's record under |field|, stamped with its boot time.
  auto emit_trigger = [&](uint32_t field, const TriggerRecord& trigger) {
    ReadoutServicePacket packet;
    ProtoMessage* record = packet->BeginNestedMessage(field);
    record->AppendString(1, trigger.trigger_name);
    record->AppendString(2, trigger.producer_name);
    record->AppendVarInt(3, trigger.producer_uid);
    record->AppendVarInt(4, trigger.delay_ms);
    packet->AppendVarInt(kReadoutTimestamp, trigger.boot_time_ns);
    packet.AddTrustedFields(uid_);
    packet.Append(packets);
  };
  // The config and any clone trigger are emitted only in the session's first batch.
  if (!session->did_emit_initial_packets) {
    ReadoutServicePacket packet;
    packet.AddTrustedFields(uid_);
    session->config.Serialize(packet->BeginNestedMessage(kReadoutTraceConfig));
    packet.Append(packets);
    if (session->clone_trigger)
      emit_trigger(kReadoutCloneTrigger, *session->clone_trigger);
  }
  // The counter remembers how far earlier batches got. For example, with 3 received triggers and 1
  // already emitted, this emits indices 1 and 2 and leaves the counter at 3.
  for (; session->num_triggers_emitted_into_trace < session->received_triggers.size();
       ++session->num_triggers_emitted_into_trace) {
    emit_trigger(kReadoutTrigger,
                 session->received_triggers[session->num_triggers_emitted_into_trace]);
  }
}

void TracingServiceImpl::EmitInitialPackets(TracingSession* session,
                                            std::vector<TracePacket>* packets) {
  const BuiltinPacketOptions& builtin = session->config.builtin_packets();
  {
    // The 16 uuid bytes are split into two 64-bit halves in host byte order: the first eight go to
    // field 2 and the last eight to field 1.
    uint64_t low = 0;
    uint64_t high = 0;
    memcpy(&low, session->trace_uuid, 8);
    memcpy(&high, session->trace_uuid + 8, 8);
    ReadoutServicePacket packet;
    packet.AddTrustedFields(uid_);
    ProtoMessage* uuid = packet->BeginNestedMessage(kReadoutTraceUuid);
    uuid->AppendVarInt(2, low);
    uuid->AppendVarInt(1, high);
    packet.Append(packets);
  }
  if (!builtin.no_creator_descriptors()) {
    for (const CreatorDescriptor& creator : init_opts_.creator_descriptors) {
      ReadoutServicePacket packet;
      packet.AddTrustedFields(uid_);
      ProtoMessage* descriptor = packet->BeginNestedMessage(kReadoutCreatorDescriptor);
      // The descriptor's kind chooses the field id: kind 0 is written as field 1 and kind 1 as
      // field 2. A non-empty name goes in field 3.
      descriptor->AppendBytes(creator.kind + 1, creator.bytes.data(),
                              static_cast<uint32_t>(creator.bytes.size()));
      if (!creator.name.empty())
        descriptor->AppendString(3, creator.name);
      packet.Append(packets);
    }
  }
  {
    // One packet lists, for each buffer still present, every writer the buffer has stats for, with
    // the sequence id stamped on that writer's packets and its producer id.
    ReadoutServicePacket packet;
    packet->AppendVarInt(kReadoutTimestamp, NowNs());
    ProtoMessage* sequences = packet->BeginNestedMessage(kReadoutBufferSequences);
    for (BufferID id : session->buffers_index) {
      TraceBuffer* buffer = GetBuffer(id);
      if (!buffer)
        continue;
      ProtoMessage* buffer_entry = sequences->BeginNestedMessage(2);
      buffer->WriterStats().ForEach([&](ProducerAndWriterID key, const WriterHistogram&) {
        // The key packs the producer id in the high bits and the writer id in the low 16: key
        // 0x30002 gives producer 3 and writer 2.
        const ProducerID producer_id = static_cast<ProducerID>(key >> 16);
        const uint16_t writer_id = static_cast<uint16_t>(key & 0xFFFF);
        const ProducerEndpointImpl* producer = GetProducer(producer_id);
        // A producer that is gone is looked up as machine 0, so its sequence id is computed as if
        // it ran on the host.
        const uint32_t machine_id = producer ? producer->machine_id() : 0;
        ProtoMessage* writer = buffer_entry->BeginNestedMessage(1);
        writer->AppendVarInt(1, session->GetPacketSequenceId(machine_id, producer_id, writer_id));
        writer->AppendVarInt(2, static_cast<uint32_t>(producer_id));
      });
    }
    packet.AddTrustedFields(uid_);
    packet.Append(packets);
  }
  if (!builtin.no_system_info_packets()) {
    {
      ReadoutServicePacket packet;
      ProtoMessage* info = packet->BeginNestedMessage(kReadoutSystemInfo);
      info->AppendString(4, GetVersionString());
      // The timezone offset is written only when one can be obtained.
      if (std::optional<int32_t> offset = TimezoneOffsetMinutes())
        info->AppendVarInt(7, *offset);
      packet.AddTrustedFields(uid_);
      packet.Append(packets);
    }
    // any_machine separates "no machine seen yet" from "last machine was 0", since 0 is a valid
    // machine id for the first client.
    uint32_t last_machine = 0;
    bool any_machine = false;
    for (const auto& [client_id, relay] : relay_clients_) {
      // The table is ordered by machine: one packet per machine, from its first client.
      if (any_machine && client_id.machine_id == last_machine)
        continue;
      any_machine = true;
      last_machine = client_id.machine_id;
      const std::vector<uint8_t>& info = relay->system_info();
      ReadoutServicePacket packet;
      // Each relay's system info is copied in already serialized, tagged with its machine id so it
      // can be told apart from the host's packet above.
      packet->AppendBytes(kReadoutSystemInfo, info.data(), static_cast<uint32_t>(info.size()));
      packet->AppendVarInt(kReadoutMachineId, client_id.machine_id);
      packet.AddTrustedFields(uid_);
      packet.Append(packets);
    }
  }
}

void TracingServiceImpl::EmitRemoteClockSync(std::vector<TracePacket>* packets) {
  // Only relays holding sync records get a packet. Each record becomes one entry with the client's
  // clock readings in field 2 and the host's readings in field 3.
  for (const auto& [client_id, relay] : relay_clients_) {
    const CircularQueue<RelayEndpoint::SyncClockRecord>& records = relay->synced_clocks();
    if (records.empty())
      continue;
    ReadoutServicePacket packet;
    // These packets carry the machine id and trusted uid but not the service's sequence id.
    packet->AppendVarInt(kReadoutMachineId, client_id.machine_id);
    packet->AppendVarInt(kReadoutTrustedUid, uid_);
    ProtoMessage* sync = packet->BeginNestedMessage(kReadoutRemoteClockSync);
    for (size_t i = 0; i < records.size(); ++i) {
      const RelayEndpoint::SyncClockRecord& record = records[i];
      ProtoMessage* entry = sync->BeginNestedMessage(1);
      WriteRelayClockReadings(entry->BeginNestedMessage(2), record.client_clocks);
      WriteRelayClockReadings(entry->BeginNestedMessage(3), record.host_clocks);
    }
    packet.Append(packets);
  }
}

// The patch machines' states: one packet per version-2 buffer that runs programs.
void TracingServiceImpl::EmitPatchVmStates(TracingSession* session,
                                           std::vector<TracePacket>* packets) {
  // This runs for every batch, so each batch carries the current state of every program.
  for (BufferID id : session->buffers_index) {
    TraceBuffer* buffer = GetBuffer(id);
    // The Kind check is what lets the next line treat the buffer as a TraceBufferV2.
    if (!buffer || buffer->Kind() != TraceBuffer::kV2)
      continue;
    const TraceBufferV2& v2 = *static_cast<const TraceBufferV2*>(buffer);
    if (!v2.patch_program_count())
      continue;
    ReadoutServicePacket packet;
    ProtoMessage* states = packet->BeginNestedMessage(kReadoutPatchVmStates);
    // Per program: name (1), machine state (2), memory limit in KB (3), and one repeated field 4
    // per producer id the program applies to.
    v2.ForEachPatchProgram([&](const std::string& name, const PatchVm& vm, uint32_t memory_limit_kb,
                               const std::vector<uint16_t>& producers) {
      ProtoMessage* entry = states->BeginNestedMessage(1);
      entry->AppendString(1, name);
      vm.WriteVmState(entry->BeginNestedMessage(2));
      entry->AppendVarInt(3, memory_limit_kb);
      for (uint16_t producer : producers)
        entry->AppendVarInt(4, producer);
    });
    packet.AddTrustedFields(uid_);
    packet.Append(packets);
  }
}

void TracingServiceImpl::EmitServiceEvents(TracingSession* session,
                                           std::vector<TracePacket>* packets) {
  // Events from all sources are gathered as (timestamp, serialized packet) pairs and then sorted,
  // so the batch lists them in time order whatever their source.
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> events;
  for (LifecycleEvent& event : session->lifecycle_events) {
    for (size_t i = 0; i < event.timestamps.size(); ++i) {
      const uint64_t timestamp = event.timestamps[i];
      HeapBufferedProtoMessage packet;
      packet->AppendVarInt(kReadoutTimestamp, timestamp);
      packet->AppendVarInt(kReadoutTrustedUid, uid_);
      packet->AppendVarInt(kReadoutTrustedSequenceId, kServiceSequenceId);
      // The lifecycle event's own field id marks which event happened, with the value 1.
      packet->BeginNestedMessage(kReadoutServiceEvent)->AppendVarInt(event.field_id, 1u);
      events.emplace_back(timestamp, packet.SerializeAsBytes());
    }
    // Each source is drained once its packets are built, so an event appears in exactly one batch.
    event.timestamps.erase_front(event.timestamps.size());
  }
  if (session->slow_start_event) {
    events.push_back(std::move(*session->slow_start_event));
    session->slow_start_event.reset();
  }
  for (auto& timeout : session->flush_timeout_events)
    events.push_back(std::move(timeout));
  session->flush_timeout_events.clear();
  // The clone event's value is the buffer's position in buffer_clone_times. For example, times
  // [100, 50] give events for index 0 at 100 and index 1 at 50; after the sort, index 1 comes
  // first.
  for (size_t index = 0; index < session->buffer_clone_times.size(); ++index) {
    const uint64_t timestamp = session->buffer_clone_times[index];
    HeapBufferedProtoMessage packet;
    packet->AppendVarInt(kReadoutTimestamp, timestamp);
    packet->AppendVarInt(kReadoutTrustedUid, uid_);
    packet->AppendVarInt(kReadoutTrustedSequenceId, kServiceSequenceId);
    packet->BeginNestedMessage(kReadoutServiceEvent)
        ->AppendVarInt(kReadoutBufferClonedEvent, static_cast<uint64_t>(index));
    events.emplace_back(timestamp, packet.SerializeAsBytes());
  }
  session->buffer_clone_times.clear();
  // The sort is stable, so events with equal timestamps keep the order in which they were gathered
  // above.
  std::stable_sort(events.begin(), events.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [timestamp, bytes] : events)
    packets->push_back(ReadoutPacketOwning(bytes));
}

// ReadBuffers calls this only in the last batch of a read, and only when should_emit_stats is set.
void TracingServiceImpl::EmitStats(TracingSession* session, std::vector<TracePacket>* packets) {
  ReadoutServicePacket packet;
  packet.AddTrustedFields(uid_);
  SnapshotTraceStats(session).Serialize(packet->BeginNestedMessage(kReadoutTraceStats));
  packet.Append(packets);
}

// Appends the service's fields as one extra slice after the producer's bytes. It returns false,
// and counts the packet as invalid, when the packet fails ProducerPacketIsWellFormed; the caller
// then drops it.
bool TracingServiceImpl::StampTrustedFields(TracingSession* session,
                                            const SequenceProperties& properties,
                                            bool previous_packet_dropped, TracePacket* packet) {
  if (!ProducerPacketIsWellFormed(*packet)) {
    ++session->invalid_packets;
    return false;
  }
  const ClientIdentity& identity = properties.client_identity;
  // Five varint fields at most: two tag bytes and ten value bytes apiece stay well under 64 bytes.
  uint8_t fields[64];
  uint8_t* out = fields;
  auto append = [&out](uint32_t field_id, uint64_t value) {
    out = proto_utils::WriteVarInt(proto_utils::MakeTag(field_id, proto_utils::kWireVarInt), out);
    out = proto_utils::WriteVarInt(value, out);
  };
  // Signed values are written as the protobuf int32 form: sign-extended to 64 bits.
  append(kReadoutTrustedUid, static_cast<uint64_t>(static_cast<int64_t>(identity.uid)));
  // The sequence id is derived from machine, producer and writer, so writers on different machines
  // or producers never share a sequence.
  append(kReadoutTrustedSequenceId,
         session->GetPacketSequenceId(identity.machine_id, properties.producer_id,
                                      properties.writer_id));
  // The pid is written only when it is not -1, and the machine id only when it is not 0.
  if (identity.pid != -1)
    append(kReadoutTrustedPid, static_cast<uint64_t>(static_cast<int64_t>(identity.pid)));
  if (identity.machine_id != 0)
    append(kReadoutMachineId, identity.machine_id);
  if (previous_packet_dropped)
    append(kReadoutPreviousPacketDropped, 1);
  const size_t size = static_cast<size_t>(out - fields);
  auto owned = std::make_unique<uint8_t[]>(size);
  std::copy(fields, out, owned.get());
  packet->AddSlice(TracePacket::Slice::TakeOwnership(std::move(owned), size));
  return true;
}

void TracingServiceImpl::FilterPackets(TracingSession* session, std::vector<TracePacket>* packets) {
  // Runs over the whole batch, service packets included, and adds the elapsed time to the
  // session's filter statistics.
  const uint64_t started = NowNs();
  std::vector<FilterInputSlice> slices;
  for (TracePacket& packet : *packets) {
    const size_t input_size = packet.size();
    ++session->filter_input_packets;
    session->filter_input_bytes += input_size;
    slices.clear();
    for (const TracePacket::Slice& slice : packet.slices())
      slices.push_back(FilterInputSlice{slice.start, slice.size});
    FilteredOutput filtered = session->trace_filter->FilterSlices(slices.data(), slices.size());
    // The attributes hold the 1-based buffer index from ReadBuffers, and 0 for service packets.
    // They are read before Clear.
    const uint32_t buffer_index = packet.attributes();
    packet.Clear();
    // A packet the filter rejects is left empty in the batch and only counted.
    if (filtered.error) {
      ++session->filter_errors;
      continue;
    }
    session->filter_output_bytes += filtered.size;
    // Only buffered packets charge their removed bytes to a buffer. The vector grows on demand:
    // index 3 on an empty vector resizes it to 3 and adds to entry 2.
    if (buffer_index) {
      std::vector<uint64_t>& discarded = session->filter_bytes_discarded_per_buffer;
      if (discarded.size() < buffer_index)
        discarded.resize(buffer_index);
      discarded[buffer_index - 1] += input_size - filtered.size;
    }
    // Output that fits one slice is handed over without a copy.
    if (filtered.size <= kMaxFilteredSliceBytes) {
      packet.AddSlice(TracePacket::Slice::TakeOwnership(std::move(filtered.data), filtered.size));
      continue;
    }
    // Larger output is copied into slices of the maximum size. For example, 300000 bytes become
    // slices of 130560, 130560 and 38880.
    for (size_t at = 0; at < filtered.size; at += kMaxFilteredSliceBytes) {
      const size_t size = std::min(kMaxFilteredSliceBytes, filtered.size - at);
      auto part = std::make_unique<uint8_t[]>(size);
      std::copy(filtered.data.get() + at, filtered.data.get() + at + size, part.get());
      packet.AddSlice(TracePacket::Slice::TakeOwnership(std::move(part), size));
    }
  }
  session->filter_time_taken_ns += NowNs() - started;
}

// Returns one batch. It starts with the service's packets, then takes buffered packets buffer by
// buffer until the batch reaches |threshold| bytes, and finally filters and compresses the whole
// batch as configured. *has_more reports that the threshold stopped the read early.
std::vector<TracePacket> TracingServiceImpl::ReadBuffers(TracingSession* session, size_t threshold,
                                                         bool* has_more) {
  *has_more = false;
  std::vector<TracePacket> packets;
  packets.reserve(kReadoutReservedPackets);
  EmitServicePackets(session, &packets);
  // The service's packets count towards the threshold but are never cut: a batch may pass it
  // through them alone.
  size_t batch_bytes = 0;
  for (const TracePacket& packet : packets)
    batch_bytes += packet.size();

  // Once has_more is set, the remaining buffers are not visited in this batch.
  for (size_t index = 0; index < session->buffers_index.size() && !*has_more; ++index) {
    TraceBuffer* buffer = GetBuffer(session->buffers_index[index]);
    if (!buffer)
      continue;
    // Reading stops at the first packet that reaches the threshold, so the rest of that buffer
    // waits for the next batch.
    buffer->StartRead();
    for (;;) {
      TracePacket packet;
      SequenceProperties properties;
      bool previous_packet_dropped = false;
      if (!buffer->ReadNextPacket(&packet, &properties, &previous_packet_dropped))
        break;
      // A rejected packet is skipped without adding to the batch size.
      if (!StampTrustedFields(session, properties, previous_packet_dropped, &packet))
        continue;
      packet.set_attributes(static_cast<uint32_t>(index + 1));  // the buffer, 1-based
      batch_bytes += packet.size();
      packets.push_back(std::move(packet));
      // The packet that crosses the threshold stays in the batch. For example, with threshold 100,
      // 40 service bytes and packets of 30 bytes, the third packet brings the total to 130 and
      // ends the batch.
      if (batch_bytes >= threshold) {
        *has_more = true;  // the rest waits in the buffers for the next batch
        break;
      }
    }
  }

  // The read-completed event and the stats are added only to the last batch of a read, after all
  // buffers are drained.
  if (!*has_more) {
    if (!session->config.builtin_packets().no_service_event_packets()) {
      // The event is recorded first, so the EmitServiceEvents call right after it puts it in this
      // batch.
      SnapshotLifecycleEvent(session, TracingSession::kReadTracingBuffersCompleted, false);
      EmitServiceEvents(session, &packets);
    }
    if (session->should_emit_stats) {
      EmitStats(session, &packets);
      session->should_emit_stats = false;
    }
  }
  if (session->trace_filter)
    FilterPackets(session, &packets);
  // Compression runs after filtering, on the whole batch.
  if (session->compress && init_opts_.compressor)
    init_opts_.compressor(&packets);
  return packets;
}

// Into the consumer ----------------------------------------------------------------------------

bool TracingServiceImpl::ReadBuffersIntoConsumer(uint64_t session_id,
                                                 ConsumerEndpointImpl* consumer) {
  // Returns false when the session or consumer is missing, when the session writes into a file, or
  // when MayReadSession refuses it. Otherwise one batch is delivered.
  TracingSession* session = GetTracingSession(session_id);
  if (!session || !consumer)
    return false;
  // Sessions that write into a file are read only by the file path.
  if (session->config.write_into_file()) {
    LUMETRA_LOG(3, "Consumer trying to read from write_into_file session.");
    return false;
  }
  if (!MayReadSession(*session))
    return false;
  bool has_more = false;
  // Each call delivers one batch of at most about kReadIntoConsumerBytes. A full batch posts the
  // next call, so a long read goes out over several tasks instead of one.
  std::vector<TracePacket> packets = ReadBuffers(session, kReadIntoConsumerBytes, &has_more);
  if (has_more) {
    // The posted task holds only a weak pointer, so it does nothing if the consumer is gone by the
    // time it runs.
    WeakPtr<ConsumerEndpointImpl> weak = consumer->GetWeakPtr();
    PostTask([this, weak, session_id] {
      if (ConsumerEndpointImpl* endpoint = weak.get())
        ReadBuffersIntoConsumer(session_id, endpoint);
    });
  }
  // The delivery runs later, after producers may have written over the buffer's bytes.
  for (TracePacket& packet : packets)
    DetachReadoutPacketFromBuffer(&packet);
  // has_more tells the consumer whether more batches will follow.
  consumer->DeliverTraceData(std::move(packets), has_more);
  return true;
}

// Into the session's file --------------------------------------------------------------------

bool TracingServiceImpl::ReadBuffersIntoFile(uint64_t session_id, bool flush_first) {
  // Returns false when the session is missing, not writing into a file, or not readable; otherwise
  // it schedules or starts the write and returns true.
  TracingSession* session = GetTracingSession(session_id);
  if (!session || !session->write_into_file())
    return false;
  if (!MayReadSession(*session))
    return false;
  if (flush_first) {
    // With flush_first, the buffers are flushed before the write. The write still runs when the
    // flush fails or times out, only logging that.
    Flush(
        session_id, 0,
        [this, session_id](bool success) {
          if (!success)
            LUMETRA_LOG(3, "ReadBuffersIntoFile flush timed out");
          WriteIntoFileNow(session_id, true);
        },
        kFlushPeriodic);
  } else {
    // Without a flush, the write runs right away, in this call.
    WriteIntoFileNow(session_id, false);
  }
  return true;
}

// Writes batches until the buffers are drained or the file stops. It then schedules the next
// periodic write, or closes the file and ends the session.
void TracingServiceImpl::WriteIntoFileNow(uint64_t session_id, bool flush_first) {
  TracingSession* session = GetTracingSession(session_id);
  if (!session)
    return;
  bool stop = false;
  for (;;) {
    bool has_more = false;
    // Batches are read and written one at a time, so only one batch's packets are held at once.
    std::vector<TracePacket> packets = ReadBuffers(session, kReadIntoFileBytes, &has_more);
    stop = WritePacketsToFile(session, std::move(packets));
    if (stop || !has_more)
      break;
  }
  const uint32_t period = session->write_period_ms;
  // A period of 0 means one drain only: the code falls through to the final close.
  if (!stop && period) {
    if (session->sync_file_after_write && session->write_into_file())
      FileCommit(session->output_fd.get());
    // The delay lands on the next multiple of the period. With period 1000 ms and now at 12345 ms,
    // the delay is 655 ms and the write runs at 13000 ms. flush_first is passed on, so later runs
    // flush the same way.
    PostTask([this, session_id, flush_first] { ReadBuffersIntoFile(session_id, flush_first); },
             period - static_cast<uint32_t>((NowNs() / 1000000) % period));
    return;
  }
  // The file is full, a write failed, or the session is ending: this was the last write.
  if (session->write_into_file()) {
    // The file is committed and its descriptor released, so later calls see write_into_file() as
    // false and return early.
    FileCommit(session->output_fd.get());
    session->output_fd.reset();
  }
  // Tracing is disabled only if the session is still started when its file ends.
  if (session->state == TracingSession::STARTED)
    DisableTracing(session_id, false, "");
}

// Writes the batch and returns true when writing must stop, either because the size limit was
// reached or because a write failed.
bool TracingServiceImpl::WritePacketsToFile(TracingSession* session,
                                            std::vector<TracePacket> packets) {
  if (!session->write_into_file())
    return false;
  // A max_file_size_bytes of 0 means no limit.
  const uint64_t limit = session->max_file_size_bytes ? session->max_file_size_bytes : UINT64_MAX;
  struct WriteEntry {
    const void* data;
    size_t size;
  };
  // The entries point into |packets|, which this function owns until it returns, so the pointers
  // stay valid through the writes below.
  std::vector<WriteEntry> entries;
  uint64_t to_write = 0;
  bool stop = false;
  for (TracePacket& packet : packets) {
    const size_t first_entry = entries.size();
    uint64_t packet_bytes = 0;
    // Each packet is written as its preamble followed by its slices.
    const auto [preamble, preamble_size] = packet.BuildPreamble();
    entries.push_back({preamble, preamble_size});
    packet_bytes += preamble_size;
    for (const TracePacket::Slice& slice : packet.slices()) {
      entries.push_back({slice.start, slice.size});
      packet_bytes += slice.size;
    }
    // The file never reaches the limit: a packet that would is left out, and so is the rest.
    if (session->bytes_written_into_file + to_write + packet_bytes >= limit) {
      // The packet's entries are taken back off the list, so nothing of it is written.
      entries.resize(first_entry);
      stop = true;
      break;
    }
    to_write += packet_bytes;
  }

  const int fd = session->output_fd.get();
  // Entries are written in groups of kMaxFileWriteEntries. The byte count is added only after a
  // group succeeds.
  for (size_t begin = 0; begin < entries.size(); begin += kMaxFileWriteEntries) {
    const size_t end = std::min(entries.size(), begin + kMaxFileWriteEntries);
    uint64_t batch_bytes = 0;
    bool failed = false;
    for (size_t i = begin; i < end && !failed; ++i) {
      // Zero-size entries are skipped and add nothing to the group's byte count.
      if (!entries[i].size)
        continue;
      const int64_t written = FileWriteAll(fd, entries[i].data, entries[i].size);
      failed = written != static_cast<int64_t>(entries[i].size);
      if (!failed)
        batch_bytes += entries[i].size;
    }
    // A short write, or a group that wrote no bytes, ends writing for this session.
    if (failed || batch_bytes == 0) {
      LUMETRA_LOG(3, "writev() failed (errno: %d, %s)", errno, strerror(errno));
      stop = true;
      break;
    }
    // bytes_written_into_file keeps the running total that the limit check above uses in later
    // calls.
    session->bytes_written_into_file += batch_bytes;
  }
  return stop;
}

}  // namespace lumetra
