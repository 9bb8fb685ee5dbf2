# The Windows contract: widl compiles contract/VelkFTP.idl into the
# type library embedded in the module and the C++ header the object and the
# server compile against. Both land in a generated include directory.
# windows.h without the old winsock.h, so winsock2.h may follow it.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX)

set(VELKFTP_CONTRACT_DIR ${CMAKE_SOURCE_DIR}/contract)
set(VELKFTP_CONTRACT_INCLUDE ${CMAKE_BINARY_DIR}/contract)
set(VELKFTP_TLB ${VELKFTP_CONTRACT_INCLUDE}/VelkFTP.tlb)
file(MAKE_DIRECTORY ${VELKFTP_CONTRACT_INCLUDE})

# The generated header includes the header of base.idl by name; the
# platform's own headers already declare what base.idl stands in for.
file(WRITE ${VELKFTP_CONTRACT_INCLUDE}/base.h.new
  "// Generated: the platform declarations base.idl stands in for.\n"
  "#pragma once\n"
  "#include \"platform/base/AutomationTypes.h\"\n")
file(COPY_FILE ${VELKFTP_CONTRACT_INCLUDE}/base.h.new ${VELKFTP_CONTRACT_INCLUDE}/base.h ONLY_IF_DIFFERENT)

# The type library describes the build's own system: the slot offsets,
# pointer sizes and the registry key it registers under follow from it.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(VELKFTP_WIDL_TARGET --win64)
  set(stdole_default /usr/lib/x86_64-linux-gnu/wine/x86_64-windows)
else()
  set(VELKFTP_WIDL_TARGET --win32)
  set(stdole_default /usr/lib/i386-linux-gnu/wine/i386-windows)
endif()
set(VELKFTP_STDOLE_DIR ${stdole_default} CACHE PATH "Directory holding stdole2.tlb for widl")

add_custom_command(
  OUTPUT ${VELKFTP_TLB} ${VELKFTP_CONTRACT_INCLUDE}/VelkFTP.h
  COMMAND ${CMAKE_COMMAND}
          -DWIDL=${VELKFTP_WIDL}
          -DTARGET=${VELKFTP_WIDL_TARGET}
          -DOUT_TLB=${VELKFTP_TLB}
          -DOUT_HEADER=${VELKFTP_CONTRACT_INCLUDE}/VelkFTP.h
          -DIDL=${VELKFTP_CONTRACT_DIR}/VelkFTP.idl
          -DINCLUDE_DIR=${VELKFTP_CONTRACT_DIR}
          -DSTDOLE_DIR=${VELKFTP_STDOLE_DIR}
          -P ${CMAKE_SOURCE_DIR}/cmake/RunWidl.cmake
  DEPENDS ${VELKFTP_CONTRACT_DIR}/VelkFTP.idl ${VELKFTP_CONTRACT_DIR}/base.idl
          ${CMAKE_SOURCE_DIR}/cmake/RunWidl.cmake
  COMMENT "widl: VelkFTP.tlb and VelkFTP.h"
  VERBATIM)
add_custom_target(velkftp_contract DEPENDS ${VELKFTP_TLB} ${VELKFTP_CONTRACT_INCLUDE}/VelkFTP.h)

# The contract's GUIDs, defined once: the one source file that includes
# <initguid.h> before the generated header. Compiled into the module and
# into the Windows test program.
set(VELKFTP_CONTRACT_GUIDS ${VELKFTP_CONTRACT_INCLUDE}/VelkFTP_i.cpp)
file(WRITE ${VELKFTP_CONTRACT_GUIDS}.new
  "// Generated: defines the GUIDs the generated header declares.\n"
  "#include \"platform/base/AutomationTypes.h\"\n"
  "#include <initguid.h>\n"
  "#include \"VelkFTP.h\"\n")
file(COPY_FILE ${VELKFTP_CONTRACT_GUIDS}.new ${VELKFTP_CONTRACT_GUIDS} ONLY_IF_DIFFERENT)
set_source_files_properties(${VELKFTP_CONTRACT_GUIDS} PROPERTIES
  OBJECT_DEPENDS ${VELKFTP_CONTRACT_INCLUDE}/VelkFTP.h)
