# wayland_generate(<target-or-var> <protocol> client|server)
#
# Runs wayland-scanner at build time on one protocol description and puts the
# generated header and glue code into the build tree.
#
#   <protocol>  an absolute path to a protocol xml, or a path relative to the
#               wayland-protocols data directory, e.g.
#               "stable/xdg-shell/xdg-shell.xml".
#   client      generates <name>-client-protocol.h, server <name>-server-protocol.h;
#               both sides also get <name>-protocol.c (the interface tables).
#
# If <target-or-var> is an existing target, the generated code is added to its
# sources and the header's directory to its PUBLIC include directories, so
# `#include "xdg-shell-client-protocol.h"` works in the target and in those
# linking it. Otherwise the variable <target-or-var> is set in the caller's
# scope to the generated files, and <target-or-var>_INCLUDE_DIR to their
# directory. Calling it twice for one target (client and server, or two
# protocols) is fine. The glue code is C, so the project must enable C.

find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)
find_package(PkgConfig REQUIRED)

function(wayland_generate target_or_var protocol side)
  if(NOT side STREQUAL "client" AND NOT side STREQUAL "server")
    message(FATAL_ERROR "wayland_generate: side must be client or server, not '${side}'")
  endif()

  if(IS_ABSOLUTE "${protocol}")
    set(xml "${protocol}")
  else()
    if(NOT WAYLAND_PROTOCOLS_DIR)
      execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --variable=pkgdatadir wayland-protocols
                      OUTPUT_VARIABLE dir OUTPUT_STRIP_TRAILING_WHITESPACE
                      RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0 OR dir STREQUAL "")
        message(FATAL_ERROR "wayland_generate: wayland-protocols not found by pkg-config")
      endif()
      set(WAYLAND_PROTOCOLS_DIR "${dir}" CACHE PATH "wayland-protocols data directory")
    endif()
    set(xml "${WAYLAND_PROTOCOLS_DIR}/${protocol}")
  endif()
  if(NOT EXISTS "${xml}")
    message(FATAL_ERROR "wayland_generate: no protocol description at ${xml}")
  endif()

  get_filename_component(name "${xml}" NAME_WE)
  # One directory per target keeps two targets of one directory from
  # generating the same file twice.
  set(outdir "${CMAKE_CURRENT_BINARY_DIR}/wayland-generated/${target_or_var}")
  set(header "${outdir}/${name}-${side}-protocol.h")
  set(code "${outdir}/${name}-protocol.c")

  add_custom_command(
    OUTPUT "${header}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${outdir}"
    COMMAND ${WAYLAND_SCANNER} ${side}-header "${xml}" "${header}"
    DEPENDS "${xml}"
    COMMENT "wayland-scanner ${side}-header ${name}"
    VERBATIM)
  set(outputs "${header}")

  # The glue code is the same for both sides: generate it once per target.
  get_property(have_code GLOBAL PROPERTY "wayland_generate_${target_or_var}_${name}")
  if(NOT have_code)
    set_property(GLOBAL PROPERTY "wayland_generate_${target_or_var}_${name}" TRUE)
    add_custom_command(
      OUTPUT "${code}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${outdir}"
      COMMAND ${WAYLAND_SCANNER} private-code "${xml}" "${code}"
      DEPENDS "${xml}"
      COMMENT "wayland-scanner private-code ${name}"
      VERBATIM)
    list(APPEND outputs "${code}")
  endif()

  if(TARGET ${target_or_var})
    target_sources(${target_or_var} PRIVATE ${outputs})
    target_include_directories(${target_or_var} PUBLIC "${outdir}")
  else()
    set(${target_or_var} ${${target_or_var}} ${outputs} PARENT_SCOPE)
    set(${target_or_var}_INCLUDE_DIR "${outdir}" PARENT_SCOPE)
  endif()
endfunction()
