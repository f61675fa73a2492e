/*
 * Builds and converts Windows SIDs, each held as an owned byte vector. Well-known SIDs come from a
 * table indexed by the enum value, are laid out into SID bytes by KnownSidBytes, and are checked
 * with IsValidSid. SIDs from a pointer or from SDDL text are validated by the system and copied by
 * their reported length. An empty vector is the empty Sid, for which GetPSID gives null and
 * ToSddlString gives no value.
 */
#include "base/win/sid.h"

#include <windows.h>
#include <sddl.h>

#include <iterator>

#include "base/immediate_crash.h"

namespace base::win {

namespace {

// Only the first `sub_authority_count` entries of `sub_authorities` are written out; the rest stay
// zero.
struct KnownSidLayout {
  uint8_t authority;
  uint8_t sub_authority_count;
  uint32_t sub_authorities[2];
};

// Indexed by WellKnownSid. Every identifier authority used here fits in the last byte of the
// six-byte big-endian authority.
constexpr KnownSidLayout kKnownSids[] = {
    {0, 1, {0, 0}},        // S-1-0-0
    {1, 1, {0, 0}},        // S-1-1-0
    {3, 1, {0, 0}},        // S-1-3-0
    {5, 1, {2, 0}},        // S-1-5-2
    {5, 1, {3, 0}},        // S-1-5-3
    {5, 1, {4, 0}},        // S-1-5-4
    {5, 1, {6, 0}},        // S-1-5-6
    {5, 1, {7, 0}},        // S-1-5-7
    {5, 1, {10, 0}},       // S-1-5-10
    {5, 1, {11, 0}},       // S-1-5-11
    {5, 1, {12, 0}},       // S-1-5-12
    {5, 1, {18, 0}},       // S-1-5-18
    {5, 1, {19, 0}},       // S-1-5-19
    {5, 1, {20, 0}},       // S-1-5-20
    {5, 2, {32, 544}},     // S-1-5-32-544
    {5, 2, {32, 545}},     // S-1-5-32-545
    {5, 2, {32, 546}},     // S-1-5-32-546
    {16, 1, {0, 0}},       // S-1-16-0
    {16, 1, {0x1000, 0}},  // S-1-16-4096
    {16, 1, {0x2000, 0}},  // S-1-16-8192
    {16, 1, {0x3000, 0}},  // S-1-16-12288
    {16, 1, {0x4000, 0}},  // S-1-16-16384
    {5, 1, {33, 0}},       // S-1-5-33
    {3, 1, {4, 0}},        // S-1-3-4
    {15, 2, {2, 1}},       // S-1-15-2-1
    {15, 2, {2, 2}},       // S-1-15-2-2
};

// The byte form: revision, sub-authority count, 6-byte big-endian authority, then the
// sub-authorities as little-endian 32-bit words.
std::vector<uint8_t> KnownSidBytes(const KnownSidLayout& layout) {
  // For S-1-5-32-544 the size is 8 + 4 * 2 = 16: bytes[7] = 5, bytes 8-11 hold 32 as 20 00 00 00,
  // and bytes 12-15 hold 544 (0x220) as 20 02 00 00.
  std::vector<uint8_t> bytes(8 + 4 * layout.sub_authority_count, 0);
  bytes[0] = SID_REVISION;
  bytes[1] = layout.sub_authority_count;
  // Bytes 2 through 6, the high part of the authority, stay zero.
  bytes[7] = layout.authority;
  for (uint8_t i = 0; i < layout.sub_authority_count; ++i) {
    const uint32_t value = layout.sub_authorities[i];
    for (int b = 0; b < 4; ++b)
      bytes[8 + 4 * i + b] = static_cast<uint8_t>(value >> (8 * b));
  }
  return bytes;
}

}  // namespace

Sid::Sid(std::vector<uint8_t> bytes) : sid_(std::move(bytes)) {}

Sid::~Sid() = default;

// static
Sid Sid::FromKnownSid(WellKnownSid known_sid) {
  const auto index = static_cast<size_t>(known_sid);
  // A negative enum value turns into a huge size_t and also gives the empty Sid.
  if (index >= std::size(kKnownSids))
    return Sid(std::vector<uint8_t>());
  Sid sid(KnownSidBytes(kKnownSids[index]));
  // A table row that builds an invalid SID ends the process instead of returning bad bytes.
  if (!::IsValidSid(sid.GetPSID()))
    ImmediateCrash();
  return sid;
}

// static
std::optional<Sid> Sid::FromPSID(const void* sid) {
  // The Windows calls take a non-const PSID; the bytes are only read here.
  PSID psid = const_cast<void*>(sid);
  if (!psid || !::IsValidSid(psid))
    return std::nullopt;
  const auto* begin = static_cast<const uint8_t*>(sid);
  // GetLengthSid gives the SID's full byte length, so exactly one SID is copied.
  return Sid(std::vector<uint8_t>(begin, begin + ::GetLengthSid(psid)));
}

// static
std::optional<std::vector<Sid>> Sid::SidsFromStrings(const std::vector<std::wstring>& strings) {
  std::vector<Sid> result;
  result.reserve(strings.size());
  for (const std::wstring& text : strings) {
    PSID psid = nullptr;
    // One string that does not convert drops all results converted so far.
    if (!::ConvertStringSidToSidW(text.c_str(), &psid))
      return std::nullopt;
    std::optional<Sid> sid = FromPSID(psid);
    ::LocalFree(psid);
    if (!sid)
      return std::nullopt;
    result.push_back(std::move(*sid));
  }
  return result;
}

// static
std::vector<Sid> Sid::FromKnownSidVector(const std::vector<WellKnownSid>& known_sids) {
  std::vector<Sid> result;
  result.reserve(known_sids.size());
  for (WellKnownSid known_sid : known_sids)
    result.push_back(FromKnownSid(known_sid));
  return result;
}

std::optional<std::wstring> Sid::ToSddlString() const {
  // An empty Sid has a null PSID, so it is turned away before it reaches the conversion.
  if (sid_.empty())
    return std::nullopt;
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(GetPSID(), &text))
    return std::nullopt;
  std::wstring result(text);
  ::LocalFree(text);
  return result;
}

Sid Sid::Clone() const {
  // Passes `sid_` by value to the private constructor, which makes an independent byte copy.
  return Sid(sid_);
}

void* Sid::GetPSID() const {
  // The cast lets callers pass the address to Windows calls that take a non-const PSID.
  return sid_.empty() ? nullptr : const_cast<uint8_t*>(sid_.data());
}

}  // namespace base::win
