# Every library and tool some test needs, for BQ_ALL_TESTS: one missing stops
# the configure with the Debian packages to install, where otherwise its tests
# would be left out (GoogleTest, Google Benchmark, Octave, Scilab, python3, the
# Python package's modules) or skip
# (Slurm and munge).
set(_bq_missing_packages "")
set(_bq_missing_what "")
macro(_bq_test_needs found package what)
  if(NOT ${found})
    list(APPEND _bq_missing_packages ${package})
    list(APPEND _bq_missing_what "${what}")
  endif()
endmacro()

find_package(GTest QUIET)
_bq_test_needs(GTest_FOUND libgtest-dev "GoogleTest")
find_package(benchmark QUIET)
_bq_test_needs(benchmark_FOUND libbenchmark-dev "Google Benchmark")
foreach(tool IN ITEMS nm:binutils readelf:binutils gnuplot:gnuplot-nox python3:python3
                      octave-cli:octave mkoctfile:octave-dev munged:munge slurmctld:slurm-wlm
                      slurmd:slurm-wlm sbatch:slurm-wlm scontrol:slurm-wlm
                      scilab-cli:scilab-cli)
  string(REPLACE ":" ";" tool "${tool}")
  list(GET tool 0 program)
  list(GET tool 1 package)
  find_program(BQ_TOOL_${program} ${program} PATHS /usr/sbin /sbin)
  _bq_test_needs(BQ_TOOL_${program} ${package} ${program})
endforeach()
# The Xcos tests need Scilab's simulator and the header of its blocks.
find_library(BQ_SCICOS_LIBRARY sciscicos-cli PATH_SUFFIXES scilab)
_bq_test_needs(BQ_SCICOS_LIBRARY scilab-full-bin "Scilab's simulator libsciscicos-cli")
find_path(BQ_SCICOS_INCLUDE_DIR scicos_block4.h PATH_SUFFIXES scilab)
_bq_test_needs(BQ_SCICOS_INCLUDE_DIR scilab-include "scicos_block4.h")
# The Octave loop discretises its process with the control package.
if(BQ_TOOL_octave-cli)
  execute_process(COMMAND ${BQ_TOOL_octave-cli} --norc --no-history -q --eval "pkg load control"
                  RESULT_VARIABLE _bq_control OUTPUT_QUIET ERROR_QUIET)
  if(NOT _bq_control EQUAL 0)
    list(APPEND _bq_missing_packages octave-control)
    list(APPEND _bq_missing_what "Octave's control package")
  endif()
endif()

# The Python package and its tests: pybind11, and the modules the tests and
# the notebook import.
_bq_test_needs(pybind11_FOUND pybind11-dev "pybind11")
_bq_test_needs(Python_Development.Module_FOUND python3-dev "Python's headers")
if(Python_Interpreter_FOUND)
  foreach(entry IN ITEMS numpy:python3-numpy pandas:python3-pandas matplotlib:python3-matplotlib
                         pytest:python3-pytest nbconvert:python3-nbconvert
                         ipykernel:python3-ipykernel)
    string(REPLACE ":" ";" entry "${entry}")
    list(GET entry 0 module)
    list(GET entry 1 package)
    bq_python_missing(_bq_module_missing ${module})
    if(_bq_module_missing)
      list(APPEND _bq_missing_packages ${package})
      list(APPEND _bq_missing_what "Python's ${module}")
    endif()
  endforeach()
endif()

if(_bq_missing_packages)
  list(REMOVE_DUPLICATES _bq_missing_packages)
  list(JOIN _bq_missing_packages " " packages)
  list(JOIN _bq_missing_what ", " what)
  message(FATAL_ERROR "BQ_ALL_TESTS: some tests cannot run here, ${what} not found. "
                      "Install the Debian packages (scripts/install-deps.sh ${packages}), "
                      "or configure with -DBQ_ALL_TESTS=OFF to leave those tests out.")
endif()
message(STATUS "BQ_ALL_TESTS: every test's libraries and tools are here")
