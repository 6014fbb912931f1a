# cmake -DBQSIM=... -DBLOCK=... -DPERIOD=... -DINPUT=... -DEXPECTED=... -DOUTPUT=... -P compare_drive.cmake
# Drives BLOCK over INPUT into OUTPUT and compares it byte for byte with EXPECTED.
file(REMOVE ${OUTPUT})
execute_process(
  COMMAND ${BQSIM} drive ${BLOCK} --param ${PERIOD} --input ${INPUT} --output ${OUTPUT}
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "bqsim drive ${BLOCK} --param ${PERIOD} --input ${INPUT} failed (${rc}):\n${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUTPUT} ${EXPECTED} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(STRINGS ${OUTPUT} got)
  file(STRINGS ${EXPECTED} want)
  list(LENGTH got n_got)
  list(LENGTH want n_want)
  set(line 0)
  foreach(g w IN ZIP_LISTS got want)
    math(EXPR line "${line} + 1")
    if(line GREATER n_got)
      set(g "(end of file)")
    elseif(line GREATER n_want)
      set(w "(end of file)")
    endif()
    if(NOT g STREQUAL w)
      message(FATAL_ERROR "${OUTPUT} differs from ${EXPECTED} at line ${line}:\n"
                          "  got      ${g}\n  expected ${w}\n"
                          "If the change is intended, remake the traces with tests/golden/remake.sh")
    endif()
  endforeach()
  message(FATAL_ERROR "${OUTPUT} and ${EXPECTED} differ")
endif()
