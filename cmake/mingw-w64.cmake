# Cross-compiles the Windows x86-64 build with MinGW-w64 on Debian. The posix-thread variant
# of the compilers is needed: the default one lacks std::thread and std::mutex.
#
# The libraries come from the prefix that scripts/windows-deps.sh prints, passed in the
# environment as ASHFEN_WINDEPS (or as the cache entry of that name).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)

if(NOT ASHFEN_WINDEPS AND DEFINED ENV{ASHFEN_WINDEPS})
  set(ASHFEN_WINDEPS "$ENV{ASHFEN_WINDEPS}" CACHE PATH "Prefix of the static Windows libraries")
endif()
if(NOT ASHFEN_WINDEPS)
  message(FATAL_ERROR "ASHFEN_WINDEPS is not set: run scripts/windows-deps.sh and pass the prefix it prints")
endif()

# A build folder configured before against another prefix (other pins) keeps the paths it
# found there; they are forgotten, so that every library comes from the one prefix.
if(DEFINED CACHE{ASHFEN_WINDEPS_USED} AND NOT "$CACHE{ASHFEN_WINDEPS_USED}" STREQUAL ASHFEN_WINDEPS)
  get_cmake_property(cached CACHE_VARIABLES)
  foreach(var IN LISTS cached)
    string(FIND "$CACHE{${var}}" "$CACHE{ASHFEN_WINDEPS_USED}/" at)
    if(at EQUAL 0)
      unset(${var} CACHE)
    endif()
  endforeach()
endif()
set(ASHFEN_WINDEPS_USED "${ASHFEN_WINDEPS}" CACHE INTERNAL "The prefix the found paths come from")

set(CMAKE_FIND_ROOT_PATH ${ASHFEN_WINDEPS} /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_USE_STATIC_LIBS ON)

# std::binary_semaphore (which std::stop_callback waits on when a stop request runs its
# callback at the moment the callback is removed) falls back, without futexes, to an atomic
# wait that GCC 12 can leave asleep for good. The POSIX semaphore of the threads library
# doesn't lose the release.
set(CMAKE_CXX_FLAGS_INIT "-D_GLIBCXX_USE_POSIX_SEMAPHORE=1")

# One self-contained executable: no MinGW runtime DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests run through Wine.
find_program(WINE_PROGRAM NAMES wine wine64)
if(WINE_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE_PROGRAM})
endif()
