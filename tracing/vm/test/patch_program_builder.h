// File: tracing/vm/test/patch_program_builder.h
//
// Test helpers for the patch machine: patch programs built with the generated `PatchProgram`
// messages, and protobuf fields written byte by byte for patches and states.
//
//   std::string program = ProgramOf({SelectOf(kSrc, {Step(1)}, {SetOp()})});
//   std::string patch = VarIntField(1, 42) + BytesField(2, "x");
//
// Header-only; for tests.

#ifndef TRACING_VM_TEST_PATCH_PROGRAM_BUILDER_H_
#define TRACING_VM_TEST_PATCH_PROGRAM_BUILDER_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "tracing/messages/messages.h"

namespace lumetra {
namespace vm_test {

// These match the values of VmCursors::kSrc and VmCursors::kDst.
inline constexpr int kSrc = 1;
inline constexpr int kDst = 2;

// Base-128 varint, low 7 bits first, with bit 0x80 on every byte but the last: 300 becomes 0xAC
// 0x02. The do-while makes 0 a single 0x00 byte.
inline std::string Varint(uint64_t value) {
  std::string out;
  do {
    uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value)
      byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (value);
  return out;
}
inline std::string VarIntField(uint32_t id, uint64_t value) {
  // Wire type 0, so the tag is just id << 3; id 1 gives 0x08. The shift is done in 64 bits so
  // large ids do not overflow.
  std::string out = Varint(uint64_t{id} << 3);
  out.append(Varint(value));
  return out;
}
inline std::string BytesField(uint32_t id, const std::string& payload) {
  // Wire type 2, then the length as a varint and then the payload: BytesField(2, "x") is 0x12 0x01
  // 'x'.
  std::string out = Varint((uint64_t{id} << 3) | 2);
  out.append(Varint(payload.size()));
  out.append(payload);
  return out;
}
inline std::string Fixed32Field(uint32_t id, uint32_t value) {
  std::string out = Varint((uint64_t{id} << 3) | 5);
  // Wire type 5, the value in little-endian order.
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<char>(value >> (8 * i)));
  return out;
}
inline const uint8_t* Data(const std::string& s) {
  // The pointer is valid only while the string lives and is not changed.
  return reinterpret_cast<const uint8_t*>(s.data());
}

inline PathStep Step(uint32_t field_id) {
  PathStep step;
  step.set_field_id(field_id);
  return step;
}
inline PathStep Iterate(uint32_t field_id) {
  PathStep step = Step(field_id);
  step.set_iterate(true);
  return step;
}
// Qualifiers: they follow the step of the repeated field.
inline PathStep IndexQualifier(uint32_t index) {
  PathStep step;
  step.set_index(index);
  return step;
}
// Sets the key field and the register it is matched against.
inline PathStep KeyQualifier(uint32_t key_field_id, uint32_t register_id) {
  PathStep step;
  step.set_key_field_id(key_field_id);
  step.set_register_to_match(register_id);
  return step;
}

// Path steps are copied in order, and the nested instructions go on the instruction, not on its
// select arguments. The create flag is set only when true.
inline PatchInstruction SelectOf(int cursor, const std::vector<PathStep>& path,
                                 const std::vector<PatchInstruction>& nested,
                                 bool create_if_not_exist = false) {
  PatchInstruction instruction;
  SelectArgs* select = instruction.mutable_select();
  select->set_cursor(cursor);
  for (const PathStep& step : path)
    *select->add_path() = step;
  if (create_if_not_exist)
    select->set_create_if_not_exist(true);
  for (const PatchInstruction& inner : nested)
    *instruction.add_nested() = inner;
  return instruction;
}
inline PatchInstruction SetOp(const std::vector<PatchInstruction>& nested = {}) {
  PatchInstruction instruction;
  // mutable_set() makes the set field present even though no arguments are given.
  instruction.mutable_set();
  for (const PatchInstruction& inner : nested)
    *instruction.add_nested() = inner;
  return instruction;
}
// With both flags false, the merge field is still present, just with no mode bits set.
inline PatchInstruction MergeOp(bool keep_messages = false, bool delete_on_empty = false) {
  PatchInstruction instruction;
  MergeArgs* merge = instruction.mutable_merge();
  if (keep_messages)
    merge->set_mode_bit_1(true);
  if (delete_on_empty)
    merge->set_mode_bit_2(true);
  return instruction;
}
inline PatchInstruction DelOp() {
  PatchInstruction instruction;
  instruction.mutable_del();
  return instruction;
}
inline PatchInstruction RegLoadOp(int cursor, uint32_t register_id) {
  PatchInstruction instruction;
  RegisterLoad* load = instruction.mutable_reg_load();
  load->set_cursor(cursor);
  load->set_register(register_id);
  return instruction;
}
// Takes the instruction by value and returns the changed copy.
inline PatchInstruction WithAbortLevel(PatchInstruction instruction, int level) {
  instruction.set_abort_level(level);
  return instruction;
}

inline std::string ProgramOf(const std::vector<PatchInstruction>& instructions) {
  PatchProgram program;
  for (const PatchInstruction& instruction : instructions)
    *program.add_instructions() = instruction;
  return program.SerializeAsString();
}

}  // namespace vm_test
}  // namespace lumetra

#endif  // TRACING_VM_TEST_PATCH_PROGRAM_BUILDER_H_
