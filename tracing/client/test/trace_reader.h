// File: tracing/client/test/trace_reader.h
//
// Reads the packets of one trace sequence back into events for tests: interned ids are
// resolved against the entries the sequence sent (restarting at each packet that says its
// incremental state was cleared), timestamps are summed up from their deltas, and each
// event's name, categories, type, track, flows and debug annotations are decoded. Typed
// fields that only some sites write stay available as the raw event bytes.

#ifndef TRACING_CLIENT_TEST_TRACE_READER_H_
#define TRACING_CLIENT_TEST_TRACE_READER_H_

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "tracing/client/test/packet_reader.h"

namespace lumetra::test {

struct DecodedLocation {
  std::string file_name;
  std::string function_name;
  int64_t line = 0;
};

struct DecodedAnnotation {
  std::string name;
  bool has_int = false;
  int64_t int_value = 0;
  bool has_double = false;
  double double_value = 0;
  bool has_string = false;
  std::string string_value;
  std::vector<DecodedAnnotation> entries;  // a dictionary's items
};

struct DecodedEvent {
  int32_t type = 0;
  std::string name;
  std::vector<std::string> categories;  // interned members, or the dynamic field-22 names
  bool has_track = false;
  uint64_t track_uuid = 0;
  uint64_t timestamp = 0;  // absolute ns on the incremental clock, or the packet's own value
  uint32_t clock_id = 64;
  std::vector<uint64_t> flow_steps;
  std::vector<uint64_t> flow_ends;
  std::vector<DecodedAnnotation> annotations;
  std::string event_bytes;  // the whole track-event message

  const DecodedAnnotation* Annotation(const std::string& annotation_name) const {
    for (const DecodedAnnotation& a : annotations) {
      if (a.name == annotation_name)
        return &a;
    }
    return nullptr;
  }
};

class TraceReader {
 public:
  // Decodes |packets| (one sequence, in order); descriptor and reset packets add no event.
  explicit TraceReader(const std::vector<std::string>& packets) {
    for (const std::string& packet : packets)
      Read(packet);
  }

  const std::vector<DecodedEvent>& events() const { return events_; }
  // The track descriptors the sequence carried, by uuid.
  const std::map<uint64_t, std::string>& descriptors() const { return descriptors_; }
  DecodedLocation Location(uint64_t id) const {
    auto it = locations_.find(id);
    return it == locations_.end() ? DecodedLocation() : it->second;
  }
  std::string LogBody(uint64_t id) const {
    auto it = bodies_.find(id);
    return it == bodies_.end() ? std::string() : it->second;
  }

  // The names of the events, in order ("" for slice ends).
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const DecodedEvent& event : events_)
      names.push_back(event.name);
    return names;
  }

 private:
  static std::map<uint64_t, std::string> Entries(const std::string& interned, uint32_t kind) {
    std::map<uint64_t, std::string> entries;
    for (const std::string& entry : AllBytesOf(interned, kind))
      entries[IntOf(entry, 1)] = BytesOf(entry, 2);
    return entries;
  }

  DecodedAnnotation ReadAnnotation(const std::string& bytes, bool interned_name) const {
    DecodedAnnotation a;
    if (interned_name) {
      auto it = annotation_names_.find(IntOf(bytes, 1));
      a.name = it == annotation_names_.end() ? std::string() : it->second;
    } else {
      a.name = BytesOf(bytes, 10);
    }
    a.has_int = Has(bytes, 4);
    a.int_value = static_cast<int64_t>(IntOf(bytes, 4));
    std::vector<Field> doubles = FieldsOf(bytes, 5);
    a.has_double = !doubles.empty();
    if (a.has_double)
      a.double_value = doubles.back().as_double();
    a.has_string = Has(bytes, 6);
    a.string_value = BytesOf(bytes, 6);
    for (const std::string& entry : AllBytesOf(bytes, 11))
      a.entries.push_back(ReadAnnotation(entry, false));
    return a;
  }

  void Read(const std::string& packet) {
    if (IntOf(packet, 13) & 1) {
      categories_.clear();
      names_.clear();
      annotation_names_.clear();
      locations_.clear();
      bodies_.clear();
      last_timestamp_ = 0;
    }
    // The interned entries of a packet apply to the packet's own event.
    const std::string interned = BytesOf(packet, 12);
    for (auto& [id, text] : Entries(interned, 1))
      categories_[id] = text;
    for (auto& [id, text] : Entries(interned, 2))
      names_[id] = text;
    for (auto& [id, text] : Entries(interned, 3))
      annotation_names_[id] = text;
    for (auto& [id, text] : Entries(interned, 20))
      bodies_[id] = text;
    for (const std::string& entry : AllBytesOf(interned, 4)) {
      DecodedLocation location;
      location.file_name = BytesOf(entry, 2);
      location.function_name = BytesOf(entry, 3);
      location.line = static_cast<int64_t>(IntOf(entry, 4));
      locations_[IntOf(entry, 1)] = location;
    }
    uint64_t timestamp = IntOf(packet, 8);
    uint32_t clock = 64;
    if (Has(packet, 58)) {
      clock = static_cast<uint32_t>(IntOf(packet, 58));
    } else {
      last_timestamp_ += timestamp;
      timestamp = last_timestamp_;
    }
    if (Has(packet, 60)) {
      const std::string descriptor = BytesOf(packet, 60);
      descriptors_[IntOf(descriptor, 1)] = descriptor;
    }
    if (!Has(packet, 11))
      return;
    const std::string bytes = BytesOf(packet, 11);
    DecodedEvent event;
    event.event_bytes = bytes;
    event.type = static_cast<int32_t>(IntOf(bytes, 9));
    if (Has(bytes, 10))
      event.name = names_[IntOf(bytes, 10)];
    for (uint64_t id : IntsOf(bytes, 3))
      event.categories.push_back(categories_[id]);
    for (const std::string& dynamic : AllBytesOf(bytes, 22))
      event.categories.push_back(dynamic);
    event.has_track = Has(bytes, 11);
    event.track_uuid = IntOf(bytes, 11);
    event.timestamp = timestamp;
    event.clock_id = clock;
    for (const Field& f : FieldsOf(bytes, 47))
      event.flow_steps.push_back(f.as_uint64());
    for (const Field& f : FieldsOf(bytes, 48))
      event.flow_ends.push_back(f.as_uint64());
    for (const std::string& annotation : AllBytesOf(bytes, 4))
      event.annotations.push_back(ReadAnnotation(annotation, true));
    events_.push_back(std::move(event));
  }

  std::vector<DecodedEvent> events_;
  std::map<uint64_t, std::string> descriptors_;
  std::map<uint64_t, std::string> categories_;
  std::map<uint64_t, std::string> names_;
  std::map<uint64_t, std::string> annotation_names_;
  std::map<uint64_t, DecodedLocation> locations_;
  std::map<uint64_t, std::string> bodies_;
  uint64_t last_timestamp_ = 0;
};

}  // namespace lumetra::test

#endif  // TRACING_CLIENT_TEST_TRACE_READER_H_
