#include "tracing/client/trace_site_fields.h"

#include "tracing/client/track.h"

namespace lumetra {

uint64_t ObjectFlowId(const void* object) {
  return reinterpret_cast<uintptr_t>(object) ^ GetProcessTrackUuid();
}

uint64_t SequenceManagerFlowId(const void* manager) {
  return reinterpret_cast<uintptr_t>(manager) ^ 0x6070360f95b83b57ull;
}

uint64_t TaskFlowId(uint32_t sequence_num, const void* poster) {
  const uint64_t low = reinterpret_cast<uintptr_t>(poster) & 0xFFFFFFFFu;
  return ((static_cast<uint64_t>(sequence_num) << 32) | low) ^ GetProcessTrackUuid();
}

void WriteFlowStep(EventContext& context, uint64_t flow_id) {
  context.event()->AppendFixed64(kFlowStepFieldId, flow_id);
}

void WriteFlowEnd(EventContext& context, uint64_t flow_id) {
  context.event()->AppendFixed64(kFlowEndFieldId, flow_id);
}

void WriteSourceLocationId(EventContext& context, const SourceLocationKey& location) {
  context.event()->AppendVarInt(
      kSourceLocationIidFieldId,
      InternedIndex::GetSourceLocation(context.incremental_state(), location));
}

void WriteTaskPostedFrom(EventContext& context, const SourceLocationKey& location) {
  const uint64_t id = InternedIndex::GetSourceLocation(context.incremental_state(), location);
  context.event()->BeginNestedMessage(kTaskExecutionFieldId)->AppendVarInt(1, id);
}

void WriteInlineSourceLocation(EventContext& context, const char* file_name,
                               const char* function_name) {
  ProtoMessage* location = context.event()->BeginNestedMessage(kSourceLocationInlineFieldId);
  if (file_name)
    location->AppendString(2, file_name);
  if (function_name)
    location->AppendString(3, function_name);
}

void WriteLogMessage(EventContext& context, const char* file_name, int32_t line,
                     std::string_view body) {
  TrackEventIncrementalState* incr = context.incremental_state();
  const uint64_t location = InternedIndex::GetSourceLocation(incr, {nullptr, file_name, line});
  const uint64_t body_id = InternedIndex::GetLogMessageBody(incr, body);
  ProtoMessage* message = context.event()->BeginNestedMessage(kLogMessageFieldId);
  message->AppendVarInt(1, location);
  message->AppendVarInt(2, body_id);
}

}  // namespace lumetra
