/*
 * Writes a convertible value into a message, preferring its own protobuf form and otherwise
 * appending its text as field 9.
 */
#include "tracing/messages/convertible_value.h"

namespace lumetra {

void AppendConvertibleValue(const ConvertibleToTraceFormat& value, ProtoMessage* msg) {
  ProtoAppender appender(msg);
  if (value.AppendProto(&appender))
    return;
  std::string text;
  value.AppendText(&text);
  msg->AppendBytes(9, text.data(), static_cast<uint32_t>(text.size()));
}

}  // namespace lumetra
