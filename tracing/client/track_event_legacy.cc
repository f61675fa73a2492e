/*
 * Writes the optional legacy part of a track event from a phase character and flag bits, then
 * finishes the event.
 */
#include "tracing/client/track_event_legacy.h"

namespace lumetra {
namespace {

// These three phases need no phase field and no legacy message of their own.
bool IsPlainPhase(char phase) {
  return phase == 'B' || phase == 'E' || phase == 'I';
}

}  // namespace

void WriteLegacyEventFields(ProtoMessage* legacy_event, char phase, uint32_t flags) {
  if (!IsPlainPhase(phase))
    legacy_event->AppendVarInt(2, static_cast<int32_t>(static_cast<int8_t>(phase)));
  if (flags & 0x20)
    legacy_event->AppendVarInt(9, uint32_t{1});
  if (flags & 0x40)
    legacy_event->AppendVarInt(12, uint32_t{1});
  const bool global = flags & 0x80;
  const bool process = flags & 0x100;
  // Scope: both flags give 3, 0x80 alone gives 1, 0x100 alone gives 2. For example, flags 0x180
  // write 13 = 3.
  if (global && process)
    legacy_event->AppendVarInt(13, uint32_t{3});
  else if (global)
    legacy_event->AppendVarInt(13, uint32_t{1});
  else if (process)
    legacy_event->AppendVarInt(13, uint32_t{2});
}

void MaybeWriteLegacyEventFields(EventContext& context, char phase, uint32_t flags) {
  if (!IsPlainPhase(phase) || (flags & kLegacyFlagsNeedingMessage))
    WriteLegacyEventFields(context.event()->BeginNestedMessage(6), phase, flags);
  // The context is finished whether or not a legacy message was written.
  context.Finish();
}

}  // namespace lumetra
