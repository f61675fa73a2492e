// File: installer/util/paths/brelto_paths.h
//
// The browser's well-known directories and files, answered by path key through the
// platform path service: register the provider once at start-up, then ask the service.
//
//   installer::RegisterPathProvider();
//   base::FilePath user_data;
//   base::PathService::Get(installer::DIR_USER_DATA, &user_data);  // created if missing
//
// Also the helpers that find the user data directory and the user's shell folders.
// Thread-safety: PathProvider keeps no state; the path service serialises and caches.

#ifndef INSTALLER_UTIL_PATHS_BRELTO_PATHS_H_
#define INSTALLER_UTIL_PATHS_BRELTO_PATHS_H_

#include "base/files/file_path.h"

namespace installer {

// Keys answered by PathProvider. "Created" directories are made when missing; "must exist"
// keys fail when the path is missing; the rest are answered as built.
enum BreltoPathKey : int {
  PATH_START = 1000,

  DIR_APP_USER_DATA = PATH_START,  // The answer for DIR_USER_DATA.
  DIR_USER_DATA,                   // Local app data\Vorelund\Vorelund\User Data (created).
  DIR_LOGS,                        // The answer for DIR_USER_DATA, untested.
  DIR_CRASH_DUMPS,                 // Default user data + "Snagwell" (created).
  DIR_LOCAL_TRACES,                // DIR_USER_DATA + "Local Traces" (created).
  DIR_DIAGNOSTICS,                 // Default user data + "Diagnostics".
  DIR_ROAMING_USER_DATA,           // Roaming app data\Vorelund\Vorelund\User Data (created).
  DIR_RESOURCES,                   // Module dir + "resources".
  DIR_APP_DICTIONARIES,            // Executable dir + "Dictionaries" (created).
  DIR_USER_DOCUMENTS,              // The user's documents folder (created).
  DIR_USER_MUSIC,
  DIR_USER_PICTURES,
  DIR_USER_VIDEOS,
  DIR_DEFAULT_DOWNLOADS_SAFE,  // Documents + "Downloads".
  DIR_DEFAULT_DOWNLOADS,       // The Downloads known folder, else the safe form.
  DIR_INTERNAL_PLUGINS,        // The module directory.
  DIR_EXTERNAL_EXTENSIONS,     // Module dir + "extensions" (created).
  DIR_DEFAULT_APPS,            // Module dir + "default_apps".
  FILE_LOCAL_STATE,            // DIR_USER_DATA + "Local State".
  FILE_RECORDED_SCRIPT,        // DIR_USER_DATA + "script.log".
  DIR_BUNDLED_CDM,             // Module dir + the content-decryption-module directory.
  DIR_COMPONENT_UPDATED_CDM,   // DIR_USER_DATA + the same directory name.
  FILE_COMPONENT_CDM_HINT,     // DIR_COMPONENT_UPDATED_CDM + its update marker.
  FILE_RESOURCES_PACK,         // Module dir + "resources.pak".
  FILE_DEV_UI_RESOURCES_PACK,  // Module dir + "resources.pak".
  DIR_PUSH_MESSAGING_STORE,    // DIR_USER_DATA + the push-messaging store.
  DIR_TEST_DATA,               // Output root + "test_data" (must exist).
  DIR_SOURCE_TEST_DATA,        // Source root + brelto\test\data (must exist).
  DIR_TEST_TOOLS,              // Source root + brelto\tools\test (must exist).
  DIR_PREDICTION_MODELS,       // DIR_USER_DATA + downloaded prediction models (created).

  PATH_END
};

// Answers `key` (1000..1029) into `result`; false for other keys, when a base path fails,
// or when the key's existence rule does not hold.
bool PathProvider(int key, base::FilePath* result);

// Registers PathProvider with the path service for [PATH_START, PATH_END).
void RegisterPathProvider();

// Local (roaming) application data + "Vorelund\Vorelund" + "User Data"; false when the
// application-data folder is unknown.
bool GetDefaultUserDataDirectory(base::FilePath* result);
bool GetRoamingUserDataDirectory(base::FilePath* result);

// The user's shell folders; false when the shell cannot name them.
bool GetUserDocumentsDirectory(base::FilePath* result);
bool GetUserMusicDirectory(base::FilePath* result);
bool GetUserPicturesDirectory(base::FilePath* result);
bool GetUserVideosDirectory(base::FilePath* result);
// Documents + "Downloads".
bool GetUserDownloadsDirectorySafe(base::FilePath* result);
// The Downloads known folder, else GetUserDownloadsDirectorySafe.
bool GetUserDownloadsDirectory(base::FilePath* result);

}  // namespace installer

#endif  // INSTALLER_UTIL_PATHS_BRELTO_PATHS_H_
