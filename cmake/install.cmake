# Install rules and the CMake package.
#
# cmake --install puts the program in bin, its manual page in share/man/man1, the socket library
# (quilder_sockets and the socket functions it stands on) in lib with its public headers under
# include/quilder, and a CMake package in lib/cmake/quilder, so that another project writes
#
#   find_package(quilder CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE quilder::sockets)
#
# and includes "sockets/buffered_socket.h". The runner and the test hosts are not installed as
# libraries. CPack builds a Debian package of the same tree (cpack -G DEB in the build folder).

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUILDER_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/quilder"
    CACHE STRING "Where the CMake package is installed, relative to the prefix")

# The headers include each other as "sockets/x.h" and "sockfuncs/x.h", so the include folder of the
# installed tree is the one that holds those two folders.
foreach(library quilder_sockfuncs quilder_sockets)
  target_include_directories(${library} PUBLIC
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/quilder>)
endforeach()
set_target_properties(quilder_sockfuncs PROPERTIES EXPORT_NAME sockfuncs)
set_target_properties(quilder_sockets PROPERTIES EXPORT_NAME sockets)

install(TARGETS quilder
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS quilder_sockfuncs quilder_sockets
  EXPORT quilder-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES
    sockets/socket.h
    sockets/buffered_socket.h
    sockets/file.h
    sockets/stdio_file.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quilder/sockets)
install(FILES
    sockfuncs/services.h
    sockfuncs/address.h
    sockfuncs/primitives.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quilder/sockfuncs)

install(FILES man/quilder.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The example scripts are documentation: a user starts from one of them.
file(GLOB QUILDER_EXAMPLE_SCRIPTS CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/examples/*.qs")
install(FILES ${QUILDER_EXAMPLE_SCRIPTS} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

install(EXPORT quilder-targets
  NAMESPACE quilder::
  FILE quilder-targets.cmake
  DESTINATION ${QUILDER_CMAKE_DIR})
configure_package_config_file(cmake/quilder-config.cmake.in
  "${PROJECT_BINARY_DIR}/quilder-config.cmake"
  INSTALL_DESTINATION ${QUILDER_CMAKE_DIR})
write_basic_package_version_file("${PROJECT_BINARY_DIR}/quilder-config-version.cmake"
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
    "${PROJECT_BINARY_DIR}/quilder-config.cmake"
    "${PROJECT_BINARY_DIR}/quilder-config-version.cmake"
  DESTINATION ${QUILDER_CMAKE_DIR})

# The Debian package: one package holding the program, its manual page, the example scripts and
# the library for development, installed under /usr.
set(QUILDER_PACKAGE_CONTACT "quilder maintainers <quilder@localhost>"
    CACHE STRING "Maintainer named in the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quilder)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QUILDER_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "run a telnet session from a script")
set(CPACK_PACKAGE_DESCRIPTION
  "quilder connects to a host's telnet port and answers what the host sends with\n\
the commands of a script: each pair of a pattern to await and a command to send\n\
is taken in order, and the session is copied to standard output. The package\n\
also holds a small socket class library (static, with its headers and a CMake\n\
package) for clients and servers over IPv4 stream sockets.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The package's dependencies are read from the program's shared libraries when dpkg-shlibdeps
# (Debian package dpkg-dev) is there; without it they are the C and C++ runtime by name.
find_program(QUILDER_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QUILDER_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()
include(CPack)
