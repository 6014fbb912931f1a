# cmake -DPYTHON=... -DGOLDEN=... -DWORK=... -P compare_inputs.cmake
# Regenerates the trace inputs into WORK and compares them with those in GOLDEN.
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${PYTHON} ${GOLDEN}/make_traces.py ${WORK} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "make_traces.py failed (${rc})")
endif()
file(GLOB made RELATIVE ${WORK} ${WORK}/*.in.csv ${WORK}/manifest.txt)
file(GLOB kept RELATIVE ${GOLDEN} ${GOLDEN}/*.in.csv ${GOLDEN}/manifest.txt)
if(NOT made STREQUAL kept)
  message(FATAL_ERROR "make_traces.py writes [${made}], ${GOLDEN} holds [${kept}]: remake with remake.sh")
endif()
foreach(file IN LISTS made)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/${file} ${GOLDEN}/${file}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${GOLDEN}/${file} is not what make_traces.py writes: remake with remake.sh")
  endif()
endforeach()
