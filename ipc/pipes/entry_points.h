// File: ipc/pipes/entry_points.h
// The message-pipe layer's C entry points forward through one process-wide table that the
// embedder installs at start-up (dovi::core::Init). The table begins with its size in bytes;
// an entry is used only when the installed table is large enough to hold all of it, so a
// table from an older embedder that lacks an entry answers 12 (unimplemented) instead.
//
//   dovi::core::Init();
//   uint32_t count = 1;
//   DoviTrapEvent event = {sizeof(event)};
//   DoviArmTrap(trap_handle, nullptr, &count, &event);
//
// Thread-safety: Init before any entry is used; the entries may be called from any thread.
#ifndef IPC_PIPES_ENTRY_POINTS_H_
#define IPC_PIPES_ENTRY_POINTS_H_

#include <cstddef>
#include <cstdint>

#include "ipc/node/driver.h"
#include "ipc/pipes/trap.h"

namespace dovi {

using DoviCreateTrapFunction = pexa::Result (*)(DoviTrapEventHandler handler, const void* options,
                                                uint64_t* trap);
using DoviAddTriggerFunction = pexa::Result (*)(uint64_t trap, uint64_t portal, uint32_t signals,
                                                uint64_t context, const void* options);
using DoviRemoveTriggerFunction = pexa::Result (*)(uint64_t trap, uint64_t context,
                                                   const void* options);
using DoviArmTrapFunction = pexa::Result (*)(uint64_t trap, const void* options,
                                             uint32_t* num_blocking_events,
                                             DoviTrapEvent* blocking_events);
using DoviCloseFunction = pexa::Result (*)(uint64_t handle);

struct DoviEntryPoints {
  uint32_t size;
  uint32_t reserved;
  // Entries this layer does not provide stay null.
  void* unused_entries[27];
  DoviCloseFunction Close;
  DoviCreateTrapFunction CreateTrap;
  DoviAddTriggerFunction AddTrigger;
  DoviRemoveTriggerFunction RemoveTrigger;
  DoviArmTrapFunction ArmTrap;
};
static_assert(offsetof(DoviEntryPoints, ArmTrap) == 256, "the arm-trap entry's place");
static_assert(sizeof(DoviEntryPoints) == 264, "a size word and 32 entries");

// Installs a copy of `table` as the process's entry points (its size says how much of it is
// valid). Tests install tables of their own and restore the previous one.
void SetDoviEntryPoints(const DoviEntryPoints& table);
const DoviEntryPoints& GetDoviEntryPoints();

namespace core {
// The embedder's initialisation: installs this layer's own entry points.
void Init();
}  // namespace core

// The entry points. Each forwards through the installed table: an uninstalled table (size 0)
// stops the process with a fatal log; a table too small for the whole entry gives 12.
pexa::Result DoviClose(uint64_t handle);
pexa::Result DoviCreateTrap(DoviTrapEventHandler handler, const void* options, uint64_t* trap);
pexa::Result DoviAddTrigger(uint64_t trap, uint64_t portal, uint32_t signals, uint64_t context,
                            const void* options);
pexa::Result DoviRemoveTrigger(uint64_t trap, uint64_t context, const void* options);
pexa::Result DoviArmTrap(uint64_t trap, const void* options, uint32_t* num_blocking_events,
                         DoviTrapEvent* blocking_events);

}  // namespace dovi

#endif  // IPC_PIPES_ENTRY_POINTS_H_
