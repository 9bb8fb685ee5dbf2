# Cross build for 32-bit Windows with the MinGW-w64 tools of the build machine.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VELKFTP_MINGW_PREFIX i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
