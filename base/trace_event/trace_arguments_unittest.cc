/*
 * Checks that the wrapper writes its wrapped value into a debug annotation, the protobuf form when
 * there is one and the text otherwise, and that it destroys the value along with itself.
 * SlicedValue writes its protobuf form in several slices and counts its destructions;
 * AnnotationFields decodes the annotation's top-level fields.
 */
#include "base/trace_event/trace_arguments.h"

#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

#include "tracing/encoding/proto_decoder.h"
#include "tracing/encoding/scattered_heap_buffer.h"

namespace base {
namespace {

// A value with a text form and, optionally, a protobuf form written in slices; it counts its
// own destruction.
class SlicedValue : public lumetra::ConvertibleToTraceFormat {
 public:
  SlicedValue(std::vector<std::string> slices, bool has_proto, int* destroyed)
      : slices_(std::move(slices)), has_proto_(has_proto), destroyed_(destroyed) {}
  ~SlicedValue() override { ++*destroyed_; }
  // Only the first slice goes into the text form, so "xy" gives "text:xy".
  void AppendText(std::string* out) const override { *out += "text:" + slices_.front(); }
  bool AppendProto(lumetra::ProtoAppender* appender) const override {
    if (!has_proto_)
      return false;
    for (const std::string& slice : slices_)
      appender->AddBuffer(slice.data(), slice.size());
    // Committing with 4 is what makes the slices field 4 in the expectation below.
    appender->Commit(4);
    return true;
  }

 private:
  std::vector<std::string> slices_;
  bool has_proto_;
  int* destroyed_;
};

std::vector<std::pair<uint32_t, std::string>> AnnotationFields(
    lumetra::HeapBufferedProtoMessage* message) {
  // Serializes the message and decodes each top-level field into its id and raw bytes.
  const std::string bytes = message->SerializeAsString();
  std::vector<std::pair<uint32_t, std::string>> fields;
  lumetra::ProtoDecoder decoder(bytes);
  for (lumetra::Field f = decoder.ReadField(); f.valid(); f = decoder.ReadField())
    fields.emplace_back(f.id(), f.as_std_string());
  return fields;
}

TEST(WrappedConvertibleTraceArgumentTest, WritesTheWrappedValuesFormsAndOwnsIt) {
  int destroyed = 0;
  {
    WrappedConvertibleTraceArgument with_proto(
        std::make_unique<SlicedValue>(std::vector<std::string>{"ab", "", "cde"}, true, &destroyed));
    WrappedConvertibleTraceArgument text_only(
        std::make_unique<SlicedValue>(std::vector<std::string>{"xy"}, false, &destroyed));
    lumetra::HeapBufferedProtoMessage annotation;
    with_proto.AddToAnnotation(annotation.get());
    text_only.AddToAnnotation(annotation.get());
    // The slices become one field, in order; a value without a protobuf form gives its text
    // as field 9.
    EXPECT_EQ(AnnotationFields(&annotation),
              (std::vector<std::pair<uint32_t, std::string>>{{4, "abcde"}, {9, "text:xy"}}));
    std::string text;
    with_proto.AppendText(&text);
    EXPECT_EQ(text, "text:ab");
    // Neither value is destroyed while its wrapper lives.
    EXPECT_EQ(destroyed, 0);
  }
  // Both values died with their wrappers at the end of the scope.
  EXPECT_EQ(destroyed, 2);
}

}  // namespace
}  // namespace base
