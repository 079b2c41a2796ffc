# Cross-compiles for 64-bit Windows with Debian's MinGW-w64, against the static sysroot that
# scripts/build-windows fills (libzip, the cpp-httplib header, GoogleTest, nlohmann-json).
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# Variables (-D, or the environment for the sysroot):
#   DARA_MINGW_SYSROOT  the sysroot; default build-windows/sysroot in the source tree
#   DARA_WINEPREFIX     the Wine prefix that runs the test programs; default: beside the sysroot
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix thread model: the win32 one has no std::thread or std::mutex in GCC 12.
set(DARA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${DARA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DARA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${DARA_MINGW_TRIPLE}-windres)

if(NOT DARA_MINGW_SYSROOT)
  if(DEFINED ENV{DARA_MINGW_SYSROOT})
    set(DARA_MINGW_SYSROOT "$ENV{DARA_MINGW_SYSROOT}")
  else()
    set(DARA_MINGW_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build-windows/sysroot")
  endif()
endif()
get_filename_component(DARA_MINGW_SYSROOT "${DARA_MINGW_SYSROOT}" ABSOLUTE)
if(NOT DARA_WINEPREFIX)
  get_filename_component(DARA_WINEPREFIX "${DARA_MINGW_SYSROOT}/../wineprefix" ABSOLUTE)
endif()
# try_compile projects read this file again: hand them the same choices.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DARA_MINGW_SYSROOT DARA_WINEPREFIX)

# Libraries, headers and packages come from the sysroot and MinGW's own tree (zlib is
# Debian's libz-mingw-w64-dev there), never from the host; programs run on the host.
set(CMAKE_FIND_ROOT_PATH "${DARA_MINGW_SYSROOT}" /usr/${DARA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the sysroot's .pc files, which name paths inside the sysroot. An outer
# PKG_CONFIG_PATH, or CMake adding CMAKE_PREFIX_PATH to it, could bring in the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${DARA_MINGW_SYSROOT}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${DARA_MINGW_SYSROOT}")
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_USE_CMAKE_PREFIX_PATH OFF)

# Programs that need only Windows' own DLLs: libgcc, libstdc++ and winpthread linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
# The platform file sets the library suffixes after this file is read; the override file
# comes after it and makes find_library prefer static archives to DLL import libraries.
set(CMAKE_USER_MAKE_RULES_OVERRIDE "${CMAKE_CURRENT_LIST_DIR}/mingw-w64-static-libs.cmake")

# Test programs (add_test, gtest_discover_tests, try_run) run under Wine in a private prefix,
# quiet, and without the Mono and Gecko installers a new prefix would offer.
find_program(DARA_WINE NAMES wine64 wine)
if(DARA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_COMMAND};-E;env;WINEPREFIX=${DARA_WINEPREFIX}"
    "WINEDEBUG=-all" "WINEDLLOVERRIDES=mscoree,mshtml=" "${DARA_WINE}")
endif()
