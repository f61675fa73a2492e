// File: tracing/vm/patch_machine.h
//
// `PatchMachine`: one Quorvex message-patching machine. It holds a producer's patch program
// (a serialized `PatchProgram`) and one state message; every patch (in practice a trace packet
// the buffer is about to overwrite) is folded into the state by running the program once. The
// state serializes back to protobuf at any time. A read-only copy (`CloneForReading`) holds
// the program and the serialized state of the moment it was made; it refuses patches.
//
//   PatchMachine machine(program.data(), program.size(), limit_kb * 1024);
//   VmStatus status = machine.ApplyPatch(packet.data(), packet.size());
//   if (status.IsAbort()) ... status.stack_trace() ...
//   std::string state = machine.SerializeState();
//
// It is also the `PatchVm` the version-2 trace buffer drives; `PatchMachineFactory` makes the
// buffer's factory.
//
// Thread-safety: none; a machine is used by one caller at a time.

#ifndef TRACING_VM_PATCH_MACHINE_H_
#define TRACING_VM_PATCH_MACHINE_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "tracing/encoding/proto_message.h"
#include "tracing/vm/patch_vm.h"
#include "tracing/vm/rw_proto.h"
#include "tracing/vm/vm_allocator.h"
#include "tracing/vm/vm_executor.h"
#include "tracing/vm/vm_parser.h"
#include "tracing/vm/vm_status.h"

namespace lumetra {

// The parts of a live machine, made in this order and destroyed in the reverse one: the tree
// gives its nodes back to the allocator before the allocator releases its slabs.
struct VmLiveState {
  VmLiveState(const std::string& program, uint64_t memory_limit)
      : parser(reinterpret_cast<const uint8_t*>(program.data()), program.size(), &executor),
        allocator(memory_limit),
        tree(&allocator) {}

  DefaultVmExecutor executor;
  VmParser parser;
  VmAllocator allocator;
  RwProto tree;
};

class PatchMachine : public PatchVm {
 public:
  // A live machine over a copy of |program| whose state may use |memory_limit| bytes. When
  // |initial_state| is not null the state starts as a copy of those bytes (a copy that does
  // not fit the limit leaves the state empty).
  PatchMachine(const uint8_t* program, size_t program_size, uint64_t memory_limit,
               const uint8_t* initial_state = nullptr, size_t initial_state_size = 0);
  ~PatchMachine() override;
  PatchMachine(const PatchMachine&) = delete;
  PatchMachine& operator=(const PatchMachine&) = delete;

  // Runs the program once over |patch|. A read-only copy answers kAbort with no stack trace.
  VmStatus ApplyPatch(const uint8_t* patch, size_t size);
  // The state as protobuf bytes.
  std::string SerializeState() const;
  // Appends the same bytes to |message|.
  void SerializeStateInto(ProtoMessage* message) const;
  // A read-only copy: this program and this machine's serialized state.
  std::unique_ptr<PatchMachine> CloneForReading() const;
  // Program length plus the live state's allocated bytes (or the stored state's length).
  uint64_t MemoryUsageBytes() const;
  std::string program() const { return program_; }
  bool is_read_only() const { return !live_; }

  // PatchVm.
  ApplyResult Apply(const uint8_t* packet, size_t size) override;
  std::unique_ptr<PatchVm> Clone() const override;
  uint64_t MemoryUsage() const override { return MemoryUsageBytes(); }
  void WriteVmState(ProtoMessage* message) const override { SerializeStateInto(message); }

 private:
  PatchMachine(std::string program, std::string state);

  const std::string program_;
  std::unique_ptr<VmLiveState> live_;  // null for a read-only copy
  std::string read_only_state_;
};

// The factory the tracing service hands its version-2 buffers: a live machine per program.
PatchVmFactory PatchMachineFactory();

}  // namespace lumetra

#endif  // TRACING_VM_PATCH_MACHINE_H_
