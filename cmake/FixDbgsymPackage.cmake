# Run by cpack after the packages are made (CPACK_POST_BUILD_SCRIPTS).
# CPackDeb (3.25) writes the -dbgsym package's md5sums with the absolute
# paths of its staging directory, marks the .debug files executable and
# leaves out the documentation directory. Each .ddeb is unpacked, given what
# dh_strip would have made, and built again with dpkg-deb.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.ddeb$")
    continue()
  endif()
  set(root "${package}.d")
  file(REMOVE_RECURSE "${root}")
  execute_process(COMMAND dpkg-deb --raw-extract "${package}" "${root}" COMMAND_ERROR_IS_FATAL ANY)

  file(STRINGS "${root}/DEBIAN/control" depends REGEX "^Depends: ")
  file(STRINGS "${root}/DEBIAN/control" name REGEX "^Package: ")
  string(REGEX REPLACE "^Depends: ([^ ,]+).*" "\\1" main_package "${depends}")
  string(REGEX REPLACE "^Package: " "" name "${name}")

  file(GLOB_RECURSE debug_files LIST_DIRECTORIES false RELATIVE "${root}" "${root}/usr/*")
  set(sums "")
  foreach(f IN LISTS debug_files)
    file(CHMOD "${root}/${f}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(MD5 "${root}/${f}" sum)
    string(APPEND sums "${sum}  ${f}\n")
  endforeach()
  file(WRITE "${root}/DEBIAN/md5sums" "${sums}")
  # The documentation is the main package's, which this one depends on.
  file(MAKE_DIRECTORY "${root}/usr/share/doc")
  file(CREATE_LINK "${main_package}" "${root}/usr/share/doc/${name}" SYMBOLIC)

  execute_process(COMMAND dpkg-deb --root-owner-group --build "${root}" "${package}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${root}")
endforeach()
