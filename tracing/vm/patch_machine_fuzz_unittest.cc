// Hostile programs and patches: random programs built from the program schema (random ids,
// cursors, qualifiers, abort levels, nesting) and then mutated byte by byte, applied to random
// patches under random memory limits. The machine must answer every patch with a status, stay
// within its limit and keep a state that serializes; a hang fails the test by its time-out.
// The seed is fixed so that a failure reproduces.

#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "tracing/vm/patch_machine.h"
#include "tracing/vm/test/patch_program_builder.h"

namespace lumetra {
namespace vm_test {
namespace {

class HostileInputs {
 public:
  explicit HostileInputs(uint32_t seed) : rng_(seed) {}

  // Takes a 32-bit Mersenne Twister output modulo n, so n must be nonzero; Below(5), for example,
  // yields 0 to 4.
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
  bool OneIn(uint32_t n) { return Below(n) == 0; }

  // Most ids are small, 1 to 5, so that programs and patches hit the same fields. One time in
  // fifty the id is either 2^29 plus 0 to 7, or 0, both outside the protobuf field-number range.
  uint32_t FieldId() {
    if (OneIn(50))
      return OneIn(2) ? (1u << 29) + Below(8) : 0;
    return 1 + Below(5);
  }

  // About one step in twenty has no field id. The other flags are drawn independently, so a single
  // step can combine iteration, index, key and register matching. Register 40 lies past the
  // register range.
  PathStep Component() {
    PathStep step;
    if (!OneIn(20))
      step.set_field_id(FieldId());
    if (OneIn(4))
      step.set_iterate(true);
    if (OneIn(6))
      step.set_index(Below(4));
    if (OneIn(6))
      step.set_key_field_id(FieldId());
    if (OneIn(5))
      step.set_register_to_match(OneIn(10) ? 40 : Below(4));
    return step;
  }

  PatchInstruction Instruction(int depth) {
    PatchInstruction instruction;
    // Below(7) weights the choice: 0 to 2 (three chances in seven) make a select, 3 a register
    // load, 4 a merge and 5 a set. A 6 makes a delete one time in three, otherwise an instruction
    // with no operation.
    switch (Below(7)) {
      case 0:
      case 1:
      case 2: {
        SelectArgs* select = instruction.mutable_select();
        // The cursor is left unset one time in five. Otherwise it is usually 1 or 2, but one time
        // in ten it is any value from 0 to 4, including ones outside 1 and 2.
        if (!OneIn(5))
          select->set_cursor(OneIn(10) ? static_cast<int>(Below(5))
                                       : 1 + static_cast<int>(Below(2)));
        const uint32_t steps = Below(4);
        for (uint32_t i = 0; i < steps; ++i)
          *select->add_path() = Component();
        if (OneIn(2))
          select->set_create_if_not_exist(true);
        break;
      }
      case 3: {
        RegisterLoad* load = instruction.mutable_reg_load();
        load->set_cursor(1 + static_cast<int>(Below(2)));
        // Registers are normally 0 to 3. One time in ten the register is 32 to 331, past the
        // register range.
        load->set_register(OneIn(10) ? 32 + Below(300) : Below(4));
        break;
      }
      case 4: {
        MergeArgs* merge = instruction.mutable_merge();
        merge->set_mode_bit_1(OneIn(2));
        merge->set_mode_bit_2(OneIn(2));
        break;
      }
      case 5:
        instruction.mutable_set();
        break;
      default:
        if (OneIn(3))
          instruction.mutable_del();
        break;  // otherwise an instruction without operation
    }
    // Half the instructions carry an abort level from 0 to 4, so errors are sometimes tolerated
    // and sometimes escalated.
    if (OneIn(2))
      instruction.set_abort_level(static_cast<int>(Below(5)));
    // Depth is capped at 5 and each node has at most 2 nested instructions, so one top-level tree
    // holds at most 1+2+4+8+16+32 = 63 instructions before mutation.
    if (depth < 5) {
      const uint32_t nested = Below(3);
      for (uint32_t i = 0; i < nested; ++i)
        *instruction.add_nested() = Instruction(depth + 1);
    }
    return instruction;
  }

