// File: tracing/vm/patch_vm.h
//
// PatchVm: what the version-2 trace buffer asks of a message-patching machine (Quorvex). A
// machine holds a copy of its program and either live state or, once cloned, a snapshot of
// it. The buffer hands it the packets of chunks it is about to overwrite; the machine folds
// them into its state, which the read-out writes into the trace. Machines are made by a
// `PatchVmFactory` that the service passes to its buffers; the interpreter supplies the factory.
//
//   std::unique_ptr<PatchVm> vm = factory(program.data(), program.size(), limit_kb * 1024);
//   PatchVm::ApplyResult result = vm->Apply(packet.data(), packet.size());
//   if (result.code == PatchVm::kAborted) ... result.stack_trace ...
//
// Thread-safety: none; a machine belongs to its buffer, on the service's task runner.

#ifndef TRACING_VM_PATCH_VM_H_
#define TRACING_VM_PATCH_VM_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lumetra {

class ProtoMessage;

class PatchVm {
 public:
  // Result codes of Apply: kHandled, the program took the packet; kAborted, the machine
  // stopped (a snapshot-only machine always answers this with no trace); any other code, the
  // program did not take the packet.
  enum : int { kHandled = 0, kAborted = 2 };
  struct ApplyResult {
    int code = kHandled;
    std::vector<std::string> stack_trace;  // for kAborted: "file:line text" lines
  };

  virtual ~PatchVm() = default;
  // Runs the program over one packet's bytes.
  virtual ApplyResult Apply(const uint8_t* packet, size_t size) = 0;
  // A machine holding a copy of the program and a serialized snapshot of the state (not a live
  // machine), or null when it cannot be made.
  virtual std::unique_ptr<PatchVm> Clone() const = 0;
  // Program size plus the snapshot size, or plus the live machine's allocated bytes.
  virtual uint64_t MemoryUsage() const = 0;
  // Appends the state's fields (the live state, or the snapshot of a clone) to |message|, the
  // state entry of the trace's patch-machine packet.
  virtual void WriteVmState(ProtoMessage* message) const = 0;
};

// Builds a live machine from a serialized patch program with a memory limit in bytes; null when
// the machine cannot be built.
using PatchVmFactory = std::function<std::unique_ptr<PatchVm>(const uint8_t* program, size_t size,
                                                              uint64_t memory_limit_bytes)>;

}  // namespace lumetra

#endif  // TRACING_VM_PATCH_VM_H_
