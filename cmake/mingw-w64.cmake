# Cross-builds the Windows program on Debian with mingw-w64 (posix threads: std::thread and
# std::mutex need them). scripts/build.sh windows passes this file and KV_WIN_DEPS, the folder
# that scripts/windows-deps.sh filled with the Windows builds of our libraries.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KV_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${KV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KV_MINGW_TRIPLE}-windres)

# Try-compile projects get the folder too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KV_WIN_DEPS)

# Libraries and headers come only from the mingw sysroot and our cross-built folder, never from
# the build machine's own /usr/include.
set(CMAKE_FIND_ROOT_PATH /usr/${KV_MINGW_TRIPLE})
if(KV_WIN_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${KV_WIN_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 is the oldest system the program supports.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE)

# One self-contained .exe: no libstdc++, libgcc or winpthread DLL has to travel with it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test discovery and try_run start the programs under Wine.
find_program(KV_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT KV_WINE)
  find_program(KV_WINE NAMES wine64 wine)
endif()
if(KV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KV_WINE})
endif()
