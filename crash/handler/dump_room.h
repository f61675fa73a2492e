// File: crash/handler/dump_room.h
//
// DumpRoom: the room that crash dumps hold in the room that attachment copies share (the
// database's AttachmentRoom), so that no attachment, and no dump asked for without a crash,
// takes the room of a crash's dump. From the handler's start it holds a reserve of `reserve`
// shares for the crashes still to come (as many as it captures at once); beside it, each crash
// reported and waiting in the server's queue holds a share (CrashQueued), and its capture takes
// that share over as its claim (ClaimForCrash). A share is the largest dump measured so far, at
// least kDumpRoomFloorBytes, plus kCommitRoomBytes for its report's commit. As soon as a
// capture has measured its dump (Measured), every share held grows to that measure when it is
// the largest: the reserve's, the queued crashes' and the claims of the captures that have not
// measured theirs yet; then the capture's claim holds its own measure (Claim::Resize). A share
// is held in full whatever is free: while the crash dumps need more than the disk has,
// attachments get nothing. It is no condition of a crash's dump, which is written whatever
// the room. A dump asked for without a crash holds no share: it is written only where the
// room beyond everything held grants its measure (ClaimBeyond).
//
//   DumpRoom dumps(database->AttachmentRoom(), kMaxCapturesAtOnce);
//   dumps.CrashQueued();                                  // as a crash's request is queued
//   DumpRoom::Claim claim = dumps.ClaimForCrash();        // as its capture starts
//   dumps.Measured(dump_bytes);                           // once the dump is measured
//   claim.Resize(dump_bytes + kCommitRoomBytes);          // before any attachment's room
//   ... write the dump, reserve and copy the attachments ...
//
// Thread-safe: captures and the server's wait thread call at once.

#ifndef CRASH_HANDLER_DUMP_ROOM_H_
#define CRASH_HANDLER_DUMP_ROOM_H_

#include <stdint.h>

#include <optional>

#include "base/synchronization/lock.h"

namespace snagwell {

class WriteRoom;

// The least room a share holds for its dump before any dump was measured.
inline constexpr uint64_t kDumpRoomFloorBytes = 4 * 1024 * 1024;

class DumpRoom {
 public:
  // One capture's room: a share that grows with the measures until the capture resizes it to
  // its own measure, then what it was resized to. Given back when destroyed.
  class Claim {
   public:
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&&) = delete;
    ~Claim();
    // What the claim holds now.
    uint64_t held() const;
    // Holds `bytes` in place of what it held; from then on the shares' growth passes it by.
    void Resize(uint64_t bytes);

   private:
    friend class DumpRoom;
    Claim(DumpRoom* dumps, bool share, uint64_t held) : dumps_(dumps), share_(share), held_(held) {}
    DumpRoom* dumps_;  // Null once moved from.
    bool share_;       // Still a share, counted by the DumpRoom.
    uint64_t held_;    // Held of its own, once no share.
  };

  // Holds the reserve: `reserve` shares for the crashes still to come.
  DumpRoom(WriteRoom* room, int reserve);
  DumpRoom(const DumpRoom&) = delete;
  DumpRoom& operator=(const DumpRoom&) = delete;
  // Gives back the reserve and the shares of queued crashes no capture took. Every claim
  // made is gone.
  ~DumpRoom();

  // A crash was reported and waits for its capture: its share is held until a capture takes
  // it over (ClaimForCrash).
  void CrashQueued();
  // The share of the crash capture that starts: a queued crash's when one is held, else a
  // new one.
  Claim ClaimForCrash();
  // A capture measured a dump of `dump_bytes`: when it is the largest so far, every share held
  // grows to it (with its commit's room) before this returns.
  void Measured(uint64_t dump_bytes);
  // `bytes` of the room beyond everything held, for a dump asked for without a crash; none
  // when the room grants less.
  std::optional<Claim> ClaimBeyond(uint64_t bytes);

  // What a share holds now.
  uint64_t Share() const;

 private:
  uint64_t ShareLocked() const;
  // A share claim stops being a share: `bytes` of its own are held in its place.
  void LeaveShares(uint64_t bytes);
  // A share claim is given back.
  void ReleaseShare();

  WriteRoom* const room_;
  const uint64_t reserve_;
  mutable base::Lock lock_;
  uint64_t largest_ = 0;  // The largest dump measured.
  uint64_t queued_ = 0;   // Shares held for queued crashes no capture took yet.
  uint64_t claimed_ = 0;  // Claims that are still shares.
};

}  // namespace snagwell

#endif  // CRASH_HANDLER_DUMP_ROOM_H_
