# Cross toolchain: Debian 12 mingw-w64 (posix threads) -> static x86-64 PE; tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER   x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER  x86_64-w64-mingw32-windres)
set(CMAKE_AR     /usr/bin/x86_64-w64-mingw32-ar     CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/x86_64-w64-mingw32-ranlib CACHE FILEPATH "")
# The dependency prefix made by tools/bootstrap/build_deps.sh (an environment variable so
# that try_compile sub-projects see it too).
# Remembered in the cache, so that a later `ninja` that re-runs CMake (a new source file) works
# without the environment variable.
if(NOT "$ENV{WIN_DEPS_PREFIX}" STREQUAL "")
  set(WIN_DEPS_PREFIX "$ENV{WIN_DEPS_PREFIX}" CACHE PATH "Third-party dependency prefix" FORCE)
endif()
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${WIN_DEPS_PREFIX})
list(APPEND CMAKE_PREFIX_PATH ${WIN_DEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ZLIB_USE_STATIC_LIBS ON)
# Fully static executables: no libstdc++/libgcc/libwinpthread DLLs to ship.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
