// SnapshotTraceValue: a state dump carried as a trace-event argument; its text form is the
// dump's JSON ("{}" when it holds nothing).
//
// Thread-safety: a value belongs to the event that carries it.

#ifndef BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_DUMP_H_
#define BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_DUMP_H_

#include <optional>
#include <string>

#include "base/json/values.h"

namespace base::sequence_manager::internal {

class SnapshotTraceValue {
 public:
  SnapshotTraceValue() = default;
  explicit SnapshotTraceValue(ValueDict value) : value_(std::move(value)) {}
  virtual ~SnapshotTraceValue() = default;

  // Appends the JSON text (depth limit 200), or "{}" without a value.
  void AppendAsTraceFormat(std::string* out) const;
  bool HasProtoForm() const { return false; }

 private:
  std::optional<ValueDict> value_;
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_DUMP_H_
