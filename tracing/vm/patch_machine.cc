/*
 * Implements PatchMachine in two modes that share the same member functions. A live machine owns a
 * copy of the program and a VmLiveState whose parser runs that program over each patch, starting
 * at the root of the state tree. A read-only machine holds only the program and a string of
 * serialized state bytes. ApplyPatch, SerializeStateInto and MemoryUsageBytes each check whether
 * live_ is set, and the PatchVm overrides forward to them. CloneForReading serializes the live
 * tree once and builds a read-only machine from those bytes.
 */
#include "tracing/vm/patch_machine.h"

#include <utility>

#include "tracing/encoding/scattered_heap_buffer.h"

namespace lumetra {

// program_ is declared before live_, so it is built first; this matters because VmLiveState's
// parser is constructed over program_'s bytes and keeps using them.
PatchMachine::PatchMachine(const uint8_t* program, size_t program_size, uint64_t memory_limit,
                           const uint8_t* initial_state, size_t initial_state_size)
    : program_(program_size ? std::string(reinterpret_cast<const char*>(program), program_size)
                            : std::string()),
      live_(std::make_unique<VmLiveState>(program_, memory_limit)) {
  if (initial_state) {
    RwProtoCursor root = live_->tree.GetRoot();
    // A state that does not fit the limit is dropped; the machine starts empty.
    root.SetBytes(initial_state, initial_state_size);
  }
}

PatchMachine::PatchMachine(std::string program, std::string state)
    : program_(std::move(program)), read_only_state_(std::move(state)) {}

PatchMachine::~PatchMachine() = default;

VmStatus PatchMachine::ApplyPatch(const uint8_t* patch, size_t size) {
  // A read-only copy has no parser or tree, so it refuses every patch with an abort that carries
  // no stack trace.
  if (!live_)
    return VmStatus::AbortEmpty();
  // Every call runs against the same root, so the state accumulates across patches.
  return live_->parser.Run(RoCursor(patch, size), live_->tree.GetRoot());
}

void PatchMachine::SerializeStateInto(ProtoMessage* message) const {
  if (!live_) {
    // A read-only copy appends its stored bytes as they are, and an empty stored state adds
    // nothing to message.
    if (!read_only_state_.empty())
      message->AppendRawBytes(read_only_state_);
    return;
  }
  SerializeRwNode(live_->tree.root(), message);
}

std::string PatchMachine::SerializeState() const {
  HeapBufferedProtoMessage message(4096, 4096);
  SerializeStateInto(message.get());
  return message.SerializeAsString();
}

std::unique_ptr<PatchMachine> PatchMachine::CloneForReading() const {
  // The private constructor leaves live_ null, so the copy is read-only and holds the state of
  // this moment; later patches to this machine do not reach it.
  return std::unique_ptr<PatchMachine>(new PatchMachine(program_, SerializeState()));
}

uint64_t PatchMachine::MemoryUsageBytes() const {
  // For example, a 20-byte program with 2 stored state bytes reports 22.
  return program_.size() + (live_ ? live_->allocator.used() : read_only_state_.size());
}

PatchVm::ApplyResult PatchMachine::Apply(const uint8_t* packet, size_t size) {
  VmStatus status = ApplyPatch(packet, size);
  ApplyResult result;
  result.code = status.code();
  result.stack_trace = status.stack_trace();
  return result;
}

std::unique_ptr<PatchVm> PatchMachine::Clone() const {
  return CloneForReading();
}

PatchVmFactory PatchMachineFactory() {
  return [](const uint8_t* program, size_t size, uint64_t memory_limit_bytes) {
    return std::unique_ptr<PatchVm>(new PatchMachine(program, size, memory_limit_bytes));
  };
}

}  // namespace lumetra
