// Installs an entry-point table for a test's lifetime and puts the previous one back.
#ifndef IPC_PIPES_TEST_ENTRY_POINTS_OVERRIDE_H_
#define IPC_PIPES_TEST_ENTRY_POINTS_OVERRIDE_H_

#include "ipc/pipes/entry_points.h"

namespace dovi {
namespace test {

class ScopedEntryPoints {
 public:
  explicit ScopedEntryPoints(const DoviEntryPoints& table) : previous_(GetDoviEntryPoints()) {
    SetDoviEntryPoints(table);
  }
  // The layer's own table.
  ScopedEntryPoints() : previous_(GetDoviEntryPoints()) { core::Init(); }
  ScopedEntryPoints(const ScopedEntryPoints&) = delete;
  ScopedEntryPoints& operator=(const ScopedEntryPoints&) = delete;
  ~ScopedEntryPoints() { SetDoviEntryPoints(previous_); }

 private:
  const DoviEntryPoints previous_;
};

}  // namespace test
}  // namespace dovi

#endif  // IPC_PIPES_TEST_ENTRY_POINTS_OVERRIDE_H_
