#include "ipc/node/message.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace pexa {
namespace {

constexpr FieldKind D = FieldKind::kData;
constexpr FieldKind E = FieldKind::kEnum;
constexpr FieldKind A = FieldKind::kArray;
constexpr FieldKind O = FieldKind::kDriverObject;
constexpr FieldKind OA = FieldKind::kDriverObjectArray;

[[noreturn]] void Fatal() {
  std::abort();
}

uint32_t LoadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void StoreU32(uint8_t* p, uint32_t v) {
  std::memcpy(p, &v, 4);
}
uint16_t LoadU16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Fields: offset within the version, size, element size, maximum, kind.
constexpr ParamFieldInfo kFeatures[] = {{0, 4, 8, 0, A}};
constexpr ParamFieldInfo kTwoFeatures[] = {{0, 4, 8, 0, A}, {4, 4, 8, 0, A}};
constexpr ParamFieldInfo kConnectFromBroker0[] = {
    {0, 40, 0, 0, D}, {40, 4, 0, 0, O}, {44, 4, 0, 0, D}};
constexpr ParamFieldInfo kReferNode0[] = {{0, 12, 0, 0, D}, {12, 4, 0, 0, O}};
constexpr ParamFieldInfo kWelcome0[] = {
    {0, 60, 0, 0, D}, {60, 4, 0, 0, O}, {64, 4, 0, 0, O}, {68, 4, 0, 0, O}};
constexpr ParamFieldInfo kReferralAccepted0[] = {
    {0, 32, 0, 0, D}, {32, 4, 0, 0, O}, {36, 4, 0, 0, O}};
constexpr ParamFieldInfo kConnectBrokers0[] = {
    {0, 24, 0, 0, D}, {24, 4, 0, 0, O}, {28, 4, 0, 0, D}};
constexpr ParamFieldInfo kIntroduction0[] = {{0, 16, 0, 0, D}, {16, 1, 0, 1, E}, {17, 1, 0, 1, E},
                                             {18, 6, 0, 0, D}, {24, 4, 0, 0, O}, {28, 4, 0, 0, O}};
constexpr ParamFieldInfo kShareBlockBuffer0[] = {{0, 12, 0, 0, D}, {12, 4, 0, 0, O}};
constexpr ParamFieldInfo kParcelTransfer0[] = {{0, 40, 0, 0, D}, {40, 4, 1, 0, A},
                                               {44, 4, 4, 0, A}, {48, 4, 96, 0, A},
                                               {52, 4, 0, 0, D}, {56, 8, 0, 0, OA}};
constexpr ParamFieldInfo kParcelDriverObjects0[] = {{0, 16, 0, 0, D}, {16, 8, 0, 0, OA}};
constexpr ParamFieldInfo kMemoryGrant0[] = {{0, 4, 0, 0, D}, {4, 4, 0, 0, O}};
constexpr ParamFieldInfo kRelay0[] = {
    {0, 16, 0, 0, D}, {16, 4, 1, 0, A}, {20, 4, 0, 0, D}, {24, 8, 0, 0, OA}};

#define FIELDS(f) f, sizeof(f) / sizeof(f[0])
#define V0(size, f) \
  { 0, 8, size, FIELDS(f) }
#define V0_PLAIN(size) \
  { 0, 8, size, nullptr, 0 }

constexpr ParamsVersionInfo kConnectFromBrokerV[] = {V0(48, kConnectFromBroker0),
                                                     {1, 56, 8, FIELDS(kFeatures)}};
constexpr ParamsVersionInfo kConnectToBrokerV[] = {V0_PLAIN(8), {1, 16, 8, FIELDS(kFeatures)}};
constexpr ParamsVersionInfo kReferNodeV[] = {V0(16, kReferNode0)};
constexpr ParamsVersionInfo kWelcomeV[] = {V0(72, kWelcome0), {1, 80, 8, FIELDS(kTwoFeatures)}};
constexpr ParamsVersionInfo kReferralAcceptedV[] = {V0(40, kReferralAccepted0),
                                                    {1, 48, 8, FIELDS(kFeatures)}};
constexpr ParamsVersionInfo kPlain8[] = {V0_PLAIN(8)};
constexpr ParamsVersionInfo kPlain16[] = {V0_PLAIN(16)};
constexpr ParamsVersionInfo kPlain24[] = {V0_PLAIN(24)};
constexpr ParamsVersionInfo kPlain32[] = {V0_PLAIN(32)};
constexpr ParamsVersionInfo kPlain40[] = {V0_PLAIN(40)};
constexpr ParamsVersionInfo kPlain56[] = {V0_PLAIN(56)};
constexpr ParamsVersionInfo kConnectBrokersV[] = {V0(32, kConnectBrokers0),
                                                  {1, 40, 8, FIELDS(kFeatures)}};
constexpr ParamsVersionInfo kIntroductionV[] = {V0(32, kIntroduction0),
                                                {1, 40, 8, FIELDS(kFeatures)}};
constexpr ParamsVersionInfo kShareBlockBufferV[] = {V0(16, kShareBlockBuffer0)};
constexpr ParamsVersionInfo kParcelTransferV[] = {V0(64, kParcelTransfer0)};
constexpr ParamsVersionInfo kParcelDriverObjectsV[] = {V0(24, kParcelDriverObjects0)};
constexpr ParamsVersionInfo kMemoryGrantV[] = {V0(8, kMemoryGrant0)};
constexpr ParamsVersionInfo kRelayV[] = {V0(32, kRelay0)};

#define TYPE(id, name, size, v) \
  { id, name, size, FIELDS(v) }
constexpr MessageTypeInfo kTypes[] = {
    TYPE(0, "ConnectFromBroker", 64, kConnectFromBrokerV),
    TYPE(1, "ConnectToBroker", 24, kConnectToBrokerV),
    TYPE(2, "ReferNode", 24, kReferNodeV),
    TYPE(3, "ConnectAsReferredNode", 24, kConnectToBrokerV),
    TYPE(4, "WelcomeReferredNode", 88, kWelcomeV),
    TYPE(5, "ReferralAccepted", 56, kReferralAcceptedV),
    TYPE(6, "ReferralRejected", 16, kPlain8),
    TYPE(7, "ConnectBrokers", 48, kConnectBrokersV),
    TYPE(10, "IntroductionRequest", 24, kPlain16),
    TYPE(11, "Introduction", 48, kIntroductionV),
    TYPE(12, "IntroductionRefused", 24, kPlain16),
    TYPE(13, "IndirectIntroductionRequest", 40, kPlain32),
    TYPE(14, "ShareBlockBuffer", 24, kShareBlockBufferV),
    TYPE(20, "ParcelTransfer", 72, kParcelTransferV),
    TYPE(21, "ParcelDriverObjects", 32, kParcelDriverObjectsV),
    TYPE(22, "RouteClosure", 24, kPlain16),
    TYPE(23, "RouteDisconnection", 16, kPlain8),
    TYPE(30, "PeerBypassRequest", 48, kPlain40),
    TYPE(31, "BypassLinkOffer", 64, kPlain56),
    TYPE(32, "ProxyingEnd", 32, kPlain24),
    TYPE(33, "ProxyStopNotice", 24, kPlain16),
    TYPE(34, "PeerBypassWithLink", 48, kPlain40),
    TYPE(35, "LocalPeerProxyingEnd", 24, kPlain16),
    TYPE(36, "RouterFlush", 16, kPlain8),
    TYPE(64, "MemoryRequest", 16, kPlain8),
    TYPE(65, "MemoryGrant", 16, kMemoryGrantV),
    TYPE(66, "RelayRequest", 40, kRelayV),
    TYPE(67, "RelayedDelivery", 40, kRelayV),
};
static_assert(sizeof(kTypes) / sizeof(kTypes[0]) == 28, "28 message types");

// Parameter offsets of fragment descriptor fields, per id (null descriptors when built).
void WriteNullDescriptors(Message& m) {
  static const uint8_t kNull[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  switch (m.id()) {
    case 20:
      m.WriteParam(32, kNull, 16);
      break;
    case 31:
      m.WriteParam(48, kNull, 16);
      break;
    case 34:
      m.WriteParam(24, kNull, 16);
      break;
    default:
      break;
  }
}

}  // namespace

const MessageTypeInfo* FindMessageType(uint8_t id) {
  for (const MessageTypeInfo& t : kTypes) {
    if (t.id == id)
      return &t;
  }
  return nullptr;
}

const MessageTypeInfo* AllMessageTypes(size_t* count) {
  *count = sizeof(kTypes) / sizeof(kTypes[0]);
  return kTypes;
}

Message::Message() = default;

Message::Message(uint8_t id) : owns_data_(true) {
  const MessageTypeInfo* type = FindMessageType(id);
  uint32_t params = type ? type->params_size : 8;
  data_.resize(kMessageHeaderSize + params, 0);
  data_[0] = kMessageHeaderSize;
  data_[2] = id;
  StoreU32(&data_[kMessageHeaderSize], params);
  SetView();
  WriteNullDescriptors(*this);
}

Message::~Message() = default;

void Message::SetView() {
  if (owns_data_) {
    view_ = data_.data();
    view_size_ = data_.size();
  } else {
    view_ = received_.get();
    view_size_ = received_size_;
  }
}

uint64_t Message::sequence_number() const {
  uint64_t n = 0;
  if (size() >= kMessageHeaderSize)
    std::memcpy(&n, view_ + 8, 8);
  return n;
}

void Message::set_sequence_number(uint64_t n) {
  if (!owns_data_)
    Fatal();
  std::memcpy(&data_[8], &n, 8);
}

uint32_t Message::params_size() const {
  size_t h = header_size();
  if (h == 0 || size() < h + 8)
    return 0;
  return LoadU32(view_ + h);
}

bool Message::ReadParam(uint32_t offset, void* out, size_t n) const {
  size_t h = header_size();
  uint64_t end = uint64_t{offset} + n;
  if (end > params_size() || h + end > size())
    return false;
  std::memcpy(out, view_ + h + offset, n);
  return true;
}

void Message::WriteParam(uint32_t offset, const void* in, size_t n) {
  if (!owns_data_ || kMessageHeaderSize + uint64_t{offset} + n > data_.size())
    Fatal();
  std::memcpy(&data_[kMessageHeaderSize + offset], in, n);
}

uint32_t Message::ReadParamU32(uint32_t offset, uint32_t missing) const {
  uint32_t v;
  return ReadParam(offset, &v, 4) ? v : missing;
}

uint32_t Message::AllocateArray(size_t element_size, size_t count) {
  if (!owns_data_)
    Fatal();
  if (count == 0)
    return 0;
  if (element_size != 0 && count > SIZE_MAX / element_size)
    Fatal();
  size_t payload = element_size * count;
  if (payload > SIZE_MAX - 15)
    Fatal();
  size_t byte_size = (payload + 8 + 7) & ~size_t{7};
  size_t offset = (data_.size() + 7) & ~size_t{7};
  if (byte_size > UINT32_MAX || count > UINT32_MAX || offset > UINT32_MAX ||
      offset + byte_size > UINT32_MAX) {
    Fatal();
  }
  data_.resize(offset + byte_size, 0);
  StoreU32(&data_[offset], static_cast<uint32_t>(byte_size));
  StoreU32(&data_[offset + 4], static_cast<uint32_t>(count));
  SetView();
  return static_cast<uint32_t>(offset);
}

bool Message::CheckArray(uint32_t offset, uint32_t* byte_size, uint32_t* count) const {
  if (offset >= size() || size() - offset < 8)
    return false;
  *byte_size = LoadU32(view_ + offset);
  *count = LoadU32(view_ + offset + 4);
  return *byte_size >= 8 && *byte_size <= size() - offset;
}

const uint8_t* Message::GetArray(uint32_t offset, uint32_t* count) const {
  *count = 0;
  uint32_t byte_size;
  if (offset == 0 || !CheckArray(offset, &byte_size, count)) {
    *count = 0;
    return nullptr;
  }
  return view_ + offset + 8;
}

uint32_t Message::AppendDriverObject(DriverObject object) {
  if (!object.is_valid())
    return kNoDriverObject;
  objects_.push_back(static_cast<DriverObject&&>(object));
  return static_cast<uint32_t>(objects_.size() - 1);
}

uint64_t Message::AppendDriverObjects(DriverObject* objects, size_t count) {
  uint64_t first = objects_.size();
  for (size_t i = 0; i < count; ++i)
    objects_.push_back(static_cast<DriverObject&&>(objects[i]));
  return first | (uint64_t{count} << 32);
}

DriverObject Message::TakeDriverObject(uint32_t index) {
  if (index == kNoDriverObject)
    return DriverObject();
  if (index >= objects_.size())
    Fatal();
  return static_cast<DriverObject&&>(objects_[index]);
}

bool Message::CanTransmitOn(const DriverObject& transport) const {
  for (const DriverObject& o : objects_) {
    if (!o.CanTransmitOn(transport))
      return false;
  }
  return true;
}

bool Message::SerializeDriverObjects(const DriverObject& transport) {
  if (objects_.empty())
    return true;
  if (objects_.size() > 0xffff)
    return false;
  uint32_t array = AllocateArray(8, objects_.size());
  StoreU32(&data_[16], array);
  absl::InlinedVector<DriverHandle, 2> handles;
  bool ok = true;
  for (size_t i = 0; i < objects_.size(); ++i) {
    size_t num_bytes = 0, num_handles = 0;
    if (!objects_[i].GetSerializedDimensions(transport, &num_bytes, &num_handles) ||
        handles.size() + num_handles > 0xffff) {
      ok = false;
      continue;
    }
    uint32_t data_offset = num_bytes ? AllocateArray(1, num_bytes) : 0;
    size_t first = handles.size();
    handles.resize(first + num_handles, 0);
    uint8_t* bytes = data_offset ? &data_[data_offset + 8] : nullptr;
    if (!objects_[i].Serialize(transport, bytes, num_bytes, handles.data() + first, num_handles)) {
      ok = false;
    }
    uint8_t* entry = &data_[array + 8 + 8 * i];
    StoreU32(entry, data_offset);
    uint16_t f = static_cast<uint16_t>(first), n = static_cast<uint16_t>(num_handles);
    std::memcpy(entry + 4, &f, 2);
    std::memcpy(entry + 6, &n, 2);
  }
  if (ok)
    handles_ = std::move(handles);
  return ok;
}

bool Message::CopyInAndCheckHeader(const void* bytes, size_t num_bytes) {
  owns_data_ = false;
  received_.reset(num_bytes ? new uint8_t[num_bytes] : nullptr);
  if (num_bytes)
    std::memcpy(received_.get(), bytes, num_bytes);
  received_size_ = num_bytes;
  SetView();
  if (num_bytes < kMessageHeaderSize)
    return false;
  uint8_t hsize = view_[0], hversion = view_[1];
  if (hsize < kMessageHeaderSize || (hversion == 0 && hsize != kMessageHeaderSize))
    return false;
  return hsize % 8 == 0 && hsize <= num_bytes;
}

bool Message::DeserializeHeaderAndObjects(const void* bytes, size_t num_bytes,
                                          const DriverHandle* handles, size_t num_handles,
                                          const DriverObject& transport) {
  // Every received handle ends up adopted by a rebuilt object or closed: `consumed` tracks
  // the former, `claimed` guards against two entries naming one handle.
  absl::InlinedVector<bool, 8> claimed(num_handles, false), consumed(num_handles, false);
  bool ok = bytes != nullptr || num_bytes == 0;
  ok = ok && (handles != nullptr || num_handles == 0);
  if (ok)
    ok = CopyInAndCheckHeader(bytes, num_bytes);
  uint32_t array = ok ? LoadU32(view_ + 16) : 0;
  if (ok && array != 0) {
    uint32_t byte_size, count;
    if (!CheckArray(array, &byte_size, &count) || count > (byte_size - 8) / 8) {
      ok = false;
      count = 0;
    }
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* entry = view_ + array + 8 + 8 * size_t{i};
      uint32_t data_offset = LoadU32(entry);
      uint16_t first = LoadU16(entry + 4), n = LoadU16(entry + 6);
      const uint8_t* obj_data = nullptr;
      uint32_t obj_size = 0;
      if (data_offset != 0) {
        uint32_t bsize;
        if (!CheckArray(data_offset, &bsize, &obj_size) || obj_size > bsize - 8) {
          ok = false;
          continue;
        }
        obj_data = view_ + data_offset + 8;
      }
      if (size_t{first} + n > num_handles) {
        ok = false;
        continue;
      }
      bool overlap = false;
      for (size_t h = first; h < size_t{first} + n; ++h)
        overlap = overlap || claimed[h];
      if (overlap) {
        ok = false;
        continue;
      }
      for (size_t h = first; h < size_t{first} + n; ++h)
        claimed[h] = true;
      DriverObject object =
          DriverObject::Deserialize(transport, obj_data, obj_size, handles + first, n);
      if (!object.is_valid()) {
        ok = false;
        continue;
      }
      for (size_t h = first; h < size_t{first} + n; ++h)
        consumed[h] = true;
      objects_.push_back(std::move(object));
    }
  }
  const DriverTable* driver = transport.driver();
  for (size_t h = 0; h < num_handles; ++h) {
    if (!consumed[h] && handles[h] != 0 && driver != nullptr)
      driver->Close(handles[h], 0, nullptr);
  }
  return ok;
}

