# Runs widl and fails on any diagnostic: widl writes a damaged type library
# after a mere warning, so a warning must stop the build.
# Arguments: WIDL, TARGET (--win32 or --win64), OUT_TLB, OUT_HEADER, IDL, INCLUDE_DIR, STDOLE_DIR.
foreach(mode tlb header)
  if(mode STREQUAL tlb)
    set(args -t -o ${OUT_TLB})
  else()
    set(args -h -o ${OUT_HEADER})
  endif()
  execute_process(
    COMMAND ${WIDL} ${TARGET} -I ${INCLUDE_DIR} -L ${STDOLE_DIR} ${args} ${IDL}
    RESULT_VARIABLE rc
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
    file(REMOVE ${OUT_TLB} ${OUT_HEADER})
    message(FATAL_ERROR "widl (${mode}) failed or warned:\n${out}${err}")
  endif()
endforeach()
