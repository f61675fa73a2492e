/*
 * Keeps flags in groups of 64 slots. The groups are chained newest first through owning next
 * pointers. A second list, which does not own its groups, links the groups that still have a free
 * slot. AddFlag fills the lowest free slot of the first partly free group and returns a handle
 * holding the set, the group and the slot's bit. Raising a flag sets that bit in the group's
 * atomic active mask, and RunActiveCallbacks empties each mask and runs the matching callbacks.
 * Releasing a handle clears its slot, and the group is deleted once its last slot is gone.
 */
#include "base/task/common/callback_flag_set.h"

#include "base/check.h"

namespace base::internal {

namespace {
// All 64 slots taken; a group with this mask is kept off the partly free list.
constexpr uint64_t kAllAllocated = ~uint64_t{0};
}  // namespace

CallbackFlag::CallbackFlag(CallbackFlag&& other) noexcept
    : set_(std::exchange(other.set_, nullptr)),
      group_(std::exchange(other.group_, nullptr)),
      bit_(std::exchange(other.bit_, 0)) {}

// The handle releases its own flag before taking the other's, so the old slot is not leaked.
// Self-assignment is skipped because releasing first would free the very slot being kept.
CallbackFlag& CallbackFlag::operator=(CallbackFlag&& other) noexcept {
  if (this != &other) {
    Release();
    set_ = std::exchange(other.set_, nullptr);
    group_ = std::exchange(other.group_, nullptr);
    bit_ = std::exchange(other.bit_, 0);
  }
  return *this;
}

void CallbackFlag::SetActive(bool active) {
  if (!group_)
    return;
  if (active) {
    // An atomic read-modify-write, so raising from one thread never loses a bit that another
    // thread sets in the same group mask.
    group_->active.fetch_or(bit_);
  } else {
    group_->active.fetch_and(~bit_);
  }
}

void CallbackFlag::Release() {
  if (!group_)
    return;
  // Lowered first, so a later sweep does not pick up a slot whose callback is about to be cleared.
  SetActive(false);
  CallbackFlagSet* const set = set_;
  Group* const group = group_;
  // A full group is about to gain a free slot, so it goes back on the partly free list where
  // AddFlag looks.
  if (group->allocated == kAllAllocated)
    set->LinkPartlyFree(group);
  CHECK(bit_ != 0);
  const int index = __builtin_ctzll(bit_);
  group->callbacks[index] = RepeatingClosure();
  group->allocated &= ~bit_;
  if (group->allocated == 0) {
    set->UnlinkPartlyFree(group);
    // Unlink from the group list: the successor takes the group's place.
    std::unique_ptr<Group> successor = std::move(group->next);
    if (successor)
      successor->prev = group->prev;
    Group* const prev = group->prev;
    if (prev) {
      prev->next = std::move(successor);  // Deletes the group.
    } else {
      set->groups_ = std::move(successor);  // Deletes the group.
    }
  }
  set_ = nullptr;
  group_ = nullptr;
}

CallbackFlagSet::CallbackFlagSet() = default;

CallbackFlagSet::~CallbackFlagSet() {
  partly_free_ = nullptr;
  // Delete the chain iteratively, so that a long chain cannot exhaust the stack.
  while (groups_)
    groups_ = std::move(groups_->next);
}

CallbackFlag CallbackFlagSet::AddFlag(RepeatingClosure callback) {
  if (!partly_free_) {
    auto group = std::make_unique<Group>();
    if (groups_)
      groups_->prev = group.get();
    group->next = std::move(groups_);
    groups_ = std::move(group);
    LinkPartlyFree(groups_.get());
  }
  Group* const group = partly_free_;
  CHECK(group->allocated != kAllAllocated);
  // Finds the lowest clear bit of allocated. E.g. allocated 0b0111 gives a complement whose lowest
  // set bit is 3, so the flag gets slot 3 and bit 0x8.
  const int index = __builtin_ctzll(~group->allocated);
  const uint64_t bit = uint64_t{1} << index;
  group->callbacks[index] = std::move(callback);
  group->allocated |= bit;
  if (group->allocated == kAllAllocated)
    UnlinkPartlyFree(group);
  return CallbackFlag(this, group, bit);
}

void CallbackFlagSet::RunActiveCallbacks() {
  for (Group* group = groups_.get(); group;) {
    // A callback may release flags; keep the next group before running this one's.
    Group* const next = group->next.get();
    // Taking and clearing the mask in one step means a flag raised after this point stays set for
    // the next sweep.
    uint64_t taken = group->active.exchange(0);
    while (taken) {
      const int index = __builtin_ctzll(taken);
      // Clears the lowest set bit, so taken 0b1010 runs slot 1 and then slot 3.
      taken &= taken - 1;
      RepeatingClosure callback = group->callbacks[index];  // Held for the run.
      CHECK(!callback.is_null());
      callback.Run();
    }
    group = next;
  }
}

size_t CallbackFlagSet::group_count_for_testing() const {
  size_t count = 0;
  for (const Group* group = groups_.get(); group; group = group->next.get())
    ++count;
  return count;
}

void CallbackFlagSet::LinkPartlyFree(Group* group) {
  group->partly_free_prev = nullptr;
  group->partly_free_next = partly_free_;
  if (partly_free_)
    partly_free_->partly_free_prev = group;
  partly_free_ = group;
}

void CallbackFlagSet::UnlinkPartlyFree(Group* group) {
  if (group->partly_free_prev) {
    group->partly_free_prev->partly_free_next = group->partly_free_next;
  } else if (partly_free_ == group) {
    partly_free_ = group->partly_free_next;
  }
  if (group->partly_free_next)
    group->partly_free_next->partly_free_prev = group->partly_free_prev;
  group->partly_free_prev = nullptr;
  group->partly_free_next = nullptr;
}

}  // namespace base::internal
