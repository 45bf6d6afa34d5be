# The cross tool chain of the Windows build (./nimbo.sh windows): Debian's
# MinGW-w64 for x86_64 with POSIX threads (g++-mingw-w64-x86-64-posix,
# binutils-mingw-w64-x86-64). Programs are linked statically, so that they
# run without the tool chain's DLLs beside them; wine64 runs them on the
# build machine (tests, test discovery).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(NIMBO_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${NIMBO_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NIMBO_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${NIMBO_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${NIMBO_MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${NIMBO_MINGW_TRIPLET}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${NIMBO_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(NIMBO_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(NIMBO_WINE64 NAMES wine64)
if(NIMBO_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NIMBO_WINE64})
endif()
