# The hosts that the module is built for and loaded into: Python 2.7 and
# Python 3.8 to 3.13. Nothing of any machine is written into the project: a
# host is given by a setting or found by discovery.
#
# Discovery of version X.Y: the first pythonX.Y on PATH that runs (a pyenv
# shim on PATH may name one that isn't active), then pyenv's X.Y versions.

set(QUORVEL_SUPPORTED_HOSTS 2.7 3.8 3.9 3.10 3.11 3.12 3.13)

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

# Sets `out` to the interpreter that `given` names (a path, or a name on
# PATH), else to "". A name pythonX.Y that doesn't run as it stands on PATH is
# looked for by discovery.
function(quorvel_resolve_host given out)
  set(exe "")
  if(IS_ABSOLUTE "${given}" OR given MATCHES "/")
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
