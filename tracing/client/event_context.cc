/*
 * Implements the per-event context of track events: moving it, attaching interned data, adding
 * debug annotations, keeping per-thread user values, and writing dictionary and convertible
 * annotation values. The context holds pointers to the packet, the event, the incremental state
 * and the thread state. AddItem and WriteDictionary hand out writers that nest into the same
 * message and share that context.
 */
#include "tracing/client/event_context.h"

#include <errno.h>
#include <string.h>

#include <vector>

#include "tracing/base/logging.h"
#include "tracing/messages/convertible_value.h"

namespace lumetra {
namespace {

constexpr char kEventContextFile[] = "lumetra\\src\\tracing\\event_context";
constexpr uint32_t kInternedDataFieldId = 12;
constexpr uint32_t kDebugAnnotationFieldId = 4;

// Reports the given line together with the current errno and its text, then exits fatally.
[[noreturn]] void FailCheck(int line, const char* text) {
  TracingFatal(kEventContextFile, line, "%s (errno: %d, %s)", text, errno, strerror(errno));
}

}  // namespace

EventContext::EventContext(EventContext&& other) noexcept
    : packet_(other.packet_),
      packet_owner_(other.packet_owner_),
      event_(other.event_),
      incremental_state_(other.incremental_state_),
      tls_state_(other.tls_state_) {
  // The moved-from context loses its packet, owner and event pointers, while its incremental-state
  // and thread-state pointers are only copied.
  other.packet_ = nullptr;
  other.packet_owner_ = nullptr;
  other.event_ = nullptr;
}

void EventContext::AppendInternedData() {
  HeapBufferedProtoMessage& interned = incremental_state_->interned_data;
  // The interned data is finalized first so it is complete before its ranges are copied into the
  // packet as field 12. The buffer is then emptied for the next packet's entries.
  interned->Finalize();
  std::vector<ContiguousMemoryRange> ranges = interned.GetRanges();
  packet_->AppendScatteredBytes(kInternedDataFieldId, ranges.data(), ranges.size());
  interned.Reset();
}

ProtoMessage* EventContext::AddDebugAnnotation(const char* name) {
  ProtoMessage* annotation = event_->BeginNestedMessage(kDebugAnnotationFieldId);
  // Field 1 holds the index InternedIndex returns for the name, not the name's text.
  annotation->AppendVarInt(1, InternedIndex::GetDebugAnnotationName(incremental_state_, name));
  return annotation;
}

TrackEventTlsUserData* EventContext::GetTlsUserData(const void* key) {
  if (!tls_state_)
    FailCheck(71, "LUMETRA_CHECK(tls_state_)");
  if (!key)
    FailCheck(72, "LUMETRA_CHECK(key)");
  auto it = tls_state_->user_values.find(key);
  // An unknown key gives null and adds no entry.
  return it == tls_state_->user_values.end() ? nullptr : it->second.get();
}

void EventContext::SetTlsUserData(const void* key, std::unique_ptr<TrackEventTlsUserData> data) {
  if (!tls_state_)
    FailCheck(83, "LUMETRA_CHECK(tls_state_)");
  if (!key)
    FailCheck(84, "LUMETRA_CHECK(key)");
  // Assigning replaces, and so destroys, any earlier value stored under the same key.
  tls_state_->user_values[key] = std::move(data);
}

AnnotationDictionaryWriter AnnotationValueWriter::WriteDictionary() && {
  return AnnotationDictionaryWriter(message_, context_);
}

void AnnotationValueWriter::WriteConvertible(const ConvertibleToTraceFormat& value) && {
  AppendConvertibleValue(value, message_);
}

AnnotationValueWriter AnnotationDictionaryWriter::AddItem(const char* key) {
  // Each item is nested message 11 with the key in field 10, and the returned writer writes the
  // item's value into that entry.
  ProtoMessage* entry = message_->BeginNestedMessage(11);
  entry->AppendString(10, key);
  return AnnotationValueWriter(entry, context_);
}

}  // namespace lumetra
