// The path keys answered by the built-in path providers (see path_service.h). Keys 1 to 13
// are the general ones, 101 to 121 the Windows folders; other subsystems register providers
// for their own ranges (the installer from 1001).

#ifndef BASE_BASE_PATHS_H_
#define BASE_BASE_PATHS_H_

namespace base {

class FilePath;

enum BasePathKey : int {
  PATH_START = 0,

  EXE_FILE = 1,              // The process's executable.
  MODULE_FILE = 2,           // The module holding this code (here the executable too).
  EXE_DIR = 3,               // Directory of EXE_FILE.
  MODULE_DIR = 4,            // Directory of MODULE_FILE.
  MODULE_DIR_ALIAS = 5,      // Same as MODULE_DIR.
  TEMP_DIR = 6,              // The temporary directory.
  HOME_DIR = 7,              // The user's home directory.
  USER_DESKTOP_DIR = 8,      // The user's desktop.
  CURRENT_DIR = 9,           // The current directory; never cached or overridden.
  SOURCE_ROOT_DIR = 10,      // Root of the source tree (test data).
  OUTPUT_ROOT_DIR = 11,      // Same as MODULE_DIR.
  GENERATED_FILES_DIR = 12,  // OUTPUT_ROOT_DIR\gen.
  TEST_DATA_DIR = 13,        // SOURCE_ROOT_DIR\base\test\data, when it exists.

  PATH_WIN_START = 100,
  WINDOWS_DIR = 101,  // C:\Windows.
  SYSTEM_DIR = 102,   // C:\Windows\System32.
  PROGRAM_FILES_DIR = 103,
  PROGRAM_FILES_X86_DIR = 104,  // The 32-bit program files (the same on x86).
  PROGRAM_FILES_NATIVE_DIR = 105,
  INTERNET_CACHE_DIR = 106,
  COMMON_PROGRAMS_DIR = 107,  // All users' start-menu programs.
  USER_PROGRAMS_DIR = 108,    // The user's start-menu programs.
  COMMON_STARTUP_DIR = 109,
  USER_STARTUP_DIR = 110,
  ROAMING_APP_DATA_DIR = 111,
  LOCAL_APP_DATA_DIR = 112,
  COMMON_APP_DATA_DIR = 113,
  APP_SHORTCUTS_DIR = 114,
  COMMON_DESKTOP_DIR = 115,
  QUICK_LAUNCH_DIR = 116,
  TASKBAR_PINS_DIR = 117,
  IMPLICIT_APP_SHORTCUTS_DIR = 118,
  FONTS_DIR = 119,
  SYSTEM_TEMP_DIR = 120,  // A writable system-wide temporary directory.
  ONE_DRIVE_DIR = 121,
  PATH_WIN_END,
};

// The environment variable that may name the source root (key SOURCE_ROOT_DIR); a relative
// value is taken under the executable's directory.
inline constexpr char kSourceRootEnvVar[] = "BRELTO_SOURCE_ROOT";

// The built-in providers, asked in this order.
bool GetSourceRootPathProvider(int key, FilePath* result);
bool PathProviderWin(int key, FilePath* result);
bool PathProviderBase(int key, FilePath* result);

}  // namespace base

#endif  // BASE_BASE_PATHS_H_
