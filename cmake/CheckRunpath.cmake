# cmake -DDIRS=a;b [-DSKIP=c;d] [-DNEEDED=bqsim;libmex.so] [-DINSTALL_FROM=build -DINSTALL_TO=dir]
#       -P CheckRunpath.cmake
# Every ELF file under DIRS (programs, shared libraries, blocks .mexa64 and
# Octave .mex files), folders under SKIP left out, has a RUNPATH and RPATH
# without an empty entry: the loader reads an empty entry as the current
# folder, so a library planted where a program is started would be loaded.
# NEEDED names files that must be among those checked. With INSTALL_FROM,
# that build is first installed into INSTALL_TO, which is then checked too.

cmake_minimum_required(VERSION 3.25)

if(DEFINED INSTALL_FROM)
  file(REMOVE_RECURSE ${INSTALL_TO})
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${INSTALL_FROM} --prefix ${INSTALL_TO}
                  OUTPUT_QUIET ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install ${INSTALL_FROM} failed (${rc}): ${err}")
  endif()
  list(APPEND DIRS ${INSTALL_TO})
endif()

set(candidates "")
foreach(dir IN LISTS DIRS)
  if(NOT IS_DIRECTORY ${dir})
    message(FATAL_ERROR "${dir} is not a folder: build the project first")
  endif()
  file(GLOB_RECURSE found LIST_DIRECTORIES false ${dir}/*)
  list(APPEND candidates ${found})
endforeach()

set(checked "")
set(bad "")
foreach(file IN LISTS candidates)
  if(file MATCHES "/CMakeFiles/" OR NOT file MATCHES "(/bin/[^/]+|\\.so(\\.[0-9.]+)?|\\.mexa64|\\.mex)$")
    continue()
  endif()
  set(skipped FALSE)
  foreach(skip IN LISTS SKIP)
    string(FIND "${file}" "${skip}/" at)
    if(at EQUAL 0)
      set(skipped TRUE)
    endif()
  endforeach()
  # A test running beside this one may remove what it made.
  if(skipped OR IS_SYMLINK ${file} OR NOT EXISTS ${file})
    continue()
  endif()
  file(READ ${file} magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    continue()
  endif()
  execute_process(COMMAND readelf -d ${file} OUTPUT_VARIABLE out ERROR_VARIABLE err
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 AND NOT EXISTS ${file})
    continue()
  elseif(NOT rc EQUAL 0)
    message(FATAL_ERROR "readelf -d ${file} failed (${rc}): ${err}")
  endif()
  list(APPEND checked ${file})
  string(REGEX MATCHALL "\\((RUNPATH|RPATH)\\)[^\n]*\\[[^]\n]*\\]" entries "${out}")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE ".*\\[([^]]*)\\]$" "\\1" path "${entry}")
    if(path STREQUAL "" OR path MATCHES "^:|:$|::")
      string(REGEX REPLACE "^\\(([A-Z]+)\\).*" "\\1" tag "${entry}")
      list(APPEND bad "${file} has an empty ${tag} entry in [${path}]")
    endif()
  endforeach()
endforeach()

foreach(name IN LISTS NEEDED)
  set(hits ${checked})
  list(FILTER hits INCLUDE REGEX "/${name}$")
  if(NOT hits)
    message(FATAL_ERROR "no ${name} among the ELF files under ${DIRS}: build everything first")
  endif()
endforeach()
list(LENGTH checked n)
if(bad)
  list(JOIN bad "\n" lines)
  message(FATAL_ERROR "${lines}\n(the loader searches the current folder for an empty entry: "
                      "set BUILD_RPATH and INSTALL_RPATH without empty list elements)")
endif()
message(STATUS "${n} ELF files, no empty RUNPATH or RPATH entry")
