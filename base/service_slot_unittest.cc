/*
 * Checks that ServiceSlot hands each replaced implementation back to the caller, who alone decides
 * when it is destroyed, and that a slot going out of scope destroys nothing. NoDestructor is
 * checked the same way, through a shared destruction counter.
 */
#include "base/service_slot.h"

#include <memory>
#include <utility>

#include "gtest/gtest.h"

#include "base/no_destructor.h"

namespace base {
namespace {

// Adds one to the counter it is given when destroyed, so a test can tell exactly when an installed
// object dies.
class Service {
 public:
  explicit Service(int* destroyed) : destroyed_(destroyed) {}
  virtual ~Service() { ++*destroyed_; }

 private:
  int* const destroyed_;
};

TEST(ServiceSlotTest, InstallingHandsBackThePreviousAndDroppingItDestroysIt) {
  int destroyed = 0;
  ServiceSlot<Service> slot;
  EXPECT_EQ(nullptr, slot.Get());

  auto first = std::make_unique<Service>(&destroyed);
  Service* const first_raw = first.get();
  // The first install finds an empty slot, so it hands back null.
  EXPECT_EQ(nullptr, slot.Install(std::move(first)));
  EXPECT_EQ(first_raw, slot.Get());

  std::unique_ptr<Service> previous = slot.Install(std::make_unique<Service>(&destroyed));
  EXPECT_EQ(first_raw, previous.get());
  // The slot gave up ownership of the first service but nothing has destroyed it yet; only the
  // reset below does.
  EXPECT_EQ(0, destroyed);
  previous.reset();
  EXPECT_EQ(1, destroyed);

  // Installing none hands back the last one; its owner destroys it.
  slot.Install(nullptr).reset();
  EXPECT_EQ(2, destroyed);
  EXPECT_EQ(nullptr, slot.Get());
}

// A slot is never destroyed: what it holds at the end of its scope stays alive.
TEST(ServiceSlotTest, WhatIsInstalledOutlivesTheSlot) {
  int destroyed = 0;
  Service* held = nullptr;
  {
    ServiceSlot<Service> slot;
    slot.Install(std::make_unique<Service>(&destroyed));
    held = slot.Get();
  }
  // The slot's end of scope destroyed nothing, since the slot has no destructor that deletes what
  // it holds.
  EXPECT_EQ(0, destroyed);
  // The slot never deletes what it holds, so the test does, which also keeps the test from
  // leaking.
  delete held;
  EXPECT_EQ(1, destroyed);
}

TEST(NoDestructorTest, ConstructsInPlaceAndNeverDestroys) {
  int destroyed = 0;
  Service* kept = nullptr;
  {
    NoDestructor<Service> scoped(&destroyed);
    kept = scoped.get();
    EXPECT_EQ(kept, &*scoped);
  }
  // `scoped` left its scope without running Service's destructor, so the counter stays 0; `kept`
  // is not used after this point.
  EXPECT_EQ(0, destroyed);
}

}  // namespace
}  // namespace base
