# cmake/mingw-w64.cmake: the toolchain of the Windows x86-64 build, cross-compiled on Debian with
# mingw-w64's GCC in its POSIX thread model (std::thread, std::jthread and std::mutex need it).
# Used by the `windows` preset: cmake --preset windows (build folder build/windows); another build
# folder takes it with: cmake -G Ninja -B <folder> --toolchain cmake/mingw-w64.cmake
#
# The program links libstdc++, libgcc and winpthread statically, so velmo-vpn.exe needs no DLL
# beside it; only the system's own DLLs are imported.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELMO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELMO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELMO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VELMO_MINGW_TRIPLE}-windres)

# Libraries and headers come from mingw's own tree only, never from the host's /usr/include:
# the platform-neutral header-only libraries are reached through a folder of links instead
# (see the Windows part of CMakeLists.txt).
set(CMAKE_FIND_ROOT_PATH /usr/${VELMO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Programs built here run on this machine under Wine (tests, the engine double).
find_program(VELMO_WINE NAMES wine wine64)
if(VELMO_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VELMO_WINE})
endif()