  std::string Program() {
    std::vector<PatchInstruction> instructions;
    // Each program has 1 to 4 top-level instructions. After ProgramOf serializes them, Mutate may
    // damage the bytes so that they no longer parse as a valid program.
    const uint32_t count = 1 + Below(4);
    for (uint32_t i = 0; i < count; ++i)
      instructions.push_back(Instruction(0));
    std::string program = ProgramOf(instructions);
    Mutate(&program);
    return program;
  }

  // Builds up to 5 fields with ids 1 to 5, mixing varints, fixed32 values and nested messages.
  // Nesting stops at depth 3, where a leaf is the bytes "ab". One varint in four is 2^32 plus 0 to
  // 2, which exercises full 64-bit keys.
  std::string Message(int depth) {
    std::string message;
    const uint32_t fields = Below(6);
    for (uint32_t i = 0; i < fields; ++i) {
      const uint32_t id = 1 + Below(5);
      switch (Below(4)) {
        case 0:
          message += VarIntField(id, OneIn(4) ? (uint64_t{1} << 32) + Below(3) : Below(5));
          break;
        case 1:
          message += Fixed32Field(id, Below(1000));
          break;
        default:
          message += BytesField(id, depth < 3 ? Message(depth + 1) : std::string("ab"));
          break;
      }
    }
    return message;
  }

  std::string Patch() {
    std::string patch = Message(0);
    Mutate(&patch);
    return patch;
  }

  // Empty input and one input in three are left alone. The rest get 1 to 4 edits: overwrite a
  // byte, truncate, insert a byte or flip one bit.
  void Mutate(std::string* bytes) {
    if (bytes->empty() || OneIn(3))
      return;
    const uint32_t edits = 1 + Below(4);
    for (uint32_t i = 0; i < edits && !bytes->empty(); ++i) {
      // at is below the current size, so indexing stays in range. The loop stops once the string
      // is empty, which keeps Below(0) from being called after a truncation at position 0.
      const size_t at = Below(static_cast<uint32_t>(bytes->size()));
      switch (Below(4)) {
        case 0:
          (*bytes)[at] = static_cast<char>(rng_());
          break;
        case 1:
          bytes->resize(at);
          break;
        case 2:
          bytes->insert(at, 1, static_cast<char>(rng_()));
          break;
        default:
          (*bytes)[at] ^= static_cast<char>(1u << Below(8));
          break;
      }
    }
  }

  uint64_t Limit() {
    // A zero or tiny limit makes allocation fail early, while 1 MiB lets most states grow.
    static const uint64_t kLimits[] = {0, 64, 200, 1024, 16384, 1u << 20};
    return kLimits[Below(6)];
  }

