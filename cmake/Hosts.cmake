# The hosts that the module is built for and loaded into, and the one choice of a
# host that the build, tests/all-hosts.sh, the tests, the fuzzer and the benchmark
# all make through it (the last three through cmake/find-host.cmake). Nothing of any
# machine is written into the project: a host is given by a setting or found by
# discovery.
#
# Tested here: Python 2.7 and 3.8 to 3.15 (3.14 and 3.15 in a root of Debian's own
# builds, tests/current-hosts.sh). A newer Python 3 is built for, with a
# notice that it is untested; 3.7 and older are refused. Python 2.7 is out of
# support: it is taken only when asked for.
#
# Discovery of version X.Y: the first pythonX.Y on PATH that runs (a pyenv shim on
# PATH may name one that isn't active), then pyenv's X.Y versions.

set(QUORVEL_TESTED_HOSTS 2.7 3.8 3.9 3.10 3.11 3.12 3.13 3.14 3.15)

# Sets `out` to the interpreter's own path when `candidate` runs, else to "".
function(quorvel_host_runs candidate out)
  execute_process(
    COMMAND "${candidate}" -c "import sys; sys.stdout.write(sys.executable)"
    RESULT_VARIABLE rc OUTPUT_VARIABLE exe ERROR_QUIET)
  if(rc EQUAL 0 AND exe)
    set(${out} "${exe}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# Sets `out` to a Python `version` (X.Y) found on PATH or in pyenv, else to "".
function(quorvel_find_host version out)
  set(found "")
  find_program(_on_path NAMES python${version} NO_CACHE)
  if(_on_path)
    quorvel_host_runs("${_on_path}" found)
  endif()
  if(NOT found)
    find_program(_pyenv NAMES pyenv NO_CACHE)
    if(_pyenv)
      execute_process(COMMAND "${_pyenv}" versions --bare
                      OUTPUT_VARIABLE listed ERROR_QUIET)
      string(REPLACE "\n" ";" listed "${listed}")
      string(REPLACE "." "\\." pattern "${version}")
      foreach(candidate IN LISTS listed)
        string(STRIP "${candidate}" candidate)
        if(NOT candidate MATCHES "^${pattern}(\\.[^/]*)?$")
          continue()
        endif()
        execute_process(COMMAND "${_pyenv}" prefix "${candidate}"
                        OUTPUT_VARIABLE prefix OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(prefix AND EXISTS "${prefix}/bin/python${version}")
          quorvel_host_runs("${prefix}/bin/python${version}" found)
        endif()
        if(found)
          break()
        endif()
      endforeach()
    endif()
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Sets `out` to the setting `given` as it is kept: a relative path made absolute
# from the folder where cmake was started (which the interpreter there reports, as
# cmake has no word for it), anything else unchanged.
function(quorvel_absolute_setting given out)
  set(${out} "${given}" PARENT_SCOPE)
  if(given MATCHES "/" AND NOT IS_ABSOLUTE "${given}")
    execute_process(
      COMMAND "${given}" -c "import os, sys; sys.stdout.write(os.path.abspath(sys.argv[1]))"
              "${given}"
      RESULT_VARIABLE rc OUTPUT_VARIABLE absolute ERROR_QUIET)
    if(rc EQUAL 0 AND absolute)
      set(${out} "${absolute}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

# Sets `out` to the interpreter that the setting `given` names, else to "": a path
# (a relative one from the folder where cmake was started), a name on PATH, or a
# version X.Y for discovery. A name pythonX.Y that doesn't run as it stands on PATH
# is looked for by discovery.
function(quorvel_resolve_host given out)
  set(exe "")
  if(given MATCHES "^[23]\\.[0-9]+$")
    quorvel_find_host("${given}" exe)
  elseif(given MATCHES "/")
    quorvel_host_runs("${given}" exe)
  else()
    find_program(_named NAMES "${given}" NO_CACHE)
    if(_named)
      quorvel_host_runs("${_named}" exe)
    endif()
  endif()
  if(NOT exe AND given MATCHES "python([23]\\.[0-9]+)$")
    quorvel_find_host("${CMAKE_MATCH_1}" exe)
  endif()
  set(${out} "${exe}" PARENT_SCOPE)
endfunction()

# Sets `out` to the host that a build without a setting takes: the newest tested
# Python 3 that discovery finds, else a plain python3 on PATH (which the version
# check below may accept as untested or refuse); else "".
function(quorvel_default_host out)
  set(newest_first ${QUORVEL_TESTED_HOSTS})
  list(REMOVE_ITEM newest_first 2.7)
  list(REVERSE newest_first)
  foreach(version IN LISTS newest_first)
    quorvel_find_host(${version} found)
    if(found)
      set(${out} "${found}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  quorvel_resolve_host(python3 found)
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Sets, for the interpreter `exe`: QUORVEL_HOST_VERSION (X.Y), QUORVEL_HOST_INCLUDE
# (its C headers) and QUORVEL_HOST_SUFFIX (its extension modules' file suffix).
function(quorvel_describe_host exe)
  execute_process(
    COMMAND "${exe}" -c "import sys, sysconfig
sys.stdout.write(';'.join(['%d.%d' % sys.version_info[:2], sysconfig.get_paths()['include'],
                           sysconfig.get_config_var('EXT_SUFFIX') or '.so']))"
    RESULT_VARIABLE rc OUTPUT_VARIABLE described ERROR_VARIABLE error)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "The host ${exe} can't describe itself: ${error}")
  endif()
  list(GET described 0 version)
  list(GET described 1 include)
  list(GET described 2 suffix)
  set(QUORVEL_HOST_VERSION "${version}" PARENT_SCOPE)
  set(QUORVEL_HOST_INCLUDE "${include}" PARENT_SCOPE)
  set(QUORVEL_HOST_SUFFIX "${suffix}" PARENT_SCOPE)
endfunction()

# Chooses the host for the setting `given` (empty: the default above), or stops
# with the reason. Sets QUORVEL_HOST_EXECUTABLE, QUORVEL_HOST_SETTING (`given` as
# it is kept), QUORVEL_HOST_TESTED (ON or OFF) and what quorvel_describe_host sets.
function(quorvel_choose_host given)
  quorvel_absolute_setting("${given}" setting)
  if(setting)
    quorvel_resolve_host("${setting}" exe)
    if(NOT exe)
      message(FATAL_ERROR "The host QUORVEL_PYTHON=${given} doesn't run")
    endif()
  else()
    quorvel_default_host(exe)
    if(NOT exe)
      message(FATAL_ERROR "No Python 3 (3.8 or newer) found on PATH or in pyenv; give a "
                          "host with -DQUORVEL_PYTHON=<interpreter> (python2.7 for Python 2.7)")
    endif()
  endif()
  quorvel_describe_host("${exe}")
  list(GET QUORVEL_TESTED_HOSTS -1 newest)
  string(REPLACE ";" ", " tested_hosts "${QUORVEL_TESTED_HOSTS}")
  if(QUORVEL_HOST_VERSION IN_LIST QUORVEL_TESTED_HOSTS)
    set(tested ON)
  elseif(QUORVEL_HOST_VERSION MATCHES "^3\\." AND QUORVEL_HOST_VERSION VERSION_GREATER newest)
    set(tested OFF)
    message(WARNING "${exe} is Python ${QUORVEL_HOST_VERSION}, newer than the hosts tested "
                    "here (${tested_hosts}): the module is built for it, untested.")
  else()
    message(FATAL_ERROR "${exe} is Python ${QUORVEL_HOST_VERSION}, which is not supported: "
                        "Python 2.7, or 3.8 and newer (tested here: ${tested_hosts})")
  endif()
  set(QUORVEL_HOST_EXECUTABLE "${exe}" PARENT_SCOPE)
  set(QUORVEL_HOST_SETTING "${setting}" PARENT_SCOPE)
  set(QUORVEL_HOST_TESTED ${tested} PARENT_SCOPE)
  set(QUORVEL_HOST_VERSION "${QUORVEL_HOST_VERSION}" PARENT_SCOPE)
  set(QUORVEL_HOST_INCLUDE "${QUORVEL_HOST_INCLUDE}" PARENT_SCOPE)
  set(QUORVEL_HOST_SUFFIX "${QUORVEL_HOST_SUFFIX}" PARENT_SCOPE)
endfunction()
