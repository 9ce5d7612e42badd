# Installs the build tree into a fresh prefix, checks what landed there, and builds the consumer
# project against that prefix twice with the build's own compiler and flags (a library built with
# the sanitizers links only into a program built with them): with CMake and its package
# (quilder_consumer), and with one compiler command and pkg-config --cflags --libs quilder
# (quilder_consumer_pc).
#
#   cmake -DBUILD_DIR=... -DCONFIG=... -DPREFIX=... -DLIBDIR=... -DCONSUMER_SOURCE=...
#         -DCONSUMER_BUILD=... -DGENERATOR=... -DCXX=... -DCXX_FLAGS=... -DLINKER_FLAGS=...
#         -DBUILD_TYPE=... -DPKG_CONFIG=... -P install_tree.cmake

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result}):\n${out}")
  endif()
endfunction()

# A single-configuration build names no configuration.
set(config)
if(CONFIG)
  set(config --config "${CONFIG}")
endif()

file(REMOVE_RECURSE "${PREFIX}" "${CONSUMER_BUILD}")
run("cmake --install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}" ${config})

foreach(installed
    bin/quilder
    bin/quilder-device
    share/man/man1/quilder.1.gz
    share/man/man1/quilder-device.1.gz
    share/bash-completion/completions/quilder
    share/bash-completion/completions/quilder-device
    share/doc/quilder/copyright
    share/doc/quilder/changelog.gz
    share/doc/libquilder-dev/copyright
    share/doc/libquilder-dev/changelog.gz
    share/quilder/demo.device
    share/quilder/demo-running-config.txt
    share/quilder/switch.device
    share/doc/quilder/examples/save-config.qs
    include/quilder/sockets/socket.h
    include/quilder/sockets/buffered_socket.h
    include/quilder/sockets/file.h
    include/quilder/sockets/stdio_file.h
    include/quilder/sockfuncs/services.h
    include/quilder/sockfuncs/address.h
    include/quilder/sockfuncs/primitives.h
    ${LIBDIR}/pkgconfig/quilder.pc
    ${LIBDIR}/cmake/quilder/quilder-config.cmake
    ${LIBDIR}/cmake/quilder/quilder-config-version.cmake)
  if(NOT EXISTS "${PREFIX}/${installed}")
    message(FATAL_ERROR "the installed tree has no ${installed}")
  endif()
endforeach()
execute_process(COMMAND "${PREFIX}/bin/quilder" RESULT_VARIABLE status OUTPUT_VARIABLE usage)
if(NOT status EQUAL 0 OR NOT usage MATCHES "^Quilder\nusage       : quilder hostname file\n")
  message(FATAL_ERROR "the installed quilder gave status ${status} and printed:\n${usage}")
endif()

# The installed device files read as devices, the demo's with the running configuration beside it.
file(GLOB installed_devices "${PREFIX}/share/quilder/*.device")
foreach(device ${installed_devices})
  execute_process(COMMAND "${PREFIX}/bin/quilder-device" --check "${device}"
    RESULT_VARIABLE status OUTPUT_VARIABLE said ERROR_VARIABLE said)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "quilder-device --check ${device} gave status ${status}:\n${said}")
  endif()
endforeach()
execute_process(COMMAND "${PREFIX}/bin/quilder-device" --check "${PREFIX}/share/quilder/demo.device"
  OUTPUT_VARIABLE said)
if(NOT said MATCHES ": 1 login, 3 commands, pages of 20 lines\n$")
  message(FATAL_ERROR "the installed demo device is not the demo device: ${said}")
endif()

run("configuring the consumer" "${CMAKE_COMMAND}" -S "${CONSUMER_SOURCE}" -B "${CONSUMER_BUILD}"
    -G "${GENERATOR}" "-DCMAKE_PREFIX_PATH=${PREFIX}" "-DCMAKE_CXX_COMPILER=${CXX}"
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}"
    "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}")
# The package must come from the prefix, not from a copy installed elsewhere on the machine.
file(STRINGS "${CONSUMER_BUILD}/CMakeCache.txt" found REGEX "^quilder_DIR:")
if(NOT found STREQUAL "quilder_DIR:PATH=${PREFIX}/${LIBDIR}/cmake/quilder")
  message(FATAL_ERROR "the consumer found the package elsewhere: ${found}")
endif()
run("building the consumer" "${CMAKE_COMMAND}" --build "${CONSUMER_BUILD}" ${config})

# The installed headers include each other within quilder/, so nothing below it is on the path.
file(GLOB_RECURSE installed_headers RELATIVE "${PREFIX}/include" "${PREFIX}/include/*.h")
foreach(header ${installed_headers})
  file(STRINGS "${PREFIX}/include/${header}" own_includes REGEX "#include [\"<](sockets|sockfuncs)/")
  if(own_includes)
    message(FATAL_ERROR "the installed ${header} includes outside quilder/: ${own_includes}")
  endif()
endforeach()

# Without CMake: the flags come from the prefix's quilder.pc alone (PKG_CONFIG_LIBDIR keeps a
# quilder.pc installed elsewhere on the machine out).
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config is missing (Debian package pkgconf)")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env "PKG_CONFIG_LIBDIR=${PREFIX}/${LIBDIR}/pkgconfig"
          "${PKG_CONFIG}" --cflags --libs quilder
  RESULT_VARIABLE result OUTPUT_VARIABLE pc_flags ERROR_VARIABLE pc_errors
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "pkg-config --cflags --libs quilder failed (${result}): ${pc_errors}")
endif()
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
separate_arguments(linker_flags UNIX_COMMAND "${LINKER_FLAGS}")
run("building the consumer with pkg-config" "${CXX}" ${cxx_flags} -std=c++17
    "${CONSUMER_SOURCE}/consumer.cpp" -o "${CONSUMER_BUILD}/quilder_consumer_pc" ${pc_flags}
    ${linker_flags})
