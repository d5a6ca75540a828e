# Cross-compiles homepage.exe, the Windows x86-64 console program, with
# Debian's MinGW-w64 toolchain (package g++-mingw-w64-x86-64-posix):
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DHOMEPAGE_TESTS=OFF
#   cmake --build build-win
#
# The result is one self-contained executable: the C and C++ runtimes and the
# thread library are linked in statically, so it needs nothing beside it but
# the DLLs that every Windows has (kernel32, msvcrt, ws2_32).
# scripts/windows builds it this way and runs the wire tests against it.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLET x86_64-w64-mingw32)
# The posix thread model: its libstdc++ has std::thread and std::mutex, which
# the win32 thread model of GCC 12 lacks.
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Asio is header-only and the same for every target, but it lives in the
# host's /usr/include beside glibc's headers, which must never reach the
# MinGW compiler. The cross build gets a directory that holds Asio alone.
if(NOT ASIO_INCLUDE_DIR AND EXISTS /usr/include/asio.hpp)
  set(_asioOnly "${CMAKE_BINARY_DIR}/asio-include")
  file(MAKE_DIRECTORY "${_asioOnly}")
  file(CREATE_LINK /usr/include/asio.hpp "${_asioOnly}/asio.hpp" SYMBOLIC)
  file(CREATE_LINK /usr/include/asio "${_asioOnly}/asio" SYMBOLIC)
  set(ASIO_INCLUDE_DIR "${_asioOnly}" CACHE PATH "Asio's headers, without the host's C library")
endif()
