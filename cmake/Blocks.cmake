# bq_add_block(NAME SOURCES...): one block library, NAME.mexa64 in build/blocks,
# exporting mexFunction and nothing else.
set(BQ_MEX_EXT mexa64)

function(bq_add_block name)
  add_library(${name} MODULE ${ARGN})
  target_link_libraries(${name} PRIVATE bq_host_binding mx mex)
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    SUFFIX ".${BQ_MEX_EXT}"
    LIBRARY_OUTPUT_DIRECTORY ${BQ_BLOCK_DIR}
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    BUILD_RPATH "$ORIGIN/../lib"
    INSTALL_RPATH "$ORIGIN/../lib"
    LINK_DEPENDS ${BQ_KIT_EXPORT_MAP})
  # A block keeps its state in plain file-static storage; unique symbols
  # would pin the library in memory and defeat a fresh load.
  target_compile_options(${name} PRIVATE -fno-gnu-unique -fno-exceptions -fno-rtti)
  target_compile_definitions(${name} PRIVATE MATLAB_MEX_FILE BQ_KIT_HOST_PATH)
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${BQ_KIT_EXPORT_MAP} -Wl,-z,defs)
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
