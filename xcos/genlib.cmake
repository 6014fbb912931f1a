# cmake -DSCILAB=scilab-cli -DDIR=folder -P genlib.cmake
# Compiles the .sci files in DIR into the Scilab library bqxcoslib there.
file(WRITE ${DIR}/genlib.sce
  "if ~genlib(\"bqxcoslib\", \"${DIR}\", %t) then error(\"genlib failed in ${DIR}\"); end\n")
file(WRITE ${DIR}/empty.txt "")
execute_process(COMMAND ${SCILAB} -nb -f ${DIR}/genlib.sce -quit INPUT_FILE ${DIR}/empty.txt
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT EXISTS ${DIR}/lib)
  message(FATAL_ERROR "genlib in ${DIR} failed (${rc}):\n${out}\n${err}")
endif()
file(REMOVE ${DIR}/genlib.sce ${DIR}/empty.txt)
