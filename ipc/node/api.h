// File: api.h
// The node library's whole public surface: PexaAPI, a table of 16 plain functions over
// 64-bit handles (the addresses of API objects: nodes, portals, boxes, transports, parcels),
// obtained with PexaGetAPI. Every entry checks its arguments in a fixed order and answers
// with a Result; none throws or aborts on bad arguments. Entries may be called from any
// thread, also from within one another; each object guards its own state.
//
//   PexaAPI api = {sizeof(PexaAPI)};
//   PexaGetAPI(&api);
//   uint64_t node;
//   api.CreateNode(&driver, /*flags=*/1, nullptr, &node);  // a broker
#ifndef IPC_NODE_API_H_
#define IPC_NODE_API_H_

#include <cstddef>
#include <cstdint>

#include "ipc/node/api_call.h"
#include "ipc/node/api_object.h"
#include "ipc/node/driver.h"
#include "ipc/node/node.h"
#include "ipc/node/router.h"
#include "ipc/node/trap_set.h"

namespace pexa {

struct PexaAPI {
  uint64_t size;
  Result (*Close)(uint64_t handle, uint32_t flags, const void* options);
  Result (*CreateNode)(const DriverTable* driver, uint32_t flags, const NodeOptions* options,
                       uint64_t* node);
  Result (*ConnectNode)(uint64_t node, DriverHandle transport, size_t num_initial_portals,
                        uint32_t flags, const void* options, uint64_t* initial_portals);
  Result (*OpenPortals)(uint64_t node, uint32_t flags, const void* options, uint64_t* portal0,
                        uint64_t* portal1);
  Result (*MergePortals)(uint64_t first, uint64_t second, uint32_t flags, const void* options);
  Result (*QueryPortalStatus)(uint64_t portal, uint32_t flags, const void* options,
                              PortalStatus* status);
  Result (*Put)(uint64_t portal, const void* data, size_t num_bytes, const uint64_t* handles,
                size_t num_handles, uint32_t flags, const void* options);
  Result (*BeginPut)(uint64_t portal, uint32_t flags, const void* options, void** data,
                     size_t* num_bytes, uintptr_t* transaction);
  Result (*EndPut)(uint64_t portal, uintptr_t transaction, size_t num_bytes,
                   const uint64_t* handles, size_t num_handles, uint32_t flags,
                   const void* options);
  Result (*Get)(uint64_t source, uint32_t flags, const void* options, void* data, size_t* num_bytes,
                uint64_t* handles, size_t* num_handles, uint64_t* parcel);
  Result (*BeginGet)(uint64_t source, uint32_t flags, const void* options, const void** data,
                     size_t* num_bytes, uint64_t* handles, size_t* num_handles,
                     uintptr_t* transaction);
  Result (*EndGet)(uint64_t source, uintptr_t transaction, uint32_t flags, const void* options,
                   uint64_t* parcel);
  Result (*Trap)(uint64_t portal, const TrapConditions* conditions, TrapHandler handler,
                 uintptr_t context, uint32_t flags, const void* options,
                 uint32_t* satisfied_condition_flags, PortalStatus* status);
  Result (*Reject)(uint64_t parcel, uintptr_t context, uint32_t flags, const void* options);
  Result (*Box)(uint64_t node, const BoxContents* contents, uint32_t flags, const void* options,
                uint64_t* box);
  Result (*Unbox)(uint64_t box, uint32_t flags, const void* options, BoxContents* contents);
};
static_assert(sizeof(PexaAPI) == 136, "a size and 16 entries");

// Copies the table over `api` (size field included); 3 for null or a size below 136.
Result PexaGetAPI(PexaAPI* api);

}  // namespace pexa

#endif  // IPC_NODE_API_H_
