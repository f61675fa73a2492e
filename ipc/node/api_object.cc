#include "ipc/node/api_object.h"

#include <cstdio>

namespace pexa {

std::string NodeName::ToString() const {
  char text[33];
  std::snprintf(text, sizeof(text), "%016llx%016llx", static_cast<unsigned long long>(high),
                static_cast<unsigned long long>(low));
  return text;
}

bool ApplicationObject::IsSerializable() const {
  if (serializer == nullptr) return false;
  size_t bytes = 0, handles = 0;
  return serializer(value, 0, nullptr, nullptr, &bytes, nullptr, &handles) !=
         kResultFailedPrecondition;
}

Box::Box(DriverObject object)
    : APIObject(kBox), holds_(Holds::kDriverObject), driver_object_(std::move(object)) {}

Box::Box(ApplicationObject object)
    : APIObject(kBox), holds_(Holds::kApplicationObject), application_object_(object) {
  application_object_.owned = true;
}

Box::~Box() { Close(); }

Result Box::Close() {
  driver_object_.reset();
  if (holds_ == Holds::kApplicationObject && application_object_.owned &&
      application_object_.destructor != nullptr) {
    application_object_.destructor(application_object_.value, 0, nullptr);
  }
  application_object_ = ApplicationObject();
  holds_ = Holds::kEmpty;
  return kResultOk;
}

bool Box::CanSendFrom(APIObject*) {
  switch (holds_) {
    case Holds::kEmpty: return false;
    case Holds::kDriverObject: return driver_object_.IsSerializable();
    case Holds::kApplicationObject: return true;
  }
  return false;
}

Result Box::Unbox(BoxContents* contents, bool peek) {
  if (contents == nullptr || contents->size < sizeof(BoxContents))
    return kResultInvalidArgument;
  switch (holds_) {
    case Holds::kEmpty:
      return kResultInvalidArgument;
    case Holds::kDriverObject:
      contents->type = 0;
      contents->object = peek ? driver_object_.handle() : driver_object_.release();
      break;
    case Holds::kApplicationObject:
      contents->type = 1;
      contents->object = application_object_.value;
      contents->serializer = application_object_.serializer;
      contents->destructor = application_object_.destructor;
      if (!peek) application_object_ = ApplicationObject();
      break;
  }
  if (!peek) holds_ = Holds::kEmpty;
  return kResultOk;
}

}  // namespace pexa
