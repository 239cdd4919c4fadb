# Cross build for 64-bit Windows with Debian's mingw-w64 compilers (the "posix" threading flavour,
# whose C++ library has std::thread and std::mutex). Programs are linked statically, so a single
# .exe runs on a bare Windows or under Wine without the compiler's DLLs beside it.
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TARVEL_MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${TARVEL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARVEL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TARVEL_MINGW_TRIPLET}-windres)

# Libraries and headers of the target (zlib, libgcrypt) come from the mingw tree only; programs
# run during the build (none but CMake's own) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TARVEL_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# The static zlib, not its import library: the programs must not need zlib1.dll beside them.
set(ZLIB_USE_STATIC_LIBS ON)

# Tests and CTest run the programs under Wine. Debian installs the 64-bit loader outside PATH.
find_program(TARVEL_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(TARVEL_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARVEL_WINE64})
endif()
