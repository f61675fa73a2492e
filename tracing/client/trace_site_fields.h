// File: tracing/client/trace_site_fields.h
//
// The typed fields that the platform library's trace sites write into their events after the
// common header: flow ids (which link events across threads), source locations (interned and
// inline), log lines, task timing, posts to disabled queues, the Windows message loop's
// records, and the flow-id rules the sites share. Each writer takes the open EventContext of
// the site's body.
//
//   TrackEventDataSource::TraceEventWith(mask, kCategoryBase, "Signal", kInstant,
//       [&](EventContext& ctx) { WriteFlowStep(ctx, ObjectFlowId(this)); });
//
// Thread-safety: the writing thread only.

#ifndef TRACING_CLIENT_TRACE_SITE_FIELDS_H_
#define TRACING_CLIENT_TRACE_SITE_FIELDS_H_

#include <stdint.h>

#include <string_view>

#include "tracing/client/event_context.h"
#include "tracing/client/track_event_interned_data_index.h"

namespace lumetra {

// Event fields written by sites.
inline constexpr uint32_t kTaskExecutionFieldId = 5;
inline constexpr uint32_t kLogMessageFieldId = 21;
inline constexpr uint32_t kSourceLocationInlineFieldId = 33;
inline constexpr uint32_t kFlowStepFieldId = 47;
inline constexpr uint32_t kFlowEndFieldId = 48;
inline constexpr uint32_t kSourceLocationIidFieldId = 82;
inline constexpr uint32_t kMessageLoopSourceFieldId = 35;
inline constexpr uint32_t kTaskTimingFieldId = 1002;
inline constexpr uint32_t kDisabledQueuePostFieldId = 1005;
inline constexpr uint32_t kWindowsMessageLoopFieldId = 1007;

// An object's flow: its address XOR the process track's uuid.
uint64_t ObjectFlowId(const void* object);
// The sequence manager's flow: its address XOR 0x6070360f95b83b57.
uint64_t SequenceManagerFlowId(const void* manager);
// A task's flow: (sequence number << 32 | low 32 bits of the poster's address) XOR the process
// track's uuid; the posting and the running side compute the same id.
uint64_t TaskFlowId(uint32_t sequence_num, const void* poster);

void WriteFlowStep(EventContext& context, uint64_t flow_id);
void WriteFlowEnd(EventContext& context, uint64_t flow_id);
// Field 82: the interned id of a source location.
void WriteSourceLocationId(EventContext& context, const SourceLocationKey& location);
// Field 5 (task execution): 1 = the interned id of the task's posted-from location.
void WriteTaskPostedFrom(EventContext& context, const SourceLocationKey& location);
// Field 33: the file and function names written out.
void WriteInlineSourceLocation(EventContext& context, const char* file_name,
                               const char* function_name);
// Field 21: 1 = the interned (file, line) location without a function, 2 = the interned body.
void WriteLogMessage(EventContext& context, const char* file_name, int32_t line,
                     std::string_view body);

// Field 1002 (task timing) of a delayed task: 2 = its delay (run time minus queue time) in
// microseconds, 3 = its delay policy. A negative delay is written as the varint of its
// two's complement.
void WriteTaskDelayAndPolicy(EventContext& context, int64_t delay_us, int32_t delay_policy);
// Field 1002, a message of its own: 1 = the task's IPC hash (written also when it is 0).
void WriteTaskIpcHash(EventContext& context, uint32_t ipc_hash);
// Field 1005 (a post to a disabled queue): 2 = whole milliseconds since the queue was
// disabled, 3 = the task's IPC hash, 4 = the interned id of the task's posted-from location.
void WriteDisabledQueuePost(EventContext& context, uint64_t ms_since_disabled, uint32_t ipc_hash,
                            const SourceLocationKey& posted_from);
// Field 35 (the message loop's source): 1 = whether sent messages were waiting in the
// thread's queue; 2 = the interned id of an IO handler's location.
void WriteSentMessagesPending(EventContext& context, bool sent_messages_pending);
void WriteIoHandlerLocation(EventContext& context, const SourceLocationKey& location);
// Field 1007 (the Windows message loop): 1 = the id of the message being dispatched; 2 = the
// result of the message-queue wait.
void WriteDispatchedMessageId(EventContext& context, uint32_t message_id);
void WriteMessageWaitResult(EventContext& context, uint32_t wait_result);

}  // namespace lumetra

#endif  // TRACING_CLIENT_TRACE_SITE_FIELDS_H_
