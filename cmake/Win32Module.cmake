# The Windows module's own edges: its resources, its exports and a link that
# leaves it needing nothing but the system's DLLs. Included from
# server/CMakeLists.txt once the target VelkFTP exists.
set(VELKFTP_RC ${CMAKE_SOURCE_DIR}/contract/VelkFTP.rc)
set(VELKFTP_RES ${CMAKE_BINARY_DIR}/contract/VelkFTP.res.o)
set(VELKFTP_DEF ${CMAKE_SOURCE_DIR}/platform/module/win32/entry/VelkFTP.def)
add_custom_command(
  OUTPUT ${VELKFTP_RES}
  COMMAND ${CMAKE_RC_COMPILER} -I ${VELKFTP_CONTRACT_INCLUDE} -I ${CMAKE_SOURCE_DIR}/contract
          -O coff -o ${VELKFTP_RES} ${VELKFTP_RC}
  DEPENDS ${VELKFTP_RC} ${CMAKE_SOURCE_DIR}/contract/VelkFTP.rgs
          ${CMAKE_SOURCE_DIR}/contract/resource.h ${VELKFTP_TLB}
  COMMENT "windres: VelkFTP.res.o"
  VERBATIM)
add_custom_target(velkftp_resources DEPENDS ${VELKFTP_RES})
# The type library is made in another directory: only a target-level
# dependency orders windres after widl.
add_dependencies(velkftp_resources velkftp_contract)

add_dependencies(VelkFTP velkftp_contract velkftp_resources)
set_target_properties(VelkFTP PROPERTIES SUFFIX ".DLL" LINK_DEPENDS "${VELKFTP_DEF};${VELKFTP_RES}")
target_link_options(VelkFTP PRIVATE
  -static -static-libgcc -static-libstdc++ -Wl,--enable-stdcall-fixup -s
  ${VELKFTP_DEF} ${VELKFTP_RES})
