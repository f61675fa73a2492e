/*
 * Converts a client's registration data, five handles and three client addresses, to and from one
 * comma-separated text. Parse needs exactly eight pieces and fills the fields in order through
 * ParseHandle or ParseAddress, which both rest on one strict unsigned parser. ToText writes the
 * same eight fields in the same order in hexadecimal, narrowing each handle with NarrowHandle.
 */
#include "crash/util/win/initial_client_data.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "base/logging.h"
#include "base/strings/string_printf.h"
#include "crash/util/split_string.h"
#include "crash/util/win/registration_protocol_win.h"

namespace snagwell {

namespace {

// strtoull itself skips leading white space and accepts a minus sign, negating the result, so both
// are refused before it sees the text.
bool StartsBadly(const std::string& text) {
  return text.empty() || strchr("\t\v\f \n\r", text[0]) != nullptr || text[0] == '-';
}

template <class T>
bool ParseUnsigned(const std::string& text, T* value) {
  if (StartsBadly(text))
    return false;
  char* end = nullptr;
  // errno is cleared first because strtoull sets it only on error, so a stale ERANGE would
  // otherwise reject valid text.
  errno = 0;
  const unsigned long long parsed = strtoull(text.c_str(), &end, 0);
  // The whole text must be consumed, so "12x" stops at 'x' and fails.
  if (errno == ERANGE || end != text.c_str() + text.size())
    return false;
  // For uint32_t the bound is 0xFFFFFFFF, so "0x100000000" parses but is refused. For uint64_t
  // this check never fails.
  if (parsed > static_cast<unsigned long long>(static_cast<T>(~T{0})))
    return false;
  *value = static_cast<T>(parsed);
  return true;
}

bool ParseHandle(const std::string& piece, HANDLE* handle) {
  uint32_t value = 0;
  if (!ParseUnsignedNumber(piece, &value) || WidenHandle(value) == INVALID_HANDLE_VALUE) {
    LOG(ERROR) << "could not convert '" << piece << "' to HANDLE";
    return false;
  }
  *handle = WidenHandle(value);
  return true;
}

bool ParseAddress(const std::string& piece, uint64_t* address) {
  if (!ParseUnsignedNumber(piece, address)) {
    LOG(ERROR) << "could not convert '" << piece << "' to WinVMAddress";
    return false;
  }
  return true;
}

}  // namespace

bool ParseUnsignedNumber(const std::string& text, uint32_t* value) {
  return ParseUnsigned(text, value);
}

bool ParseUnsignedNumber(const std::string& text, uint64_t* value) {
  return ParseUnsigned(text, value);
}

InitialClientData::InitialClientData(HANDLE request_crash_dump, HANDLE request_non_crash_dump,
                                     HANDLE non_crash_dump_completed, HANDLE first_pipe_instance,
                                     HANDLE client_process, uint64_t crash_exception_information,
                                     uint64_t non_crash_exception_information,
                                     uint64_t debug_critical_section_address)
    : crash_exception_information_(crash_exception_information),
      non_crash_exception_information_(non_crash_exception_information),
      debug_critical_section_address_(debug_critical_section_address),
      request_crash_dump_(request_crash_dump),
      request_non_crash_dump_(request_non_crash_dump),
      non_crash_dump_completed_(non_crash_dump_completed),
      first_pipe_instance_(first_pipe_instance),
      client_process_(client_process),
      is_valid_(true) {}

bool InitialClientData::Parse(const std::string& text) {
  const std::vector<std::string> pieces = SplitAtChar(text, ',');
  if (pieces.size() != 8) {
    LOG(ERROR) << "expected 8 comma separated arguments";
    return false;
  }
  // Fields are overwritten one by one, so after a failure the earlier fields keep their new values
  // and is_valid_ stays as it was.
  if (!ParseHandle(pieces[0], &request_crash_dump_) ||
      !ParseHandle(pieces[1], &request_non_crash_dump_) ||
      !ParseHandle(pieces[2], &non_crash_dump_completed_) ||
      !ParseHandle(pieces[3], &first_pipe_instance_) || !ParseHandle(pieces[4], &client_process_) ||
      !ParseAddress(pieces[5], &crash_exception_information_) ||
      !ParseAddress(pieces[6], &non_crash_exception_information_) ||
      !ParseAddress(pieces[7], &debug_critical_section_address_)) {
    return false;
  }
  // Only a fully successful parse or the value constructor sets is_valid_; the default constructor
  // leaves it false.
  is_valid_ = true;
  return true;
}

std::string InitialClientData::ToText() const {
  // Addresses are cast to unsigned long long to match %llx. Handles go through NarrowHandle to
  // fill the %x fields.
  return base::StringPrintf(
      "0x%x,0x%x,0x%x,0x%x,0x%x,0x%llx,0x%llx,0x%llx", NarrowHandle(request_crash_dump_),
      NarrowHandle(request_non_crash_dump_), NarrowHandle(non_crash_dump_completed_),
      NarrowHandle(first_pipe_instance_), NarrowHandle(client_process_),
      static_cast<unsigned long long>(crash_exception_information_),
      static_cast<unsigned long long>(non_crash_exception_information_),
      static_cast<unsigned long long>(debug_critical_section_address_));
}

}  // namespace snagwell
