# Prints the interpreter that discovery finds for one host version, or fails:
#   cmake -DVERSION=3.12 -P cmake/find-host.cmake
# Without VERSION, prints the supported host versions, one a line.
list(APPEND CMAKE_MODULE_PATH "${CMAKE_CURRENT_LIST_DIR}")
include(Hosts)
if(NOT VERSION)
  foreach(version IN LISTS QUORVEL_SUPPORTED_HOSTS)
    execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${version}")
  endforeach()
  return()
endif()
quorvel_find_host("${VERSION}" found)
if(NOT found)
  message(FATAL_ERROR "no python${VERSION} on PATH or in pyenv")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${found}")
