# Cross-builds qiractl for Windows x64 with Debian's MinGW-w64 compilers and
# runs what the build and CTest start (test discovery, the tests) under wine.
#
# The `-posix` compilers are used: their C++ library has std::mutex and
# std::thread. The static link of the C and C++ runtimes is set in
# CMakeLists.txt, where presets that set linker flags cannot drop it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QIRA_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QIRA_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QIRA_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QIRA_MINGW_TRIPLET}-windres)

# Headers and libraries come from the MinGW-w64 sysroot only; programs from
# the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${QIRA_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One wine prefix for the build tree, so wine never makes one in the home
# directory; scripts/wine-prefix makes it once before the first run.
# WINEDEBUG=-all keeps wine's own diagnostics out of the tests' output.
if(NOT QIRA_WINEPREFIX)
  set(QIRA_WINEPREFIX "${CMAKE_BINARY_DIR}/wine")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR
    /usr/bin/env "WINEPREFIX=${QIRA_WINEPREFIX}" WINEDEBUG=-all wine)
