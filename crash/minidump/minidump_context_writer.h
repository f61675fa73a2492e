// MinidumpContextWriter: the register record a thread or the exception points to, in the
// layout minidump readers expect for the context's architecture: the x86 CONTEXT (716
// bytes) or the AMD64 CONTEXT (1232 bytes, 16-byte aligned, followed by an extended-state
// area when the user CET state is present). Contexts of other architectures get no writer
// ("unknown context architecture"): the live snapshot produces only these two.

#ifndef CRASH_MINIDUMP_MINIDUMP_CONTEXT_WRITER_H_
#define CRASH_MINIDUMP_MINIDUMP_CONTEXT_WRITER_H_

#include <stdint.h>

#include <memory>
#include <vector>

#include "crash/minidump/minidump_writable.h"
#include "crash/snapshot/cpu_context.h"

namespace snagwell {

class MinidumpContextWriter : public MinidumpWritable {
 public:
  ~MinidumpContextWriter() override;

  // A writer for `context`'s architecture, or null after logging.
  static std::unique_ptr<MinidumpContextWriter> CreateFromSnapshot(const CPUContext* context);

  // Freezes the writer and returns the size of its record.
  size_t FreezeAndGetSizeOfObject();

 protected:
  MinidumpContextWriter();
  size_t SizeOfObject() final { return ContextSize(); }
  virtual size_t ContextSize() const = 0;
};

class MinidumpContextX86Writer final : public MinidumpContextWriter {
 public:
  static constexpr uint32_t kContextFlags = 0x0001003F;
  static constexpr size_t kSize = 716;

  explicit MinidumpContextX86Writer(const CPUContextX86& context);

 protected:
  size_t ContextSize() const override { return kSize; }
  bool WriteObject(FileWriterBase* file_writer) override;

 private:
  uint8_t record_[kSize];
};

class MinidumpContextAMD64Writer final : public MinidumpContextWriter {
 public:
  static constexpr uint32_t kContextFlags = 0x0010001F;
  static constexpr uint32_t kContextFlagsXState = 0x0010005F;
  static constexpr size_t kSize = 1232;
  static constexpr size_t kXStateHeaderEnd = 1360;

  explicit MinidumpContextAMD64Writer(const CPUContextX86_64& context);

 protected:
  size_t Alignment() override { return 16; }
  size_t ContextSize() const override;
  bool WriteObject(FileWriterBase* file_writer) override;

 private:
  struct Component {
    uint32_t number;
    std::vector<uint8_t> bytes;
  };
  alignas(16) uint8_t record_[kSize];
  std::vector<Component> components_;
};

}  // namespace snagwell

#endif  // CRASH_MINIDUMP_MINIDUMP_CONTEXT_WRITER_H_
