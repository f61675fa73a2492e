/*
 * Forwards the text and protobuf forms to the owned value; AddToAnnotation passes the wrapper
 * itself to AppendConvertibleValue, which reaches the wrapped value through the two overrides
 * below.
 */
#include "base/trace_event/trace_arguments.h"

#include <utility>

namespace base {

WrappedConvertibleTraceArgument::WrappedConvertibleTraceArgument(
    std::unique_ptr<lumetra::ConvertibleToTraceFormat> wrapped)
    : wrapped_(std::move(wrapped)) {}

WrappedConvertibleTraceArgument::~WrappedConvertibleTraceArgument() = default;

void WrappedConvertibleTraceArgument::AddToAnnotation(lumetra::ProtoMessage* annotation) const {
  lumetra::AppendConvertibleValue(*this, annotation);
}

void WrappedConvertibleTraceArgument::AppendText(std::string* out) const {
  wrapped_->AppendText(out);
}

bool WrappedConvertibleTraceArgument::AppendProto(lumetra::ProtoAppender* appender) const {
  return wrapped_->AppendProto(appender);
}

}  // namespace base
