#include "crash/handler/dump_room.h"

#include <algorithm>

#include "crash/client/crash_report_database.h"

namespace snagwell {

DumpRoom::Claim::Claim(Claim&& other) noexcept : room_(other.room_), held_(other.held_) {
  other.held_ = 0;
}

DumpRoom::Claim::~Claim() {
  if (held_)
    room_->Release(held_);
}

void DumpRoom::Claim::Resize(uint64_t bytes) {
  if (bytes > held_)
    room_->Hold(bytes - held_);
  else if (bytes < held_)
    room_->Release(held_ - bytes);
  held_ = bytes;
}

DumpRoom::DumpRoom(WriteRoom* room) : room_(room) {
  room_->Hold(ShareLocked());
}

DumpRoom::~DumpRoom() {
  base::AutoLock hold(lock_);
  room_->Release((queued_ + 1) * ShareLocked());
}

uint64_t DumpRoom::ShareLocked() const {
  return std::max(kDumpRoomFloorBytes, largest_) + kCommitRoomBytes;
}

uint64_t DumpRoom::Share() const {
  base::AutoLock hold(lock_);
  return ShareLocked();
}

void DumpRoom::CrashQueued() {
  base::AutoLock hold(lock_);
  room_->Hold(ShareLocked());
  ++queued_;
}

DumpRoom::Claim DumpRoom::ClaimForDump() {
  base::AutoLock hold(lock_);
  const uint64_t share = ShareLocked();
  if (queued_ > 0)
    --queued_;  // The queued crash's share becomes the claim.
  else
    room_->Hold(share);
  return Claim(room_, share);
}

void DumpRoom::DumpWritten(uint64_t bytes) {
  base::AutoLock hold(lock_);
  if (bytes <= largest_)
    return;
  const uint64_t before = ShareLocked();
  largest_ = bytes;
  // The share of the crash not yet reported and those of the queued crashes grow alike.
  room_->Hold((queued_ + 1) * (ShareLocked() - before));
}

}  // namespace snagwell
