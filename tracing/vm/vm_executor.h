// File: tracing/vm/vm_executor.h
//
// `VmExecutor` carries out the patch interpreter's cursor operations: path steps and
// iteration on the cursor the current select chose (the read-only source or the destination
// in the state tree), and set, merge and delete from the source to the destination. It owns
// the machine's 32 registers, which keep their values from one patch to the next.
//
//   VmCursors cursors{RoCursor(patch, size), state.GetRoot(), VmCursors::kSrc, false};
//   VmStatus status = executor.EnterField(&cursors, 3);
//
// Thread-safety: none; the executor belongs to one machine.

#ifndef TRACING_VM_VM_EXECUTOR_H_
#define TRACING_VM_VM_EXECUTOR_H_

#include <stdint.h>

#include "tracing/vm/ro_cursor.h"
#include "tracing/vm/rw_proto.h"
#include "tracing/vm/vm_status.h"

namespace lumetra {

struct VmCursors {
  enum CursorId : uint32_t { kSrc = 1, kDst = 2 };

  RoCursor src;
  RwProtoCursor dst;
  uint32_t selected = kDst;  // kSrc selects the source, any other value the destination
  bool create_if_not_exist = false;
};

class VmExecutor {
 public:
  static constexpr uint32_t kRegisterCount = 32;

  virtual ~VmExecutor() = default;
  virtual VmStatus EnterField(VmCursors* cursors, uint32_t field_id) = 0;
  virtual VmStatus EnterIndexedRepeatedField(VmCursors* cursors, uint32_t field_id,
                                             uint32_t index) = 0;
  virtual VmStatus EnterMappedRepeatedField(VmCursors* cursors, uint32_t field_id,
                                            uint32_t key_field_id, uint64_t key) = 0;
  virtual VmStatusOr<RwProtoCursor::RepeatedFieldIterator> IterateRepeatedField(
      RwProtoCursor* dst, uint32_t field_id) = 0;
  virtual VmStatusOr<RoCursor::RepeatedFieldIterator> IterateRepeatedField(RoCursor* src,
                                                                           uint32_t field_id) = 0;
  virtual VmStatusOr<uint64_t> ReadRegister(uint8_t register_id) = 0;
  virtual VmStatus WriteRegister(VmCursors* cursors, uint8_t register_id) = 0;
  virtual VmStatus Delete(RwProtoCursor* dst) = 0;
  virtual VmStatus Merge(VmCursors* cursors, uint32_t flags) = 0;
  virtual VmStatus Set(VmCursors* cursors) = 0;
};

class DefaultVmExecutor : public VmExecutor {
 public:
  DefaultVmExecutor() = default;
  DefaultVmExecutor(const DefaultVmExecutor&) = delete;
  DefaultVmExecutor& operator=(const DefaultVmExecutor&) = delete;

  VmStatus EnterField(VmCursors* cursors, uint32_t field_id) override;
  VmStatus EnterIndexedRepeatedField(VmCursors* cursors, uint32_t field_id,
                                     uint32_t index) override;
  VmStatus EnterMappedRepeatedField(VmCursors* cursors, uint32_t field_id, uint32_t key_field_id,
                                    uint64_t key) override;
  VmStatusOr<RwProtoCursor::RepeatedFieldIterator> IterateRepeatedField(RwProtoCursor* dst,
                                                                        uint32_t field_id) override;
  VmStatusOr<RoCursor::RepeatedFieldIterator> IterateRepeatedField(RoCursor* src,
                                                                   uint32_t field_id) override;
  VmStatusOr<uint64_t> ReadRegister(uint8_t register_id) override;
  VmStatus WriteRegister(VmCursors* cursors, uint8_t register_id) override;
  VmStatus Delete(RwProtoCursor* dst) override;
  VmStatus Merge(VmCursors* cursors, uint32_t flags) override;
  VmStatus Set(VmCursors* cursors) override;

 private:
  struct Register {
    uint64_t value = 0;
    bool written = false;
  };
  Register registers_[kRegisterCount];
};

}  // namespace lumetra

#endif  // TRACING_VM_VM_EXECUTOR_H_
