// File: tracing/client/event_context.h
//
// `EventContext`: one track event being written, the open trace packet with its track-event
// message, and the sequence's incremental and thread state. Sites write their own fields into
// event() and add named arguments (debug annotations) through the value writers below. The
// packet is finished when the context is destroyed: the names interned while the event was
// written travel in the same packet as field 12.
//
//   EventContext ctx = TrackEventDataSource::WriteTrackEvent(...);
//   AnnotationValueWriter(ctx.AddDebugAnnotation("value"), &ctx).WriteInt64(7);
//   // ~EventContext finishes the packet.
//
// Thread-safety: none; a context lives for one event on the writing thread.

#ifndef TRACING_CLIENT_EVENT_CONTEXT_H_
#define TRACING_CLIENT_EVENT_CONTEXT_H_

#include <stdint.h>

#include <memory>

#include "tracing/client/track_event_state.h"
#include "tracing/encoding/proto_message.h"

namespace lumetra {

class ConvertibleToTraceFormat;

class EventContext {
 public:
  EventContext(PacketHandle packet, TrackEventIncrementalState* incremental_state,
               TrackEventThreadState* tls_state)
      : packet_(packet.message),
        packet_owner_(packet.listener),
        incremental_state_(incremental_state),
        tls_state_(tls_state) {
    if (packet_)
      event_ = packet_->BeginNestedMessage(kTrackEventFieldId);
  }
  // Leaves |other| without a packet: only the last owner finishes it.
  EventContext(EventContext&& other) noexcept;
  EventContext& operator=(EventContext&&) = delete;
  EventContext(const EventContext&) = delete;
  ~EventContext() { Finish(); }

  // The track-event message (field 11 of the packet).
  ProtoMessage* event() const { return event_; }
  ProtoMessage* packet() const { return packet_; }
  TrackEventIncrementalState* incremental_state() const { return incremental_state_; }
  TrackEventThreadState* tls_state() const { return tls_state_; }

  // Appends the interned entries gathered for this event as field 12, finalises the packet and
  // tells its owner. Does nothing without a packet.
  void Finish() {
    if (!packet_)
      return;
    if (incremental_state_ && incremental_state_->interned_data->size() > 0)
      AppendInternedData();
    packet_->Finalize();
    if (packet_owner_)
      packet_owner_->OnFinalized(packet_);
    packet_ = nullptr;
    packet_owner_ = nullptr;
    event_ = nullptr;
  }

  // Begins a debug annotation (field 4 of the event) and writes its interned name id.
  ProtoMessage* AddDebugAnnotation(const char* name);

  // Site values kept on the thread across events; a missing thread state or a null key stops
  // the process. Setting replaces (and destroys) an earlier value of the key.
  TrackEventTlsUserData* GetTlsUserData(const void* key);
  void SetTlsUserData(const void* key, std::unique_ptr<TrackEventTlsUserData> data);

 private:
  static constexpr uint32_t kTrackEventFieldId = 11;

  // Moves the interned-data builder's bytes into the packet as field 12 and empties it.
  void AppendInternedData();

  ProtoMessage* packet_;
  FinalizationListener* packet_owner_;
  ProtoMessage* event_ = nullptr;
  TrackEventIncrementalState* incremental_state_;
  TrackEventThreadState* tls_state_;
};

class AnnotationDictionaryWriter;

// Writes one annotation value into |message| (an annotation or a dictionary entry). A writer
// is consumed by its write.
class AnnotationValueWriter {
 public:
  AnnotationValueWriter(ProtoMessage* message, EventContext* context)
      : message_(message), context_(context) {}
  AnnotationValueWriter(AnnotationValueWriter&&) = default;
  AnnotationValueWriter(const AnnotationValueWriter&) = delete;

  void WriteInt64(int64_t value) && { message_->AppendVarInt(4, value); }
  void WriteDouble(double value) && { message_->AppendFixed64(5, value); }
  // |value| must not be null.
  void WriteString(const char* value) && { message_->AppendString(6, value); }
  void WritePointer(uint64_t value) && { message_->AppendVarInt(7, value); }
  AnnotationDictionaryWriter WriteDictionary() &&;
  // The value writes itself (or its text as field 9).
  void WriteConvertible(const ConvertibleToTraceFormat& value) &&;

 private:
  ProtoMessage* message_;
  EventContext* context_;
};

// Entries of a dictionary value (field 11 of the annotation message).
class AnnotationDictionaryWriter {
 public:
  AnnotationDictionaryWriter(ProtoMessage* message, EventContext* context)
      : message_(message), context_(context) {}
  // Begins an entry named |key| (not interned; must not be null).
  AnnotationValueWriter AddItem(const char* key);

 private:
  ProtoMessage* message_;
  EventContext* context_;
};

}  // namespace lumetra

#endif  // TRACING_CLIENT_EVENT_CONTEXT_H_
