// File: crash/util/win/initial_client_data.h
//
// InitialClientData: everything a registration over the pipe would exchange, handed to a
// handler that a client starts itself as the text of `--initial-client-data`: five inherited
// handles (three events, the first pipe instance, the client process) and three addresses in
// the client, as "0x%x,0x%x,0x%x,0x%x,0x%x,0x%llx,0x%llx,0x%llx".
//
//   InitialClientData data;
//   if (!data.Parse(text)) { /* logged */ }
//
// A plain value; not synchronised.

#ifndef CRASH_UTIL_WIN_INITIAL_CLIENT_DATA_H_
#define CRASH_UTIL_WIN_INITIAL_CLIENT_DATA_H_

#include <windows.h>
#include <stdint.h>

#include <string>

namespace snagwell {

class InitialClientData {
 public:
  InitialClientData() = default;
  InitialClientData(HANDLE request_crash_dump, HANDLE request_non_crash_dump,
                    HANDLE non_crash_dump_completed, HANDLE first_pipe_instance,
                    HANDLE client_process, uint64_t crash_exception_information,
                    uint64_t non_crash_exception_information,
                    uint64_t debug_critical_section_address);

  // Fills the fields from the eight comma-separated values; false (logged) on any bad field,
  // leaving is_valid() false. Handle fields that widen to INVALID_HANDLE_VALUE are rejected.
  bool Parse(const std::string& text);
  // The text that Parse accepts: lower-case hexadecimal, no padding.
  std::string ToText() const;

  HANDLE request_crash_dump() const { return request_crash_dump_; }
  HANDLE request_non_crash_dump() const { return request_non_crash_dump_; }
  HANDLE non_crash_dump_completed() const { return non_crash_dump_completed_; }
  HANDLE first_pipe_instance() const { return first_pipe_instance_; }
  HANDLE client_process() const { return client_process_; }
  uint64_t crash_exception_information() const { return crash_exception_information_; }
  uint64_t non_crash_exception_information() const { return non_crash_exception_information_; }
  uint64_t debug_critical_section_address() const { return debug_critical_section_address_; }
  bool is_valid() const { return is_valid_; }

 private:
  uint64_t crash_exception_information_ = 0;
  uint64_t non_crash_exception_information_ = 0;
  uint64_t debug_critical_section_address_ = 0;
  HANDLE request_crash_dump_ = nullptr;
  HANDLE request_non_crash_dump_ = nullptr;
  HANDLE non_crash_dump_completed_ = nullptr;
  HANDLE first_pipe_instance_ = INVALID_HANDLE_VALUE;
  HANDLE client_process_ = nullptr;
  bool is_valid_ = false;
};

// Unsigned conversion in automatic base ("0x" hexadecimal, leading "0" octal); false for an
// empty text, leading white space or "-", a range error, or trailing characters.
bool ParseUnsignedNumber(const std::string& text, uint32_t* value);
bool ParseUnsignedNumber(const std::string& text, uint64_t* value);

}  // namespace snagwell

#endif  // CRASH_UTIL_WIN_INITIAL_CLIENT_DATA_H_
