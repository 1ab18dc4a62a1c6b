# Finds the Python 2.7 host that the module is built for and loaded into.
#
# The host is taken from a setting when one is given:
#   -DPython2_EXECUTABLE=/path/to/python2.7   (or the environment variable QUORVEL_PYTHON)
# and is otherwise discovered: the first python2.7 on PATH that runs, then pyenv's
# 2.7 installation (pyenv shims on PATH may name a python2.7 that isn't active).
# Nothing of this machine is written into the project.

function(_quorvel_runs candidate out)
  execute_process(
    COMMAND "${candidate}" -c "import sys; sys.stdout.write(sys.executable)"
    RESULT_VARIABLE rc OUTPUT_VARIABLE exe ERROR_QUIET)
  if(rc EQUAL 0 AND exe)
    set(${out} "${exe}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

if(NOT Python2_EXECUTABLE AND DEFINED ENV{QUORVEL_PYTHON})
  set(Python2_EXECUTABLE "$ENV{QUORVEL_PYTHON}" CACHE FILEPATH "Python 2.7 host")
endif()

if(NOT Python2_EXECUTABLE)
  find_program(_quorvel_path_python NAMES python2.7 NO_CACHE)
  if(_quorvel_path_python)
    _quorvel_runs("${_quorvel_path_python}" _quorvel_exe)
  endif()
  if(NOT _quorvel_exe)
    find_program(_quorvel_pyenv NAMES pyenv NO_CACHE)
    if(_quorvel_pyenv)
      execute_process(COMMAND "${_quorvel_pyenv}" versions --bare
                      OUTPUT_VARIABLE _quorvel_versions ERROR_QUIET)
      string(REGEX MATCHALL "(^|\n)2\\.7[^\n]*" _quorvel_27 "${_quorvel_versions}")
      foreach(version IN LISTS _quorvel_27)
        string(STRIP "${version}" version)
        execute_process(COMMAND "${_quorvel_pyenv}" prefix "${version}"
                        OUTPUT_VARIABLE prefix OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(prefix AND EXISTS "${prefix}/bin/python2.7")
          _quorvel_runs("${prefix}/bin/python2.7" _quorvel_exe)
        endif()
        if(_quorvel_exe)
          break()
        endif()
      endforeach()
    endif()
  endif()
  if(NOT _quorvel_exe)
    message(FATAL_ERROR "No Python 2.7 host found on PATH or in pyenv; "
                        "give one with -DPython2_EXECUTABLE=/path/to/python2.7")
  endif()
  set(Python2_EXECUTABLE "${_quorvel_exe}" CACHE FILEPATH "Python 2.7 host")
endif()

find_package(Python2 2.7 EXACT REQUIRED COMPONENTS Interpreter Development.Module)
message(STATUS "quorvel host: ${Python2_EXECUTABLE} (${Python2_VERSION})")
