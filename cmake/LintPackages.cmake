# Run by cpack after the packages are made (CPACK_POST_BUILD_SCRIPTS), after
# FixDbgsymPackage.cmake: lintian on every package; an error or a warning fails.
find_program(LINTIAN lintian)
if(NOT LINTIAN)
  message(FATAL_ERROR "lintian is missing (scripts/install-deps installs it), so the packages are not checked")
endif()
# lintian leaves its caches (mldbm-elf-*) in TMPDIR: give it one of its own and remove it after.
string(RANDOM LENGTH 8 _lint_suffix)
set(_lint_tmp "${CPACK_TOPLEVEL_DIRECTORY}/lintian-tmp-${_lint_suffix}")
file(MAKE_DIRECTORY "${_lint_tmp}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env "TMPDIR=${_lint_tmp}"
                        ${LINTIAN} --tag-display-limit 0 ${CPACK_PACKAGE_FILES}
                RESULT_VARIABLE status OUTPUT_VARIABLE report ERROR_VARIABLE report)
file(REMOVE_RECURSE "${_lint_tmp}")
if(report)
  message(STATUS "lintian:\n${report}")
endif()
if(NOT status EQUAL 0 OR report MATCHES "(^|\n)[EW]: ")
  message(FATAL_ERROR "lintian found faults in the packages (status ${status})")
endif()
message(STATUS "lintian: no errors or warnings in the packages")
