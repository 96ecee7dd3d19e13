# SPDX-License-Identifier: GPL-3.0-or-later
# Cross-builds for 64-bit Windows with Debian's mingw-w64 (the POSIX-threads variant, which
# std::thread and std::mutex need). Used by scripts/build-windows.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TARVISP_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TARVISP_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARVISP_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TARVISP_MINGW}-windres)

# Libraries and packages come from the target's tree only; programs run on the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TARVISP_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# This compiler reports "text" + std::string as an overlapping copy inside the standard library
# (GCC bug 105329, fixed in the build machine's own GCC 12).
set(CMAKE_CXX_FLAGS_INIT "-Wno-restrict")

# Everything linked in: the programs run on a Windows without the compiler's DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests and test discovery run the programs under wine.
find_program(TARVISP_WINE NAMES wine wine64)
if(TARVISP_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARVISP_WINE})
endif()
