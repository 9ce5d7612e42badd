# Install rules, the CMake package, the pkg-config file and the Debian packages.
#
# cmake --install puts the program and quilder-device in bin, their compressed manual pages in
# share/man/man1, the device files of quilder-device (the demo device's among them) in
# share/quilder, the bash completions in share/bash-completion/completions, the socket library
# (quilder_sockets and the socket functions it stands on) in lib with its public headers in the
# folder quilder/ of include, a CMake package in lib/cmake/quilder and quilder.pc in
# lib/pkgconfig, so that another project writes
#
#   find_package(quilder 2 CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE quilder::sockets)
#
# or c++ app.cpp $(pkg-config --cflags --libs quilder), and includes
# <quilder/sockets/buffered_socket.h>. The runner and the test hosts are not installed as
# libraries. CPack builds the Debian packages quilder and libquilder-dev of the same tree.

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
  install(FILES "${copy}" DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quilder/${folder}
          COMPONENT dev)
endforeach()
add_custom_target(quilder_installed_headers ALL DEPENDS ${installed_headers})

foreach(library quilder_sockfuncs quilder_sockets)
  target_include_directories(${library} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()
set_target_properties(quilder_sockfuncs PROPERTIES EXPORT_NAME sockfuncs)
set_target_properties(quilder_sockets PROPERTIES EXPORT_NAME sockets)

# Two parts, which the Debian packages follow: the program's (component program: the programs,
# their manual pages, the device files, the completions and the examples) and the library's for
# development (component dev: headers, static libraries, CMake package and pkg-config file).
# cmake --install without --component installs both.
install(TARGETS quilder quilder-device
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(TARGETS quilder_sockfuncs quilder_sockets
  EXPORT quilder-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT dev)
# A stripped install (cpack, cmake --install --strip) strips as Debian's dh_strip does: the
# programs lose the .comment and .note sections too, and the static libraries their debugging
# information, with the archives' member times and owners zeroed.
foreach(program quilder quilder-device)
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    set(folder \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
      \"\${folder}/$<TARGET_FILE_NAME:${program}>\" COMMAND_ERROR_IS_FATAL ANY)
  endif()" COMPONENT program)
endforeach()
foreach(library quilder_sockfuncs quilder_sockets)
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    set(folder \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}\")
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --remove-section=.comment
      --remove-section=.note --enable-deterministic-archives
      \"\${folder}/$<TARGET_FILE_NAME:${library}>\" COMMAND_ERROR_IS_FATAL ANY)
  endif()" COMPONENT dev)
endforeach()
# The installed manual pages carry the project's version on their .TH line and are compressed; so
# is the changes list, which both packages carry as their changelog (the version of its first
# entry must be the project's). gzip is part of every Debian system.
find_program(QUILDER_GZIP gzip REQUIRED)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/CHANGES")
file(STRINGS "${PROJECT_SOURCE_DIR}/CHANGES" latest LIMIT_COUNT 1)
if(NOT latest MATCHES "^quilder \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "CHANGES begins with \"${latest}\", not with an entry for quilder "
                      "(${PROJECT_VERSION}): say there what this version changes for users")
endif()
set(installed_docs)
foreach(page quilder.1 quilder-device.1)
  set(copy "${PROJECT_BINARY_DIR}/man/${page}.gz")
  add_custom_command(OUTPUT "${copy}"
    COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/man/${page} -DOUT=${copy}
            -DGZIP=${QUILDER_GZIP} -DVERSION=${PROJECT_VERSION}
            -P ${PROJECT_SOURCE_DIR}/cmake/installed_doc.cmake
    DEPENDS "${PROJECT_SOURCE_DIR}/man/${page}" "${PROJECT_SOURCE_DIR}/cmake/installed_doc.cmake"
    COMMENT "Making the installed manual page ${page}")
  list(APPEND installed_docs "${copy}")
  install(FILES "${copy}" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
endforeach()
set(changelog "${PROJECT_BINARY_DIR}/doc/changelog.gz")
add_custom_command(OUTPUT "${changelog}"
  COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/CHANGES -DOUT=${changelog}
          -DGZIP=${QUILDER_GZIP} -P ${PROJECT_SOURCE_DIR}/cmake/installed_doc.cmake
  DEPENDS "${PROJECT_SOURCE_DIR}/CHANGES" "${PROJECT_SOURCE_DIR}/cmake/installed_doc.cmake"
  COMMENT "Making the installed changelog")
add_custom_target(quilder_installed_docs ALL DEPENDS ${installed_docs} "${changelog}")
# Each package's folder in share/doc holds the copyright file (Debian's machine-readable format)
# and the changelog.
foreach(package_component "quilder;program" "libquilder-dev;dev")
  list(GET package_component 0 package)
  list(GET package_component 1 component)
  install(FILES "${changelog}" DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          COMPONENT ${component})
  install(FILES COPYRIGHT DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          RENAME copyright COMPONENT ${component})
endforeach()
# The demo device and the other example devices, with the files their commands' output comes
# from: quilder-device /usr/share/quilder/demo.device.
file(GLOB QUILDER_DEVICE_FILES CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/examples/devices/*.device"
     "${PROJECT_SOURCE_DIR}/examples/devices/*.txt")
install(FILES ${QUILDER_DEVICE_FILES} DESTINATION ${CMAKE_INSTALL_DATADIR}/quilder
        COMPONENT program)
# Where bash-completion loads a command's completion from the first time it is completed.
install(FILES completions/quilder completions/quilder-device
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT program)
# The example scripts are documentation: a user starts from one of them.
file(GLOB QUILDER_EXAMPLE_SCRIPTS CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/examples/*.qs")
install(FILES ${QUILDER_EXAMPLE_SCRIPTS} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        COMPONENT program)

install(EXPORT quilder-targets
  NAMESPACE quilder::
  FILE quilder-targets.cmake
  DESTINATION ${QUILDER_CMAKE_DIR}
  COMPONENT dev)
configure_package_config_file(cmake/quilder-config.cmake.in
  "${PROJECT_BINARY_DIR}/quilder-config.cmake"
  INSTALL_DESTINATION ${QUILDER_CMAKE_DIR})
write_basic_package_version_file("${PROJECT_BINARY_DIR}/quilder-config-version.cmake"
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
    "${PROJECT_BINARY_DIR}/quilder-config.cmake"
    "${PROJECT_BINARY_DIR}/quilder-config-version.cmake"
  DESTINATION ${QUILDER_CMAKE_DIR}
  COMPONENT dev)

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
install(FILES "${PROJECT_BINARY_DIR}/quilder.pc" DESTINATION ${QUILDER_PKGCONFIG_DIR} COMPONENT dev)

# The Debian packages, quilder and libquilder-dev, one from each component, made by cpack in the
# build folder (cmake --workflow --preset package does it all from the tree). Debian wants the
# pkg-config file and the libraries of an architecture's package in the multiarch folder
# (lib/x86_64-linux-gnu), which GNUInstallDirs chooses when the install prefix is /usr: the
# package preset sets it so.
set(QUILDER_PACKAGE_CONTACT "quilder maintainers <maintainers@quilder.example>"
    CACHE STRING "Maintainer named in the Debian packages")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quilder)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QUILDER_PACKAGE_CONTACT}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME quilder)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION "run a telnet session from a script
quilder connects to a host's telnet port and answers what the host sends with
the commands of a script: each pair of a pattern to await and a command to send
is taken in order, and the session is copied to standard output. Options give
time-outs, failure texts, pager prompts, secrets kept out of the script, a
transcript file, a log of the run and a proxy command.
.
quilder-device serves a simulated device (the demo router, one described in a
device file, or the device side of a session logged with quilder -l) to try a
script on before it runs against real devices.")
# The dependencies are read from the programs' shared libraries when dpkg-shlibdeps (Debian
# package dpkg-dev) is there; without it they are the C library by name (the C++ runtime is
# linked in).
find_program(QUILDER_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QUILDER_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PROGRAM_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PROGRAM_PACKAGE_DEPENDS "libc6")
endif()

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libquilder-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "socket class library of quilder (development files)
A small C++17 socket class library for clients and servers over IPv4 stream
sockets: Socket, BufferedSocket with line, byte and block reads, and transfers
between a connection and a file, over plain socket functions.
.
This package holds the headers (<quilder/sockets/...>), the static libraries,
the CMake package (find_package(quilder 2)) and the pkg-config file.")
include(CPack)
