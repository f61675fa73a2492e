/*
 * Interprets a patch program straight from its serialized bytes, decoding each message with
 * ProtoDecoder as it is reached. Run sets up the cursors and the work budget, RunInstructions
 * steps through an instruction list, and RunInstruction dispatches one instruction. Select,
 * WalkPath and WalkIteration move a cursor along a path, one component per recursion, and then run
 * the instruction's nested list at the end. All of them share cursors_, saved_dst_ and
 * budget_left_, and Select restores cursors_ so a path walk never leaks into later instructions.
 * Every list level and path step adds one to depth.
 */
#include "tracing/vm/vm_parser.h"

#include "tracing/encoding/proto_utils.h"

namespace lumetra {

namespace {

// Field ids of the program messages.
constexpr uint32_t kProgramInstructions = 2;

// RunInstruction tests these fields in the order select, reg_load, del, merge, set, so the first
// one present wins and any other op in the same instruction is ignored.
constexpr uint32_t kInstructionSelect = 1;
constexpr uint32_t kInstructionRegLoad = 2;
constexpr uint32_t kInstructionMerge = 3;
constexpr uint32_t kInstructionSet = 4;
constexpr uint32_t kInstructionDel = 5;
constexpr uint32_t kInstructionAbortLevel = 6;
constexpr uint32_t kInstructionNested = 7;

constexpr uint32_t kSelectCursor = 1;
constexpr uint32_t kSelectPath = 2;
constexpr uint32_t kSelectCreateIfNotExist = 3;

// Field 4 of a path component is never read here.
constexpr uint32_t kPathFieldId = 1;
constexpr uint32_t kPathIndex = 2;
constexpr uint32_t kPathKeyFieldId = 3;
constexpr uint32_t kPathIterate = 5;
constexpr uint32_t kPathRegisterToMatch = 6;

constexpr uint32_t kRegLoadCursor = 1;
constexpr uint32_t kRegLoadRegisterId = 2;

constexpr uint32_t kMergeKeepMessages = 1;
constexpr uint32_t kMergeDeleteOnEmpty = 2;

// The payload of a message-typed field; a field of another wire type reads as an empty message.
VmBytes VmParserMessageBytes(const Field& field) {
  // The wire-type check turns a scalar in a message position into zero bytes, which then decodes
  // as a message with no fields.
  if (!field.valid() || field.type() != proto_utils::kWireLengthDelimited)
    return VmBytes{nullptr, 0};
  return VmBytes{field.data(), field.size()};
}

// A scalar field's value; absent or length-delimited fields read as 0.
uint64_t VmParserScalar(const Field& field) {
  // A length-delimited field is refused because its varint reading would be its length, not a
  // value.
  if (!field.valid() || field.type() == proto_utils::kWireLengthDelimited)
    return 0;
  return field.as_uint64();
}

// The last occurrence of each listed field of a small message, as the typed decoder keeps them.
struct VmParserFields {
  // The slot index is the field id itself, so ids 0 to 7 fit; every field id this file reads is
  // below 8.
  static constexpr uint32_t kSlots = 8;
  Field slot[kSlots];
};

// A later occurrence of an id overwrites an earlier one, so the last wins. Ids of 8 or more are
// dropped. The scan stops at the first invalid field, keeping whatever was read before it.
__attribute__((noinline)) VmParserFields VmParserDecode(const uint8_t* data, size_t size) {
  VmParserFields fields;
  ProtoDecoder decoder(data, size);
  for (Field field = decoder.ReadField(); field.valid(); field = decoder.ReadField()) {
    if (field.id() < VmParserFields::kSlots)
      fields.slot[field.id()] = field;
  }
  return fields;
}

// One path component, decoded.
struct VmPathComponent {
  // The has_ flags tell an absent field from an explicit 0, which matters because index 0 is a
  // real element.
  bool has_field_id = false;
  bool has_index = false;
  bool has_key_field_id = false;
  bool has_register = false;
  bool iterate = false;
  uint64_t field_id = 0;
  uint64_t index = 0;
  uint64_t key_field_id = 0;
  uint64_t register_to_match = 0;
};

// An invalid or empty field decodes with every has_ flag false, which is what a look-ahead past
// the end of a path yields.
__attribute__((noinline)) VmPathComponent VmParserDecodeComponent(const Field& field) {
  const VmBytes bytes = VmParserMessageBytes(field);
  const VmParserFields fields = VmParserDecode(bytes.data, static_cast<size_t>(bytes.size));
  VmPathComponent component;
  component.has_field_id = fields.slot[kPathFieldId].valid();
  component.field_id = VmParserScalar(fields.slot[kPathFieldId]);
  component.has_index = fields.slot[kPathIndex].valid();
  component.index = VmParserScalar(fields.slot[kPathIndex]);
  component.has_key_field_id = fields.slot[kPathKeyFieldId].valid();
  component.key_field_id = VmParserScalar(fields.slot[kPathKeyFieldId]);
  component.iterate = VmParserScalar(fields.slot[kPathIterate]) != 0;
  component.has_register = fields.slot[kPathRegisterToMatch].valid();
  component.register_to_match = VmParserScalar(fields.slot[kPathRegisterToMatch]);
  return component;
}

// An abort when a program's field id cannot be a protobuf field number (1 to 2^29 - 1).
VmStatus VmParserCheckFieldId(uint64_t id) {
  // For example, 0 and 536870912 (2^29) abort, while 1 and 536870911 pass.
  if (id == 0 || id > VmParser::kMaxFieldId) {
    return VM_ABORT("Field id %llu is out of range (protobuf field ids are 1 to 536870911)",
                    static_cast<unsigned long long>(id));
  }
  return VmStatus::Ok();
}

}  // namespace

// Occurrences of other ids are skipped, and the scan ends at the first invalid field, whether that
// is the end of the bytes or malformed data.
Field VmParser::FieldScanner::Next() {
  for (Field field = decoder_.ReadField(); field.valid(); field = decoder_.ReadField()) {
    if (field.id() == field_id_)
      return field;
  }
  return Field();
}

VmParser::VmParser(const uint8_t* program, size_t size, VmExecutor* executor)
    : program_(program), program_size_(size), executor_(executor) {
  // Run overwrites src and dst, but selected and create_if_not_exist keep these values only until
  // a select or reg_load changes them.
  cursors_.selected = 0;
  cursors_.create_if_not_exist = false;
}

VmStatus VmParser::Run(const RoCursor& src, const RwProtoCursor& dst) {
  cursors_.src = src;
  cursors_.dst = dst;
  saved_dst_ = nullptr;
  // Each call to Run starts with a fresh budget. For example, a 1000-byte patch gets 4194304 + 64
  // * 1000 = 4258304 units.
  budget_left_ = kBaseWorkBudget + kWorkPerPatchByte * SourceSize();
  return RunInstructions(FieldScanner(program_, program_size_, kProgramInstructions), 0);
}

uint64_t VmParser::SourceSize() const {
  // Only a bytes source has a size, so steps on any other source charge nothing extra.
  if (!cursors_.src.IsBytes())
    return 0;
  VmStatusOr<VmBytes> bytes = cursors_.src.GetBytes();
  return bytes.ok() ? bytes->size : 0;
}

VmStatus VmParser::Charge(uint64_t units) {
  // The budget is zeroed so every later charge also aborts. Subtracting only when units <=
  // budget_left_ keeps it from wrapping.
  if (units > budget_left_) {
    budget_left_ = 0;
    return VM_ABORT("Patch exceeds the machine's work limit");
  }
  budget_left_ -= units;
  return VmStatus::Ok();
}

VmStatus VmParser::RunInstructions(FieldScanner list, int depth) {
  if (depth >= kMaxDepth)
    return VM_ABORT("Program nesting is deeper than %d levels", kMaxDepth);
  int index = 0;
  // index counts every instruction, including skipped ones, so trace lines name its position in
  // the list.
  for (Field instruction = list.Next(); instruction.valid(); instruction = list.Next(), ++index) {
    // A spent budget is a kAbort, so it bypasses the abort levels below.
    VmStatus status = Charge(kStepCost);
    if (status.IsOk()) {
      const VmBytes bytes = VmParserMessageBytes(instruction);
      status = RunInstruction(bytes.data, static_cast<size_t>(bytes.size), depth);
    }
    if (status.IsOk())
      continue;
    // Aborts ignore the instruction's abort level.
    if (status.IsAbort())
      return status.AddLine(VM_LINE("instruction[%d]", index));
    // The instruction is decoded a second time only on the kError path, to read its abort level.
    const VmBytes bytes = VmParserMessageBytes(instruction);
    const VmParserFields fields = VmParserDecode(bytes.data, static_cast<size_t>(bytes.size));
    const Field& level = fields.slot[kInstructionAbortLevel];
    // Without an abort level, the kError ends this list and is returned to the caller.
    if (!level.valid())
      return status;
    const uint64_t value = VmParserScalar(level);
    if (value == kAbortProgram) {
      return VM_ABORT(
          "instruction[%d]: returned status = error and instruction's abort level = 'abort'",
          index);
    }
    // kStopList also returns the kError, which ends this list. kSkipInstruction and unknown values
    // fall through to the next instruction.
    if (value == kStopList)
      return status;
    // Any other level skips the failed instruction.
  }
  return VmStatus::Ok();
}

VmStatus VmParser::RunNested(const uint8_t* instruction, size_t size, int depth) {
  // The nested list is field 7 of the same instruction bytes, one level deeper.
  return RunInstructions(FieldScanner(instruction, size, kInstructionNested), depth + 1);
}

VmStatus VmParser::RunInstruction(const uint8_t* data, size_t size, int depth) {
  const VmParserFields fields = VmParserDecode(data, size);
  // Select is checked first. It runs the nested list itself at the end of its path, so its status
  // is returned directly.
  if (fields.slot[kInstructionSelect].valid()) {
    VmStatus status = Select(fields.slot[kInstructionSelect], data, size, depth);
    if (status.IsAbort())
      status.AddLine(VM_LINE("select"));
    return status;
  }
  VmStatus status;
  const char* name = nullptr;
  if (fields.slot[kInstructionRegLoad].valid()) {
    name = "reg_load";
    status = RegLoad(fields.slot[kInstructionRegLoad]);
  } else if (fields.slot[kInstructionDel].valid()) {
    name = "del";
    status = Del();
  } else if (fields.slot[kInstructionMerge].valid()) {
    name = "merge";
    const VmBytes op = VmParserMessageBytes(fields.slot[kInstructionMerge]);
    const VmParserFields merge = VmParserDecode(op.data, static_cast<size_t>(op.size));
    uint32_t flags = 0;
    if (VmParserScalar(merge.slot[kMergeKeepMessages]) != 0)
      flags |= RwProtoCursor::kKeepMessages;
    if (VmParserScalar(merge.slot[kMergeDeleteOnEmpty]) != 0)
      flags |= RwProtoCursor::kDeleteOnEmpty;
    // Merge and set are charged the whole source size. For example, with a 1000-byte patch each
    // one costs 1000 units.
    status = Charge(SourceSize());
    if (status.IsOk())
      status = executor_->Merge(&cursors_, flags);
  } else if (fields.slot[kInstructionSet].valid()) {
    name = "set";
    status = Charge(SourceSize());
    if (status.IsOk())
      status = executor_->Set(&cursors_);
  } else {
    // Reached by an instruction that carries none of the five ops, for example one with only a
    // nested list.
    return VM_ABORT("Unsupported instruction");
  }
  if (status.IsAbort())
    return status.AddLine(VM_LINE("%s", name));
  if (!status.IsOk())
    return status;
  // The nested list runs only after the op returned kOk.
  return RunNested(data, size, depth);
}

VmStatus VmParser::Select(const Field& op, const uint8_t* instruction, size_t size, int depth) {
  const VmBytes bytes = VmParserMessageBytes(op);
  const VmParserFields fields = VmParserDecode(bytes.data, static_cast<size_t>(bytes.size));
  // A missing cursor field defaults to 1.
  const auto cursor = static_cast<uint32_t>(
      fields.slot[kSelectCursor].valid() ? VmParserScalar(fields.slot[kSelectCursor]) : 1);
  const bool create = VmParserScalar(fields.slot[kSelectCreateIfNotExist]) != 0;
  if (cursor == VmCursors::kSrc && create)
    return VM_ABORT("incompatible params: src cursor (read only) + create_if_not_exist");

  // This snapshot lets the path walk move cursors_ freely. It is restored below whatever the
  // result.
  const VmCursors saved = cursors_;
  const RwProtoCursor* saved_dst_before = saved_dst_;
  // saved_dst_ points into this frame's copy. It is reset at the end, before the copy goes out of
  // scope, so Del never sees a stale pointer.
  saved_dst_ = &saved.dst;
  cursors_.selected = cursor;
  cursors_.create_if_not_exist = create;
  VmStatus status = WalkPath(FieldScanner(bytes.data, static_cast<size_t>(bytes.size), kSelectPath),
                             instruction, size, depth + 1);
  cursors_ = saved;
  saved_dst_ = saved_dst_before;
  return status;
}

VmStatus VmParser::WalkPath(FieldScanner path, const uint8_t* instruction, size_t size, int depth) {
  if (depth >= kMaxDepth)
    return VM_ABORT("Program nesting is deeper than %d levels", kMaxDepth);
  // An exhausted path means the target is reached, so the instruction's nested list runs there.
  const Field step = path.Next();
  if (!step.valid())
    return RunNested(instruction, size, depth);

  VmStatus status = Charge(kStepCost);
  if (!status.IsOk())
    return status;
  const VmPathComponent component = VmParserDecodeComponent(step);
  if (!component.has_field_id)
    return VM_ABORT("Invalid path. Expected path component with field_id.");
  status = VmParserCheckFieldId(component.field_id);
  if (!status.IsOk())
    return status;
  const auto field_id = static_cast<uint32_t>(component.field_id);
  // Each step on the source costs the source size, since entering a field searches its bytes.
  if (cursors_.selected == VmCursors::kSrc) {
    status = Charge(SourceSize());
    if (!status.IsOk())
      return status;
  }

  // With iterate, the rest of the path is walked once per element of the repeated field.
  if (component.iterate)
    return WalkIteration(field_id, path, instruction, size, depth);

  // The copy peeks at the next component as a qualifier. For example, the path [{field_id: 3},
  // {index: 2}, {field_id: 5}] enters element 2 of field 3, then field 5. If the peeked component
  // has neither an index nor a key, the copy is dropped and that component is walked as an
  // ordinary step.
  FieldScanner after_qualifier = path;
  const VmPathComponent qualifier = VmParserDecodeComponent(after_qualifier.Next());
  // A qualifier with both an index and a key field id is treated as an index.
  if (qualifier.has_index) {
    const auto index = static_cast<uint32_t>(qualifier.index);
    status = executor_->EnterIndexedRepeatedField(&cursors_, field_id, index);
    if (!status.IsOk()) {
      if (status.IsAbort())
        status.AddLine(VM_LINE("enter indexed repeated field"));
      return status;
    }
    status = WalkPath(after_qualifier, instruction, size, depth + 1);
    if (status.IsAbort())
      status.AddLine(VM_LINE("repeated field (id = %u, index = %u)", field_id, index));
    return status;
  }
  if (qualifier.has_key_field_id) {
    if (!qualifier.has_register)
      return VM_ABORT("enter mapped repeated field: expected field 'register_to_match'");
    status = VmParserCheckFieldId(qualifier.key_field_id);
    if (!status.IsOk())
      return status;
    // A failing register read is passed on as the status of this step.
    VmStatusOr<uint64_t> key =
        executor_->ReadRegister(static_cast<uint8_t>(qualifier.register_to_match));
    if (key.ok()) {
      // The whole 64-bit register is the key: element keys are 64-bit values, and a key cut to
      // 32 bits would land on another element.
      status = executor_->EnterMappedRepeatedField(
          &cursors_, field_id, static_cast<uint32_t>(qualifier.key_field_id), *key);
    } else {
      status = key.status();
    }
    if (!status.IsOk()) {
      if (status.IsAbort())
        status.AddLine(VM_LINE("enter mapped repeated field"));
      return status;
    }
    status = WalkPath(after_qualifier, instruction, size, depth + 1);
    if (status.IsAbort()) {
      status.AddLine(VM_LINE("mapped repeated field (id = %u, key = %llu)", field_id,
                             static_cast<unsigned long long>(*key)));
    }
    return status;
  }
  status = executor_->EnterField(&cursors_, field_id);
  if (!status.IsOk()) {
    if (status.IsAbort())
      status.AddLine(VM_LINE("enter field (id = %u)", field_id));
    return status;
  }
  // The walk continues from path, not after_qualifier, because the peeked component was not a
  // qualifier and must still be walked.
  return WalkPath(path, instruction, size, depth + 1);
}

VmStatus VmParser::WalkIteration(uint32_t field_id, const FieldScanner& rest,
                                 const uint8_t* instruction, size_t size, int depth) {
  if (cursors_.selected == VmCursors::kDst) {
    VmStatusOr<RwProtoCursor::RepeatedFieldIterator> it =
        executor_->IterateRepeatedField(&cursors_.dst, field_id);
    if (!it.ok()) {
      return it.status().AddLine(VM_LINE("iterate repeated field (id = %u)", field_id));
    }
    int index = 0;
    // WalkPath takes the scanner by value, so every element restarts the rest of the path from the
    // same position. The first element returning kError or kAbort ends the loop, and later
    // elements are not visited.
    for (; it->valid(); ++*it, ++index) {
      // After the loop, cursors_ stays on the last element. Select's restore puts it back.
      cursors_.dst = **it;
      VmStatus status = WalkPath(rest, instruction, size, depth + 1);
      if (!status.IsOk()) {
        if (status.IsAbort())
          status.AddLine(VM_LINE("repeated field (id = %u, index = %d)", field_id, index));
        return status;
      }
    }
    return VmStatus::Ok();
  }
  if (cursors_.selected == VmCursors::kSrc) {
    VmStatusOr<RoCursor::RepeatedFieldIterator> it =
        executor_->IterateRepeatedField(&cursors_.src, field_id);
    if (!it.ok()) {
      return it.status().AddLine(VM_LINE("iterate repeated field (id = %u)", field_id));
    }
    int index = 0;
    for (; it->valid(); ++*it, ++index) {
      cursors_.src = **it;
      VmStatus status = WalkPath(rest, instruction, size, depth + 1);
      if (!status.IsOk()) {
        if (status.IsAbort())
          status.AddLine(VM_LINE("repeated field (id = %u, index = %d)", field_id, index));
        return status;
      }
    }
    return VmStatus::Ok();
  }
  // Only the source and destination cursors can be iterated. Any other selected value aborts.
  VmStatus status = VM_ABORT(
      "Iteration over selected cursor (%u) is not supported. Should be either SRC or DST cursor.",
      cursors_.selected);
  return status.AddLine(VM_LINE("iterate repeated field (id = %u)", field_id));
}

VmStatus VmParser::RegLoad(const Field& op) {
  const VmBytes bytes = VmParserMessageBytes(op);
  const VmParserFields fields = VmParserDecode(bytes.data, static_cast<size_t>(bytes.size));
  // As in select, a missing cursor field defaults to 1.
  const uint64_t cursor =
      fields.slot[kRegLoadCursor].valid() ? VmParserScalar(fields.slot[kRegLoadCursor]) : 1;
  const uint32_t selected = cursors_.selected;
  // The selected cursor is switched only for WriteRegister and then restored, so reg_load leaves
  // the select state unchanged.
  cursors_.selected = static_cast<uint32_t>(cursor);
  VmStatus status = executor_->WriteRegister(
      &cursors_, static_cast<uint8_t>(VmParserScalar(fields.slot[kRegLoadRegisterId])));
  cursors_.selected = selected;
  return status;
}

VmStatus VmParser::Del() {
  VmStatusOr<bool> is_root = cursors_.dst.IsRoot();
  if (!is_root.ok())
    return is_root.status();
  // The delete aborts when the destination is the non-root node whose cursor the enclosing select
  // saved. Outside any select, saved_dst_ is null and nothing is checked.
  if (saved_dst_ && saved_dst_->node() == cursors_.dst.node() && !*is_root)
    return VM_ABORT("del would invalidate a cursor saved by an enclosing select");
  return executor_->Delete(&cursors_.dst);
}

}  // namespace lumetra
