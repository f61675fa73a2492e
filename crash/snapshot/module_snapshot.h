// ModuleSnapshot: one module (executable or library image) of a process snapshot, with its
// version, debug identity, annotations, extra memory ranges and user-data streams; and the
// value records it hands out (AnnotationSnapshot, UserMinidumpStream).

#ifndef CRASH_SNAPSHOT_MODULE_SNAPSHOT_H_
#define CRASH_SNAPSHOT_MODULE_SNAPSHOT_H_

#include <stdint.h>
#include <time.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "crash/snapshot/memory_snapshot.h"
#include "crash/util/misc/uuid.h"
#include "crash/util/process/checked_address_range.h"

namespace snagwell {

// A typed annotation as read from a client: name, type and value bytes.
struct AnnotationSnapshot {
  std::string name;
  uint16_t type = 0;
  std::vector<uint8_t> value;

  bool operator==(const AnnotationSnapshot& other) const {
    return name == other.name && type == other.type && value == other.value;
  }
};

// A stream a client module asks to have added to its minidump; owns its memory snapshot.
class UserMinidumpStream {
 public:
  UserMinidumpStream(uint32_t stream_type, std::unique_ptr<MemorySnapshot> memory)
      : memory_(std::move(memory)), stream_type_(stream_type) {}
  UserMinidumpStream(const UserMinidumpStream&) = delete;
  UserMinidumpStream& operator=(const UserMinidumpStream&) = delete;

  uint32_t stream_type() const { return stream_type_; }
  const MemorySnapshot* memory() const { return memory_.get(); }

 private:
  std::unique_ptr<MemorySnapshot> memory_;
  uint32_t stream_type_;
};

// An address range as the module's range bag gives it, ordered by base, then size.
struct ExtraMemoryRange {
  uint64_t base = 0;
  uint64_t size = 0;
  bool operator<(const ExtraMemoryRange& other) const {
    return base != other.base ? base < other.base : size < other.size;
  }
  bool operator==(const ExtraMemoryRange& other) const {
    return base == other.base && size == other.size;
  }
};

class ModuleSnapshot {
 public:
  enum ModuleType : uint32_t {
    kModuleTypeUnknown = 0,
    kModuleTypeExecutable = 1,
    kModuleTypeSharedLibrary = 2,
    kModuleTypeLoadableModule = 3,
  };

  virtual ~ModuleSnapshot() = default;

  // The module path in UTF-8.
  virtual std::string Name() const = 0;
  virtual uint64_t Address() const = 0;
  virtual uint64_t Size() const = 0;
  // Seconds since 1970.
  virtual time_t Timestamp() const = 0;
  // Most significant part first; all 0 without version information.
  virtual void FileVersion(uint16_t* version_0, uint16_t* version_1, uint16_t* version_2,
                           uint16_t* version_3) const = 0;
  virtual void SourceVersion(uint16_t* version_0, uint16_t* version_1, uint16_t* version_2,
                             uint16_t* version_3) const = 0;
  virtual ModuleType GetModuleType() const = 0;
  // The CodeView identity; zero without a CodeView record.
  virtual void UUIDAndAge(UUID* uuid, uint32_t* age) const = 0;
  virtual std::string DebugFileName() const = 0;
  virtual std::vector<uint8_t> BuildID() const = 0;
  virtual std::vector<std::string> AnnotationsVector() const = 0;
  virtual std::map<std::string, std::string> AnnotationsSimpleMap() const = 0;
  virtual std::vector<AnnotationSnapshot> AnnotationObjects() const = 0;
  virtual std::set<ExtraMemoryRange> ExtraMemoryRanges() const = 0;
  // Valid until the next call or the module's destruction.
  virtual std::vector<const UserMinidumpStream*> CustomMinidumpStreams() const = 0;
};

}  // namespace snagwell

#endif  // CRASH_SNAPSHOT_MODULE_SNAPSHOT_H_
