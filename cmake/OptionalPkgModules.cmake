# SPDX-License-Identifier: LGPL-2.1-or-later
# owc_optional_pkg_modules(<prefix> WHAT <text> HINT <text> MODULES <spec>...)
#
# An optional dependency read through pkg-config: <prefix>_FOUND and the
# imported target PkgConfig::<prefix> (seen by every directory) when
# pkg-config can give the modules' compile and link flags; otherwise one
# line "<WHAT> not built: <why>" and <prefix>_FOUND false.
# pkg_check_modules alone reports a module found whose Requires.private
# cannot be found, with empty include directories, and caches that: so the
# flags are read first, and the check is made again at every configure, so
# that packages installed since count without removing the build directory.
find_package(PkgConfig QUIET)

function(owc_optional_pkg_modules prefix)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "WHAT;HINT" "MODULES")
  unset(__pkg_config_checked_${prefix} CACHE)
  unset(${prefix}_FOUND CACHE)
  set(${prefix}_FOUND FALSE PARENT_SCOPE)
  if(NOT PKG_CONFIG_FOUND)
    message(STATUS "${arg_WHAT} not built: no pkg-config (${arg_HINT})")
    return()
  endif()
  # pkg-config reads "name >= 1.0" as one argument, not "name>=1.0".
  list(JOIN arg_MODULES " " names)
  set(queries "")
  foreach(spec IN LISTS arg_MODULES)
    string(REGEX REPLACE "^([^<>=]+)([<>=]+)(.+)$" "\\1 \\2 \\3" query "${spec}")
    list(APPEND queries "${query}")
  endforeach()
  # The search path of pkg_check_modules (CMAKE_PREFIX_PATH's pkgconfig
  # directories first), through FindPkgConfig's own helper where it has it.
  set(_no_cmake_path OFF)
  set(_no_cmake_environment_path OFF)
  if(COMMAND _pkg_set_path_internal)
    _pkg_set_path_internal()
  endif()
  execute_process(
    COMMAND ${PKG_CONFIG_EXECUTABLE} --print-errors --short-errors --cflags --libs ${queries}
    RESULT_VARIABLE failed
    OUTPUT_QUIET
    ERROR_VARIABLE errors)
  if(COMMAND _pkg_restore_path_internal)
    _pkg_restore_path_internal()
  endif()
  if(failed)
    string(REGEX REPLACE "\n.*" "" why "${errors}")
    if(why STREQUAL "")
      set(why "pkg-config failed")
    endif()
    message(STATUS "${arg_WHAT} not built: pkg-config cannot read the flags of ${names}: ${why} (${arg_HINT})")
    return()
  endif()
  pkg_check_modules(${prefix} QUIET IMPORTED_TARGET GLOBAL ${arg_MODULES})
  if(NOT ${prefix}_FOUND)
    message(STATUS "${arg_WHAT} not built: pkg-config does not find ${names} (${arg_HINT})")
  endif()
  set(${prefix}_FOUND ${${prefix}_FOUND} PARENT_SCOPE)
endfunction()
