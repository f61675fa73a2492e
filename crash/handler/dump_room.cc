/*
 * Keeps the room for crash dumps in a WriteRoom by counting shares. reserve_, queued_ and claimed_
 * each stand for a number of shares of ShareLocked() bytes held in room_, so every change to a
 * count or to largest_ under lock_ is paired with a Hold or Release of the difference. A Claim is
 * either a counted share or bytes of its own in held_; Resize moves it from the first to the
 * second, and its destructor gives back whichever it is.
 */
#include "crash/handler/dump_room.h"

#include <algorithm>

#include "base/check.h"
#include "crash/client/crash_report_database.h"

namespace snagwell {

DumpRoom::Claim::Claim(Claim&& other) noexcept
    : dumps_(other.dumps_), share_(other.share_), held_(other.held_) {
  // The moved-from claim must give nothing back when destroyed, or the same room would be released
  // twice.
  other.dumps_ = nullptr;
  other.share_ = false;
  other.held_ = 0;
}

DumpRoom::Claim::~Claim() {
  if (!dumps_)
    return;
  if (share_)
    dumps_->ReleaseShare();
  else if (held_)
    dumps_->room_->Release(held_);
}

uint64_t DumpRoom::Claim::held() const {
  if (!dumps_)
    return 0;
  // A share claim keeps no bytes of its own; it reads the current share, so it follows Measured's
  // growth.
  return share_ ? dumps_->Share() : held_;
}

void DumpRoom::Claim::Resize(uint64_t bytes) {
  CHECK(dumps_);
  if (share_) {
    // held_ is still 0 here: LeaveShares trades the counted share for `bytes` and holds or
    // releases only the difference.
    dumps_->LeaveShares(bytes);
    share_ = false;
  } else if (bytes > held_) {
    dumps_->room_->Hold(bytes - held_);
  } else if (bytes < held_) {
    dumps_->room_->Release(held_ - bytes);
  }
  held_ = bytes;
}

DumpRoom::DumpRoom(WriteRoom* room, int reserve)
    : room_(room), reserve_(static_cast<uint64_t>(std::max(reserve, 0))) {
  room_->Hold(reserve_ * ShareLocked());
}

DumpRoom::~DumpRoom() {
  base::AutoLock hold(lock_);
  DCHECK(claimed_ == 0);
  // Every claim is gone, so only the reserve and the untaken queued shares remain, at today's
  // share size.
  room_->Release((reserve_ + queued_) * ShareLocked());
}

uint64_t DumpRoom::ShareLocked() const {
  // Example: with nothing measured the share is kDumpRoomFloorBytes plus kCommitRoomBytes; after
  // Measured(7 MiB) it is 7 MiB plus kCommitRoomBytes.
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

DumpRoom::Claim DumpRoom::ClaimForCrash() {
  base::AutoLock hold(lock_);
  if (queued_ > 0)
    --queued_;  // The queued crash's share becomes the claim.
  else
    room_->Hold(ShareLocked());
  ++claimed_;
  return Claim(this, /*share=*/true, 0);
}

void DumpRoom::Measured(uint64_t dump_bytes) {
  base::AutoLock hold(lock_);
  if (dump_bytes <= largest_)
    return;
  const uint64_t before = ShareLocked();
  largest_ = dump_bytes;
  // growth is 0 when the new largest stays at or below the floor.
  const uint64_t growth = ShareLocked() - before;
  // The reserve, the queued crashes and the claims still shares grow alike.
  if (growth)
    room_->Hold((reserve_ + queued_ + claimed_) * growth);
}

std::optional<DumpRoom::Claim> DumpRoom::ClaimBeyond(uint64_t bytes) {
  const uint64_t granted = room_->Claim(bytes);
  if (granted < bytes) {
    // A partial grant is given back, so a refusal leaves nothing claimed.
    if (granted)
      room_->Release(granted);
    return std::nullopt;
  }
  return Claim(this, /*share=*/false, bytes);
}

void DumpRoom::LeaveShares(uint64_t bytes) {
  base::AutoLock hold(lock_);
  DCHECK(claimed_ > 0);
  --claimed_;
  const uint64_t share = ShareLocked();
  if (bytes > share)
    room_->Hold(bytes - share);
  else if (bytes < share)
    room_->Release(share - bytes);
}

void DumpRoom::ReleaseShare() {
  base::AutoLock hold(lock_);
  DCHECK(claimed_ > 0);
  --claimed_;
  room_->Release(ShareLocked());
}

}  // namespace snagwell
