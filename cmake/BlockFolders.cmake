# This repository's blocks, one folder each. A folder at the top of the tree
# whose CMakeLists.txt calls bq_block() is a block folder; the top level adds
# every one it finds, and the block list, the export checks, the tests' units
# and the example replays all come from what those calls register.
#
# bq_block(NAME SOURCES src... [UNIT TARGET src...] [EXAMPLE_PARAMS p...])
#   NAME.mexa64 from SOURCES and the unit's sources, built by bq_add_block.
#   UNIT: the computational unit, also a static library TARGET on its own
#         (include folder: the block folder), for tests and benchmarks.
#   EXAMPLE_PARAMS: the dialog parameters (one `--param` each) with which
#         example.in.csv in the folder gives example.out.csv under
#         `bqsim drive`; the replay is registered when both files exist.
function(bq_block name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;UNIT;EXAMPLE_PARAMS")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_SOURCES)
    message(FATAL_ERROR "${CMAKE_CURRENT_LIST_FILE}: bq_block(${name} SOURCES src... "
                        "[UNIT TARGET src...] [EXAMPLE_PARAMS p...]) got '${ARGN}'")
  endif()
  get_property(known GLOBAL PROPERTY BQ_BLOCKS)
  if(name IN_LIST known)
    get_property(other GLOBAL PROPERTY BQ_BLOCK_FOLDER_${name})
    message(FATAL_ERROR "${CMAKE_CURRENT_LIST_FILE}: block ${name} is already declared in ${other}")
  endif()
  set(unit "")
  set(unit_sources "")
  if(arg_UNIT)
    list(POP_FRONT arg_UNIT unit)
    set(unit_sources ${arg_UNIT})
    if(NOT unit_sources)
      message(FATAL_ERROR "${CMAKE_CURRENT_LIST_FILE}: UNIT ${unit} names no sources")
    endif()
    add_library(${unit} STATIC ${unit_sources})
    target_include_directories(${unit} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    bq_build_for_speed(${unit})
  endif()
  bq_add_block(${name} ${arg_SOURCES} ${unit_sources})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  bq_build_for_speed(${name})

  set_property(GLOBAL APPEND PROPERTY BQ_BLOCKS ${name})
  set_property(GLOBAL PROPERTY BQ_BLOCK_FOLDER_${name} ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL PROPERTY BQ_BLOCK_UNIT_${name} "${unit}")
  set_property(GLOBAL PROPERTY BQ_BLOCK_EXAMPLE_PARAMS_${name} "${arg_EXAMPLE_PARAMS}")
endfunction()

# bq_add_block_folders(): add_subdirectory for every block folder, in name
# order, then set BQ_ALL_BLOCKS (block targets) and BQ_ALL_UNITS (their unit
# targets) in the caller. A new folder is picked up at the next build.
macro(bq_add_block_folders)
  file(GLOB _bq_lists CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT _bq_lists)
  foreach(_bq_list IN LISTS _bq_lists)
    file(STRINGS ${_bq_list} _bq_calls REGEX "^[ \t]*bq_block[ \t]*\\(")
    if(_bq_calls)
      get_filename_component(_bq_folder ${_bq_list} DIRECTORY)
      add_subdirectory(${_bq_folder})
    endif()
  endforeach()
  get_property(BQ_ALL_BLOCKS GLOBAL PROPERTY BQ_BLOCKS)
  if(NOT BQ_ALL_BLOCKS)
    message(FATAL_ERROR "no block folder found: none of ${PROJECT_SOURCE_DIR}/*/CMakeLists.txt "
                        "calls bq_block()")
  endif()
  bq_block_units(BQ_ALL_UNITS ${BQ_ALL_BLOCKS})
  message(STATUS "Blocks: ${BQ_ALL_BLOCKS}")
endmacro()

# bq_block_units(VAR BLOCK...): the unit targets of the given blocks.
function(bq_block_units var)
  set(units "")
  foreach(block IN LISTS ARGN)
    get_property(unit GLOBAL PROPERTY BQ_BLOCK_UNIT_${block})
    if(unit)
      list(APPEND units ${unit})
    endif()
  endforeach()
  set(${var} ${units} PARENT_SCOPE)
endfunction()

# bq_export_check_args(VAR DIR EXT): the -D arguments of CheckExports.cmake
# for the registered blocks' libraries DIR/BLOCK.EXT and their units.
function(bq_export_check_args var dir ext)
  set(units "")
  foreach(block IN LISTS BQ_ALL_BLOCKS)
    get_property(unit GLOBAL PROPERTY BQ_BLOCK_UNIT_${block})
    if(unit)
      list(APPEND units $<TARGET_FILE:${unit}>)
    else()
      list(APPEND units -)
    endif()
  endforeach()
  # Escaped, so that each list stays one argument where VAR is expanded.
  string(REPLACE ";" "\\;" blocks "${BQ_ALL_BLOCKS}")
  string(REPLACE ";" "\\;" units "${units}")
  set(${var} -DDIR=${dir} -DEXT=${ext} "-DBLOCKS=${blocks}" "-DUNITS=${units}" PARENT_SCOPE)
endfunction()
