/*
 * Tests AppendConvertibleValue with a fake value whose protobuf form can be switched off, decoding
 * the output into (field id, bytes) pairs. It also checks that a TrackDescription serialized on
 * its own can be embedded as the raw body of field 60 and parsed back.
 */
#include "tracing/messages/convertible_value.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "tracing/encoding/proto_decoder.h"
#include "tracing/encoding/scattered_heap_buffer.h"
#include "tracing/messages/messages.h"

namespace lumetra {
namespace {

// Fake value: with has_proto set, it adds each part as a slice and commits them as field 5;
// otherwise it reports that it has no protobuf form.
class Value : public ConvertibleToTraceFormat {
 public:
  Value(std::string text, std::vector<std::string> proto_parts, bool has_proto)
      : text_(std::move(text)), parts_(std::move(proto_parts)), has_proto_(has_proto) {}
  void AppendText(std::string* out) const override { *out += text_; }
  bool AppendProto(ProtoAppender* appender) const override {
    if (!has_proto_)
      return false;
    for (const std::string& part : parts_)
      appender->AddBuffer(part.data(), part.size());
    appender->Commit(5);
    return true;
  }

 private:
  std::string text_;
  std::vector<std::string> parts_;
  bool has_proto_;
};

// Decodes only the top-level fields of the serialized message, in order.
std::vector<std::pair<uint32_t, std::string>> Fields(HeapBufferedProtoMessage* msg) {
  const std::string bytes = msg->SerializeAsString();
  std::vector<std::pair<uint32_t, std::string>> fields;
  ProtoDecoder decoder(bytes);
  for (Field f = decoder.ReadField(); f.valid(); f = decoder.ReadField())
    fields.emplace_back(f.id(), f.as_std_string());
  return fields;
}

TEST(ConvertibleValueTest, ProtoFormWinsOverText) {
  HeapBufferedProtoMessage msg;
  AppendConvertibleValue(Value("text", {"ab", "cd"}, true), msg.get());
  // The two slices become one field 5 with the bytes "abcd", and no field 9 appears.
  EXPECT_EQ((std::vector<std::pair<uint32_t, std::string>>{{5, "abcd"}}), Fields(&msg));
}

TEST(ConvertibleValueTest, TextFormGoesToFieldNineEvenWhenEmpty) {
  HeapBufferedProtoMessage msg;
  // Empty text still produces a field 9 of length zero.
  AppendConvertibleValue(Value("", {}, false), msg.get());
  AppendConvertibleValue(Value("shown", {}, false), msg.get());
  EXPECT_EQ((std::vector<std::pair<uint32_t, std::string>>{{9, ""}, {9, "shown"}}), Fields(&msg));
}

TEST(TrackDescriptionTest, WrittenAsTheRawBodyOfADescriptorField) {
  TrackDescription description;
  description.set_uuid(42);
  description.set_static_name("thread");
  description.mutable_counter()->set_counter_unit_multiplier(1000);
  const std::string body = description.SerializeAsString();
  HeapBufferedProtoMessage packet;
  // The serialized body is copied as the nested message's bytes, so parsing field 60 yields the
  // original description.
  packet->BeginNestedMessage(60)->AppendRawBytes(body);
  const std::string bytes = packet.SerializeAsString();
  ProtoDecoder decoder(bytes);
  const Field field = decoder.ReadField();
  ASSERT_EQ(60u, field.id());
  TrackDescription back;
  ASSERT_TRUE(back.ParseFromArray(field.data(), field.size()));
  EXPECT_EQ(description, back);
  // Field order: 1, then 10 (static name), then the counter part.
  ProtoDecoder order(body);
  EXPECT_EQ(1u, order.ReadField().id());
  EXPECT_EQ(10u, order.ReadField().id());
  EXPECT_EQ(8u, order.ReadField().id());
}

}  // namespace
}  // namespace lumetra
