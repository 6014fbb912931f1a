# The blocks against a real MATLAB installation's S-function kit and mex API
# instead of our stand-ins, when one is found. matlab_add_mex brings its own
# export map, so our version script stays out.
find_package(Matlab QUIET COMPONENTS MX_LIBRARY)
option(BQ_MATLAB "Build the blocks against an installed MATLAB" ${Matlab_FOUND})
if(BQ_MATLAB)
  find_package(Matlab REQUIRED COMPONENTS MX_LIBRARY)
  set(BQ_MATLAB_KIT_DIR "${Matlab_ROOT_DIR}/simulink/include" CACHE PATH
      "Folder of the installation's simstruc.h and simulink.c")
  foreach(block IN LISTS BQ_ALL_BLOCKS)
    get_target_property(sources ${block} SOURCES)
    get_target_property(dir ${block} SOURCE_DIR)
    list(TRANSFORM sources PREPEND "${dir}/" REGEX "^[^/]")
    matlab_add_mex(NAME ${block}_matlab MODULE SRC ${sources} OUTPUT_NAME ${block})
    target_include_directories(${block}_matlab PRIVATE ${BQ_MATLAB_KIT_DIR}
                               ${PROJECT_SOURCE_DIR}/host ${dir})
    target_compile_definitions(${block}_matlab PRIVATE MATLAB_MEX_FILE)
    set_target_properties(${block}_matlab PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/matlab)
  endforeach()
endif()
