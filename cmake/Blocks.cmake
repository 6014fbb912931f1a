# bq_add_block(NAME SOURCES...): one block library, NAME.mexa64, exporting
# mexFunction and nothing else; with BQ_KIT_ADD_OCTAVE and Octave found, also
# NAME.mex beside it from the same sources.
#
# The same file serves this tree and the installed kit (find_package(BqKit)),
# which differ only in these variables:
#   BQ_KIT_BLOCK_LINK   targets giving the kit's headers and libmx/libmex
#   BQ_KIT_EXPORT_MAP   the linker script that exports mexFunction alone
#   BQ_KIT_LIB_DIR      where libmx/libmex are, when not at $ORIGIN/../lib
#   BQ_BLOCK_DIR        output folder (unset: the target's binary folder)
set(BQ_MEX_EXT mexa64)

function(bq_add_block name)
  add_library(${name} MODULE ${ARGN})
  # The one runpath, built in: an installed target's build runpath otherwise
  # gets a trailing empty entry (room to rewrite it at install), which the
  # loader reads as the current folder.
  set(runpath "$ORIGIN/../lib")
  if(BQ_KIT_LIB_DIR)
    list(APPEND runpath ${BQ_KIT_LIB_DIR})
  endif()
  target_link_libraries(${name} PRIVATE ${BQ_KIT_BLOCK_LINK})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    SUFFIX ".${BQ_MEX_EXT}"
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "${runpath}"
    LINK_DEPENDS ${BQ_KIT_EXPORT_MAP})
  if(BQ_BLOCK_DIR)
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${BQ_BLOCK_DIR})
  endif()
  # A name of the vocabulary the kit lacks stops a C build too, not only a C++ one.
  # -fno-plt: a call into libmx or libm at every hit goes straight through
  # the GOT, without a stub's jump.
  # A static method defined but not announced with its MDL_ define is never
  # called: the wrapper leaves it out, and the compiler names it.
  target_compile_options(${name} PRIVATE -ffp-contract=off -fno-plt -Werror=unused-function
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>
    $<$<COMPILE_LANGUAGE:C>:-Werror=implicit-function-declaration>)
  # A block keeps its state in plain file-static storage; unique symbols
  # would pin the library in memory and defeat a fresh load. Clang emits none.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -fno-gnu-unique)
  endif()
  target_compile_definitions(${name} PRIVATE MATLAB_MEX_FILE BQ_KIT_HOST_PATH)
  target_link_options(${name} PRIVATE -Wl,--version-script=${BQ_KIT_EXPORT_MAP})
  # Clang links its sanitizer runtime into executables only, so a sanitized
  # block leaves those symbols to the host and cannot be linked with -z defs.
  if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (BQ_SANITIZE OR BQ_FUZZ)))
    target_link_options(${name} PRIVATE -Wl,-z,defs)
  endif()
  # libFuzzer keeps reading a module's coverage counters after each input, so
  # a library the fuzzer unloads and loads again must carry none.
  if(BQ_FUZZ)
    target_compile_options(${name} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
  if(BQ_KIT_ADD_OCTAVE AND BQ_OCTAVE)
    get_target_property(dir ${name} LIBRARY_OUTPUT_DIRECTORY)
    if(NOT dir)
      set(dir ${CMAKE_CURRENT_BINARY_DIR})
    endif()
    bq_add_octave_mex(${name} OUTPUT_DIR ${dir})
  endif()
endfunction()

# bq_build_for_speed(TARGET...): the laws and their blocks at the optimisation
# level that runs them fastest. The top level's -ffp-contract=off and
# -fno-fast-math still apply, so every result stays the same bit for bit.
# Debug builds keep their -O0.
set(BQ_KERNEL_OPTIMIZATION -O3 CACHE STRING "Optimisation flag of the laws and blocks")
function(bq_build_for_speed)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:${BQ_KERNEL_OPTIMIZATION}>)
  endforeach()
endfunction()
