# Cross build for 64-bit Windows with MinGW-w64's g++ (the posix-threads
# variant, for std::thread), from Linux. The programs are linked statically
# against the compiler's runtime (libgcc, libstdc++, winpthread), so that
# they and the DLL run without the compiler's DLLs beside them; CMake runs
# the tests under wine (cmake/Wine.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(NORMWEAVE_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${NORMWEAVE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NORMWEAVE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${NORMWEAVE_MINGW_TRIPLET}-windres)

# Appended to, so that a root path given on the command line is kept.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${NORMWEAVE_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -static)
