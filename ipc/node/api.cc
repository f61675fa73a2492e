/*
 * Implements every PexaAPI entry as a free function that opens an ApiCall guard, turns the 64-bit
 * handle back into an object address, checks the object's kind along with the caller's pointers
 * and size fields, and then forwards the work to Node, Router, ParcelWrapper or Box. A handle is
 * simply the object's address. Creating entries release a Ref and hand out the raw pointer, and
 * Close or a non-peeking Unbox later drops that reference. PexaGetAPI copies the constant table of
 * these functions into the caller's struct.
 */
#include "ipc/node/api.h"

#include <cstring>

#include "ipc/node/node_link_memory.h"
#include "ipc/node/parcel_wrapper.h"
#include "ipc/node/transport.h"

namespace pexa {
namespace {

// Brackets an entry; restores the previous value so nested entries unwind correctly.
class ApiCall {
 public:
  // Saves the thread's previous flag before setting it, so the destructor restores exactly that
  // value even when an entry runs inside another entry's trap handler.
  ApiCall() : previous_(EnterApiCall()) {}
  ~ApiCall() { LeaveApiCall(previous_); }

 private:
  const bool previous_;
};

// Reads the handle as an address and returns the object only if it reports the requested kind. A
// zero handle or a kind mismatch gives null, which the entries turn into kResultInvalidArgument.
APIObject* ObjectOf(uint64_t handle, APIObject::Kind kind) {
  auto* object = reinterpret_cast<APIObject*>(handle);
  return object != nullptr && object->kind() == kind ? object : nullptr;
}
Router* PortalOf(uint64_t handle) {
  return static_cast<Router*>(ObjectOf(handle, APIObject::kPortal));
}
ParcelWrapper* ParcelOf(uint64_t handle) {
  return static_cast<ParcelWrapper*>(ObjectOf(handle, APIObject::kParcel));
}
// The inverse of ObjectOf: the handle is the object's address, so it is nonzero for any live
// object.
uint64_t HandleOf(APIObject* object) {
  return reinterpret_cast<uint64_t>(object);
}

// Unlike the other entries, this one does no kind check and accepts any nonzero handle. It calls
// Close and then drops the reference the handle stood for, so the caller gives up the handle.
Result Close(uint64_t handle, uint32_t, const void*) {
  ApiCall call;
  if (handle == 0)
    return kResultInvalidArgument;
  auto* object = reinterpret_cast<APIObject*>(handle);
  Result result = object->Close();
  object->Release();
  return result;
}

Result CreateNode(const DriverTable* driver, uint32_t flags, const NodeOptions* options,
                  uint64_t* node) {
  ApiCall call;
  if (node == nullptr || driver == nullptr || driver->size < sizeof(DriverTable) ||
      (options != nullptr && options->size < sizeof(NodeOptions))) {
    return kResultInvalidArgument;
  }
  // Skips the 8-byte size field and requires each of the next 13 pointer-sized slots to be
  // non-null. memcpy reads each slot without assuming it is aligned as a pointer.
  const auto* entries = reinterpret_cast<const uint8_t*>(driver) + 8;
  for (size_t i = 0; i < 13; ++i) {
    void* entry;
    std::memcpy(&entry, entries + 8 * i, sizeof(entry));
    if (entry == nullptr)
      return kResultInvalidArgument;
  }
  Result result;
  // Bit 0 of flags picks the node type. For example, flags 1 or 3 give kBroker, while 0 or 2 give
  // kNonBroker. On failure, Node::Create reports its reason through result, which is returned
  // unchanged.
  Ref<Node> created = Node::Create((flags & 1) ? NodeType::kBroker : NodeType::kNonBroker, driver,
                                   options, &result);
  if (!created)
    return result;
  *node = HandleOf(created.release());
  return kResultOk;
}

Result ConnectNode(uint64_t node, DriverHandle transport, size_t num_initial_portals,
                   uint32_t flags, const void*, uint64_t* initial_portals) {
  ApiCall call;
  auto* n = static_cast<Node*>(ObjectOf(node, APIObject::kNode));
  // At least one initial portal is required. The cap is checked after the null checks, so a bad
  // pointer reports kResultInvalidArgument rather than kResultOutOfRange.
  if (n == nullptr || transport == 0 || num_initial_portals == 0 || initial_portals == nullptr)
    return kResultInvalidArgument;
  if (num_initial_portals > NodeLinkMemory::kMaxInitialPortals)
    return kResultOutOfRange;
  return n->ConnectNode(transport, flags, initial_portals, num_initial_portals);
}

Result OpenPortals(uint64_t node, uint32_t, const void*, uint64_t* portal0, uint64_t* portal1) {
  ApiCall call;
  if (!ObjectOf(node, APIObject::kNode) || portal0 == nullptr || portal1 == nullptr)
    return kResultInvalidArgument;
  // The node handle is only validated here, since MakePair takes no node. Each released router
  // becomes one handle that holds its reference.
  auto [a, b] = Router::MakePair();
  *portal0 = HandleOf(a.release());
  *portal1 = HandleOf(b.release());
  return kResultOk;
}

Result MergePortals(uint64_t first, uint64_t second, uint32_t, const void*) {
  ApiCall call;
  // Both handles are checked first, so bad handles still report kResultInvalidArgument rather than
  // kResultUnimplemented.
  if (!PortalOf(first) || !PortalOf(second))
    return kResultInvalidArgument;
  // Merging two routes needs route reduction across bridges, which routers here do not do.
  return kResultUnimplemented;
}

Result QueryPortalStatus(uint64_t portal, uint32_t, const void*, PortalStatus* status) {
  ApiCall call;
  Router* router = PortalOf(portal);
  // The caller's size field must cover the whole struct before QueryStatus fills it.
  if (router == nullptr || status == nullptr || status->size < sizeof(PortalStatus))
    return kResultInvalidArgument;
  router->QueryStatus(status);
  return kResultOk;
}

Result Put(uint64_t portal, const void* data, size_t num_bytes, const uint64_t* handles,
           size_t num_handles, uint32_t, const void*) {
  ApiCall call;
  Router* router = PortalOf(portal);
  if (router == nullptr)
    return kResultInvalidArgument;
  // Only the portal is checked here; data, counts and handles are left to Router::Put.
  return router->Put(data, num_bytes, handles, num_handles);
}

Result BeginPut(uint64_t portal, uint32_t flags, const void*, void** data, size_t* num_bytes,
                uintptr_t* transaction) {
  ApiCall call;
  Router* router = PortalOf(portal);
  if (router == nullptr || transaction == nullptr)
    return kResultInvalidArgument;
  return router->BeginPut(flags, data, num_bytes, transaction);
}

Result EndPut(uint64_t portal, uintptr_t transaction, size_t num_bytes, const uint64_t* handles,
              size_t num_handles, uint32_t flags, const void*) {
  ApiCall call;
  Router* router = PortalOf(portal);
  // A zero transaction is rejected, and a nonzero handle count needs an array. A zero count with a
  // null array is allowed.
  if (router == nullptr || transaction == 0 || (num_handles != 0 && handles == nullptr))
    return kResultInvalidArgument;
  return router->EndPut(transaction, num_bytes, handles, num_handles, flags);
}

Result Get(uint64_t source, uint32_t flags, const void*, void* data, size_t* num_bytes,
           uint64_t* handles, size_t* num_handles, uint64_t* parcel) {
  ApiCall call;
  // Get, BeginGet and EndGet take either a portal or a parcel handle and try the portal kind
  // first. Because a handle has one kind, at most one branch matches.
  if (Router* router = PortalOf(source))
    return router->Get(flags, data, num_bytes, handles, num_handles, parcel);
  if (ParcelWrapper* wrapper = ParcelOf(source))
    return wrapper->Get(flags, data, num_bytes, handles, num_handles, parcel);
  return kResultInvalidArgument;
}

Result BeginGet(uint64_t source, uint32_t flags, const void*, const void** data, size_t* num_bytes,
                uint64_t* handles, size_t* num_handles, uintptr_t* transaction) {
  ApiCall call;
  // The transaction pointer is checked before the source kind. EndGet, by contrast, leaves every
  // check except the kind to the router or wrapper.
  if (transaction == nullptr)
    return kResultInvalidArgument;
  if (Router* router = PortalOf(source))
    return router->BeginGet(flags, data, num_bytes, handles, num_handles, transaction);
  if (ParcelWrapper* wrapper = ParcelOf(source))
    return wrapper->BeginGet(flags, data, num_bytes, handles, num_handles, transaction);
  return kResultInvalidArgument;
}

Result EndGet(uint64_t source, uintptr_t transaction, uint32_t flags, const void*,
              uint64_t* parcel) {
  ApiCall call;
  if (Router* router = PortalOf(source))
    return router->EndGet(transaction, flags, parcel);
  if (ParcelWrapper* wrapper = ParcelOf(source))
    return wrapper->EndGet(transaction, flags, parcel);
  return kResultInvalidArgument;
}

Result Trap(uint64_t portal, const TrapConditions* conditions, TrapHandler handler,
            uintptr_t context, uint32_t, const void*, uint32_t* satisfied_condition_flags,
            PortalStatus* status) {
  ApiCall call;
  Router* router = PortalOf(portal);
  // The status pointer is optional, but if one is given its size must cover PortalStatus.
  if (router == nullptr || handler == nullptr || conditions == nullptr ||
      conditions->size < sizeof(TrapConditions) ||
      (status != nullptr && status->size < sizeof(PortalStatus))) {
    return kResultInvalidArgument;
  }
  // Only the first 32 bytes of a larger struct are read.
  TrapConditions copied;
  std::memcpy(&copied, conditions, sizeof(copied));
  return router->AddTrap(copied, handler, context, satisfied_condition_flags, status);
}

Result Reject(uint64_t parcel, uintptr_t context, uint32_t, const void*) {
  ApiCall call;
  ParcelWrapper* wrapper = ParcelOf(parcel);
  if (wrapper == nullptr)
    return kResultInvalidArgument;
  return wrapper->Reject(context);
}

Result BoxEntry(uint64_t node, const BoxContents* contents, uint32_t, const void*, uint64_t* box) {
  ApiCall call;
  auto* n = static_cast<Node*>(ObjectOf(node, APIObject::kNode));
  if (n == nullptr || box == nullptr || contents == nullptr ||
      contents->size < sizeof(BoxContents)) {
    return kResultInvalidArgument;
  }
  // Type 0 wraps a driver handle bound to this node's driver. Type 1 wraps an application value
  // with its serializer and destructor. Any other type, including the type 2 that Unbox reports
  // for subparcels, answers kResultUnimplemented.
  switch (contents->type) {
    case 0:
      // A zero driver handle is rejected, whereas a zero application value is accepted.
      if (contents->object == 0)
        return kResultInvalidArgument;
      *box = HandleOf(new Box(DriverObject(n->driver(), contents->object)));
      return kResultOk;
    case 1: {
      ApplicationObject object;
      object.value = contents->object;
      object.serializer = contents->serializer;
      object.destructor = contents->destructor;
      *box = HandleOf(new Box(object));
      return kResultOk;
    }
    default:
      return kResultUnimplemented;
  }
}

Result Unbox(uint64_t box, uint32_t flags, const void*, BoxContents* contents) {
  ApiCall call;
  auto* b = static_cast<Box*>(ObjectOf(box, APIObject::kBox));
  if (contents == nullptr || contents->size < sizeof(BoxContents) || b == nullptr)
    return kResultInvalidArgument;
  // Bit 0 of flags asks for a peek, in which the box keeps its contents and the handle stays
  // valid. Without it, the box's reference is dropped even when Unbox fails.
  const bool peek = flags & 1;
  Result result = b->Unbox(contents, peek);
  if (!peek)
    b->Release();
  return result;
}

// Aggregate initialization fills fields by position, so this order must match the PexaAPI field
// order, with the table size first.
constexpr PexaAPI kApi = {
    sizeof(PexaAPI),
    Close,
    CreateNode,
    ConnectNode,
    OpenPortals,
    MergePortals,
    QueryPortalStatus,
    Put,
    BeginPut,
    EndPut,
    Get,
    BeginGet,
    EndGet,
    Trap,
    Reject,
    BoxEntry,
    Unbox,
};

}  // namespace

Result PexaGetAPI(PexaAPI* api) {
  // Callers set size first. A smaller struct is rejected; otherwise the whole table, including its
  // own size, overwrites the caller's.
  if (api == nullptr || api->size < sizeof(PexaAPI))
    return kResultInvalidArgument;
  std::memcpy(api, &kApi, sizeof(PexaAPI));
  return kResultOk;
}

}  // namespace pexa
