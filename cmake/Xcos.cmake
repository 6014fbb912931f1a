# Scilab's Xcos: scilab-cli runs its simulations headless, libsciscicos-cli
# (scilab-full-bin) is the simulator, scicos_block4.h (scilab-include) the
# interface of a computational function.
find_program(BQ_SCILAB_CLI scilab-cli)
find_path(BQ_SCICOS_INCLUDE_DIR scicos_block4.h PATH_SUFFIXES scilab)
find_library(BQ_SCICOS_LIBRARY sciscicos-cli PATH_SUFFIXES scilab)
if(BQ_SCILAB_CLI AND BQ_SCICOS_INCLUDE_DIR AND BQ_SCICOS_LIBRARY)
  set(_bq_xcos_found ON)
else()
  set(_bq_xcos_found OFF)
endif()
option(BQ_XCOS "Build the S-function host for Scilab's Xcos and its tests" ${_bq_xcos_found})
if(BQ_XCOS AND NOT _bq_xcos_found)
  message(FATAL_ERROR "BQ_XCOS needs scilab-cli, libsciscicos-cli and scicos_block4.h "
                      "(Debian: scilab-cli scilab-full-bin scilab-include)")
endif()
