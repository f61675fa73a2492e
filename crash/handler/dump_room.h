// File: crash/handler/dump_room.h
//
// DumpRoom: the room that the dumps of the crashes the handler knows of hold in the room that
// attachment copies share (the database's AttachmentRoom), so that no attachment takes the
// room of a dump. Every crash holds a share from the moment the handler hears of it until its
// dump is written: one share for a crash not yet reported is held from the start, each crash
// reported and waiting in the server's queue holds one (CrashQueued), and its capture takes
// that share over as its claim (ClaimForDump). A share is the largest dump written so far, at
// least kDumpRoomFloorBytes, plus kCommitRoomBytes for its report's commit; once its capture
// has measured its dump, the claim holds that measure instead. A share is held in full
// whatever is free: while the dumps need more than the disk has, attachments get nothing. It is
// no condition of the dump, which is written whatever the room.
//
//   DumpRoom dumps(database->AttachmentRoom());
//   dumps.CrashQueued();                                 // as the request is queued
//   DumpRoom::Claim claim = dumps.ClaimForDump();        // as its capture starts
//   claim.Resize(measured + kCommitRoomBytes);           // once the dump is measured
//   ... reserve and copy the attachments, write the dump ...
//   dumps.DumpWritten(written);
//
// Thread-safe: captures and the server's wait thread call at once.

#ifndef CRASH_HANDLER_DUMP_ROOM_H_
#define CRASH_HANDLER_DUMP_ROOM_H_

#include <stdint.h>

#include "base/synchronization/lock.h"

namespace snagwell {

class WriteRoom;

// The least room a share holds for its dump before any dump was written.
inline constexpr uint64_t kDumpRoomFloorBytes = 4 * 1024 * 1024;

class DumpRoom {
 public:
  // One capture's share: held until destroyed.
  class Claim {
   public:
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&&) = delete;
    ~Claim();
    uint64_t held() const { return held_; }
    // Holds `bytes` in place of what it held.
    void Resize(uint64_t bytes);

   private:
    friend class DumpRoom;
    Claim(WriteRoom* room, uint64_t held) : room_(room), held_(held) {}
    WriteRoom* room_;
    uint64_t held_;
  };

  // Holds the share of a crash not yet reported.
  explicit DumpRoom(WriteRoom* room);
  DumpRoom(const DumpRoom&) = delete;
  DumpRoom& operator=(const DumpRoom&) = delete;
  // Gives back the shares of the crash not yet reported and of queued crashes no capture took.
  ~DumpRoom();

  // A crash was reported and waits for its capture: its share is held until a capture takes
  // it over (ClaimForDump).
  void CrashQueued();
  // The share of the capture that starts: a queued crash's when one is held, else a new one.
  Claim ClaimForDump();
  // Records the size of a dump written: the shares held and later ones grow to it when it is
  // the largest so far.
  void DumpWritten(uint64_t bytes);

  // What a share holds now.
  uint64_t Share() const;

 private:
  uint64_t ShareLocked() const;

  WriteRoom* const room_;
  mutable base::Lock lock_;
  uint64_t largest_ = 0;  // The largest dump written.
  uint64_t queued_ = 0;   // Shares held for queued crashes no capture took yet.
};

}  // namespace snagwell

#endif  // CRASH_HANDLER_DUMP_ROOM_H_
