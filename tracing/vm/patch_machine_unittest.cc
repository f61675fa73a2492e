/*
 * Unit tests for PatchMachine. Each test builds a program with the patch-program builder, applies
 * hand-encoded protobuf patches and checks the serialized state, decoded by protoc --decode_raw so
 * that expectations read as text. The tests cover keyed merges, iteration, abort levels, cursor
 * restoration after a select, registers that persist across patches, deletes, malformed programs
 * with their stack traces, read-only copies and memory limits. They also cover the machine behind
 * the PatchVm interface and inside a version-2 trace buffer. Each test constructs fresh machines,
 * so no state carries from one test to another.
 */
#include "tracing/vm/patch_machine.h"

#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "testing/native_protoc.h"
#include "tracing/encoding/scattered_heap_buffer.h"
#include "tracing/service/test/chunk_builder.h"
#include "tracing/service/trace_buffer_v2.h"
#include "tracing/vm/test/patch_program_builder.h"

namespace lumetra {
namespace vm_test {
namespace {

// At 16 MiB, only the tests that pass their own small limit run out of memory.
constexpr uint64_t kMachineLimit = 16u << 20;

// A decoding failure is reported together with protoc's output, and whatever text was produced is
// returned.
std::string MachineStateText(const std::string& bytes) {
  std::string text;
  EXPECT_TRUE(::testing_support::RunProtoc("--decode_raw", bytes, &text)) << text;
  return text;
}

// Only the first stack-trace line carries the reason; later lines name the layers the abort passed
// through. An empty trace, which a read-only copy returns, never matches.
bool MachineFirstLineHas(const VmStatus& status, const std::string& text) {
  return !status.stack_trace().empty() && status.stack_trace()[0].find(text) != std::string::npos;
}

VmStatus ApplyPatchBytes(PatchMachine* machine, const std::string& patch) {
  return machine->ApplyPatch(Data(patch), patch.size());
}

// Copies field 1 of the patch into field 5 of the state.
PatchInstruction CopyField1To5() {
  // The trailing true lets the select create destination field 5 when it is missing, and the set
  // then copies the selected source field into it.
  return SelectOf(kSrc, {Step(1)}, {SelectOf(kDst, {Step(5)}, {SetOp()}, true)});
}

TEST(PatchMachineTest, ProgramWithoutInstructionsChangesNothing) {
  const std::string program = ProgramOf({});
  const std::string state = VarIntField(1, 3);
  PatchMachine machine(Data(program), program.size(), kMachineLimit, Data(state), state.size());
  // With an empty program the patch is accepted, and the initial state bytes come back unchanged.
  EXPECT_TRUE(ApplyPatchBytes(&machine, VarIntField(1, 4)).IsOk());
  EXPECT_EQ(state, machine.SerializeState());
}

// The typical program: a state entry per key (field 1 of each packet), each the merge of the
// packets that carried that key.
TEST(PatchMachineTest, KeyedMergeKeepsOneEntryPerKey) {
  // The first select loads the patch's field 1 into register 0. The second enters the
  // destination's repeated field 2 at the element whose field 1 equals register 0, creating it if
  // absent, and merges the whole patch into that element.
  const std::string program =
      ProgramOf({SelectOf(kSrc, {Step(1)}, {RegLoadOp(kSrc, 0)}),
                 SelectOf(kDst, {Step(2), KeyQualifier(1, 0)}, {MergeOp()}, true)});
  PatchMachine machine(Data(program), program.size(), kMachineLimit);
  ASSERT_TRUE(ApplyPatchBytes(&machine, VarIntField(1, 7) + BytesField(3, "a")).IsOk());
  ASSERT_TRUE(ApplyPatchBytes(&machine, VarIntField(1, 8) + BytesField(3, "b")).IsOk());
  // This second patch with key 7 merges into the existing entry: field 3 becomes "c" and field 4
  // is added, so key 7 still has one entry.
  ASSERT_TRUE(
      ApplyPatchBytes(&machine, VarIntField(1, 7) + BytesField(3, "c") + VarIntField(4, 1)).IsOk());
  EXPECT_EQ("2 {\n  1: 7\n  3: \"c\"\n  4: 1\n}\n2 {\n  1: 8\n  3: \"b\"\n}\n",
            MachineStateText(machine.SerializeState()));
}

// Keys are whole 64-bit register values: 2^32 + 1 and 1 are two entries, not one.
TEST(PatchMachineTest, MappedStepUsesTheWhole64BitKey) {
  const std::string program =
      ProgramOf({SelectOf(kSrc, {Step(1)}, {RegLoadOp(kSrc, 0)}),
                 SelectOf(kDst, {Step(2), KeyQualifier(1, 0)}, {MergeOp()}, true)});
  PatchMachine machine(Data(program), program.size(), kMachineLimit);
  ASSERT_TRUE(ApplyPatchBytes(&machine, VarIntField(1, 4294967297u) + VarIntField(3, 1)).IsOk());
  ASSERT_TRUE(ApplyPatchBytes(&machine, VarIntField(1, 1) + VarIntField(3, 2)).IsOk());
  // The entry for key 1 is serialized first although it arrived second, so entries come out in key
  // order.
  EXPECT_EQ("2 {\n  1: 1\n  3: 2\n}\n2 {\n  1: 4294967297\n  3: 1\n}\n",
            MachineStateText(machine.SerializeState()));
}

TEST(PatchMachineTest, IterationOverSourceElements) {
  // Iterate(2) runs the nested instructions once per element of source field 2, and within each
  // element its field 1 picks the destination entry in field 4.
  const std::string program =
      ProgramOf({SelectOf(kSrc, {Iterate(2)},
                          {SelectOf(kSrc, {Step(1)}, {RegLoadOp(kSrc, 0)}),
                           SelectOf(kDst, {Step(4), KeyQualifier(1, 0)}, {MergeOp()}, true)})});
  PatchMachine machine(Data(program), program.size(), kMachineLimit);
  // Two of the three elements share key 5, so their fields merge into one entry, leaving entries
  // for keys 5 and 6.
  const std::string patch = BytesField(2, VarIntField(1, 5) + BytesField(2, "x")) +
                            BytesField(2, VarIntField(1, 6)) +
                            BytesField(2, VarIntField(1, 5) + VarIntField(3, 1));
  ASSERT_TRUE(ApplyPatchBytes(&machine, patch).IsOk());
  EXPECT_EQ("4 {\n  1: 5\n  2: \"x\"\n  3: 1\n}\n4 {\n  1: 6\n}\n",
            MachineStateText(machine.SerializeState()));
}

TEST(PatchMachineTest, IterationOverMissingDestinationFieldRunsNothing) {
  // The state has no field 4, so the iteration finds zero elements and the delete never runs.
  const std::string program = ProgramOf({SelectOf(kDst, {Iterate(4)}, {DelOp()})});
  const std::string state = VarIntField(1, 3);
  PatchMachine machine(Data(program), program.size(), kMachineLimit, Data(state), state.size());
  EXPECT_TRUE(ApplyPatchBytes(&machine, std::string()).IsOk());
  EXPECT_EQ(state, machine.SerializeState());
}

// A missing source field is kError; the instruction's abort level decides what follows.
TEST(PatchMachineTest, AbortLevelsJudgeAnError) {
  struct Case {
    std::optional<int> level;
    VmStatus::Code code;
    bool next_ran;
  };
  // An unset level and level 2 pass the error on and stop the program. Levels 1 and 7 swallow the
  // error, so the copy runs. Level 3 turns the error into an abort.
  const Case cases[] = {
      {std::nullopt, VmStatus::kError, false},
      {1, VmStatus::kOk, true},
      {2, VmStatus::kError, false},
      {3, VmStatus::kAbort, false},
      {7, VmStatus::kOk, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level ? *c.level : -1);
    PatchInstruction missing = SelectOf(kSrc, {Step(9)}, {});
    if (c.level)
      missing = WithAbortLevel(missing, *c.level);
    const std::string program = ProgramOf({missing, CopyField1To5()});
    PatchMachine machine(Data(program), program.size(), kMachineLimit);
    const VmStatus status = ApplyPatchBytes(&machine, VarIntField(1, 42));
    EXPECT_EQ(c.code, status.code());
    // Field 5 appears only when the second instruction ran and copied 42.
    EXPECT_EQ(c.next_ran ? "5: 42\n" : "", MachineStateText(machine.SerializeState()));
    if (c.code == VmStatus::kAbort) {
      ASSERT_EQ(1u, status.stack_trace().size());
      EXPECT_TRUE(MachineFirstLineHas(
          status,
          "instruction[0]: returned status = error and instruction's abort level = 'abort'"));
      // An abort produced by the abort level reports a single line, placed in vm_parser.cc.
      EXPECT_EQ(0u, status.stack_trace()[0].find("vm_parser.cc:"));
    }
  }
}

TEST(PatchMachineTest, NestedErrorIsJudgedByTheEnclosingInstruction) {
  // The inner select fails; the outer select has an empty path, so its only role is to decide what
  // happens to that error.
  const PatchInstruction failing_inside = SelectOf(kSrc, {}, {SelectOf(kSrc, {Step(9)}, {})});
  {
    const std::string program = ProgramOf({failing_inside, CopyField1To5()});
    PatchMachine machine(Data(program), program.size(), kMachineLimit);
    // Without an abort level the outer instruction passes the inner error up, and the copy never
    // runs.
    EXPECT_TRUE(ApplyPatchBytes(&machine, VarIntField(1, 42)).IsError());
  }
  {
    const std::string program = ProgramOf({WithAbortLevel(failing_inside, 1), CopyField1To5()});
    PatchMachine machine(Data(program), program.size(), kMachineLimit);
    EXPECT_TRUE(ApplyPatchBytes(&machine, VarIntField(1, 42)).IsOk());
    EXPECT_EQ("5: 42\n", MachineStateText(machine.SerializeState()));
  }
}

// After a select, whatever its outcome, the next instruction sees the cursors as they were:
// the merge lands at the root, not in field 3.
TEST(PatchMachineTest, SelectRestoresTheCursors) {
  for (bool fail_inside : {false, true}) {
    SCOPED_TRACE(fail_inside);
    std::vector<PatchInstruction> inner;
    if (fail_inside)
      inner.push_back(SelectOf(kSrc, {Step(9)}, {}));
    // The first select enters destination field 3 and, when fail_inside is set, fails there with
    // abort level 1 tolerating the failure. The merge that follows must still act at the root.
    const std::string program =
        ProgramOf({WithAbortLevel(SelectOf(kDst, {Step(3)}, inner, true), 1),
                   // An empty path runs the nested instructions where the cursors are.
                   SelectOf(kSrc, {}, {MergeOp()})});
    PatchMachine machine(Data(program), program.size(), kMachineLimit);
    EXPECT_TRUE(ApplyPatchBytes(&machine, VarIntField(1, 42)).IsOk());
    // The state is only 1: 42 at the root, so the merge copied the patch there and not into field
    // 3.
    EXPECT_EQ("1: 42\n", MachineStateText(machine.SerializeState()));
  }
}

TEST(PatchMachineTest, RegistersKeepTheirValuesAcrossPatches) {
  // The load has abort level 1, so a patch without field 1 skips it instead of failing, and the
  // register is left as it was.
  const std::string program =
      ProgramOf({WithAbortLevel(SelectOf(kSrc, {Step(1)}, {RegLoadOp(kSrc, 257)}), 1),
                 SelectOf(kDst, {Step(2), KeyQualifier(1, 1)}, {MergeOp()}, true)});
  PatchMachine machine(Data(program), program.size(), kMachineLimit);
  ASSERT_TRUE(ApplyPatchBytes(&machine, VarIntField(1, 9)).IsOk());
  // No field 1 here: register 1 still holds 9 from the first patch.
  ASSERT_TRUE(ApplyPatchBytes(&machine, VarIntField(3, 1)).IsOk());
  EXPECT_EQ("2 {\n  1: 9\n  3: 1\n}\n", MachineStateText(machine.SerializeState()));
}

TEST(PatchMachineTest, DelRemovesTheDestinationButNotWhereAnEnclosingSelectStarted) {
  // The state holds fields 1 and 2; deleting field 1 leaves only 2: 4.
  const std::string state = VarIntField(1, 3) + VarIntField(2, 4);
  {
    const std::string program = ProgramOf({SelectOf(kDst, {Step(1)}, {DelOp()})});
    PatchMachine machine(Data(program), program.size(), kMachineLimit, Data(state), state.size());
    EXPECT_TRUE(ApplyPatchBytes(&machine, std::string()).IsOk());
    EXPECT_EQ("2: 4\n", MachineStateText(machine.SerializeState()));
  }
  {
    // The delete runs from a nested select with an empty path, so it would remove the destination
    // that the enclosing select entered and saved; the machine refuses it.
    const std::string program =
        ProgramOf({SelectOf(kDst, {Step(1)}, {SelectOf(kSrc, {}, {DelOp()})})});
    PatchMachine machine(Data(program), program.size(), kMachineLimit, Data(state), state.size());
    const VmStatus status = ApplyPatchBytes(&machine, std::string());
    EXPECT_TRUE(
        MachineFirstLineHas(status, "del would invalidate a cursor saved by an enclosing select"));
    // The refused delete leaves both fields in place.
    EXPECT_EQ("1: 3\n2: 4\n", MachineStateText(machine.SerializeState()));
  }
}

// Malformed programs end in kAbort with the reason as the first stack-trace line and the
// layers it passed through after it.
TEST(PatchMachineTest, MalformedProgramsAbortWithTheirReason) {
  // These are two malformed steps used in the table below: one has only an index, and one has a
  // key field but no register to match.
  PathStep no_field_id;
  no_field_id.set_index(0);
  PathStep key_without_register;
  key_without_register.set_key_field_id(1);
  struct Case {
    PatchInstruction instruction;
    const char* first_line;
  };
  const Case cases[] = {
      {PatchInstruction(), "Unsupported instruction"},
      {SelectOf(kSrc, {Step(1)}, {}, true),
       "incompatible params: src cursor (read only) + create_if_not_exist"},
      {SelectOf(kSrc, {no_field_id}, {}), "Invalid path. Expected path component with field_id."},
      {SelectOf(kDst, {Step(2), key_without_register}, {}, true),
       "enter mapped repeated field: expected field 'register_to_match'"},
      {SelectOf(3, {Iterate(1)}, {}),
       "Iteration over selected cursor (3) is not supported. Should be either SRC or DST cursor."},
      {SelectOf(kDst, {Step(1)}, {RegLoadOp(kSrc, 32)}, true),
       "Register (id = 32) is out of bounds"},
      {SelectOf(kDst, {Step(2), KeyQualifier(1, 5)}, {}, true),
       "Register (id = 5) is not initialized)"},
      {SelectOf(kSrc, {},
                {SelectOf(kSrc, {Step(1)}, {RegLoadOp(kSrc, 0)}),
                 SelectOf(kSrc, {Step(1), KeyQualifier(1, 0)}, {})}),
       "Mapped repeated fields are currently supported only in RwProto"},
      // Field ids must be protobuf field numbers: 2^29 could not be written back.
      {SelectOf(kDst, {Step(1u << 29)}, {SetOp()}, true), "Field id 536870912 is out of range"},
      {SelectOf(kDst, {Step(0)}, {SetOp()}, true), "Field id 0 is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_line);
    const std::string program = ProgramOf({c.instruction});
    PatchMachine machine(Data(program), program.size(), kMachineLimit);
    const VmStatus status = ApplyPatchBytes(&machine, VarIntField(1, 1));
    ASSERT_TRUE(status.IsAbort());
    EXPECT_TRUE(MachineFirstLineHas(status, c.first_line)) << status.stack_trace()[0];
    // The last trace line names the top-level instruction the abort passed through.
    EXPECT_NE(std::string::npos, status.stack_trace().back().find("instruction[0]"));
    // Each case aborts before anything is written, so the fresh state stays empty.
    EXPECT_EQ("", machine.SerializeState());
  }
  // The largest field number is accepted.
  const std::string program = ProgramOf({SelectOf(kDst, {Step((1u << 29) - 1)}, {}, true)});
  // 2^29 - 1 = 536870911 is the largest field number, and selecting it with creation succeeds.
  PatchMachine machine(Data(program), program.size(), kMachineLimit);
  EXPECT_TRUE(ApplyPatchBytes(&machine, std::string()).IsOk());
}

TEST(PatchMachineTest, AbortCarriesOneLinePerLayer) {
  // The first instruction succeeds. The second enters field 1 and aborts in its register load, so
  // the trace ends with reg_load, instruction[0] (its place in the select's nested list), select,
  // then instruction[1].
  const std::string program =
      ProgramOf({CopyField1To5(), SelectOf(kDst, {Step(1)}, {RegLoadOp(kSrc, 40)}, true)});
  PatchMachine machine(Data(program), program.size(), kMachineLimit);
  const VmStatus status = ApplyPatchBytes(&machine, VarIntField(1, 1));
  const std::vector<std::string>& lines = status.stack_trace();
  // The trace has at least the reason line plus four layers, and other lines may sit between them.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(0u, lines[0].find("vm_executor.cc:"));
  EXPECT_NE(std::string::npos, lines[0].find("Register (id = 40) is out of bounds"));
  EXPECT_NE(std::string::npos, lines[lines.size() - 4].find(" reg_load"));
  EXPECT_NE(std::string::npos, lines[lines.size() - 3].find(" instruction[0]"));
  EXPECT_NE(std::string::npos, lines[lines.size() - 2].find(" select"));
  EXPECT_NE(std::string::npos, lines[lines.size() - 1].find(" instruction[1]"));
}

TEST(PatchMachineTest, ReadOnlyCopyKeepsTheStateOfItsMoment) {
  const std::string program = ProgramOf({CopyField1To5()});
  PatchMachine machine(Data(program), program.size(), kMachineLimit);
  ASSERT_TRUE(ApplyPatchBytes(&machine, VarIntField(1, 42)).IsOk());
  std::unique_ptr<PatchMachine> copy = machine.CloneForReading();
  // This patch comes after the copy was made, so it changes only the live machine.
  ASSERT_TRUE(ApplyPatchBytes(&machine, VarIntField(1, 43)).IsOk());

  const VmStatus status = ApplyPatchBytes(copy.get(), VarIntField(1, 44));
  EXPECT_TRUE(status.IsAbort());
  EXPECT_TRUE(status.stack_trace().empty());
  EXPECT_EQ(VarIntField(5, 42), copy->SerializeState());
  EXPECT_EQ(VarIntField(5, 43), machine.SerializeState());
  // Read-only usage counts the stored serialized bytes: the program plus the two bytes of 5: 42
  // (one tag byte and one value byte).
  EXPECT_EQ(program.size() + VarIntField(5, 42).size(), copy->MemoryUsageBytes());
  EXPECT_EQ(program, copy->program());
  // Live usage: the program plus the allocator's nodes (the root's field entry and value).
  EXPECT_EQ(program.size() + 2 * VmAllocator::kNodeSize, machine.MemoryUsageBytes());
}

TEST(PatchMachineTest, InitialStateBeyondTheLimitLeavesTheStateEmpty) {
  const std::string program = ProgramOf({});
  // 100 payload bytes plus one tag byte and one length byte make 102 bytes, above the 64-byte
  // limit.
  const std::string state = BytesField(1, std::string(100, 'x'));
  PatchMachine machine(Data(program), program.size(), 64, Data(state), state.size());
  EXPECT_EQ("", machine.SerializeState());
  // The rejected state leaves no allocator use behind, so usage is the program alone.
  EXPECT_EQ(program.size(), machine.MemoryUsageBytes());
}

TEST(PatchMachineTest, MemoryLimitAbortsThePatch) {
  const std::string program = ProgramOf({CopyField1To5()});
  // 64 bytes cannot hold what setting field 5 allocates, so the patch aborts instead of writing.
  PatchMachine machine(Data(program), program.size(), 64);
  const VmStatus status = ApplyPatchBytes(&machine, VarIntField(1, 42));
  EXPECT_TRUE(status.IsAbort());
  EXPECT_TRUE(MachineFirstLineHas(status, "Failed to allocate node"));
  // Even after the failed allocation, usage stays within the program plus the limit.
  EXPECT_LE(machine.MemoryUsageBytes(), program.size() + 64);
}

// The machine through the interface the version-2 buffer drives.
TEST(PatchMachineTest, FactoryMakesLiveMachines) {
  const std::string program = ProgramOf({CopyField1To5()});
  // The factory returns a callable, and each call makes a live PatchMachine behind the PatchVm
  // interface.
  std::unique_ptr<PatchVm> vm = PatchMachineFactory()(Data(program), program.size(), kMachineLimit);
  ASSERT_TRUE(vm);
  const std::string patch = VarIntField(1, 42);
  // Apply copies the VmStatus code unchanged, so a successful run compares equal to kHandled, an
  // error to VmStatus::kError and a read-only refusal to kAborted.
  EXPECT_EQ(PatchVm::kHandled, vm->Apply(Data(patch), patch.size()).code);
  const std::string other = VarIntField(2, 1);
  // This patch has no field 1, so the select, which has no abort level, fails and the failure
  // surfaces as kError.
  EXPECT_EQ(VmStatus::kError, vm->Apply(Data(other), other.size()).code);
  std::unique_ptr<PatchVm> copy = vm->Clone();
  PatchVm::ApplyResult refused = copy->Apply(Data(patch), patch.size());
  EXPECT_EQ(PatchVm::kAborted, refused.code);
  EXPECT_TRUE(refused.stack_trace.empty());
  // The clone counts its stored bytes: the program plus the two bytes of 5: 42.
  EXPECT_EQ(program.size() + VarIntField(5, 42).size(), copy->MemoryUsage());

  // The state the read-out writes: the live one, and the clone's of its moment.
  const std::string later = VarIntField(1, 43);
  EXPECT_EQ(PatchVm::kHandled, vm->Apply(Data(later), later.size()).code);
  for (const auto& [machine, expected] : {std::make_pair(vm.get(), VarIntField(5, 43)),
                                          std::make_pair(copy.get(), VarIntField(5, 42))}) {
    HeapBufferedProtoMessage message(4096, 4096);
    message->AppendVarInt(1, 7);  // the entry's other fields stay as they are
    machine->WriteVmState(message.get());
    // The expected bytes are the preexisting field followed by the state: 43 for the live machine
    // and 42 for the copy made earlier.
    EXPECT_EQ(VarIntField(1, 7) + expected, message.SerializeAsString());
  }
}

// A version-2 buffer with the machine factory folds the packets it overwrites into the
// program's state, which then counts in the buffer's memory footprint.
TEST(PatchMachineTest, VersionTwoBufferFoldsOverwrittenPacketsIntoTheState) {
  // The buffer is 4096 bytes in overwrite mode, and its patch machines come from
  // PatchMachineFactory.
  std::unique_ptr<TraceBufferV2> buffer =
      TraceBufferV2::Create(4096, TraceBuffer::kOverwrite, PatchMachineFactory());
  ASSERT_TRUE(buffer);
  const std::string program = ProgramOf({CopyField1To5()});
  buffer->AddPatchProgram("prog", std::vector<uint8_t>(program.begin(), program.end()), 64, 1);
  ASSERT_EQ(1u, buffer->patch_program_count());
  // Adding the program adds its bytes to the footprint at once, before any state exists.
  EXPECT_EQ(4096u + program.size(), buffer->MemoryFootprint());

  // Writes one chunk holding a single packet for the given producer and chunk id; the other
  // arguments stay fixed.
  auto copy = [&](uint16_t producer, uint32_t chunk_id, const std::string& packet) {
    const std::vector<uint8_t> payload = ::lumetra::testing::Payload({packet});
    buffer->CopyChunk(producer, ClientIdentity{1000, 42, 0}, 1, chunk_id, 1, 0, true,
                      payload.data(), payload.size());
  };
  // Producer 1's packet carries field 1 = 42, the field the program copies.
  copy(1, 0, VarIntField(1, 42));
  // These chunks from producer 5 fill the buffer until producer 1's chunk is overwritten, which
  // folds its packet into the state.
  for (uint32_t id = 0; id < 32; ++id)
    copy(5, id, std::string(100, 'x'));
  // The state holds field 5: one entry node and one value node.
  EXPECT_EQ(4096u + program.size() + 2 * VmAllocator::kNodeSize, buffer->MemoryFootprint());
}

}  // namespace
}  // namespace vm_test
}  // namespace lumetra
