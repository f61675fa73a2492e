// Trace arguments of the platform library that write themselves into a track event's debug
// annotation. The tracing client owns the writing: `lumetra::ProtoAppender` collects the
// argument's raw protobuf bytes and `lumetra::AppendConvertibleValue` falls back to the text
// form. This is the platform's side: a convertible argument that owns another value and
// forwards every form to it.
//
//   auto argument = std::make_unique<WrappedConvertibleTraceArgument>(std::move(value));
//   argument->AddToAnnotation(annotation);
//
// Thread-safety: none; an argument belongs to the thread that writes its event.

#ifndef BASE_TRACE_EVENT_TRACE_ARGUMENTS_H_
#define BASE_TRACE_EVENT_TRACE_ARGUMENTS_H_

#include <memory>
#include <string>

#include "tracing/encoding/proto_message.h"
#include "tracing/messages/convertible_value.h"

namespace base {

class WrappedConvertibleTraceArgument final : public lumetra::ConvertibleToTraceFormat {
 public:
  explicit WrappedConvertibleTraceArgument(
      std::unique_ptr<lumetra::ConvertibleToTraceFormat> wrapped);
  WrappedConvertibleTraceArgument(const WrappedConvertibleTraceArgument&) = delete;
  WrappedConvertibleTraceArgument& operator=(const WrappedConvertibleTraceArgument&) = delete;
  // Destroys the wrapped value.
  ~WrappedConvertibleTraceArgument() override;

  // Writes the argument into `annotation`: the wrapped value's protobuf form when it has one,
  // else its text as field 9.
  void AddToAnnotation(lumetra::ProtoMessage* annotation) const;

  void AppendText(std::string* out) const override;
  bool AppendProto(lumetra::ProtoAppender* appender) const override;

 private:
  const std::unique_ptr<lumetra::ConvertibleToTraceFormat> wrapped_;
};

}  // namespace base

#endif  // BASE_TRACE_EVENT_TRACE_ARGUMENTS_H_
