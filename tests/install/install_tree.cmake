# Installs the build tree into a fresh prefix, checks what landed there, and builds the consumer
# project against that prefix with the build's own compiler and flags (a library built with the
# sanitizers links only into a program built with them).
#
#   cmake -DBUILD_DIR=... -DCONFIG=... -DPREFIX=... -DLIBDIR=... -DCONSUMER_SOURCE=...
#         -DCONSUMER_BUILD=... -DGENERATOR=... -DCXX=... -DCXX_FLAGS=... -DLINKER_FLAGS=...
#         -DBUILD_TYPE=... -P install_tree.cmake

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
    share/man/man1/quilder.1
    share/doc/quilder/examples/save-config.qs
    include/quilder/sockets/socket.h
    include/quilder/sockets/buffered_socket.h
    include/quilder/sockets/file.h
    include/quilder/sockets/stdio_file.h
    include/quilder/sockfuncs/services.h
    include/quilder/sockfuncs/address.h
    include/quilder/sockfuncs/primitives.h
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
