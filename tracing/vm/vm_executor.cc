/*
 * Carries out the interpreter's cursor operations on a VmCursors pair. Path steps go to the source
 * RoCursor or to the destination RwProtoCursor, as cursors->selected says. Set and Merge always
 * read from the source and write to the destination. Statuses from destination calls pass through
 * PassOn, while source path steps return the cursor's status unchanged. registers_ holds 32
 * values, each with a flag that says whether it was ever written; they last as long as the
 * executor, across any number of cursor pairs.
 */
#include "tracing/vm/vm_executor.h"

namespace lumetra {

namespace {

// Only an abort gets an extra VM_NO_MESSAGE() line on its trace; Ok and Error come back unchanged.
VmStatus PassOn(VmStatus status) {
  if (status.IsAbort())
    status.AddLine(VM_NO_MESSAGE());
  return status;
}

}  // namespace

VmStatus DefaultVmExecutor::EnterField(VmCursors* cursors, uint32_t field_id) {
  if (cursors->selected == VmCursors::kSrc)
    return cursors->src.EnterField(field_id);
  // Checks whether the field is there before entering it, so a missing field with
  // create_if_not_exist false gives Error and the cursor does not move. The test sees a bare root
  // turn into a message even then.
  VmStatusOr<bool> present = cursors->dst.HasField(field_id);
  if (!present.ok())
    return PassOn(present.status());
  if (!*present && !cursors->create_if_not_exist)
    return VmStatus::Error();
  return PassOn(cursors->dst.EnterField(field_id));
}

VmStatus DefaultVmExecutor::EnterIndexedRepeatedField(VmCursors* cursors, uint32_t field_id,
                                                      uint32_t index) {
  if (cursors->selected == VmCursors::kSrc) {
    return cursors->src.EnterIndexedRepeatedField(field_id, index);
  }
  // No presence check here, so the element is reached even with create_if_not_exist false, as the
  // test shows.
  return PassOn(cursors->dst.EnterIndexedRepeatedField(field_id, index));
}

VmStatus DefaultVmExecutor::EnterMappedRepeatedField(VmCursors* cursors, uint32_t field_id,
                                                     uint32_t key_field_id, uint64_t key) {
  if (cursors->selected == VmCursors::kSrc) {
    // Mapped steps on the source always abort.
    return VM_ABORT("Mapped repeated fields are currently supported only in RwProto");
  }
  VmStatusOr<bool> present = cursors->dst.HasField(field_id);
  if (!present.ok())
    return PassOn(present.status());
  if (!*present && !cursors->create_if_not_exist)
    return VmStatus::Error();
  return PassOn(cursors->dst.EnterMappedRepeatedField(field_id, key_field_id, key));
}

VmStatusOr<RwProtoCursor::RepeatedFieldIterator> DefaultVmExecutor::IterateRepeatedField(
    RwProtoCursor* dst, uint32_t field_id) {
  return dst->IterateRepeatedField(field_id);
}

VmStatusOr<RoCursor::RepeatedFieldIterator> DefaultVmExecutor::IterateRepeatedField(
    RoCursor* src, uint32_t field_id) {
  return src->IterateRepeatedField(field_id);
}

VmStatusOr<uint64_t> DefaultVmExecutor::ReadRegister(uint8_t register_id) {
  // register_id is a uint8_t, so ids 32 to 255 reach this abort.
  if (register_id >= kRegisterCount) {
    return VM_ABORT("Register (id = %d) is out of bounds", register_id);
  }
  if (!registers_[register_id].written) {
    return VM_ABORT("Register (id = %d) is not initialized)", register_id);
  }
  return registers_[register_id].value;
}

VmStatus DefaultVmExecutor::WriteRegister(VmCursors* cursors, uint8_t register_id) {
  if (register_id >= kRegisterCount) {
    return VM_ABORT("Register (id = %d) is out of bounds", register_id);
  }
  // Reads the scalar under the selected cursor; when that fails, the register keeps its old value
  // and written flag.
  VmStatusOr<VmScalar> scalar =
      cursors->selected == VmCursors::kSrc ? cursors->src.GetScalar() : cursors->dst.GetScalar();
  if (!scalar.ok())
    return PassOn(scalar.status());
  registers_[register_id] = Register{scalar->value, true};
  return VmStatus::Ok();
}

VmStatus DefaultVmExecutor::Delete(RwProtoCursor* dst) {
  return PassOn(dst->Delete());
}

VmStatus DefaultVmExecutor::Merge(VmCursors* cursors, uint32_t flags) {
  // Merge needs the source on a bytes value, e.g. a nested message; a varint there aborts. flags
  // go to the destination unchanged.
  if (!cursors->src.IsBytes()) {
    return VM_ABORT("Attempted MERGE operation but src cursor has incompatible data type");
  }
  VmStatusOr<VmBytes> bytes = cursors->src.GetBytes();
  if (!bytes.ok())
    return PassOn(bytes.status());
  return PassOn(cursors->dst.Merge(bytes->data, bytes->size, flags));
}

VmStatus DefaultVmExecutor::Set(VmCursors* cursors) {
  // A scalar is copied together with its wire type; bytes are copied as data and size. Anything
  // else aborts.
  if (cursors->src.IsScalar()) {
    VmStatusOr<VmScalar> scalar = cursors->src.GetScalar();
    if (!scalar.ok())
      return PassOn(scalar.status());
    return PassOn(cursors->dst.SetScalar(scalar->wire_type, scalar->value));
  }
  if (cursors->src.IsBytes()) {
    VmStatusOr<VmBytes> bytes = cursors->src.GetBytes();
    if (!bytes.ok())
      return PassOn(bytes.status());
    return PassOn(cursors->dst.SetBytes(bytes->data, bytes->size));
  }
  return VM_ABORT("Attempted SET operation but src cursor has no valid data");
}

}  // namespace lumetra
