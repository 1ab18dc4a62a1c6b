# Chooses the one host of this build tree:
#   -DQUORVEL_PYTHON=<interpreter>   (or the environment variable QUORVEL_PYTHON),
#       a path (a relative one from the folder where cmake is started), a name on
#       PATH such as python3.12, or a version X.Y for discovery;
#   otherwise the newest tested Python 3 that discovery finds (Python 2.7 only when
#   given). A Python 3 newer than the tested hosts is built for, with a notice.
# (-DPython2_EXECUTABLE=<interpreter> is taken as an older spelling of QUORVEL_PYTHON.)
#
# Sets QUORVEL_HOST_EXECUTABLE, QUORVEL_HOST_VERSION, QUORVEL_HOST_INCLUDE,
# QUORVEL_HOST_SUFFIX and QUORVEL_HOST_TESTED.

include(Hosts)

set(QUORVEL_PYTHON "$ENV{QUORVEL_PYTHON}" CACHE STRING
    "The host interpreter to build for (empty: discovery)")
if(NOT QUORVEL_PYTHON AND Python2_EXECUTABLE)
  set(QUORVEL_PYTHON "${Python2_EXECUTABLE}" CACHE STRING "" FORCE)
endif()

quorvel_choose_host("${QUORVEL_PYTHON}")
# Later runs of cmake start in the build tree, where a relative path would name
# another file: the cache keeps the path as the folder it was given in saw it.
if(NOT QUORVEL_HOST_SETTING STREQUAL QUORVEL_PYTHON)
  set_property(CACHE QUORVEL_PYTHON PROPERTY VALUE "${QUORVEL_HOST_SETTING}")
endif()
if(NOT EXISTS "${QUORVEL_HOST_INCLUDE}/Python.h")
  message(FATAL_ERROR "No Python.h in ${QUORVEL_HOST_INCLUDE}: the host's headers are missing")
endif()
if(QUORVEL_HOST_TESTED)
  message(STATUS "quorvel host: ${QUORVEL_HOST_EXECUTABLE} (Python ${QUORVEL_HOST_VERSION})")
else()
  message(STATUS "quorvel host: ${QUORVEL_HOST_EXECUTABLE} (Python ${QUORVEL_HOST_VERSION}, "
                 "untested)")
endif()
