/*
 * Gives NodeName a text form and implements Box, an API object holding one of three things: a
 * driver object, an application value with caller-supplied serializer and destructor, or a
 * subparcel. holds_ names the live member. TakeDriverObject, TakeSubparcel and a non-peeking Unbox
 * hand content out and mark the box empty, while Close destroys whatever remains.
 * ApplicationObject's serializer is first called with null buffers to learn sizes, then again to
 * fill a parcel.
 */
#include "ipc/node/api_object.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "ipc/node/message.h"
#include "ipc/node/parcel_wrapper.h"

namespace pexa {

std::string NodeName::ToString() const {
  // Produces 32 hex digits plus the terminator, high then low, each zero-padded to 16. For
  // example, high 1 and low 255 give 0000000000000001 followed by 00000000000000ff.
  char text[33];
  std::snprintf(text, sizeof(text), "%016llx%016llx", static_cast<unsigned long long>(high),
                static_cast<unsigned long long>(low));
  return text;
}

bool ApplicationObject::IsSerializable() const {
  if (serializer == nullptr)
    return false;
  size_t bytes = 0, handles = 0;
  // Probes the serializer with no buffers. Only kResultFailedPrecondition means not serializable;
  // any other answer counts as serializable.
  return serializer(value, 0, nullptr, nullptr, &bytes, nullptr, &handles) !=
         kResultFailedPrecondition;
}

Ref<ParcelWrapper> ApplicationObject::SerializeToSubparcel(NodeLinkMemory* memory) const {
  if (serializer == nullptr)
    return nullptr;
  auto parcel = std::make_unique<Parcel>();
  size_t num_bytes = 0, num_handles = 0;
  // The first call passes no buffers to learn sizes. kResultOk means nothing to write and yields
  // an empty parcel. kResultResourceExhausted means buffers are needed, sized by num_bytes and
  // num_handles. Any other answer fails.
  Result r = serializer(value, 0, nullptr, nullptr, &num_bytes, nullptr, &num_handles);
  if (r == kResultOk)
    return Ref<ParcelWrapper>::Adopt(new ParcelWrapper(std::move(parcel)));
  if (r != kResultResourceExhausted)
    return nullptr;
  // The serializer's word, asked again as the value leaves: no storage beyond what one node
  // message carries (the put checked an earlier answer).
  if (num_bytes > kMaxMessageSize || num_handles > kMaxMessageSize / 4)
    return nullptr;
  parcel->AllocateData(num_bytes, false, memory);
  std::vector<uint64_t> handles(num_handles, 0);
  // capacity keeps the first answer, so a second call claiming more bytes than the buffer holds is
  // rejected.
  size_t capacity = num_bytes;
  if (serializer(value, 0, nullptr, parcel->data(), &num_bytes, handles.data(), &num_handles) !=
          kResultOk ||
      num_bytes > capacity || num_handles > handles.size()) {
    return nullptr;
  }
  parcel->CommitData(num_bytes);
  std::vector<Ref<APIObject>> objects;
  // Each returned handle is adopted as one reference. A zero handle aborts the serialization, and
  // the vector releases the references adopted so far.
  for (size_t i = 0; i < num_handles; ++i) {
    if (handles[i] == 0)
      return nullptr;
    objects.push_back(Ref<APIObject>::Adopt(reinterpret_cast<APIObject*>(handles[i])));
  }
  parcel->SetObjects(std::move(objects));
  return Ref<ParcelWrapper>::Adopt(new ParcelWrapper(std::move(parcel)));
}

Box::Box(DriverObject object)
    : APIObject(kBox), holds_(Holds::kDriverObject), driver_object_(std::move(object)) {}

Box::Box(ApplicationObject object)
    : APIObject(kBox), holds_(Holds::kApplicationObject), application_object_(object) {
  // The box owns the value, so Close runs its destructor. A non-peeking Unbox resets the member,
  // and the destructor no longer runs.
  application_object_.owned = true;
}

// The Ref's reference is kept as a raw pointer until TakeSubparcel or Unbox hands it out or Close
// releases it.
Box::Box(Ref<ParcelWrapper> subparcel)
    : APIObject(kBox), holds_(Holds::kSubparcel), subparcel_(subparcel.release()) {}

Box::~Box() {
  Close();
}

// Marks the box empty so Close later finds nothing to destroy. Any other content yields an empty
// DriverObject.
DriverObject Box::TakeDriverObject() {
  if (holds_ != Holds::kDriverObject)
    return DriverObject();
  holds_ = Holds::kEmpty;
  return std::move(driver_object_);
}

Ref<ParcelWrapper> Box::TakeSubparcel() {
  if (holds_ != Holds::kSubparcel)
    return nullptr;
  holds_ = Holds::kEmpty;
  return Ref<ParcelWrapper>::Adopt(std::exchange(subparcel_, nullptr));
}

Result Box::Close() {
  // Every member is cleared regardless of holds_. The application destructor runs only for an
  // owned value that is still held.
  driver_object_.reset();
  if (holds_ == Holds::kApplicationObject && application_object_.owned &&
      application_object_.destructor != nullptr) {
    application_object_.destructor(application_object_.value, 0, nullptr);
  }
  application_object_ = ApplicationObject();
  if (ParcelWrapper* subparcel = std::exchange(subparcel_, nullptr))
    subparcel->Release();
  holds_ = Holds::kEmpty;
  return kResultOk;
}

bool Box::CanSendFrom(APIObject* portal) {
  // Application objects always pass, and driver objects ask their own serializer. A subparcel
  // passes only if every object from objects_begin onward is non-null and itself sendable from
  // this portal.
  switch (holds_) {
    case Holds::kEmpty:
      return false;
    case Holds::kDriverObject:
      return driver_object_.IsSerializable();
    case Holds::kApplicationObject:
      return true;
    case Holds::kSubparcel: {
      Parcel* parcel = subparcel_ ? subparcel_->parcel() : nullptr;
      if (parcel == nullptr)
        return false;
      for (size_t i = parcel->objects_begin(); i < parcel->objects().size(); ++i) {
        if (!parcel->objects()[i] || !parcel->objects()[i]->CanSendFrom(portal))
          return false;
      }
      return true;
    }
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
      // A peek reports the handle and keeps ownership; otherwise release hands ownership to the
      // caller.
      contents->object = peek ? driver_object_.handle() : driver_object_.release();
      break;
    case Holds::kApplicationObject:
      contents->type = 1;
      contents->object = application_object_.value;
      contents->serializer = application_object_.serializer;
      contents->destructor = application_object_.destructor;
      if (!peek)
        application_object_ = ApplicationObject();
      break;
    case Holds::kSubparcel:
      contents->type = 2;
      // The subparcel is reported in the same address form that HandleOf produces, so the caller
      // can use it as a parcel handle.
      contents->object = reinterpret_cast<uint64_t>(static_cast<APIObject*>(subparcel_));
      if (!peek)
        subparcel_ = nullptr;  // the reference moves to the caller
      break;
  }
  // Only a non-peeking call leaves the box empty.
  if (!peek)
    holds_ = Holds::kEmpty;
  return kResultOk;
}

}  // namespace pexa
