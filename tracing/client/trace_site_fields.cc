/*
 * Computes the flow ids that sites use to link events and appends site-specific fields to an open
 * event. Location and log writers first get interned ids from the context's incremental state
 * through InternedIndex, then write only the id. Every writer that begins a nested message starts
 * a fresh one on each call. Two calls for the same field therefore leave two separate submessages,
 * as the tests read back.
 */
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
  // Only the low 32 bits of the address survive. Example: sequence 7 with address 0x1234ABCD5678
  // gives 0x00000007ABCD5678 before the XOR.
  const uint64_t low = reinterpret_cast<uintptr_t>(poster) & 0xFFFFFFFFu;
  return ((static_cast<uint64_t>(sequence_num) << 32) | low) ^ GetProcessTrackUuid();
}

void WriteFlowStep(EventContext& context, uint64_t flow_id) {
  // Flow ids are written as fixed64, eight bytes whatever the value.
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
  // The nested message holds only subfield 1, the same kind of interned id that
  // WriteSourceLocationId puts in field 82.
  context.event()->BeginNestedMessage(kTaskExecutionFieldId)->AppendVarInt(1, id);
}

void WriteInlineSourceLocation(EventContext& context, const char* file_name,
                               const char* function_name) {
  ProtoMessage* location = context.event()->BeginNestedMessage(kSourceLocationInlineFieldId);
  // A null name is skipped, so both null still leaves an empty field 33 in the event.
  if (file_name)
    location->AppendString(2, file_name);
  if (function_name)
    location->AppendString(3, function_name);
}

void WriteLogMessage(EventContext& context, const char* file_name, int32_t line,
                     std::string_view body) {
  TrackEventIncrementalState* incr = context.incremental_state();
  // The key has no function, so every log line from one file and line shares a location id; a
  // reader sees an empty function name.
  const uint64_t location = InternedIndex::GetSourceLocation(incr, {nullptr, file_name, line});
  const uint64_t body_id = InternedIndex::GetLogMessageBody(incr, body);
  ProtoMessage* message = context.event()->BeginNestedMessage(kLogMessageFieldId);
  message->AppendVarInt(1, location);
  message->AppendVarInt(2, body_id);
}

void WriteTaskDelayAndPolicy(EventContext& context, int64_t delay_us, int32_t delay_policy) {
  ProtoMessage* timing = context.event()->BeginNestedMessage(kTaskTimingFieldId);
  // A negative delay becomes its 64-bit two's complement; for example, -1 is written as
  // 18446744073709551615.
  timing->AppendVarInt(2, static_cast<uint64_t>(delay_us));
  // The policy is widened to int64 before the unsigned cast, so a negative int32 gets the same
  // sign-extended encoding.
  timing->AppendVarInt(3, static_cast<uint64_t>(static_cast<int64_t>(delay_policy)));
}

void WriteTaskIpcHash(EventContext& context, uint32_t ipc_hash) {
  // This begins its own field-1002 message, separate from the one WriteTaskDelayAndPolicy writes.
  context.event()->BeginNestedMessage(kTaskTimingFieldId)->AppendVarInt(1, ipc_hash);
}

void WriteDisabledQueuePost(EventContext& context, uint64_t ms_since_disabled, uint32_t ipc_hash,
                            const SourceLocationKey& posted_from) {
  const uint64_t location =
      InternedIndex::GetSourceLocation(context.incremental_state(), posted_from);
  ProtoMessage* post = context.event()->BeginNestedMessage(kDisabledQueuePostFieldId);
  post->AppendVarInt(2, ms_since_disabled);
  post->AppendVarInt(3, ipc_hash);
  post->AppendVarInt(4, location);
}

void WriteSentMessagesPending(EventContext& context, bool sent_messages_pending) {
  context.event()
      ->BeginNestedMessage(kMessageLoopSourceFieldId)
      ->AppendTinyVarInt(1, sent_messages_pending ? 1 : 0);
}

void WriteIoHandlerLocation(EventContext& context, const SourceLocationKey& location) {
  const uint64_t id = InternedIndex::GetSourceLocation(context.incremental_state(), location);
  context.event()->BeginNestedMessage(kMessageLoopSourceFieldId)->AppendVarInt(2, id);
}

void WriteDispatchedMessageId(EventContext& context, uint32_t message_id) {
  // Field 1007 opens again on each call, so a message id and a wait result land in separate
  // submessages.
  context.event()->BeginNestedMessage(kWindowsMessageLoopFieldId)->AppendVarInt(1, message_id);
}

void WriteMessageWaitResult(EventContext& context, uint32_t wait_result) {
  context.event()->BeginNestedMessage(kWindowsMessageLoopFieldId)->AppendVarInt(2, wait_result);
}

}  // namespace lumetra
