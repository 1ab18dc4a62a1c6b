# The build's choice of a host, for scripts (tests/all-hosts.sh, cmake/hosts.py):
#
#   cmake -P cmake/find-host.cmake                  the tested host versions, one a line
#   cmake -DVERSION=3.12 -P cmake/find-host.cmake   the interpreter that discovery
#                                                   finds for one version, or fails
#   cmake -DHOST=<setting> -P cmake/find-host.cmake the host that a build given
#       -DQUORVEL_PYTHON=<setting> takes (-DHOST= for none: discovery's default),
#       or fails as that build would: four lines, the interpreter, its version X.Y,
#       its extension suffix, and `tested` or `untested`
#
# A relative path is taken from the folder where this runs, as the build takes it.
cmake_minimum_required(VERSION 3.21)
list(APPEND CMAKE_MODULE_PATH "${CMAKE_CURRENT_LIST_DIR}")
include(Hosts)

function(quorvel_print)
  foreach(line IN LISTS ARGN)
    execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${line}")
  endforeach()
endfunction()

if(DEFINED HOST)
  quorvel_choose_host("${HOST}")
  if(QUORVEL_HOST_TESTED)
    set(tested tested)
  else()
    set(tested untested)
  endif()
  quorvel_print("${QUORVEL_HOST_EXECUTABLE}" "${QUORVEL_HOST_VERSION}" "${QUORVEL_HOST_SUFFIX}"
                ${tested})
elseif(VERSION)
  quorvel_find_host("${VERSION}" found)
  if(NOT found)
    message(FATAL_ERROR "no python${VERSION} on PATH or in pyenv")
  endif()
  quorvel_print("${found}")
else()
  quorvel_print(${QUORVEL_TESTED_HOSTS})
endif()
