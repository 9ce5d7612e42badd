# Install rules, the CMake package and the pkg-config file.
#
# cmake --install puts the program and quilder-device in bin, their manual pages in share/man/man1,
# the device files of quilder-device (the demo device's among them) in share/quilder, the socket
# library
# (quilder_sockets and the socket functions it stands on) in lib with its public headers in the
# folder quilder/ of include, a CMake package in lib/cmake/quilder and quilder.pc in
# lib/pkgconfig, so that another project writes
#
#   find_package(quilder 2 CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE quilder::sockets)
#
# or c++ app.cpp $(pkg-config --cflags --libs quilder), and includes
# <quilder/sockets/buffered_socket.h>. The runner and the test hosts are not installed as
# libraries. CPack builds a Debian package of the same tree (cpack -G DEB in the build folder).

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUILDER_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/quilder"
    CACHE STRING "Where the CMake package is installed, relative to the prefix")

# The public headers, each with the folder it is in.
set(QUILDER_PUBLIC_HEADERS
  sockets/socket.h
  sockets/buffered_socket.h
  sockets/file.h
  sockets/stdio_file.h
  sockfuncs/services.h
  sockfuncs/address.h
  sockfuncs/primitives.h)

# Users reach the headers as <quilder/sockets/...> and <quilder/sockfuncs/...>: in the build tree
# through the folder include/quilder of the build folder, whose sockets and sockfuncs are links to
# the source folders; installed, in the folder quilder/ of the include directory. Inside the
# project the headers include each other as "sockets/x.h"; the installed copies say
# <quilder/sockets/x.h> instead, so that only the include directory itself is on a user's path.
file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/include/quilder")
foreach(folder sockets sockfuncs)
  file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${folder}" "${PROJECT_BINARY_DIR}/include/quilder/${folder}"
       SYMBOLIC)
endforeach()
set(installed_headers)
foreach(header ${QUILDER_PUBLIC_HEADERS})
  set(copy "${PROJECT_BINARY_DIR}/installed-include/quilder/${header}")
  add_custom_command(OUTPUT "${copy}"
    COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/${header} -DOUT=${copy}
            -P ${PROJECT_SOURCE_DIR}/cmake/installed_header.cmake
    DEPENDS "${PROJECT_SOURCE_DIR}/${header}" "${PROJECT_SOURCE_DIR}/cmake/installed_header.cmake"
    COMMENT "Making the installed copy of ${header}")
  list(APPEND installed_headers "${copy}")
  get_filename_component(folder "${header}" DIRECTORY)
  install(FILES "${copy}" DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quilder/${folder})
endforeach()
add_custom_target(quilder_installed_headers ALL DEPENDS ${installed_headers})

foreach(library quilder_sockfuncs quilder_sockets)
  target_include_directories(${library} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()
set_target_properties(quilder_sockfuncs PROPERTIES EXPORT_NAME sockfuncs)
set_target_properties(quilder_sockets PROPERTIES EXPORT_NAME sockets)

install(TARGETS quilder quilder-device
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS quilder_sockfuncs quilder_sockets
  EXPORT quilder-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})


install(FILES man/quilder.1 man/quilder-device.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The demo device and the other example devices, with the files their commands' output comes
# from: quilder-device /usr/share/quilder/demo.device.
file(GLOB QUILDER_DEVICE_FILES CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/examples/devices/*.device"
     "${PROJECT_SOURCE_DIR}/examples/devices/*.txt")
install(FILES ${QUILDER_DEVICE_FILES} DESTINATION ${CMAKE_INSTALL_DATADIR}/quilder)
# Where bash-completion loads a command's completion from the first time it is completed.
install(FILES completions/quilder completions/quilder-device
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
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

# quilder.pc for builds without CMake. Its prefix is found from where the file lies, so the same
# file serves every prefix (cmake --install --prefix, the Debian package's /usr).
set(QUILDER_PKGCONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
if(IS_ABSOLUTE "${QUILDER_PKGCONFIG_DIR}")
  set(QUILDER_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH up "/prefix/${QUILDER_PKGCONFIG_DIR}" "/prefix")
  string(REGEX REPLACE "/$" "" up "${up}")
  set(QUILDER_PC_PREFIX "\${pcfiledir}/${up}")
endif()
configure_file(cmake/quilder.pc.in "${PROJECT_BINARY_DIR}/quilder.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/quilder.pc" DESTINATION ${QUILDER_PKGCONFIG_DIR})

# The Debian package: one package holding the program and quilder-device, their manual pages, the
# example scripts and devices and the library for development, installed under /usr.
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
is taken in order, and the session is copied to standard output.\n\
quilder-device serves a simulated device (the demo router, one described in a\n\
device file, or the device side of a session logged with quilder -l) to try a\n\
script on before it runs against real devices. The package also holds a small\n\
socket class library (static, with its headers and a CMake\n\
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
