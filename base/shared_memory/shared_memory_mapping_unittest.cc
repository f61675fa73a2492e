#include "base/shared_memory/shared_memory_mapping.h"

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

// Keeps the events of both the observer and the mapper, in order.
using EventLog = std::vector<std::string>;

class LoggingMapper final : public SharedMemoryMapper {
 public:
  explicit LoggingMapper(EventLog* log) : log_(log) {}
  std::optional<std::span<uint8_t>> Map(HANDLE, bool, uint64_t, size_t) override {
    return std::nullopt;
  }
  void Unmap(std::span<uint8_t>) override { log_->push_back("unmap"); }

 private:
  EventLog* const log_;
};

// The observer is process-wide: it logs only the mappings of the test's own mapper, not those
// another thread unmaps meanwhile.
class LoggingObserver final : public SharedMemoryUnmapObserver {
 public:
  LoggingObserver(EventLog* log, bool* destroyed, const SharedMemoryMapper* own_mapper)
      : log_(log), destroyed_(destroyed), own_mapper_(own_mapper) {}
  ~LoggingObserver() override { *destroyed_ = true; }
  void OnWillUnmap(const SharedMemoryMapping& mapping) override {
    if (mapping.mapper() == own_mapper_)
      log_->push_back("observed " + std::to_string(mapping.size()));
  }

 private:
  EventLog* const log_;
  bool* const destroyed_;
  const SharedMemoryMapper* const own_mapper_;
};

// A mapping of `size` bytes of `view`, unmapped through `mapper`.
std::unique_ptr<SharedMemoryMapping> FakeMapping(void* view, size_t size, LoggingMapper* mapper) {
  ReserveAddressSpaceForMapping(size);
  return std::make_unique<SharedMemoryMapping>(view, size, size, Token(1, 2), mapper);
}

// The installed observer hears of each mapping before its view is unmapped; replacing it hands
// it back, and the one handed back lives until dropped.
TEST(SharedMemoryUnmapObserverTest, IsToldBeforeTheUnmapAndIsOwnedWhereInstalled) {
  EventLog log;
  bool destroyed = false;
  LoggingMapper mapper(&log);
  std::unique_ptr<SharedMemoryUnmapObserver> installed =
      SetSharedMemoryUnmapObserver(std::make_unique<LoggingObserver>(&log, &destroyed, &mapper));
  static uint8_t view[4096];

  FakeMapping(view, 100, &mapper).reset();
  EXPECT_EQ((EventLog{"observed 100", "unmap"}), log);

  std::unique_ptr<SharedMemoryUnmapObserver> observer =
      SetSharedMemoryUnmapObserver(std::move(installed));
  ASSERT_NE(nullptr, observer);
  EXPECT_FALSE(destroyed);
  log.clear();
  std::unique_ptr<SharedMemoryUnmapObserver> restored = SetSharedMemoryUnmapObserver(nullptr);
  FakeMapping(view, 50, &mapper).reset();
  SetSharedMemoryUnmapObserver(std::move(restored));
  EXPECT_EQ((EventLog{"unmap"}), log);
  observer.reset();
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace base
