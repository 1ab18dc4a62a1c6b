# Chooses the one host of this build tree:
#   -DQUORVEL_PYTHON=<interpreter>   (or the environment variable QUORVEL_PYTHON),
#       a path or a name on PATH, such as python3.12;
#   otherwise Python 2.7 when discovery finds one, else the newest Python 3 it finds.
# (-DPython2_EXECUTABLE=<interpreter> is taken as an older spelling of QUORVEL_PYTHON.)
#
# Sets QUORVEL_HOST_EXECUTABLE, QUORVEL_HOST_VERSION, QUORVEL_HOST_INCLUDE and
# QUORVEL_HOST_SUFFIX.

include(Hosts)

set(QUORVEL_PYTHON "$ENV{QUORVEL_PYTHON}" CACHE STRING
    "The host interpreter to build for (empty: discovery)")
if(NOT QUORVEL_PYTHON AND Python2_EXECUTABLE)
  set(QUORVEL_PYTHON "${Python2_EXECUTABLE}" CACHE STRING "" FORCE)
endif()

if(QUORVEL_PYTHON)
  quorvel_resolve_host("${QUORVEL_PYTHON}" QUORVEL_HOST_EXECUTABLE)
  if(NOT QUORVEL_HOST_EXECUTABLE)
    message(FATAL_ERROR "The host QUORVEL_PYTHON=${QUORVEL_PYTHON} doesn't run")
  endif()
else()
  set(_order ${QUORVEL_SUPPORTED_HOSTS})  # 2.7 first, then the newest Python 3
  list(REMOVE_ITEM _order 2.7)
  list(REVERSE _order)
  foreach(version IN ITEMS 2.7 ${_order})
    quorvel_find_host(${version} QUORVEL_HOST_EXECUTABLE)
    if(QUORVEL_HOST_EXECUTABLE)
      break()
    endif()
  endforeach()
  if(NOT QUORVEL_HOST_EXECUTABLE)
    message(FATAL_ERROR "No supported host (Python 2.7, 3.8 to 3.13) found on PATH or in "
                        "pyenv; give one with -DQUORVEL_PYTHON=<interpreter>")
  endif()
endif()

quorvel_describe_host("${QUORVEL_HOST_EXECUTABLE}")
if(NOT QUORVEL_HOST_VERSION IN_LIST QUORVEL_SUPPORTED_HOSTS)
  message(FATAL_ERROR "${QUORVEL_HOST_EXECUTABLE} is Python ${QUORVEL_HOST_VERSION}; "
                      "supported: ${QUORVEL_SUPPORTED_HOSTS}")
endif()
if(NOT EXISTS "${QUORVEL_HOST_INCLUDE}/Python.h")
  message(FATAL_ERROR "No Python.h in ${QUORVEL_HOST_INCLUDE}: the host's headers are missing")
endif()
message(STATUS "quorvel host: ${QUORVEL_HOST_EXECUTABLE} (Python ${QUORVEL_HOST_VERSION})")