bool Message::DeserializeFromTransport(const MessageTypeInfo& type, const void* bytes,
                                       size_t num_bytes, const DriverHandle* handles,
                                       size_t num_handles, const DriverObject& transport) {
  return DeserializeHeaderAndObjects(bytes, num_bytes, handles, num_handles, transport) &&
         ValidateParams(type);
}

bool Message::DeserializeFromRelay(const MessageTypeInfo& type, const void* bytes, size_t num_bytes,
                                   DriverObject* objects, size_t num_objects) {
  for (size_t i = 0; i < num_objects; ++i)
    objects_.push_back(std::move(objects[i]));
  if (bytes == nullptr && num_bytes != 0)
    return false;
  return CopyInAndCheckHeader(bytes, num_bytes) && ValidateParams(type);
}

bool Message::ValidateParams(const MessageTypeInfo& type) const {
  size_t h = header_size();
  if (h == 0 || size() < h || size() - h < 8)
    return false;
  uint32_t psize = LoadU32(view_ + h);
  if (psize % 8 != 0 || psize < 8 || psize > size() - h)
    return false;
  const uint8_t* params = view_ + h;
  absl::InlinedVector<bool, 8> claimed(objects_.size(), false);
  for (size_t v = 0; v < type.num_versions; ++v) {
    const ParamsVersionInfo& version = type.versions[v];
    if (version.params_offset >= psize || uint64_t{version.params_offset} + version.size > psize) {
      if (v == 0)
        return false;
      break;
    }
    for (size_t f = 0; f < version.num_fields; ++f) {
      const ParamFieldInfo& field = version.fields[f];
      const uint8_t* p = params + version.params_offset + field.offset;
      switch (field.kind) {
        case FieldKind::kData:
          break;
        case FieldKind::kEnum: {
          uint32_t value = field.size == 1 ? *p : LoadU32(p);
          if (value > field.max_value)
            return false;
          break;
        }
        case FieldKind::kArray: {
          uint32_t offset = LoadU32(p);
          if (offset == 0)
            break;
          uint32_t byte_size, count;
          if (!CheckArray(offset, &byte_size, &count))
            return false;
          if (uint64_t{count} * field.array_element_size > byte_size - 8)
            return false;
          break;
        }
        case FieldKind::kDriverObject: {
          uint32_t index = LoadU32(p);
          if (index == kNoDriverObject)
            break;
          if (index >= claimed.size() || claimed[index])
            return false;
          claimed[index] = true;
          break;
        }
        case FieldKind::kDriverObjectArray: {
          uint32_t first = LoadU32(p), count = LoadU32(p + 4);
          if (uint64_t{first} + count > claimed.size())
            return false;
          for (uint32_t i = first; i < first + count; ++i) {
            if (claimed[i])
              return false;
            claimed[i] = true;
          }
          break;
        }
      }
    }
  }
  return true;
}

std::unique_ptr<uint8_t[]> Message::TakeReceivedData(size_t* size) {
  *size = received_size_;
  received_size_ = 0;
  if (!owns_data_) {
    view_ = nullptr;
    view_size_ = 0;
  }
  return std::move(received_);
}

}  // namespace pexa
