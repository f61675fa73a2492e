/*
 * Routes the message-pipe layer's public calls through a process-wide table of function pointers.
 * Init fills the table with this file's implementations, and SetDoviEntryPoints installs a copy
 * clamped to the table's size. Each public Dovi function looks up its entry and calls it, or
 * returns kResultUnimplemented when the table is too short to hold that entry. The implementations
 * map driver handles to objects and reject unknown handles.
 */
#include "ipc/pipes/entry_points.h"

#include <cstring>

#include "base/logging.h"

namespace dovi {

namespace {

// Starts zeroed, so a size of 0 marks a process where no table has been installed.
DoviEntryPoints g_entry_points = {};

// The table holds `entry` only when its size covers the entry's last byte.
template <typename Entry>
Entry LookUpEntry(Entry DoviEntryPoints::*member, size_t offset) {
  const DoviEntryPoints& table = g_entry_points;
  if (table.size == 0) {
    LOG(FATAL) << "Dovi has not been initialized in this process. You must call "
               << "dovi::core::Init() as an embedder.";
  }
  // The whole pointer must fit inside the installed size: ArmTrap sits at offset 256 and is 8
  // bytes, so a size of 256 yields null for it while 264 yields the pointer.
  if (table.size < offset + sizeof(Entry))
    return nullptr;
  return table.*member;
}

// The offset travels with the member pointer because LookUpEntry needs it for the size check.
#define DOVI_ENTRY(name) LookUpEntry(&DoviEntryPoints::name, offsetof(DoviEntryPoints, name))

// The layer's own implementations.
DoviTrap* TrapOf(uint64_t handle) {
  // Null for unknown handles and for non-trap objects, so every trap entry answers
  // kResultInvalidArgument for either.
  DoviObject* object = FromDriverHandle(handle);
  return object != nullptr && object->type() == DoviObject::kTrap ? static_cast<DoviTrap*>(object)
                                                                  : nullptr;
}

pexa::Result CloseImpl(uint64_t handle) {
  DoviObject* object = FromDriverHandle(handle);
  if (object == nullptr)
    return pexa::kResultInvalidArgument;
  object->Close();
  object->Release();
  return pexa::kResultOk;
}

pexa::Result CreateTrapImpl(DoviTrapEventHandler handler, const void*, uint64_t* trap) {
  if (handler == nullptr || trap == nullptr)
    return pexa::kResultInvalidArgument;
  *trap = ToDriverHandle(DoviTrap::Create(handler).release());
  return pexa::kResultOk;
}

pexa::Result AddTriggerImpl(uint64_t trap, uint64_t portal, uint32_t signals, uint64_t context,
                            const void*) {
  DoviTrap* object = TrapOf(trap);
  return object ? object->AddTrigger(portal, signals, context) : pexa::kResultInvalidArgument;
}

pexa::Result RemoveTriggerImpl(uint64_t trap, uint64_t context, const void*) {
  DoviTrap* object = TrapOf(trap);
  return object ? object->RemoveTrigger(context) : pexa::kResultInvalidArgument;
}

pexa::Result ArmTrapImpl(uint64_t trap, const void*, uint32_t* num_blocking_events,
                         DoviTrapEvent* blocking_events) {
  DoviTrap* object = TrapOf(trap);
  return object ? object->Arm(num_blocking_events, blocking_events) : pexa::kResultInvalidArgument;
}

}  // namespace

void SetDoviEntryPoints(const DoviEntryPoints& table) {
  DoviEntryPoints copy = {};
  // Copies the smaller of the table's own size and this struct's size; later bytes stay zero, so
  // entries a short table lacks read as null.
  std::memcpy(&copy, &table, table.size < sizeof(copy) ? table.size : sizeof(copy));
  g_entry_points = copy;
}

const DoviEntryPoints& GetDoviEntryPoints() {
  return g_entry_points;
}

namespace core {
void Init() {
  // Setting size to the full struct puts every entry in range, and unused_entries stay null.
  DoviEntryPoints table = {sizeof(DoviEntryPoints)};
  table.Close = &CloseImpl;
  table.CreateTrap = &CreateTrapImpl;
  table.AddTrigger = &AddTriggerImpl;
  table.RemoveTrigger = &RemoveTriggerImpl;
  table.ArmTrap = &ArmTrapImpl;
  SetDoviEntryPoints(table);
}
}  // namespace core

pexa::Result DoviClose(uint64_t handle) {
  auto entry = DOVI_ENTRY(Close);
  // A null entry from a short table becomes kResultUnimplemented instead of a call through null.
  return entry ? entry(handle) : pexa::kResultUnimplemented;
}

pexa::Result DoviCreateTrap(DoviTrapEventHandler handler, const void* options, uint64_t* trap) {
  auto entry = DOVI_ENTRY(CreateTrap);
  return entry ? entry(handler, options, trap) : pexa::kResultUnimplemented;
}

pexa::Result DoviAddTrigger(uint64_t trap, uint64_t portal, uint32_t signals, uint64_t context,
                            const void* options) {
  auto entry = DOVI_ENTRY(AddTrigger);
  return entry ? entry(trap, portal, signals, context, options) : pexa::kResultUnimplemented;
}

pexa::Result DoviRemoveTrigger(uint64_t trap, uint64_t context, const void* options) {
  auto entry = DOVI_ENTRY(RemoveTrigger);
  return entry ? entry(trap, context, options) : pexa::kResultUnimplemented;
}

pexa::Result DoviArmTrap(uint64_t trap, const void* options, uint32_t* num_blocking_events,
                         DoviTrapEvent* blocking_events) {
  auto entry = DOVI_ENTRY(ArmTrap);
  return entry ? entry(trap, options, num_blocking_events, blocking_events)
               : pexa::kResultUnimplemented;
}

#undef DOVI_ENTRY

}  // namespace dovi
