# Cross-builds Twinex for 64-bit Windows with Debian's MinGW-w64 compilers (the posix thread
# model, which std::thread and std::mutex need) and runs what the build runs (test discovery,
# the tests) under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TWINEX_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TWINEX_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TWINEX_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TWINEX_MINGW_PREFIX}-windres)
set(CMAKE_AR ${TWINEX_MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TWINEX_MINGW_PREFIX}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${TWINEX_MINGW_PREFIX}-strip CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${TWINEX_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Statically linked: the program imports only KERNEL32 and the C runtime, so that it runs from a
# copied directory without the compiler's DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(TWINEX_WINE NAMES wine wine64)
if(TWINEX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TWINEX_WINE})
endif()
