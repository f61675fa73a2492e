/*
 * Defines the wire format that node messages share and checks it. Compile-time tables describe,
 * for every message type, each versioned parameter field and the check it needs on receipt. A
 * Message built locally writes into its own growable `data_`. A received Message copies the bytes
 * into a cached buffer and rebuilds driver objects from the transmitted handles. `view_` points at
 * whichever of the two is active, so every reader goes through it. Senders append arrays and
 * objects, then call SerializeDriverObjects. Receivers call DeserializeFromTransport or
 * DeserializeFromRelay, which run the header, object and parameter checks in that order before
 * GetParams is used.
 */
#include "ipc/node/message.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "ipc/node/large_buffer_cache.h"

namespace pexa {
namespace {

// Ends the process at once. Callers use it for misuse by local code, never for bad received bytes,
// which instead yield false.
[[noreturn]] void Fatal() {
  std::abort();
}

// memcpy lets these helpers read and write at any alignment; values are in host byte order.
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

// The receive check of a field, from its declared type.
template <typename T>
struct FieldCheck {
  // The default for plain data fields: only their size is covered, and no value check is made on
  // receipt.
  static constexpr FieldKind kKind = FieldKind::kData;
  static constexpr uint32_t kElementSize = 0, kMax = 0;
};
template <>
struct FieldCheck<ObjectField> {
  static constexpr FieldKind kKind = FieldKind::kDriverObject;
  static constexpr uint32_t kElementSize = 0, kMax = 0;
};
template <>
struct FieldCheck<ObjectsField> {
  static constexpr FieldKind kKind = FieldKind::kDriverObjectArray;
  static constexpr uint32_t kElementSize = 0, kMax = 0;
};
// An array field stores a message offset; its element size bounds the array's count on receipt.
template <uint32_t kSize>
struct FieldCheck<ArrayField<kSize>> {
  static constexpr FieldKind kKind = FieldKind::kArray;
  static constexpr uint32_t kElementSize = kSize, kMax = 0;
};
// A one-byte enum field is rejected on receipt when its value exceeds `kLimit`.
template <uint8_t kLimit>
struct FieldCheck<ByteEnumField<kLimit>> {
  static constexpr FieldKind kKind = FieldKind::kEnum;
  static constexpr uint32_t kElementSize = 0, kMax = kLimit;
};

// Builds the entry in ParamFieldInfo order: offset, size, element size, max value, kind.
template <typename T>
constexpr ParamFieldInfo Field(size_t offset_in_version) {
  return {static_cast<uint32_t>(offset_in_version), sizeof(T), FieldCheck<T>::kElementSize,
          FieldCheck<T>::kMax, FieldCheck<T>::kKind};
}

// True when `fields` lie one after another from the start of the version and fill its `size`:
// every declared byte of the version has its entry, so none escapes its check.
template <size_t N>
constexpr bool FillsVersion(const ParamFieldInfo (&fields)[N], size_t size) {
  // Example: fields of sizes 4 and 4 at offsets 0 and 4 with `size` 8 give true; a field at offset
  // 8 after a 4-byte field at 0 breaks the chain and gives false.
  size_t end = 0;
  for (const ParamFieldInfo& f : fields) {
    if (f.offset != end)
      return false;
    end += f.size;
  }
  return end == size;
}

// `size` is the version's byte span, end minus start.
template <size_t N>
constexpr ParamsVersionInfo Version(uint32_t number, size_t start, size_t end,
                                    const ParamFieldInfo (&fields)[N]) {
  return {number, static_cast<uint32_t>(start), static_cast<uint32_t>(end - start), fields, N};
}

// One entry per declared field of `P` (message_params.h), its offset counted from the start
// of its version at parameter offset `start`.
#define F(P, start, member) Field<decltype(P::member)>(offsetof(P, member) - (start))

// Version 0 of `P` spans parameter offsets 8 up to `v1` (the start of version 1, or the end).
#define VERSION0(P, v1, ...)                           \
  constexpr ParamFieldInfo k##P##V0[] = {__VA_ARGS__}; \
  static_assert(FillsVersion(k##P##V0, (v1) - sizeof(ParamsHeader)), #P " v0")
// Version 1 spans from `v1` to the end of `P`, and its fields must fill that span exactly.
#define VERSION1(P, v1, ...)                           \
  constexpr ParamFieldInfo k##P##V1[] = {__VA_ARGS__}; \
  static_assert(FillsVersion(k##P##V1, sizeof(P) - (v1)), #P " v1")
// A type with a single version whose fields cover the whole block after the params header.
#define ONE_VERSION(P, ...)                        \
  VERSION0(P, sizeof(P), __VA_ARGS__);             \
  constexpr ParamsVersionInfo k##P##Versions[] = { \
      Version(0, sizeof(ParamsHeader), sizeof(P), k##P##V0)}
// Needs both `k##P##V0` and `k##P##V1`, so VERSION0 and VERSION1 must come first.
#define TWO_VERSIONS(P, v1)                                                                       \
  constexpr ParamsVersionInfo k##P##Versions[] = {Version(0, sizeof(ParamsHeader), v1, k##P##V0), \
                                                  Version(1, v1, sizeof(P), k##P##V1)}

// Version 0 offsets of every type are counted from here, the first byte after the params header.
constexpr size_t kH = sizeof(ParamsHeader);
using CFB = ConnectFromBrokerParams;
// Version 1 of a type starts at its `features` member; the older fields before it form version 0.
constexpr size_t kCFB1 = offsetof(CFB, features);
VERSION0(CFB, kCFB1, F(CFB, kH, broker_name), F(CFB, kH, receiver_name),
         F(CFB, kH, protocol_version), F(CFB, kH, num_initial_portals), F(CFB, kH, buffer),
         F(CFB, kH, reserved));
VERSION1(CFB, kCFB1, F(CFB, kCFB1, features), F(CFB, kCFB1, reserved1));
TWO_VERSIONS(CFB, kCFB1);

using CTB = ConnectToBrokerParams;
constexpr size_t kCTB1 = offsetof(CTB, features);
VERSION0(CTB, kCTB1, F(CTB, kH, protocol_version), F(CTB, kH, num_initial_portals));
VERSION1(CTB, kCTB1, F(CTB, kCTB1, features), F(CTB, kCTB1, reserved1));
TWO_VERSIONS(CTB, kCTB1);

using RN = ReferNodeParams;
ONE_VERSION(RN, F(RN, kH, referral_id), F(RN, kH, num_initial_portals), F(RN, kH, transport));

using WRN = WelcomeReferredNodeParams;
constexpr size_t kWRN1 = offsetof(WRN, broker_features);
VERSION0(WRN, kWRN1, F(WRN, kH, receiver_name), F(WRN, kH, broker_name), F(WRN, kH, referrer_name),
         F(WRN, kH, broker_protocol_version), F(WRN, kH, referrer_protocol_version),
         F(WRN, kH, num_initial_portals), F(WRN, kH, broker_link_buffer),
         F(WRN, kH, referrer_transport), F(WRN, kH, referrer_link_buffer));
VERSION1(WRN, kWRN1, F(WRN, kWRN1, broker_features), F(WRN, kWRN1, referrer_features));
TWO_VERSIONS(WRN, kWRN1);

using RA = ReferralAcceptedParams;
constexpr size_t kRA1 = offsetof(RA, features);
VERSION0(RA, kRA1, F(RA, kH, referral_id), F(RA, kH, protocol_version),
         F(RA, kH, num_initial_portals), F(RA, kH, referred_name), F(RA, kH, transport),
         F(RA, kH, buffer));
VERSION1(RA, kRA1, F(RA, kRA1, features), F(RA, kRA1, reserved1));
TWO_VERSIONS(RA, kRA1);

using RR = ReferralRejectedParams;
ONE_VERSION(RR, F(RR, kH, referral_id));

using CB = ConnectBrokersParams;
constexpr size_t kCB1 = offsetof(CB, features);
VERSION0(CB, kCB1, F(CB, kH, sender_name), F(CB, kH, protocol_version),
         F(CB, kH, num_initial_portals), F(CB, kH, buffer), F(CB, kH, reserved));
VERSION1(CB, kCB1, F(CB, kCB1, features), F(CB, kCB1, reserved1));
TWO_VERSIONS(CB, kCB1);

using IRQ = IntroductionRequestParams;
ONE_VERSION(IRQ, F(IRQ, kH, name));

using I = IntroductionParams;
constexpr size_t kI1 = offsetof(I, features);
VERSION0(I, kI1, F(I, kH, name), F(I, kH, link_side), F(I, kH, node_type), F(I, kH, reserved),
         F(I, kH, protocol_version), F(I, kH, transport), F(I, kH, buffer));
VERSION1(I, kI1, F(I, kI1, features), F(I, kI1, reserved1));
TWO_VERSIONS(I, kI1);

using IRF = IntroductionRefusedParams;
ONE_VERSION(IRF, F(IRF, kH, name));

using IIR = IndirectIntroductionRequestParams;
ONE_VERSION(IIR, F(IIR, kH, source_name), F(IIR, kH, target_name));

using SBB = ShareBlockBufferParams;
ONE_VERSION(SBB, F(SBB, kH, buffer_id), F(SBB, kH, block_size), F(SBB, kH, memory));

using PT = ParcelTransferParams;
ONE_VERSION(PT, F(PT, kH, sublink), F(PT, kH, sequence_number), F(PT, kH, subparcel_index),
            F(PT, kH, num_subparcels), F(PT, kH, data_fragment), F(PT, kH, data),
            F(PT, kH, handle_types), F(PT, kH, router_descriptors), F(PT, kH, reserved),
            F(PT, kH, driver_objects));

using PDO = ParcelDriverObjectsParams;
ONE_VERSION(PDO, F(PDO, kH, sublink), F(PDO, kH, sequence_number), F(PDO, kH, driver_objects));

using RC = RouteClosureParams;
ONE_VERSION(RC, F(RC, kH, sublink), F(RC, kH, sequence_length));

using RD = RouteDisconnectionParams;
ONE_VERSION(RD, F(RD, kH, sublink));

using PBR = PeerBypassRequestParams;
ONE_VERSION(PBR, F(PBR, kH, sublink), F(PBR, kH, reserved), F(PBR, kH, target_node),
            F(PBR, kH, target_sublink));

using BLO = BypassLinkOfferParams;
ONE_VERSION(BLO, F(BLO, kH, bypassed_node), F(BLO, kH, bypassed_sublink),
            F(BLO, kH, inbound_length), F(BLO, kH, new_sublink), F(BLO, kH, new_link_state));

using PE = ProxyingEndParams;
ONE_VERSION(PE, F(PE, kH, sublink), F(PE, kH, inbound_length), F(PE, kH, outbound_length));

using PSN = ProxyStopNoticeParams;
ONE_VERSION(PSN, F(PSN, kH, sublink), F(PSN, kH, inbound_length));

using PBL = PeerBypassWithLinkParams;
ONE_VERSION(PBL, F(PBL, kH, sublink), F(PBL, kH, new_sublink), F(PBL, kH, new_link_state),
            F(PBL, kH, inbound_length));

using LPE = LocalPeerProxyingEndParams;
ONE_VERSION(LPE, F(LPE, kH, sublink), F(LPE, kH, outbound_length));

using RF = RouterFlushParams;
ONE_VERSION(RF, F(RF, kH, sublink));

using MRQ = MemoryRequestParams;
ONE_VERSION(MRQ, F(MRQ, kH, size), F(MRQ, kH, reserved));

using MG = MemoryGrantParams;
ONE_VERSION(MG, F(MG, kH, size), F(MG, kH, memory));

using RLY = RelayRequestParams;
ONE_VERSION(RLY, F(RLY, kH, node), F(RLY, kH, message), F(RLY, kH, reserved),
            F(RLY, kH, driver_objects));

#undef F
#undef VERSION0
#undef VERSION1
#undef ONE_VERSION
#undef TWO_VERSIONS

// A message type whose parameter block is `P`, checked with the versions `v`.
template <typename P, size_t N>
constexpr MessageTypeInfo Type(const char* name, const ParamsVersionInfo (&v)[N]) {
  return {P::kId, name, sizeof(P), v, N};
}

// Lookup is by scanning for `id`. ConnectAsReferredNode is checked with the ConnectToBroker tables
// and RelayedDelivery with the RelayRequest tables, so their layouts must match those tables field
// for field.
constexpr MessageTypeInfo kTypes[] = {
    Type<ConnectFromBrokerParams>("ConnectFromBroker", kCFBVersions),
    Type<ConnectToBrokerParams>("ConnectToBroker", kCTBVersions),
    Type<ReferNodeParams>("ReferNode", kRNVersions),
    Type<ConnectAsReferredNodeParams>("ConnectAsReferredNode", kCTBVersions),
    Type<WelcomeReferredNodeParams>("WelcomeReferredNode", kWRNVersions),
    Type<ReferralAcceptedParams>("ReferralAccepted", kRAVersions),
    Type<ReferralRejectedParams>("ReferralRejected", kRRVersions),
    Type<ConnectBrokersParams>("ConnectBrokers", kCBVersions),
    Type<IntroductionRequestParams>("IntroductionRequest", kIRQVersions),
    Type<IntroductionParams>("Introduction", kIVersions),
    Type<IntroductionRefusedParams>("IntroductionRefused", kIRFVersions),
    Type<IndirectIntroductionRequestParams>("IndirectIntroductionRequest", kIIRVersions),
    Type<ShareBlockBufferParams>("ShareBlockBuffer", kSBBVersions),
    Type<ParcelTransferParams>("ParcelTransfer", kPTVersions),
    Type<ParcelDriverObjectsParams>("ParcelDriverObjects", kPDOVersions),
    Type<RouteClosureParams>("RouteClosure", kRCVersions),
    Type<RouteDisconnectionParams>("RouteDisconnection", kRDVersions),
    Type<PeerBypassRequestParams>("PeerBypassRequest", kPBRVersions),
    Type<BypassLinkOfferParams>("BypassLinkOffer", kBLOVersions),
    Type<ProxyingEndParams>("ProxyingEnd", kPEVersions),
    Type<ProxyStopNoticeParams>("ProxyStopNotice", kPSNVersions),
    Type<PeerBypassWithLinkParams>("PeerBypassWithLink", kPBLVersions),
    Type<LocalPeerProxyingEndParams>("LocalPeerProxyingEnd", kLPEVersions),
    Type<RouterFlushParams>("RouterFlush", kRFVersions),
    Type<MemoryRequestParams>("MemoryRequest", kMRQVersions),
    Type<MemoryGrantParams>("MemoryGrant", kMGVersions),
    Type<RelayRequestParams>("RelayRequest", kRLYVersions),
    Type<RelayedDeliveryParams>("RelayedDelivery", kRLYVersions),
};
// Adding or removing a type must update this count together with AllMessageTypes' documented
// number.
static_assert(sizeof(kTypes) / sizeof(kTypes[0]) == 28, "28 message types");

// A built message's FragmentDescriptor fields start null, as their declarations do.
template <typename P>
void WriteDefaults(Message& m) {
  // Writes a default-constructed `P` over the whole block behind the params header, which also
  // zeroes every other field.
  m.SetParams(P());
}

// Only these three types get their defaults written; other types keep the zeroed bytes from the
// constructor.
void WriteNullDescriptors(Message& m) {
  switch (m.id()) {
    case kParcelTransfer:
      WriteDefaults<ParcelTransferParams>(m);
      break;
    case kBypassLinkOffer:
      WriteDefaults<BypassLinkOfferParams>(m);
      break;
    case kPeerBypassWithLink:
      WriteDefaults<PeerBypassWithLinkParams>(m);
      break;
    default:
      break;
  }
}

}  // namespace

// Returns a pointer into the static table, valid for the whole program; the first entry with a
// matching id wins.
const MessageTypeInfo* FindMessageType(uint8_t id) {
  for (const MessageTypeInfo& t : kTypes) {
    if (t.id == id)
      return &t;
  }
  return nullptr;
}

// `count` is set before the table is returned and is never null-checked, so callers must pass a
// valid pointer.
const MessageTypeInfo* AllMessageTypes(size_t* count) {
  *count = sizeof(kTypes) / sizeof(kTypes[0]);
  return kTypes;
}

Message::Message() = default;

// Header layout as written here: byte 0 is the header size, byte 2 the id, bytes 8 to 15 the
// sequence number, and bytes 16 to 19 the driver-object array offset. All other bytes start zero,
// so byte 1, the header version, is 0.
Message::Message(uint8_t id) : owns_data_(true) {
  const MessageTypeInfo* type = FindMessageType(id);
  // An id outside the table gets a block holding only its size word, 8 bytes.
  uint32_t params = type ? type->params_size : 8;
  data_.resize(kMessageHeaderSize + params, 0);
  data_[0] = kMessageHeaderSize;
  data_[2] = id;
  // The params size sits in the first 4 bytes of the parameter block, right after the header.
  StoreU32(&data_[kMessageHeaderSize], params);
  // Must run after the resize and before WriteNullDescriptors, whose CheckId reads the id through
  // `view_`.
  SetView();
  WriteNullDescriptors(*this);
}

Message::~Message() {
  // Returns the received buffer, with its capacity, to the cache for reuse by a later received
  // message.
  LargeBufferCache::Give({std::move(received_), received_capacity_});
}

// Every resize of `data_` may move its storage, so each path that grows it calls this again to
// re-point `view_`.
void Message::SetView() {
  if (owns_data_) {
    view_ = data_.data();
    view_size_ = data_.size();
  } else {
    view_ = received_.get();
    view_size_ = received_size_;
  }
}

// Yields 0 for a message shorter than the header instead of reading past it.
uint64_t Message::sequence_number() const {
  uint64_t n = 0;
  if (size() >= kMessageHeaderSize)
    std::memcpy(&n, view_ + 8, 8);
  return n;
}

void Message::set_sequence_number(uint64_t n) {
  // A received message's bytes are read-only here.
  if (!owns_data_)
    Fatal();
  std::memcpy(&data_[8], &n, 8);
}

uint32_t Message::params_size() const {
  // 0 stands for "no parameter block": no header, or fewer than 8 bytes after it.
  size_t h = header_size();
  if (h == 0 || size() < h + 8)
    return 0;
  return LoadU32(view_ + h);
}

bool Message::ReadParam(uint32_t offset, void* out, size_t n) const {
  size_t h = header_size();
  // Both bounds apply: the declared params size and the bytes actually held. The sum is 64-bit so
  // it cannot wrap. Example: offset 8, `n` 8, params size 16 give end 16, which passes.
  uint64_t end = uint64_t{offset} + n;
  if (end > params_size() || h + end > size())
    return false;
  std::memcpy(out, view_ + h + offset, n);
  return true;
}

void Message::WriteParam(uint32_t offset, const void* in, size_t n) {
  // Bounded by the built buffer rather than by the stored params size; the offset counts from the
  // header end.
  if (!owns_data_ || kMessageHeaderSize + uint64_t{offset} + n > data_.size())
    Fatal();
  std::memcpy(&data_[kMessageHeaderSize + offset], in, n);
}

// `missing` stands in when the field lies outside the block, for instance a version the sender did
// not build.
uint32_t Message::ReadParamU32(uint32_t offset, uint32_t missing) const {
  uint32_t v;
  return ReadParam(offset, &v, 4) ? v : missing;
}

void Message::CheckId(uint8_t id) const {
  // Checks the size first, so a too-short message is Fatal rather than read past its end.
  if (size() < kMessageHeaderSize || view_[2] != id)
    Fatal();
}

size_t Message::CopyParams(void* out, size_t n) const {
  size_t h = header_size();
  if (h == 0 || size() < h)
    return 0;
  // Example: `n` 64, params size 40, 100 bytes after the header copy 40; GetParams leaves the
  // other 24 bytes zero.
  size_t present = std::min<size_t>({n, params_size(), size() - h});
  std::memcpy(out, view_ + h, present);
  return present;
}

uint32_t Message::AllocateArray(size_t element_size, size_t count) {
  return AllocateArrayOf(element_size, count, nullptr);
}

// Layout at the returned offset: a 4-byte total byte size and a 4-byte count, then the elements,
// then zero padding to a multiple of 8. The array starts at the message end rounded up to 8.
uint32_t Message::AllocateArrayOf(size_t element_size, size_t count, const void* elements) {
  if (!owns_data_)
    Fatal();
  if (count == 0)
    return 0;
  // Rejects an element count whose byte total would overflow size_t.
  if (element_size != 0 && count > SIZE_MAX / element_size)
    Fatal();
  size_t payload = element_size * count;
  // Leaves room for the +15 rounding below so it cannot wrap.
  if (payload > SIZE_MAX - 15)
    Fatal();
  // Example: element size 4 and count 3 give payload 12 and byte size (12+15) & ~7 = 24: 8 header
  // bytes, 12 element bytes and 4 padding bytes.
  size_t byte_size = (payload + 8 + 7) & ~size_t{7};
  // A message of 45 bytes places the array at 48; the gap bytes 45 to 47 are zeroed.
  size_t offset = (data_.size() + 7) & ~size_t{7};
  // Offsets and sizes travel as 32-bit words, so each must fit, including the array's end.
  if (byte_size > UINT32_MAX || count > UINT32_MAX || offset > UINT32_MAX ||
      offset + byte_size > UINT32_MAX) {
    Fatal();
  }
  if (elements == nullptr) {
    data_.resize(offset + byte_size, 0);
  } else {
    // Only the padding is zeroed: the elements are written over the rest at once.
    const size_t old_size = data_.size();
    // The code zeroes the gap before `offset` through the pointer Extend returns, which marks
    // where the added bytes begin.
    uint8_t* added = data_.Extend(offset + byte_size - old_size);
    std::memset(added, 0, offset - old_size);
    std::memcpy(&data_[offset + 8], elements, payload);
    std::memset(&data_[offset + 8 + payload], 0, byte_size - 8 - payload);
  }
  // The header is written after growth, because `data_` may have moved.
  StoreU32(&data_[offset], static_cast<uint32_t>(byte_size));
  StoreU32(&data_[offset + 4], static_cast<uint32_t>(count));
  SetView();
  return static_cast<uint32_t>(offset);
}

uint32_t Message::AddArray(size_t element_size, const void* elements, size_t count) {
  return AllocateArrayOf(element_size, count, elements);
}

bool Message::CheckArray(uint32_t offset, uint32_t* byte_size, uint32_t* count) const {
  // Checks only that the header lies inside the message and that the byte size covers its own 8
  // bytes and no more than the remaining bytes; callers check the count against the byte size.
  if (offset >= size() || size() - offset < 8)
    return false;
  *byte_size = LoadU32(view_ + offset);
  *count = LoadU32(view_ + offset + 4);
  return *byte_size >= 8 && *byte_size <= size() - offset;
}

const uint8_t* Message::GetArray(uint32_t offset, uint32_t* count) const {
  *count = 0;
  uint32_t byte_size;
  // Offset 0 means "no array". Every failure leaves `count` at 0.
  if (offset == 0 || !CheckArray(offset, &byte_size, count)) {
    *count = 0;
    return nullptr;
  }
  return view_ + offset + 8;
}

uint32_t Message::AppendDriverObject(DriverObject object) {
  // An empty object takes no slot and yields the "none" index.
  if (!object.is_valid())
    return kNoDriverObject;
  objects_.push_back(static_cast<DriverObject&&>(object));
  return static_cast<uint32_t>(objects_.size() - 1);
}

uint64_t Message::AppendDriverObjects(DriverObject* objects, size_t count) {
  uint64_t first = objects_.size();
  for (size_t i = 0; i < count; ++i)
    objects_.push_back(static_cast<DriverObject&&>(objects[i]));
  // Example: 3 objects already present and 2 added return 3 | (2 << 32). Unlike
  // AppendDriverObject, every object is appended, valid or not.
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
  // True for a message with no objects.
  for (const DriverObject& o : objects_) {
    if (!o.CanTransmitOn(transport))
      return false;
  }
  return true;
}

bool Message::SerializeDriverObjects(const DriverObject& transport) {
  if (objects_.empty())
    return true;
  // Each entry stores its first handle index and handle count in 16 bits, so more objects or
  // handles cannot be encoded.
  if (objects_.size() > 0xffff)
    return false;
  // The entry array is allocated before any object data, so its offset stays fixed while later
  // arrays follow it.
  uint32_t array = AllocateArray(8, objects_.size());
  // Header bytes 16 to 19 hold the entry array's offset; receivers find the objects from there.
  StoreU32(&data_[16], array);
  absl::InlinedVector<DriverHandle, 2> handles;
  bool ok = true;
  for (size_t i = 0; i < objects_.size(); ++i) {
    size_t num_bytes = 0, num_handles = 0;
    // A failing object leaves its entry zero, and the loop goes on with the rest, but the call
    // returns false.
    if (!objects_[i].GetSerializedDimensions(transport, &num_bytes, &num_handles) ||
        handles.size() + num_handles > 0xffff) {
      ok = false;
      continue;
    }
    // Objects with no bytes get data offset 0, and Serialize gets a null buffer.
    uint32_t data_offset = num_bytes ? AllocateArray(1, num_bytes) : 0;
    size_t first = handles.size();
    handles.resize(first + num_handles, 0);
    uint8_t* bytes = data_offset ? &data_[data_offset + 8] : nullptr;
    if (!objects_[i].Serialize(transport, bytes, num_bytes, handles.data() + first, num_handles)) {
      ok = false;
    }
    // Each 8-byte entry holds the object's data-array offset, then its first handle index and
    // handle count as 16-bit values. The pointer is taken after the allocation above, which may
    // have moved `data_`.
    uint8_t* entry = &data_[array + 8 + 8 * i];
    StoreU32(entry, data_offset);
    uint16_t f = static_cast<uint16_t>(first), n = static_cast<uint16_t>(num_handles);
    std::memcpy(entry + 4, &f, 2);
    std::memcpy(entry + 6, &n, 2);
  }
  // Handles are kept for transmission only when every object serialized.
  if (ok)
    handles_ = std::move(handles);
  return ok;
}

bool Message::CopyInAndCheckHeader(const void* bytes, size_t num_bytes) {
  // Any earlier received buffer goes back to the cache before a new one is taken.
  owns_data_ = false;
  LargeBufferCache::Give({std::move(received_), received_capacity_});
  received_capacity_ = 0;
  if (num_bytes) {
    LargeBuffer copy = LargeBufferCache::Take(num_bytes);
    received_ = std::move(copy.bytes);
    received_capacity_ = copy.capacity;
    // The cache may hand out a buffer longer than `num_bytes`; only the first `num_bytes` bytes
    // are meaningful.
    std::memcpy(received_.get(), bytes, num_bytes);
  }
  received_size_ = num_bytes;
  SetView();
  // `view_` is set even on failure, so later size checks see the short data.
  if (num_bytes < kMessageHeaderSize)
    return false;
  uint8_t hsize = view_[0], hversion = view_[1];
  // Header version 0 requires exactly the 24-byte header; a later version may be longer but not
  // shorter.
  if (hsize < kMessageHeaderSize || (hversion == 0 && hsize != kMessageHeaderSize))
    return false;
  // The header size must be a multiple of 8 and lie within the bytes, so the parameter block
  // starts aligned.
  return hsize % 8 == 0 && hsize <= num_bytes;
}

bool Message::DeserializeHeaderAndObjects(const void* bytes, size_t num_bytes,
                                          const DriverHandle* handles, size_t num_handles,
                                          const DriverObject& transport) {
  // Every received handle ends up adopted by a rebuilt object or closed: `consumed` tracks
  // the former, `claimed` guards against two entries naming one handle.
  absl::InlinedVector<bool, 8> claimed(num_handles, false), consumed(num_handles, false);
  // A null pointer is accepted only with a zero count.
  bool ok = bytes != nullptr || num_bytes == 0;
  ok = ok && (handles != nullptr || num_handles == 0);
  if (ok)
    ok = CopyInAndCheckHeader(bytes, num_bytes);
  // An offset of 0 means the message carries no driver objects.
  uint32_t array = ok ? LoadU32(view_ + 16) : 0;
  if (ok && array != 0) {
    uint32_t byte_size, count;
    // The entries, 8 bytes each, must fit inside the array's byte size, so reading entry `count -
    // 1` stays in bounds.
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
        // An object's data array is checked like any other array, with 1-byte elements.
        if (!CheckArray(data_offset, &bsize, &obj_size) || obj_size > bsize - 8) {
          ok = false;
          continue;
        }
        obj_data = view_ + data_offset + 8;
      }
      // Computed in size_t so two 16-bit values cannot wrap.
      if (size_t{first} + n > num_handles) {
        ok = false;
        continue;
      }
      // Example: one entry takes handles 0 and 1, and a later entry asks for handle 1 only; that
      // entry overlaps and is refused.
      bool overlap = false;
      for (size_t h = first; h < size_t{first} + n; ++h)
        overlap = overlap || claimed[h];
      if (overlap) {
        ok = false;
        continue;
      }
      for (size_t h = first; h < size_t{first} + n; ++h)
        claimed[h] = true;
      // Handles of a refused object stay unconsumed and are closed below with the rest.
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
  // Runs on every path, success or failure, so no received handle is left unowned; with no driver
  // table, nothing is closed.
  for (size_t h = 0; h < num_handles; ++h) {
    if (!consumed[h] && handles[h] != 0 && driver != nullptr)
      driver->Close(handles[h], 0, nullptr);
  }
  return ok;
}

bool Message::DeserializeFromTransport(const MessageTypeInfo& type, const void* bytes,
                                       size_t num_bytes, const DriverHandle* handles,
                                       size_t num_handles, const DriverObject& transport) {
  // The parameters are checked only after the header and objects parse.
  return DeserializeHeaderAndObjects(bytes, num_bytes, handles, num_handles, transport) &&
         ValidateParams(type);
}

bool Message::DeserializeFromRelay(const MessageTypeInfo& type, const void* bytes, size_t num_bytes,
                                   DriverObject* objects, size_t num_objects) {
  // The objects are taken before any check, so the message owns them even when it returns false.
  for (size_t i = 0; i < num_objects; ++i)
    objects_.push_back(std::move(objects[i]));
  if (bytes == nullptr && num_bytes != 0)
    return false;
  return CopyInAndCheckHeader(bytes, num_bytes) && ValidateParams(type);
}

bool Message::ValidateParams(const MessageTypeInfo& type) const {
  size_t h = header_size();
  // The block must at least hold its own 8-byte size word.
  if (h == 0 || size() < h || size() - h < 8)
    return false;
  uint32_t psize = LoadU32(view_ + h);
  // A multiple of 8, at least 8, and no larger than the bytes held, so every offset checked
  // against it is inside the message.
  if (psize % 8 != 0 || psize < 8 || psize > size() - h)
    return false;
  const uint8_t* params = view_ + h;
  absl::InlinedVector<bool, 8> claimed(objects_.size(), false);
  for (size_t v = 0; v < type.num_versions; ++v) {
    const ParamsVersionInfo& version = type.versions[v];
    // A version beyond the sent block is taken as not built by the sender, and checking stops
    // there. Example: a ConnectFromBroker block that ends where `features` starts passes with
    // version 0 alone. Only a missing version 0 is refused.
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
          // A 1-byte enum is read as a byte; any other size is read as 4 bytes.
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
          // 64-bit multiply, so a large count cannot wrap past the check.
          if (uint64_t{count} * field.array_element_size > byte_size - 8)
            return false;
          break;
        }
        case FieldKind::kDriverObject: {
          uint32_t index = LoadU32(p);
          if (index == kNoDriverObject)
            break;
          // `claimed` spans all fields and versions, so no two fields can name the same object.
          if (index >= claimed.size() || claimed[index])
            return false;
          claimed[index] = true;
          break;
        }
        case FieldKind::kDriverObjectArray: {
          uint32_t first = LoadU32(p), count = LoadU32(p + 4);
          // Checked in 64 bits before the loop, so `first + count` below cannot pass the object
          // count.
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

// The capacity is reported because the buffer may be longer than the message, for return to
// LargeBufferCache.
std::unique_ptr<uint8_t[]> Message::TakeReceivedData(size_t* capacity) {
  *capacity = received_capacity_;
  received_size_ = 0;
  received_capacity_ = 0;
  // A built message's view points into `data_`, which stays valid, so it is left as is.
  if (!owns_data_) {
    view_ = nullptr;
    view_size_ = 0;
  }
  return std::move(received_);
}

ObjectField AddObject(Message& m, DriverObject object) {
  return {m.AppendDriverObject(std::move(object))};
}

ObjectsField AddObjects(Message& m, DriverObject* objects, size_t count) {
  uint64_t field = m.AppendDriverObjects(objects, count);
  // Splits AppendDriverObjects' packed value: low half the first index, high half the count.
  return {static_cast<uint32_t>(field), static_cast<uint32_t>(field >> 32)};
}

FeaturesField AddFeatures(Message& m, Features features) {
  // Element size 8; the one element is copied from `features`.
  return AddArray<8>(m, &features, 1);
}

DriverObject TakeObject(Message& m, ObjectField field) {
  return m.TakeDriverObject(field.index);
}

std::vector<DriverObject> TakeAllObjects(Message& m) {
  std::vector<DriverObject> objects;
  // Index order matches the order objects were appended or deserialized.
  for (size_t i = 0; i < m.num_driver_objects(); ++i)
    objects.push_back(m.TakeDriverObject(static_cast<uint32_t>(i)));
  return objects;
}

Features ReadFeatures(const Message& m, FeaturesField field) {
  uint32_t count = 0;
  const uint8_t* elements = GetArray(m, field, &count);
  // A missing or empty array reads as no features, 0.
  if (elements == nullptr || count == 0)
    return 0;
  Features features;
  std::memcpy(&features, elements, sizeof(features));
  return features;
}

}  // namespace pexa
