# SPDX-License-Identifier: LGPL-2.1-or-later
# cmake -DCLANGXX=... -DSOURCE_DIR=... -DPROBE=<case or empty> -P lock_probe.cmake
# Compiles unlocked_handler_probe.cpp with clang's thread-safety analysis:
# an empty PROBE must compile, a named case must fail with the analysis'
# complaint about the device's or the registry's lock.
if(NOT CLANGXX)
  if(DEFINED ENV{CI})
    message(FATAL_ERROR "clang++ is not installed")
  endif()
  message(NOTICE "SKIPPED: clang++ is not installed")
  return()
endif()
set(flags -std=c++20 -fsyntax-only -Wthread-safety -Werror=thread-safety
    -I${SOURCE_DIR}/src -I${SOURCE_DIR}/include)
if(PROBE)
  list(APPEND flags -DOWC_PROBE_${PROBE})
endif()
execute_process(
  COMMAND ${CLANGXX} ${flags} ${SOURCE_DIR}/tests/library/unlocked_handler_probe.cpp
  RESULT_VARIABLE result ERROR_VARIABLE errors OUTPUT_VARIABLE output)
if(NOT PROBE)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the calls that hold the lock do not compile:\n${errors}")
  endif()
  return()
endif()
if(result EQUAL 0)
  message(FATAL_ERROR "probe ${PROBE} compiled: a handler was called without its device's lock")
endif()
if(NOT errors MATCHES "requires holding mutex '(d\\.lock|handles_mutex)'")
  message(FATAL_ERROR "probe ${PROBE} failed for another reason:\n${errors}")
endif()
message(STATUS "probe ${PROBE} refused as it should be:\n${errors}")
