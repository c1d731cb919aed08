# ---- install layout and Debian packages ----
# Four components: "programs" (the viewer, the demo, shellctl, the stand-in
# server, desktop entries and user units), "development" (the static shell
# client library, its headers, the schema and the CMake package config) and
# "sway-server" (shell-server-sway, which a sway desktop needs and nobody else)
# and "kwin-server" (shell-server-kwin, the same for Plasma).
include(CMakePackageConfigHelpers)

set(SHELLCLIENT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/shellclient)
set(KIV_PACKAGE_MAINTAINER "KIV shell clients maintainers <maintainers@kiv-shell.example>" CACHE STRING
    "Maintainer of the Debian packages, as \"Name <address>\"")
set(_runtime_package kiv-shell-clients)
set(_dev_package libshellclient-dev)
set(_sway_package kiv-shell-server-sway)
set(_kwin_package kiv-shell-server-kwin)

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
install(FILES ${KIV_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
install(FILES tools/shellctl/shellctl.bash RENAME shellctl
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT programs)

# ---- the service on sway ----
install(TARGETS shell-server-sway RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sway-server)
install(FILES packaging/shell-server-sway.service DESTINATION lib/systemd/user COMPONENT sway-server)
install(FILES ${KIV_SWAY_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT sway-server)
install(FILES tools/shell-server-sway/shell-server-sway.bash RENAME shell-server-sway
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT sway-server)

# ---- the service on Plasma (KWin) ----
install(TARGETS shell-server-kwin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT kwin-server)
install(FILES packaging/shell-server-kwin.service DESTINATION lib/systemd/user COMPONENT kwin-server)
install(FILES ${KIV_KWIN_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT kwin-server)
install(FILES tools/shell-server-kwin/shell-server-kwin.bash RENAME shell-server-kwin
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT kwin-server)

# ---- development ----
install(TARGETS shellclient kiv_shell_proto EXPORT shellclientTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
get_target_property(_shellclient_gen kiv_shell_proto BINARY_DIR)
install(FILES shellclient/shell_client.h shellclient/reader.h shellclient/text.h shellclient/parse_integer.h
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

# ---- copyright and changelog of each package ----
# The top entry of the changelog names the version that is packaged.
file(STRINGS packaging/changelog _changelog_head LIMIT_COUNT 1)
if(NOT _changelog_head MATCHES "^${_runtime_package} \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog starts with '${_changelog_head}': add an entry for ${PROJECT_VERSION}")
endif()
configure_file(packaging/copyright ${PROJECT_BINARY_DIR}/packaging/copyright @ONLY)
configure_file(packaging/changelog ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
                   COMMAND gzip -9n -c changelog > changelog.gz
                   WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/packaging
                   DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
foreach(pair "programs;${_runtime_package}" "development;${_dev_package}" "sway-server;${_sway_package}"
             "kwin-server;${_kwin_package}")
  list(GET pair 0 _component)
  list(GET pair 1 _package)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${_package} COMPONENT ${_component})
endforeach()

# ---- CPack ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${_runtime_package})
set(CPACK_PACKAGE_VENDOR "KIV shell clients")
set(CPACK_PACKAGE_CONTACT "${KIV_PACKAGE_MAINTAINER}")
# Empty, or CPackDeb puts the project's summary above each package's own.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION x11)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE ${_runtime_package})

# Each group is one package.
set(CPACK_COMPONENTS_ALL programs development sway-server kwin-server)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${_runtime_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# The programs ship stripped; their debug information goes to -dbgsym.
set(CPACK_DEBIAN_RUNTIME_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/FixDbgsymPackage.cmake ${CMAKE_CURRENT_LIST_DIR}/LintPackages.cmake)
# Loaded by name at run time, so shlibdeps cannot see them.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS
    "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-pipewire, qml-module-qtquick2, qml-module-qtquick-window2, qtwayland5")
# The completion for shellctl is loaded only where bash-completion is installed.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "bash-completion")
set(CPACK_DEBIAN_SWAY_PACKAGE_NAME ${_sway_package})
set(CPACK_DEBIAN_SWAY_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_SWAY_DEBUGINFO_PACKAGE ON)
# It talks to sway over its socket and runs nothing of sway's; the completion
# is loaded only where bash-completion is installed.
set(CPACK_DEBIAN_SWAY_PACKAGE_RECOMMENDS "sway (>= 1.7), bash-completion")
set(CPACK_DEBIAN_KWIN_PACKAGE_NAME ${_kwin_package})
set(CPACK_DEBIAN_KWIN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_KWIN_DEBUGINFO_PACKAGE ON)
# It talks to KWin over the session bus and runs nothing of KWin's.
set(CPACK_DEBIAN_KWIN_PACKAGE_RECOMMENDS "kwin-wayland (>= 4:5.27), bash-completion")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${_dev_package})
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
# Continuation lines without a leading blank: CPackDeb adds one.
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "camera viewer and placement demo for the KIV shell compositor
Wayland clients that ask the compositor's window-management service (gRPC)
where to place their windows: lensframe shows a PipeWire or V4L2 camera in
a window of its own, with a still picture when the camera fails; tilewright
is a Qt Quick demo of the placement requests. shellctl sends any request of
the service from the command line, and shell-server-stub stands in for the
service on machines without the compositor.
Install this package to run the programs; developers building against the
client library install libshellclient-dev.")
set(CPACK_DEBIAN_DEV_DESCRIPTION "static C++ client library for the KIV shell window-management service
ShellClient, a small C++17 class that makes the requests of the KIV shell
compositor's window-management gRPC service and follows its stream of
application states. This package holds the static libraries, their
headers with the generated message and stub headers, the schema
kiv_shell.proto and a CMake package config for find_package(shellclient).
It is needed only to build programs against the library.")
set(CPACK_DEBIAN_SWAY_DESCRIPTION "KIV shell window-management service for the sway desktop
shell-server-sway serves the KIV shell compositor's window-management gRPC
service on a sway desktop, so that programs written for it (lensframe,
tilewright, shellctl) can float, move, scale, fullscreen, hide and focus
their windows there. It carries out each request through sway's IPC
socket and reports sway's window events as application states. It serves
only the processes of the desktop's own user.")
set(CPACK_DEBIAN_KWIN_DESCRIPTION "KIV shell window-management service for the Plasma desktop
shell-server-kwin serves the KIV shell compositor's window-management gRPC
service on a Plasma (KWin) Wayland desktop, so that programs written for it
(lensframe, tilewright, shellctl) can float, move, scale, fullscreen, hide
and focus their windows there. It drives KWin through a resident KWin
script fed over the session bus, and through KWin's window rules for
windows that are still to come. It serves only the processes of the
desktop's own user.")
include(CPack)
cpack_add_component_group(runtime)
cpack_add_component_group(dev)
cpack_add_component_group(sway)
cpack_add_component_group(kwin)
cpack_add_component(programs GROUP runtime)
cpack_add_component(development GROUP dev)
cpack_add_component(sway-server GROUP sway)
cpack_add_component(kwin-server GROUP kwin)
