# Cross-building for 64-bit Windows with Debian's MinGW-w64 compilers, the
# POSIX-threads variant (std::thread and the C++ runtime's locks).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_HOST}-windres)
# Libraries and headers come from the toolchain's own folder and from the
# prefix that the libraries were built into (CMAKE_PREFIX_PATH).
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(DEFINED ENV{MELDRA_WIN64_PREFIX})
  list(APPEND CMAKE_FIND_ROOT_PATH $ENV{MELDRA_WIN64_PREFIX})
endif()
