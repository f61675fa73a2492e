# Imported third-party libraries from the dependency prefix made by tools/bootstrap/build_deps.sh
# (WIN_DEPS_PREFIX) and from Debian's mingw packages (zlib).
# The prefix is remembered in the cache, so that a later `ninja` that re-runs CMake (after a
# new source file) works without the environment variable.
if(NOT "$ENV{WIN_DEPS_PREFIX}" STREQUAL "")
  set(BRELTO_DEPS_PREFIX "$ENV{WIN_DEPS_PREFIX}" CACHE PATH "Third-party dependency prefix" FORCE)
endif()
set(DEPS "${BRELTO_DEPS_PREFIX}")
list(APPEND CMAKE_FIND_ROOT_PATH ${DEPS})
list(APPEND CMAKE_PREFIX_PATH ${DEPS})
if(NOT DEPS)
  message(FATAL_ERROR "WIN_DEPS_PREFIX is not set: run tools/bootstrap/build_deps.sh first")
endif()

find_package(absl CONFIG REQUIRED)
find_package(protobuf CONFIG REQUIRED)
find_package(re2 CONFIG REQUIRED)
find_package(double-conversion CONFIG REQUIRED)
find_package(leveldb CONFIG REQUIRED)
find_package(ZLIB REQUIRED)
if(BRELTO_BUILD_TESTS)
  find_package(GTest CONFIG REQUIRED)
endif()
if(BRELTO_BUILD_BENCHMARKS)
  find_package(benchmark CONFIG REQUIRED)
  # The allocator benchmark's yardstick (Debian's mimalloc source package).
  find_package(mimalloc CONFIG REQUIRED)
endif()

# BoringSSL-API crypto library.
add_library(third_party_crypto STATIC IMPORTED GLOBAL)
set_target_properties(third_party_crypto PROPERTIES
  IMPORTED_LOCATION ${DEPS}/lib/boringssl/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${DEPS}/include/boringssl
  INTERFACE_COMPILE_DEFINITIONS OPENSSL_NO_ASM
  INTERFACE_LINK_LIBRARIES "ws2_32;advapi32")

# The 7z decoders and archive reader (C sources of Debian's 7zip package).
add_library(third_party_lzma7z STATIC IMPORTED GLOBAL)
set_target_properties(third_party_lzma7z PROPERTIES
  IMPORTED_LOCATION ${DEPS}/lib/liblzma7z.a
  INTERFACE_INCLUDE_DIRECTORIES ${DEPS}/include/lzma7z
  INTERFACE_COMPILE_DEFINITIONS "Z7_PPMD_SUPPORT;Z7_ST")

# SQLite amalgamation.
add_library(third_party_sqlite3 STATIC IMPORTED GLOBAL)
set_target_properties(third_party_sqlite3 PROPERTIES
  IMPORTED_LOCATION ${DEPS}/lib/libsqlite3.a
  INTERFACE_INCLUDE_DIRECTORIES ${DEPS}/include)
