# The blocks as Octave MEX files: the same block sources and wrapper,
# compiled against Octave's own mex API instead of our platform stand-in.
find_program(BQ_MKOCTFILE mkoctfile)
find_program(BQ_OCTAVE_CLI octave-cli)
if(BQ_MKOCTFILE AND BQ_OCTAVE_CLI)
  set(_bq_octave_found ON)
else()
  set(_bq_octave_found OFF)
endif()
option(BQ_OCTAVE "Build the blocks as Octave MEX files into build/octave" ${_bq_octave_found})

if(BQ_OCTAVE)
  if(NOT BQ_MKOCTFILE OR NOT BQ_OCTAVE_CLI)
    message(FATAL_ERROR "BQ_OCTAVE needs mkoctfile and octave-cli (Debian: octave, octave-dev)")
  endif()
  execute_process(COMMAND ${BQ_MKOCTFILE} -p OCTINCLUDEDIR
                  OUTPUT_VARIABLE BQ_OCTAVE_INCLUDE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${BQ_MKOCTFILE} -p OCTLIBDIR
                  OUTPUT_VARIABLE BQ_OCTAVE_LIB_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT EXISTS "${BQ_OCTAVE_INCLUDE_DIR}/mex.h")
    message(FATAL_ERROR "no mex.h in Octave's include folder '${BQ_OCTAVE_INCLUDE_DIR}'")
  endif()
  # The libraries mexFunction's calls resolve to, so that -z defs holds.
  find_library(BQ_OCTINTERP_LIBRARY octinterp PATHS ${BQ_OCTAVE_LIB_DIR} NO_DEFAULT_PATH REQUIRED)
  find_library(BQ_OCTAVE_LIBRARY octave PATHS ${BQ_OCTAVE_LIB_DIR} NO_DEFAULT_PATH REQUIRED)
  message(STATUS "Octave MEX builds against ${BQ_OCTAVE_INCLUDE_DIR}")
endif()

# bq_add_octave_mex(BLOCK [OUTPUT_DIR DIR] [SOURCES FILE...]): BLOCK.mex in
# build/octave (or DIR), from the sources of the native block target BLOCK
# unless SOURCES are given. Only Octave's include folders come before ours,
# and none of platform/mex: simstruc.h must find Octave's mex.h.
function(bq_add_octave_mex block)
  cmake_parse_arguments(arg "" "OUTPUT_DIR" "SOURCES" ${ARGN})
  if(arg_SOURCES)
    set(sources ${arg_SOURCES})
    set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  else()
    get_target_property(sources ${block} SOURCES)
    get_target_property(dir ${block} SOURCE_DIR)
    list(TRANSFORM sources PREPEND "${dir}/" REGEX "^[^/]")
  endif()
  if(NOT arg_OUTPUT_DIR)
    set(arg_OUTPUT_DIR ${CMAKE_BINARY_DIR}/octave)
  endif()
  set(target ${block}_octave)
  add_library(${target} MODULE ${sources})
  target_include_directories(${target} BEFORE PRIVATE
    ${BQ_OCTAVE_INCLUDE_DIR} ${BQ_OCTAVE_INCLUDE_DIR}/..)
  target_include_directories(${target} PRIVATE ${BQ_KIT_OCTAVE_INCLUDE_DIRS} ${dir})
  # No host path: Octave's calls all take the command-line path. Exceptions
  # stay on so that the wrapper can stop any at mexFunction.
  target_compile_definitions(${target} PRIVATE MATLAB_MEX_FILE)
  target_compile_options(${target} PRIVATE -fno-gnu-unique -fexceptions)
  if(COMMAND bq_build_for_speed)
    bq_build_for_speed(${target})
  endif()
  target_link_libraries(${target} PRIVATE ${BQ_OCTINTERP_LIBRARY} ${BQ_OCTAVE_LIBRARY})
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${BQ_KIT_EXPORT_MAP} -Wl,-z,defs)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${block}
    PREFIX ""
    SUFFIX ".mex"
    LIBRARY_OUTPUT_DIRECTORY ${arg_OUTPUT_DIR}
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${BQ_KIT_EXPORT_MAP})
endfunction()
