# The Python package (python/): its interpreter, pybind11 and numpy. The
# Debian packages install into /usr/bin/python3's path, so that interpreter
# is the default even where another python3 comes first on PATH.
if(NOT DEFINED Python_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The interpreter of the Python package")
endif()
find_package(Python 3.9 QUIET COMPONENTS Interpreter Development.Module)
find_package(pybind11 2.10 CONFIG QUIET)

# Which of the given modules the interpreter cannot import, into `out`.
function(bq_python_missing out)
  set(missing "")
  foreach(module IN LISTS ARGN)
    execute_process(COMMAND ${Python_EXECUTABLE} -c "import ${module}"
                    RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
    if(NOT status EQUAL 0)
      list(APPEND missing ${module})
    endif()
  endforeach()
  set(${out} "${missing}" PARENT_SCOPE)
endfunction()

set(_bq_python_default OFF)
if(Python_FOUND AND pybind11_FOUND)
  bq_python_missing(_bq_numpy_missing numpy)
  if(NOT _bq_numpy_missing)
    set(_bq_python_default ON)
  endif()
endif()
option(BQ_PYTHON "Build the Python package (python/)" ${_bq_python_default})
if(NOT BQ_PYTHON)
  message(STATUS "BQ_PYTHON is off: the Python package is not built (it needs pybind11-dev, "
                 "python3-dev and python3-numpy)")
endif()
