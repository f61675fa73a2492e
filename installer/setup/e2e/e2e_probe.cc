// e2e_probe.exe: the Windows side of setup.exe's end-to-end tests. A console program run
// under Wine by the test driver (e2e_harness.py), it does what the driver cannot do from Linux:
//   run <program> [arguments...]     starts the program (the rest of the command line passed
//                                    on unchanged), waits, prints "exit_code=<n>" with the
//                                    whole 32-bit code (Wine hands Linux only its low byte)
//   kill-after <ms> <program> [...]  the same, but ends the child after <ms> milliseconds
//                                    unless it ended first; prints "exit_code=<n>"
//   start <program> [...]            starts the program and returns at once
//   regdump <HKCU|HKLM> <path> <32|64> [<HKCU|HKLM> <path> <32|64>...]
//                                    prints the key and every subkey (sorted) with their
//                                    values in that registry view, one canonical line each;
//                                    each key's dump follows a line "#<n>" (n counting the
//                                    keys from 0): one start of the probe reads several
//   signal <event name>              sets the named event (ends a waiting sample browser)
//   wait-event <event name> <ms>     waits until the named event exists and is set
//   hold-file <name> <path> <ms>     opens the file as a program reading it does (no delete
//                                    sharing), or, with
//   hold-cwd <name> <path> <ms>      makes the folder its current directory; then sets the
//                                    event "<name>.ready" and keeps it so until the event
//                                    <name> is set (release) or <ms> have passed; it owns the
//                                    mutex "<name>.alive" while it lives
//   release <name> <ms>              sets the event <name> and waits (at most <ms>) until
//                                    the holder of that name has gone
// Exit code: 0 when the probe did its job, 2 on bad usage or failure.

#include <windows.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/process/launch.h"

namespace {

// The raw command line after the first `skip` arguments (CommandLineToArgvW rules for the
// separating blanks; the rest is passed on unchanged).
std::wstring RestOfCommandLine(int skip) {
  const wchar_t* p = ::GetCommandLineW();
  for (int i = 0; i < skip; ++i) {
    while (*p == L' ' || *p == L'\t')
      ++p;
    bool quoted = false;
    while (*p && (quoted || (*p != L' ' && *p != L'\t'))) {
      if (*p == L'"')
        quoted = !quoted;
      ++p;
    }
  }
  while (*p == L' ' || *p == L'\t')
    ++p;
  return p;
}

int RunChild(const std::wstring& command_line, DWORD kill_after_ms) {
  std::vector<wchar_t> buffer(command_line.begin(), command_line.end());
  buffer.push_back(0);
  STARTUPINFOW startup = {sizeof(startup)};
  PROCESS_INFORMATION info = {};
  if (!base::CreateProcessRetryingStartupFailure([&] {
        return ::CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                nullptr, &startup, &info);
      })) {
    fprintf(stderr, "CreateProcess failed: %lu\n", ::GetLastError());
    return 2;
  }
  ::CloseHandle(info.hThread);
  if (::WaitForSingleObject(info.hProcess, kill_after_ms) == WAIT_TIMEOUT) {
    ::TerminateProcess(info.hProcess, 0xDEAD);
    ::WaitForSingleObject(info.hProcess, INFINITE);
  }
  DWORD exit_code = 0;
  ::GetExitCodeProcess(info.hProcess, &exit_code);
  ::CloseHandle(info.hProcess);
  printf("exit_code=%lu\n", exit_code);
  fflush(stdout);
  return 0;
}

int StartChild(const std::wstring& command_line) {
  std::vector<wchar_t> buffer(command_line.begin(), command_line.end());
  buffer.push_back(0);
  STARTUPINFOW startup = {sizeof(startup)};
  PROCESS_INFORMATION info = {};
  if (!base::CreateProcessRetryingStartupFailure([&] {
        return ::CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                nullptr, &startup, &info);
      })) {
    return 2;
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return 0;
}

std::string ToUtf8(const std::wstring& text) {
  if (text.empty())
    return std::string();
  int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                   0, nullptr, nullptr);
  std::string out(size, '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

std::string FormatData(DWORD type, const std::vector<BYTE>& data) {
  char number[32];
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      std::wstring text(reinterpret_cast<const wchar_t*>(data.data()),
                        data.size() / sizeof(wchar_t));
      while (!text.empty() && text.back() == 0)
        text.pop_back();
      return (type == REG_SZ ? "sz:" : "expand_sz:") + ToUtf8(text);
    }
    case REG_DWORD:
      if (data.size() == 4) {
        snprintf(number, sizeof(number), "dword:%lu",
                 static_cast<unsigned long>(*reinterpret_cast<const DWORD*>(data.data())));
        return number;
      }
      break;
    case REG_QWORD:
      if (data.size() == 8) {
        snprintf(number, sizeof(number), "qword:%llu",
                 *reinterpret_cast<const unsigned long long*>(data.data()));
        return number;
      }
      break;
    default:
      break;
  }
  std::string hex = "type" + std::to_string(type) + ":";
  for (BYTE b : data) {
    snprintf(number, sizeof(number), "%02x", b);
    hex += number;
  }
  return hex;
}

