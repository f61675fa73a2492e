// File: tracing/vm/vm_parser.h
//
// `VmParser`: the patch machine's interpreter. It runs one patch program (a serialized
// `PatchProgram`) against one patch at a time: select instructions walk the read-only source
// cursor (the patch) or the destination cursor (the machine's state tree) along a path and
// run their nested instructions there; reg_load, set, merge and del act through the
// `VmExecutor`. A kError of an instruction is judged by its abort level; a kAbort travels up
// with one stack-trace line added per layer.
//
//   DefaultVmExecutor executor;
//   VmParser parser(program.data(), program.size(), &executor);
//   VmStatus status = parser.Run(RoCursor(patch, size), state.GetRoot());
//
// Programs come from producers, so every run is bounded: nesting deeper than kMaxDepth levels
// (instruction lists and path steps together) and work beyond the run's budget (a fixed base
// plus a multiple of the patch size; each step costs kStepCost, every byte the source is
// searched or copied costs 1) end the run with kAbort. Field ids of 2^29 or more in a path are
// refused with kAbort: they cannot be written back as protobuf.
//
// Thread-safety: none; the parser belongs to one machine. The program bytes must outlive it.

#ifndef TRACING_VM_VM_PARSER_H_
#define TRACING_VM_VM_PARSER_H_

#include <stddef.h>
#include <stdint.h>

#include "tracing/encoding/proto_decoder.h"
#include "tracing/vm/ro_cursor.h"
#include "tracing/vm/rw_proto.h"
#include "tracing/vm/vm_executor.h"
#include "tracing/vm/vm_status.h"

namespace lumetra {

class VmParser {
 public:
  static constexpr int kMaxDepth = 200;
  static constexpr uint64_t kBaseWorkBudget = uint64_t{1} << 22;
  static constexpr uint64_t kWorkPerPatchByte = 64;
  static constexpr uint64_t kStepCost = 32;
  static constexpr uint32_t kMaxFieldId = (uint32_t{1} << 29) - 1;

  // Abort levels of an instruction (field 6).
  enum AbortLevel : uint64_t { kSkipInstruction = 1, kStopList = 2, kAbortProgram = 3 };

  VmParser(const uint8_t* program, size_t size, VmExecutor* executor);
  VmParser(const VmParser&) = delete;
  VmParser& operator=(const VmParser&) = delete;

  // Runs the program's instructions with the source on |src| and the destination on |dst|.
  VmStatus Run(const RoCursor& src, const RwProtoCursor& dst);

  const VmCursors& cursors_for_testing() const { return cursors_; }

  // The occurrences of one field id in a message's bytes, in wire order. Copying it keeps the
  // position, which is how a path position is saved.
  class FieldScanner {
   public:
    FieldScanner(const uint8_t* data, size_t size, uint32_t field_id)
        : decoder_(data, size), field_id_(field_id) {}
    // The next occurrence, or an invalid field at the end.
    Field Next();

   private:
    ProtoDecoder decoder_;
    uint32_t field_id_;
  };

 private:
  VmStatus RunInstructions(FieldScanner list, int depth);
  VmStatus RunInstruction(const uint8_t* data, size_t size, int depth);
  VmStatus RunNested(const uint8_t* instruction, size_t size, int depth);
  VmStatus Select(const Field& op, const uint8_t* instruction, size_t size, int depth);
  VmStatus WalkPath(FieldScanner path, const uint8_t* instruction, size_t size, int depth);
  VmStatus WalkIteration(uint32_t field_id, const FieldScanner& rest, const uint8_t* instruction,
                         size_t size, int depth);
  VmStatus RegLoad(const Field& op);
  VmStatus Del();
  // Charges |units| against the run's budget; an abort once it is spent.
  VmStatus Charge(uint64_t units);
  uint64_t SourceSize() const;

  const uint8_t* program_;
  size_t program_size_;
  VmExecutor* executor_;
  VmCursors cursors_;
  // The destination cursor saved by the innermost enclosing select, if any.
  const RwProtoCursor* saved_dst_ = nullptr;
  uint64_t budget_left_ = 0;
};

}  // namespace lumetra

#endif  // TRACING_VM_VM_PARSER_H_
