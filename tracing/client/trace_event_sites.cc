/*
 * Holds the out-of-line bodies that the inline sites call once the category's state byte is
 * nonzero. Each one hands the mask, category, name and event type to
 * TrackEventDataSource::TraceEventWith, or to TraceEventDynamic for a category named by string. It
 * also passes a lambda that appends the site's own fields to the open EventContext, using the
 * writers in trace_site_fields. Keeping these bodies out of line leaves only the state-byte test
 * inlined at each trace site.
 */
#include "tracing/client/trace_event_sites.h"

#include "tracing/client/track_event_legacy.h"

namespace lumetra {
namespace internal {

// type is kInstant from TraceInstantWithFlow or kSliceBegin from TraceZeroSliceWithFlow, which
// writes the matching slice end itself after this returns.
void WriteInstantWithFlow(uint8_t mask, size_t category, const char* name, uint64_t flow_id,
                          FlowDirection direction, int32_t type) {
  TrackEventDataSource::TraceEventWith(mask, category, name, type, [&](EventContext& context) {
    // FlowDirection has only two values, so every direction other than kStep writes a flow end
    // (field 48).
    if (direction == FlowDirection::kStep)
      WriteFlowStep(context, flow_id);
    else
      WriteFlowEnd(context, flow_id);
  });
}

// The location goes through interning, so the event carries only its id in field 82, not the
// names.
void WriteBeginAt(uint8_t mask, size_t category, const char* name,
                  const SourceLocationKey& location) {
  TrackEventDataSource::TraceEventWith(
      mask, category, name, kSliceBegin,
      [&](EventContext& context) { WriteSourceLocationId(context, location); });
}

// Unlike WriteBeginAt, no interning: the names are written as strings inside field 33, and a null
// name is simply omitted.
void WriteBeginAtInline(uint8_t mask, size_t category, const char* name, const char* file_name,
                        const char* function_name) {
  TrackEventDataSource::TraceEventWith(
      mask, category, name, kSliceBegin,
      [&](EventContext& context) { WriteInlineSourceLocation(context, file_name, function_name); });
}

// Category and name are fixed here, so callers give only the location and body.
void WriteLogMessage(uint8_t mask, const char* file_name, int32_t line, std::string_view body) {
  TrackEventDataSource::TraceEventWith(
      mask, kCategoryLog, "LogMessage", kInstant,
      [&](EventContext& context) { lumetra::WriteLogMessage(context, file_name, line, body); });
}

// type passes through unchanged, so the same body serves instants, slice begins and other types.
void WriteWithInt(uint8_t mask, size_t category, const char* name, int32_t type,
                  const char* arg_name, int64_t value) {
  TrackEventDataSource::TraceEventWith(mask, category, name, type, [&](EventContext& context) {
    AddIntAnnotation(context, arg_name, value);
  });
}

void WriteWithDouble(uint8_t mask, size_t category, const char* name, int32_t type,
                     const char* arg_name, double value) {
  TrackEventDataSource::TraceEventWith(mask, category, name, type, [&](EventContext& context) {
    AddDoubleAnnotation(context, arg_name, value);
  });
}

void WriteWithTwoDoubles(uint8_t mask, size_t category, const char* name, int32_t type,
                         const char* first_name, double first, const char* second_name,
                         double second) {
  TrackEventDataSource::TraceEventWith(mask, category, name, type, [&](EventContext& context) {
    // Annotations are appended in argument order, so a reader sees first_name at index 0 and
    // second_name at index 1.
    AddDoubleAnnotation(context, first_name, first);
    AddDoubleAnnotation(context, second_name, second);
  });
}

void WriteWithString(uint8_t mask, size_t category, const char* name, int32_t type,
                     const char* arg_name, const char* value) {
  TrackEventDataSource::TraceEventWith(mask, category, name, type, [&](EventContext& context) {
    AddStringAnnotation(context, arg_name, value);
  });
}

// Written with kTypeUnspecified (type 0), not as a slice or instant.
void WriteLegacyCounter(uint8_t mask, size_t category, const char* name, int64_t value) {
  TrackEventDataSource::TraceEventWith(mask, category, name, kTypeUnspecified,
                                       [&](EventContext& context) {
                                         AddIntAnnotation(context, "value", value);
                                         // Phase 'C' with flags 0; the tests read 'C' back from
                                         // subfield 2 of field 6, which the legacy begin and end
                                         // events lack.
                                         MaybeWriteLegacyEventFields(context, 'C', 0);
                                       });
}

// mask is 32 bits here, taken from DynamicCategoryMask rather than a category's state byte.
void WriteDynamicBeginWithLocation(uint32_t mask, const char* category, const char* name,
                                   const SourceLocationKey& location) {
  auto fields = [&](EventContext& context) {
    AddAnnotation(context, "location", [&](AnnotationValueWriter writer) {
      AnnotationDictionaryWriter dict = std::move(writer).WriteDictionary();
      // A null name becomes "", so the dictionary always has all three entries in this order, as
      // the tests expect.
      dict.AddItem("function_name")
          .WriteString(location.function_name ? location.function_name : "");
      dict.AddItem("file_name").WriteString(location.file_name ? location.file_name : "");
      // The line is written even when it is 0.
      dict.AddItem("line_number").WriteInt64(location.line);
    });
  };
  TrackEventDataSource::TraceEventDynamic(mask, category, name, kSliceBegin, Track::Default(),
                                          MakeEventFields(fields));
}

void WriteDynamicEnd(uint32_t mask, const char* category) {
  // The end carries no name (nullptr) and no extra fields ({}).
  TrackEventDataSource::TraceEventDynamic(mask, category, nullptr, kSliceEnd, Track::Default(), {});
}

}  // namespace internal
}  // namespace lumetra
