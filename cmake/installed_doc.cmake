# cmake -DIN=FILE -DOUT=FILE.gz -DGZIP=gzip [-DVERSION=X.Y.Z] -P installed_doc.cmake: the
# installed copy of a manual page or of the changes list, compressed as Debian wants it
# (gzip -9n: the most compression, no name or time in the header, so the same input always gives
# the same bytes). With VERSION, IN is a manual page whose .TH line names the source as "quilder"
# alone: the copy names "quilder VERSION" there, so the version lives only in CMakeLists.txt.
file(READ "${IN}" text)
if(DEFINED VERSION)
  string(REGEX MATCH "^\\.TH [^\n]* quilder \"[^\n]*\n" th "${text}")
  if(NOT th)
    message(FATAL_ERROR "${IN}: the first line is no .TH line naming the source as quilder")
  endif()
  string(REGEX REPLACE "^(\\.TH [^\n]*) quilder \"" "\\1 \"quilder ${VERSION}\" \"" text
         "${text}")
endif()
get_filename_component(name "${OUT}" NAME_WLE)
get_filename_component(folder "${OUT}" DIRECTORY)
set(plain "${folder}/${name}")
file(WRITE "${plain}" "${text}")
execute_process(COMMAND "${GZIP}" -9 -n -c "${plain}" OUTPUT_FILE "${OUT}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${GZIP} -9 -n of ${plain} failed (${status})")
endif()
