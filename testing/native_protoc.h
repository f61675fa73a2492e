// File: testing/native_protoc.h
//
// Runs the host's protobuf compiler (Debian's protobuf-compiler, /usr/bin/protoc) from a test
// under Wine, as an independent reader of the bytes the tracing library writes:
//
//   std::string text;
//   ASSERT_TRUE(testing_support::RunProtoc("--decode_raw", bytes, &text));
//   EXPECT_EQ("1: 42\n", text);
//
// Wine starts Unix programs through CreateProcess but does not wait for their end, so a shell
// runs protoc and renames its output into place only when protoc has finished; the helper
// waits for that file. Header-only; for tests.

#ifndef TESTING_NATIVE_PROTOC_H_
#define TESTING_NATIVE_PROTOC_H_

#include <windows.h>
#include <stdio.h>

#include <atomic>
#include <string>
#include <utility>

#include "testing/host_program.h"

namespace testing_support {

namespace native_protoc_internal {

inline std::wstring ToWindowsPath(const std::string& unix_path) {
  std::wstring path = L"Z:";
  for (char c : unix_path)
    path += c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c));
  return path;
}

inline bool WriteWholeFile(const std::wstring& path, const std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  DWORD written = 0;
  const BOOL ok = bytes.empty() || WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()),
                                             &written, nullptr);
  CloseHandle(file);
  return ok && written == bytes.size();
}

inline bool ReadWholeFile(const std::wstring& path, std::string* bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  bytes->clear();
  char buffer[65536];
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0)
    bytes->append(buffer, read);
  CloseHandle(file);
  return true;
}

}  // namespace native_protoc_internal

// Runs "protoc <arguments>" with |input| on its standard input. On success (protoc exited 0)
// |output| holds its standard output; otherwise its standard error and exit status.
inline bool RunProtoc(const std::string& arguments, const std::string& input, std::string* output) {
  using namespace native_protoc_internal;
  static std::atomic<int> counter{0};
  char stem[128];
  snprintf(stem, sizeof(stem), "/tmp/brelto_protoc_%lu_%d", GetCurrentProcessId(),
           counter.fetch_add(1));
  const std::string in = std::string(stem) + ".in";
  const std::string out = std::string(stem) + ".out";
  const std::string done = std::string(stem) + ".done";
  if (!WriteWholeFile(ToWindowsPath(in), input))
    return false;
  const std::string script = "/usr/bin/protoc " + arguments + " < " + in + " > " + out +
                             " 2>&1; echo $? > " + done + ".part; mv " + done + ".part " + done;
  std::wstring command = L"Z:\\bin\\sh -c \"";
  for (char c : script)
    command += static_cast<wchar_t>(static_cast<unsigned char>(c));
  command += L"\"";
  if (!testing_support::StartHostProgram(std::move(command))) {
    *output = "protoc did not start";
    return false;
  }
  std::string status;
  for (int waited_ms = 0; !ReadWholeFile(ToWindowsPath(done), &status); waited_ms += 10) {
    if (waited_ms > 60000) {
      *output = "protoc did not finish in a minute";
      return false;
    }
    Sleep(10);
  }
  ReadWholeFile(ToWindowsPath(out), output);
  DeleteFileW(ToWindowsPath(in).c_str());
  DeleteFileW(ToWindowsPath(out).c_str());
  DeleteFileW(ToWindowsPath(done).c_str());
  if (status != "0\n") {
    *output = "protoc exited " + status + ": " + *output;
    return false;
  }
  return true;
}

}  // namespace testing_support

#endif  // TESTING_NATIVE_PROTOC_H_
