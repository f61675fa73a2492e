// Sid: an owned copy of one Windows security identifier, held as its bytes.
//
// A Sid names a security principal (a user, a group, an integrity level, an app-container
// capability) for access-control entries and token queries. It is a plain value: movable,
// copyable only through Clone(), and safe to use from any thread as long as one object is not
// written concurrently.
//
//   std::optional<std::vector<Sid>> sids = Sid::SidsFromStrings({L"S-1-5-11"});
//   Sid admins = Sid::FromKnownSid(WellKnownSid::kBuiltinAdministrators);

#ifndef BASE_WIN_SID_H_
#define BASE_WIN_SID_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace base::win {

// The SIDs that Sid::FromKnownSid builds. The values are stable.
enum class WellKnownSid : int32_t {
  kNull = 0,                               // S-1-0-0
  kWorld = 1,                              // S-1-1-0 (Everyone)
  kCreatorOwner = 2,                       // S-1-3-0
  kNetwork = 3,                            // S-1-5-2
  kBatch = 4,                              // S-1-5-3
  kInteractive = 5,                        // S-1-5-4
  kService = 6,                            // S-1-5-6
  kAnonymous = 7,                          // S-1-5-7
  kSelf = 8,                               // S-1-5-10
  kAuthenticatedUser = 9,                  // S-1-5-11
  kRestrictedCode = 10,                    // S-1-5-12
  kLocalSystem = 11,                       // S-1-5-18
  kLocalService = 12,                      // S-1-5-19
  kNetworkService = 13,                    // S-1-5-20
  kBuiltinAdministrators = 14,             // S-1-5-32-544
  kBuiltinUsers = 15,                      // S-1-5-32-545
  kBuiltinGuests = 16,                     // S-1-5-32-546
  kUntrustedLabel = 17,                    // S-1-16-0
  kLowLabel = 18,                          // S-1-16-4096
  kMediumLabel = 19,                       // S-1-16-8192
  kHighLabel = 20,                         // S-1-16-12288
  kSystemLabel = 21,                       // S-1-16-16384
  kWriteRestrictedCode = 22,               // S-1-5-33
  kCreatorOwnerRights = 23,                // S-1-3-4
  kAllApplicationPackages = 24,            // S-1-15-2-1
  kAllRestrictedApplicationPackages = 25,  // S-1-15-2-2
};

class Sid {
 public:
  // Builds the SID of `known_sid`. A value outside the enumeration gives an empty Sid; a SID
  // that Windows rejects is an immediate crash.
  static Sid FromKnownSid(WellKnownSid known_sid);

  // Copies the SID at `sid`; no value for null or for a SID that IsValidSid rejects.
  static std::optional<Sid> FromPSID(const void* sid);

  // Converts each SDDL string ("S-1-5-11", "WD", ...) in order. One string that does not
  // convert gives no value for the whole vector.
  static std::optional<std::vector<Sid>> SidsFromStrings(const std::vector<std::wstring>& strings);

  // FromKnownSid of each value, in order.
  static std::vector<Sid> FromKnownSidVector(const std::vector<WellKnownSid>& known_sids);

  Sid(Sid&&) = default;
  Sid& operator=(Sid&&) = default;
  Sid(const Sid&) = delete;
  Sid& operator=(const Sid&) = delete;
  ~Sid();

  // The "S-1-..." text of the SID; no value when Windows cannot convert it (also for an
  // empty Sid).
  std::optional<std::wstring> ToSddlString() const;

  // A byte copy.
  Sid Clone() const;

  // The address of the SID bytes for Windows calls (null for an empty Sid). Windows never
  // writes through it.
  void* GetPSID() const;

  const std::vector<uint8_t>& bytes() const { return sid_; }
  bool empty() const { return sid_.empty(); }

  bool operator==(const Sid& other) const { return sid_ == other.sid_; }

 private:
  explicit Sid(std::vector<uint8_t> bytes);

  std::vector<uint8_t> sid_;
};

}  // namespace base::win

#endif  // BASE_WIN_SID_H_