void DumpKey(HKEY root, const std::wstring& path, REGSAM view, const std::string& label) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS)
    return;
  printf("[%s]\n", label.c_str());
  std::vector<std::pair<std::string, std::string>> values;
  for (DWORD i = 0;; ++i) {
    wchar_t name[16384];
    DWORD name_size = 16384;
    DWORD type = 0;
    DWORD data_size = 0;
    LONG result = ::RegEnumValueW(key, i, name, &name_size, nullptr, &type, nullptr, &data_size);
    if (result != ERROR_SUCCESS)
      break;
    std::vector<BYTE> data(data_size);
    name_size = 16384;
    if (::RegEnumValueW(key, i, name, &name_size, nullptr, &type, data.data(), &data_size) !=
        ERROR_SUCCESS) {
      continue;
    }
    data.resize(data_size);
    values.emplace_back(ToUtf8(std::wstring(name, name_size)), FormatData(type, data));
  }
  std::sort(values.begin(), values.end());
  for (const auto& [name, data] : values)
    printf("  \"%s\"=%s\n", name.c_str(), data.c_str());
  std::vector<std::wstring> subkeys;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD name_size = 256;
    if (::RegEnumKeyExW(key, i, name, &name_size, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    subkeys.emplace_back(name, name_size);
  }
  ::RegCloseKey(key);
  std::sort(subkeys.begin(), subkeys.end());
  for (const std::wstring& subkey : subkeys) {
    DumpKey(root, path.empty() ? subkey : path + L"\\" + subkey, view,
            label + "\\" + ToUtf8(subkey));
  }
}

// hold-file / hold-cwd: holds `path` in the given way until told to let go or `ms` passed.
int Hold(const std::wstring& name, const std::wstring& path, bool as_directory, DWORD ms) {
  HANDLE alive = ::CreateMutexW(nullptr, TRUE, (name + L".alive").c_str());
  HANDLE release = ::CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, (name + L".ready").c_str());
  if (!alive || !release || !ready)
    return 2;
  HANDLE file = INVALID_HANDLE_VALUE;
  if (as_directory) {
    if (!::SetCurrentDirectoryW(path.c_str())) {
      fprintf(stderr, "SetCurrentDirectory failed: %lu\n", ::GetLastError());
      return 2;
    }
  } else {
    file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      fprintf(stderr, "CreateFile failed: %lu\n", ::GetLastError());
      return 2;
    }
  }
  ::SetEvent(ready);
  ::WaitForSingleObject(release, ms);
  // Let go before the mutex says so: the releaser goes on at once.
  if (file != INVALID_HANDLE_VALUE)
    ::CloseHandle(file);
  if (as_directory) {
    wchar_t windows[MAX_PATH];
    UINT size = ::GetWindowsDirectoryW(windows, MAX_PATH);
    if (size == 0 || size >= MAX_PATH || !::SetCurrentDirectoryW(windows))
      return 2;  // The mutex is abandoned when the process ends, which lets the folder go.
  }
  ::ReleaseMutex(alive);
  ::CloseHandle(alive);
  return 0;
}

// release: lets the holder `name` go and waits for its end; 0 once it has gone (or was gone).
int Release(const std::wstring& name, DWORD ms) {
  HANDLE alive = ::OpenMutexW(SYNCHRONIZE, FALSE, (name + L".alive").c_str());
  HANDLE release = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
  if (release) {
    ::SetEvent(release);
    ::CloseHandle(release);
  }
  if (!alive)
    return 0;
  DWORD wait = ::WaitForSingleObject(alive, ms);
  ::CloseHandle(alive);
  return wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED ? 0 : 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2)
    return 2;
  std::wstring verb = argv[1];
  if (verb == L"run" && argc >= 3)
    return RunChild(RestOfCommandLine(2), INFINITE);
  if (verb == L"kill-after" && argc >= 4)
    return RunChild(RestOfCommandLine(3), static_cast<DWORD>(_wtoi(argv[2])));
  if (verb == L"start" && argc >= 3)
    return StartChild(RestOfCommandLine(2));
  if (verb == L"signal" && argc == 3) {
    HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[2]);
    if (!event)
      return 2;
    ::SetEvent(event);
    ::CloseHandle(event);
    return 0;
  }
  if (verb == L"wait-event" && argc == 4) {
    DWORD deadline = ::GetTickCount() + static_cast<DWORD>(_wtoi(argv[3]));
    for (;;) {
      HANDLE event = ::OpenEventW(SYNCHRONIZE, FALSE, argv[2]);
      if (event) {
        DWORD left = deadline - ::GetTickCount();
        DWORD wait = ::WaitForSingleObject(event, static_cast<int>(left) > 0 ? left : 0);
        ::CloseHandle(event);
        return wait == WAIT_OBJECT_0 ? 0 : 2;
      }
      if (static_cast<int>(deadline - ::GetTickCount()) <= 0)
        return 2;
      ::Sleep(50);
    }
  }
  if ((verb == L"hold-file" || verb == L"hold-cwd") && argc == 5)
    return Hold(argv[2], argv[3], verb == L"hold-cwd", static_cast<DWORD>(_wtoi(argv[4])));
  if (verb == L"release" && argc == 4)
    return Release(argv[2], static_cast<DWORD>(_wtoi(argv[3])));
  if (verb == L"regdump" && argc >= 5 && (argc - 2) % 3 == 0) {
    for (int i = 2; i < argc; i += 3) {
      std::wstring root_name = argv[i];
      HKEY root = root_name == L"HKLM" ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
      REGSAM view = std::wstring(argv[i + 2]) == L"32" ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
      printf("#%d\n", (i - 2) / 3);
      DumpKey(root, argv[i + 1], view, ToUtf8(root_name + L"\\" + argv[i + 1]));
    }
    fflush(stdout);
    return 0;
  }
  return 2;
}
