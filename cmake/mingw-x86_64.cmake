# Cross build for 64-bit Windows with the MinGW-w64 tools of the build machine.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VELKFTP_MINGW_PREFIX x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
