# ---- install layout and Debian packages ----
# Two components: "programs" (the viewer, the demo, shellctl, the stand-in
# server, desktop entries and user units) and "development" (the static shell
# client library, its headers, the schema and the CMake package config).
include(CMakePackageConfigHelpers)

set(SHELLCLIENT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/shellclient)

# ---- programs ----
install(TARGETS lensframe tilewright shellctl shell-server-stub RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT programs)

# Desktop entries carry the app ids, so a shell can match windows to them.
install(FILES packaging/lensframe.desktop packaging/tilewright-client.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT programs)
# systemd looks for user units under lib/systemd/user of the /usr prefix
# whatever the distribution's libdir.
install(FILES packaging/lensframe.service packaging/tilewright.service
        DESTINATION lib/systemd/user COMPONENT programs)

# ---- development ----
install(TARGETS shellclient kiv_shell_proto EXPORT shellclientTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
get_target_property(_shellclient_gen kiv_shell_proto BINARY_DIR)
install(FILES shellclient/shell_client.h shellclient/reader.h shellclient/text.h
              ${_shellclient_gen}/kiv_shell.pb.h ${_shellclient_gen}/kiv_shell.grpc.pb.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/shellclient COMPONENT development)
install(FILES shellclient/kiv_shell.proto DESTINATION ${CMAKE_INSTALL_DATADIR}/shellclient COMPONENT development)
install(EXPORT shellclientTargets NAMESPACE shellclient:: DESTINATION ${SHELLCLIENT_CMAKE_DIR}
        COMPONENT development)
configure_package_config_file(cmake/shellclientConfig.cmake.in ${PROJECT_BINARY_DIR}/shellclientConfig.cmake
                              INSTALL_DESTINATION ${SHELLCLIENT_CMAKE_DIR}
                              PATH_VARS CMAKE_INSTALL_DATADIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/shellclientConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/shellclientConfig.cmake ${PROJECT_BINARY_DIR}/shellclientConfigVersion.cmake
        DESTINATION ${SHELLCLIENT_CMAKE_DIR} COMPONENT development)

# ---- CPack ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kiv-shell-clients)
set(CPACK_PACKAGE_VENDOR "KIV shell clients")
set(CPACK_PACKAGE_CONTACT "KIV shell clients maintainers <kiv-shell@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)

# Each group is one package.
set(CPACK_COMPONENTS_ALL programs development)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME kiv-shell-clients)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# Loaded by name at run time, so shlibdeps cannot see them.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS
    "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-pipewire, qml-module-qtquick2, qml-module-qtquick-window2, qtwayland5")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libshellclient-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The package config finds gRPC and protobuf through pkg-config.
# The generated headers only compile against the protobuf they were made with.
set(_shellclient_protobuf_dep "libprotobuf-dev")
if(GRPC_protobuf_VERSION MATCHES "^([0-9]+)\\.([0-9]+)")
  math(EXPR _next_minor "${CMAKE_MATCH_2} + 1")
  set(_shellclient_protobuf_dep
      "libprotobuf-dev (>= ${CMAKE_MATCH_1}.${CMAKE_MATCH_2}), libprotobuf-dev (<< ${CMAKE_MATCH_1}.${_next_minor})")
endif()
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libgrpc++-dev, ${_shellclient_protobuf_dep}, pkg-config")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "protobuf-compiler-grpc")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "Window-placement clients of the KIV shell
 lensframe (camera viewer) and tilewright (Qt Quick placement demo) ask the
 compositor's window-management service where to place their windows.
 shellctl sends any request of that service from the command line, and
 shell-server-stub stands in for the service on development machines.")
set(CPACK_DEBIAN_DEV_DESCRIPTION "Shell client library of the KIV shell (development files)
 Static library ShellClient for the compositor's window-management gRPC
 service, with its headers, the generated message and stub headers, the
 schema kiv_shell.proto and a CMake package config: find_package(shellclient).")
include(CPack)
cpack_add_component_group(runtime)
cpack_add_component_group(dev)
cpack_add_component(programs GROUP runtime)
cpack_add_component(development GROUP dev)
