# cmake -DLIB=libbq_xcos.so -P check_linked.cmake
# The library Scilab links binds no libmx or libmex name and needs neither
# library: Scilab exports such names itself, and only the host, in its own
# symbol scope, may call ours. It exports the three functions Scilab calls.
execute_process(COMMAND nm -D --undefined-only ${LIB} OUTPUT_VARIABLE undefined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm -D ${LIB} failed")
endif()
string(REGEX MATCHALL " U (mx|mex)[A-Za-z0-9_]*" bound "${undefined}")
if(bound)
  message(FATAL_ERROR "${LIB} binds libmx/libmex names that Scilab would resolve: ${bound}")
endif()
execute_process(COMMAND readelf -d ${LIB} OUTPUT_VARIABLE dynamic)
if(dynamic MATCHES "\\[(libmx|libmex)\\.so")
  message(FATAL_ERROR "${LIB} needs ${CMAKE_MATCH_1}.so: its names would bind to Scilab's")
endif()
execute_process(COMMAND nm -D --defined-only ${LIB} OUTPUT_VARIABLE defined)
string(REGEX MATCHALL " T [A-Za-z0-9_]+" exports "${defined}")
string(REPLACE " T " "" exports "${exports}")
list(SORT exports)
if(NOT exports STREQUAL "bq_sfun_xcos;bq_xcos_feed;bq_xcos_unload")
  message(FATAL_ERROR "${LIB} exports ${exports}, not bq_sfun_xcos, bq_xcos_feed, bq_xcos_unload")
endif()
