// File: tracing/client/track_event_legacy.h
//
// Legacy event fields: events described by a phase character and flag bits carry a legacy
// message (field 6 of the track event) only when the phase is not 'B', 'E' or 'I' or a flag
// of 0x1de2 is set. Fields, in order: 2 = phase, 9 (flag 0x20), 12 (flag 0x40), 13 = the
// scope from flags 0x80 and 0x100.
//
// Thread-safety: the writing thread only.

#ifndef TRACING_CLIENT_TRACK_EVENT_LEGACY_H_
#define TRACING_CLIENT_TRACK_EVENT_LEGACY_H_

#include <stdint.h>

#include "tracing/client/event_context.h"

namespace lumetra {

inline constexpr uint32_t kLegacyFlagsNeedingMessage = 0x1de2;

// Writes the legacy message when the phase or the flags need one, then finishes |context|.
void MaybeWriteLegacyEventFields(EventContext& context, char phase, uint32_t flags);
void WriteLegacyEventFields(ProtoMessage* legacy_event, char phase, uint32_t flags);

}  // namespace lumetra

#endif  // TRACING_CLIENT_TRACK_EVENT_LEGACY_H_
