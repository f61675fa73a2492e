// File: tracing/client/trace_site_fields.h
//
// The typed fields that the platform library's trace sites write into their events after the
// common header: flow ids (which link events across threads), source locations (interned and
// inline), log lines, and the flow-id rules the sites share. Each writer takes the open
// EventContext of the site's body.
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

}  // namespace lumetra

#endif  // TRACING_CLIENT_TRACE_SITE_FIELDS_H_
