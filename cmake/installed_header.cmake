# cmake -DIN=HEADER -DOUT=COPY -P installed_header.cmake: the installed copy of a public header,
# in which the project's own includes "sockets/x.h" and "sockfuncs/x.h" read
# <quilder/sockets/x.h> and <quilder/sockfuncs/x.h>. The copy is only written when it changes.
file(READ "${IN}" text)
string(REGEX REPLACE "#include \"((sockets|sockfuncs)/[^\"]+)\"" "#include <quilder/\\1>" text
       "${text}")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
