# What both Windows cross builds share; the toolchain file of each word size
# sets CMAKE_SYSTEM_PROCESSOR and VELKFTP_MINGW_PREFIX, then includes this.
set(CMAKE_SYSTEM_NAME Windows)

# The posix thread model: the shared code uses std::mutex and std::call_once,
# which the win32 model of this compiler version lacks. Linked statically,
# so the module still needs only the system's DLLs.
set(CMAKE_C_COMPILER ${VELKFTP_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELKFTP_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VELKFTP_MINGW_PREFIX}-windres)
find_program(VELKFTP_WIDL NAMES ${VELKFTP_MINGW_PREFIX}-widl widl REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${VELKFTP_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