 private:
  std::mt19937 rng_;
};

TEST(PatchMachineFuzzTest, HostileProgramsAndPatchesStayWithinBounds) {
  // The fixed seed makes all 3000 generated cases identical on every run.
  HostileInputs inputs(35);
  int outcomes[3] = {0, 0, 0};
  for (int program_number = 0; program_number < 3000; ++program_number) {
    const std::string program = inputs.Program();
    const uint64_t limit = inputs.Limit();
    // A third of the machines start from a generated state; the rest pass null and start empty.
    const std::string initial = inputs.OneIn(3) ? inputs.Message(0) : std::string();
    PatchMachine machine(Data(program), program.size(), limit,
                         initial.empty() ? nullptr : Data(initial), initial.size());
    for (int patch_number = 0; patch_number < 4; ++patch_number) {
      const std::string patch = inputs.Patch();
      const VmStatus status = machine.ApplyPatch(Data(patch), patch.size());
      // Status codes index outcomes on the next line, so any code past kAbort must stop the test
      // first.
      ASSERT_LE(status.code(), VmStatus::kAbort) << program_number;
      ++outcomes[status.code()];
      // The limit covers state only. The program's bytes are added because MemoryUsageBytes counts
      // them.
      ASSERT_LE(machine.MemoryUsageBytes(), program.size() + limit) << program_number;
    }
    const std::string state = machine.SerializeState();
    std::unique_ptr<PatchMachine> copy = machine.CloneForReading();
    // Whatever patches ran, the read-only copy must reproduce exactly the bytes the live tree
    // serializes.
    ASSERT_EQ(state, copy->SerializeState()) << program_number;
  }
  // The generator reaches every outcome.
  EXPECT_GT(outcomes[VmStatus::kOk], 0);
  EXPECT_GT(outcomes[VmStatus::kError], 0);
  EXPECT_GT(outcomes[VmStatus::kAbort], 0);
}

// Nesting that would exhaust the stack is refused: instruction lists nested far deeper than
// any program needs, and paths of twenty thousand steps.
TEST(PatchMachineFuzzTest, DeepNestingAbortsInsteadOfExhaustingTheStack) {
  // Each round wraps the previous instruction in field 7 of a new instruction that also carries an
  // empty select, giving 1001 nested levels.
  std::string instruction = BytesField(1, std::string());  // select with an empty path
  for (int i = 0; i < 1000; ++i)
    instruction = BytesField(1, std::string()) + BytesField(7, instruction);
  const std::string deep = BytesField(2, instruction);
  std::string path;
  // Builds twenty thousand path steps, each a message with field 1 set to 1.
  for (int i = 0; i < 20000; ++i)
    path += BytesField(2, VarIntField(1, 1));
  const std::string long_path =
      BytesField(2, BytesField(1, VarIntField(1, 2) + path + VarIntField(3, 1)));
  for (const std::string& program : {deep, long_path}) {
    PatchMachine machine(Data(program), program.size(), 1u << 20);
    // A null, zero-length patch is enough because both programs are refused for their nesting.
    const VmStatus status = machine.ApplyPatch(nullptr, 0);
    ASSERT_TRUE(status.IsAbort());
    EXPECT_NE(std::string::npos, status.stack_trace()[0].find("Program nesting is deeper than"));
  }
}

// Iterations nested in iterations multiply: 100 source elements of 100 elements each against a
// state of the same shape, four levels deep, is 10^8 steps. The run stops at its work limit.
TEST(PatchMachineFuzzTest, MultiplyingIterationsStopAtTheWorkLimit) {
  std::string inner;
  for (int i = 0; i < 100; ++i)
    inner += BytesField(1, std::string());
  std::string shape;
  for (int i = 0; i < 100; ++i)
    shape += BytesField(1, inner);
  // The levels are built inside out and alternate between source and destination iterations; each
  // level multiplies the step count by the 100 elements it iterates.
  const PatchInstruction level4 = SelectOf(kDst, {Iterate(1)}, {});
  const PatchInstruction level3 = SelectOf(kSrc, {Iterate(1)}, {level4});
  const PatchInstruction level2 = SelectOf(kDst, {Iterate(1)}, {level3});
  const std::string program = ProgramOf({SelectOf(kSrc, {Iterate(1)}, {level2})});
  // The initial state has the same 100 by 100 shape as the patch, so the destination levels also
  // find 100 elements each, giving 100^4 = 10^8 steps if the run went to the end. The 64 MiB limit
  // keeps memory from being what stops it.
  PatchMachine machine(Data(program), program.size(), 64u << 20, Data(shape), shape.size());
  const VmStatus status = machine.ApplyPatch(Data(shape), shape.size());
  ASSERT_TRUE(status.IsAbort());
  EXPECT_NE(std::string::npos, status.stack_trace()[0].find("work limit"));
}

}  // namespace
}  // namespace vm_test
}  // namespace lumetra
