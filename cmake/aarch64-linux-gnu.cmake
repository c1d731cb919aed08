# Cross-compiles for 64-bit Arm Debian on an amd64 Debian that has crossbuild-essential-arm64
# and the :arm64 development packages installed side by side (multiarch), as in the root that
# scripts/build-arm64 makes. Tools that run during the build (protoc, grpc_cpp_plugin,
# wayland-scanner, moc, rcc) are the build machine's; libraries, headers and CMake packages
# come only from the aarch64-linux-gnu multiarch directories.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The build machine's own libraries sit in /usr/lib/x86_64-linux-gnu; never fall back to them.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)

# The cross pkg-config reads only the arm64 .pc files.
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for the target")

# Test programs cannot run on the build machine; ctest lists their cases where it runs them.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST CACHE STRING "When gtest_discover_tests lists the cases")

# cpack would otherwise label the packages with the build machine's architecture.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
